#pragma once

#include "persisted_key.h"

#include <QString>
#include <memory>

class P256PublicKey;

namespace tessaro::security {

// A place that holds device keys by name: the TPM key provider (hardware-backed) or
// the software key provider (keys sealed in secure storage). open answers null only
// when the provider knows that it holds no key of that name; when it cannot tell (the
// TPM is out of reach while a key file exists, secure storage fails) it raises a
// CryptoError, so that a key that exists is never taken for a missing one and
// replaced. Failures are CryptoErrors with the step's name ("<step> failed").
class KeyStorageProvider {
public:
    struct EphemeralAgreement {
        QByteArray publicPoint;  // X ‖ Y of the one-time key
        SecureBuffer sharedX;
    };

    virtual ~KeyStorageProvider() = default;

    virtual bool hardwareBacked() const = 0;
    virtual std::unique_ptr<PersistedKey> open(const QString& keyName) const = 0;
    // Creates (replacing any key of that name) and returns the new key.
    virtual std::unique_ptr<PersistedKey> create(const QString& keyName, KeyAlgorithm algorithm) const = 0;
    // Deletes the named key ("NCryptDeleteKey" on failure).
    virtual void remove(const QString& keyName) const = 0;
    // A one-time P-256 key that is never stored, and its secret with the peer.
    virtual EphemeralAgreement ephemeralAgreement(const P256PublicKey& peer) const = 0;
};

}  // namespace tessaro::security
