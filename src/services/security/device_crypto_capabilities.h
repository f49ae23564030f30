#pragma once

#include "services/security/user_presence_algorithm.h"

#include <QString>
#include <optional>

// What the device's key holder can do: whether device keys can be used at all, whether
// the private keys are held by hardware-backed platform storage, the scheme of the
// user-presence key, and why keys are unsupported or not hardware-backed (1..256
// characters when present).
struct DeviceCryptoCapabilities {
    bool supported = false;
    bool hardwareBacked = false;
    UserPresenceAlgorithm userPresenceAlgorithm = UserPresenceAlgorithm::es256;
    std::optional<QString> failureReason;
};
