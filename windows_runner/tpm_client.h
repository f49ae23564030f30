#pragma once

#include "tpm_target.h"

#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <optional>
#include <stdexcept>

namespace tessaro::security {

// A key made by the TPM, as the TPM hands it out: its public area and its private
// area wrapped (encrypted and integrity-protected) under the storage primary key, each
// in the TPM's own marshalled form. Only this TPM can load it.
struct TpmKeyBlob {
    QByteArray publicArea;
    QByteArray privateArea;
};

// What a key blob's public area says.
struct TpmPublicKey {
    enum class Type { ecc, rsa, other };
    Type type = Type::other;
    bool curveP256 = false;
    bool sign = false;
    bool decrypt = false;
    bool restricted = false;
    bool fixedTpm = false;
    bool fixedParent = false;
    quint16 rsaKeyBits = 0;
    QByteArray x;        // 32 bytes big-endian (ECC)
    QByteArray y;        // 32 bytes big-endian (ECC)
    QByteArray modulus;  // big-endian (RSA)
    quint32 exponent = 0;  // 65537 where the TPM's default applies
};

// A failure of a TPM call: the step, the TPM's response code, and whether the TPM
// could not be reached at all (no device, a refused connection). A TPM that cannot be
// reached is never the same as a key that does not exist.
class TpmError : public std::runtime_error {
public:
    TpmError(const std::string& step, quint32 responseCode, bool unreachable);
    quint32 responseCode() const noexcept { return _rc; }
    bool unreachable() const noexcept { return _unreachable; }
    // The key's authorisation (its PIN) was wrong; the TPM counted it.
    bool authorizationFailed() const noexcept;
    // The TPM refuses authorisations until its lockout recovers.
    bool lockedOut() const noexcept;

private:
    quint32 _rc;
    bool _unreachable;
};

// The device-key operations on a TPM 2.0 through the TSS's enhanced system API. Every
// call opens its own connection, recreates the storage primary key (an ECC P-256 key
// of the owner hierarchy, the same from the same template every time), loads what it
// needs, and flushes every handle before it returns, on every path; nothing stays in
// the TPM between calls. Secrets the TPM returns are wiped before they are freed.
class TpmClient {
public:
    enum class KeyKind { ecdsaP256, ecdhP256, rsa2048Rs256 };

    explicit TpmClient(TpmTarget target);

    const TpmTarget& target() const noexcept { return _target; }
    // The TPM answers a capability query.
    bool reachable() const noexcept;

    // A new non-duplicable key under the storage primary. The signing and agreement
    // keys need no authorisation; the presence key's authorisation value is given and
    // its failures count against the TPM's dictionary-attack lockout.
    TpmKeyBlob createKey(KeyKind kind, QByteArrayView authValue = {}) const;
    // Loads the blob and flushes it again: the blob is this TPM's and intact.
    void verifyLoads(const TpmKeyBlob& blob) const;
    static std::optional<TpmPublicKey> readPublic(const TpmKeyBlob& blob);

    // ECDSA P-256 over a 32-byte digest: r ‖ s, 64 bytes.
    QByteArray signEcdsaP256(const TpmKeyBlob& key, QByteArrayView digest) const;
    // The X coordinate of d × peer, 32 bytes big-endian.
    SecureBuffer ecdhP256(const TpmKeyBlob& key, QByteArrayView peerX, QByteArrayView peerY) const;
    struct EphemeralAgreement {
        QByteArray x;
        QByteArray y;
        SecureBuffer sharedX;
    };
    // A one-time key made inside the TPM and its shared X coordinate with the peer.
    EphemeralAgreement ephemeralEcdhP256(QByteArrayView peerX, QByteArrayView peerY) const;
    // RSASSA-PKCS1-v1_5 with SHA-256 over a 32-byte digest, authorised by the key's
    // authorisation value in a salted HMAC session (the value never crosses in clear).
    QByteArray signRsassaSha256(const TpmKeyBlob& key, QByteArrayView authValue, QByteArrayView digest) const;

    bool inLockout() const;
    quint32 lockoutCounter() const;
    // Wrong authorisations the TPM takes before its dictionary-attack lockout.
    quint32 maxAuthFail() const;

private:
    TpmTarget _target;
};

}  // namespace tessaro::security
