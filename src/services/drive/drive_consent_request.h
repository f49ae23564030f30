#pragma once

#include <cstdint>

// The ticket of one begun Drive consent request (DriveConsentState::begin): the consent's
// generation when it began, and whether a person asked for it. It stays current while the
// generation is unchanged and consent is on, or the request is interactive.
struct DriveConsentRequest {
    std::int64_t generation = 0;
    bool interactive = false;
};
