#pragma once

#include "runtime/secure_buffer.h"

#include <QString>
#include <cstdint>

// The device credential as the dental authority state saw it: the registry device id, the
// credential epoch (how many credentials this state has seen since its last identity boundary),
// the credential's fingerprint and the device secret (wiped with the snapshot, never logged).
class RegistryDentalAuthorityCredentialSnapshot {
public:
    static constexpr std::int64_t MaxEpoch = 9'007'199'254'740'991;

    // A canonical lower-case UUID device id, a secret of 43 unpadded base64url characters, an
    // epoch in 1..2^53-1 and a 64 lower-case hex fingerprint; else
    // RegistryDentalAuthorityLivenessInvalid "credential_snapshot".
    static RegistryDentalAuthorityCredentialSnapshot checked(QString deviceId, std::int64_t epoch, QString fingerprint,
                                                             QByteArrayView deviceSecret);

    RegistryDentalAuthorityCredentialSnapshot(RegistryDentalAuthorityCredentialSnapshot&&) noexcept = default;
    RegistryDentalAuthorityCredentialSnapshot& operator=(RegistryDentalAuthorityCredentialSnapshot&&) noexcept = default;
    RegistryDentalAuthorityCredentialSnapshot clone() const;

    const QString& deviceId() const { return _deviceId; }
    std::int64_t epoch() const { return _epoch; }
    const QString& fingerprint() const { return _fingerprint; }
    const SecureBuffer& deviceSecret() const { return _secret; }

    // Same id, epoch and fingerprint, and the same secret compared in constant time.
    bool sameCredentialAs(const RegistryDentalAuthorityCredentialSnapshot& other) const;
    // The two texts are equal; the loop always runs over the longer length.
    static bool constantTimeSame(QByteArrayView a, QByteArrayView b) noexcept;

private:
    RegistryDentalAuthorityCredentialSnapshot() = default;

    QString _deviceId;
    std::int64_t _epoch = 0;
    QString _fingerprint;
    SecureBuffer _secret;
};
