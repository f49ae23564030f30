#pragma once

#include <exception>

// Every refusal of the attachment adoption, whatever its cause (which is never told).
class MediaRecoveryAdoptionDenied final : public std::exception {
public:
    const char* what() const noexcept override { return "MediaRecoveryAdoptionDenied()"; }
};
