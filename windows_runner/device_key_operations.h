#pragma once

#include "device_key_store.h"

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tessaro::security {

// The operations with the installation's keys: ECDSA P-256 signatures over SHA-256 as
// raw r ‖ s normalised to low S, signatures of a finished digest (for signature
// sessions), and raw ECDH secrets (the shared X coordinate, big-endian, no KDF) with
// the agreement key or with a fresh one-time key. Keys are only opened here, never
// created. Everything runs under the key-store lock; failures are CryptoErrors.
class DeviceKeyOperations {
public:
    static constexpr qsizetype kMaximumMessageBytes = 1048576;

    struct EphemeralAgreement {
        QByteArray ephemeralSpkiDer;  // 91 bytes
        SecureBuffer sharedSecret;    // 32 bytes
    };

    explicit DeviceKeyOperations(std::shared_ptr<const DeviceCryptoEnvironment> environment);

    QByteArray signDeviceMessage(const QString& installationNamespace, QByteArrayView message);
    QByteArray signDigest(const QString& installationNamespace, QByteArrayView digest);
    SecureBuffer deriveStaticSharedSecret(const QString& installationNamespace, QByteArrayView peerSpki);
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView recipientSpki);

    // r ‖ s with s replaced by n - s when s > floor(n / 2).
    static QByteArray normalizeLowS(QByteArrayView signature);

private:
    DeviceKeyStore _store;
};

}  // namespace tessaro::security
