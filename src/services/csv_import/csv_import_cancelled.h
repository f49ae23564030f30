#pragma once

#include <exception>

// Thrown by an import operation that finds its token set. It is a normal end, not a
// failure, so it is deliberately not a HalvyraError: handlers of failures never
// swallow it by accident.
class CsvImportCancelled final : public std::exception {
public:
    const char* what() const noexcept override { return "CsvImportCancelled"; }
};
