#pragma once

#include "runtime/secure_buffer.h"

#include <QString>
#include <chrono>
#include <optional>

namespace tessaro::security {

// Asks the person at the device for the presence key's PIN. Called on a worker thread,
// it blocks until the person answers or the deadline passes; a prompt still open at
// the deadline is closed. The TPM, not the prompt, decides whether a PIN is right.
class PresencePrompt {
public:
    enum class Purpose {
        choosePin,   // first use of a presence key: the PIN is set (entered twice)
        confirmPin,  // a signature: the PIN is entered once
    };
    struct Answer {
        enum class Kind { pin, cancelled, timedOut };
        Kind kind = Kind::cancelled;
        SecureBuffer pin;  // UTF-8, for Kind::pin
    };
    using Deadline = std::chrono::steady_clock::time_point;
    // What the prompt tells the person besides asking for the PIN.
    struct Details {
        QString action;                // what is confirmed ("Confirm importing patient records"); may be empty
        std::optional<int> triesLeft;  // wrong PINs the chip still takes before it locks, when known
        bool notChipPin = false;       // the last PIN typed cannot be the chip's; it was not tried
    };

    virtual ~PresencePrompt() = default;
    // previousPinRefused: the last PIN given for this request was refused by the TPM.
    virtual Answer ask(Purpose purpose, bool previousPinRefused, Deadline deadline, const Details& details) = 0;
    Answer ask(Purpose purpose, bool previousPinRefused, Deadline deadline)
    {
        return ask(purpose, previousPinRefused, deadline, Details{});
    }
};

}  // namespace tessaro::security
