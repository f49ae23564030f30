#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace tessaro::security {

// The one failure type of the program's device-key code. It owns one English message
// (a step's name followed by " failed", or a fixed sentence), which the device-key
// channel turns into a channel error code at its boundary.
class CryptoError : public std::runtime_error {
public:
    explicit CryptoError(const std::string& message) : std::runtime_error(message) {}
    explicit CryptoError(const char* message) : std::runtime_error(message) {}
    QString message() const { return QString::fromUtf8(what()); }
    // A step's failure: "<step> failed".
    static CryptoError stepFailed(const std::string& step) { return CryptoError(step + " failed"); }
};

}  // namespace tessaro::security
