#pragma once

#include "services/security/registry_action_purpose.h"

#include <QByteArray>

// A registry action bound to its server-side arguments: the purpose and the 32-byte SHA-256
// of the arguments' canonical document (FormatError "invalid registry argument digest").
class RegistryActionBinding {
public:
    RegistryActionBinding(RegistryActionPurpose purpose, QByteArrayView serverArgumentDigest);

    RegistryActionPurpose purpose() const noexcept { return _purpose; }
    const QByteArray& serverArgumentDigest() const noexcept { return _digest; }
    RegistryActionBinding snapshot() const { return RegistryActionBinding(_purpose, _digest); }

private:
    RegistryActionPurpose _purpose;
    QByteArray _digest;
};
