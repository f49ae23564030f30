/*
 * Encrypts session MAC keys for storage and opens them again, with a vault key derived afresh on
 * each call. `seal` writes nonce, ciphertext and tag in a fixed layout that `open` cuts apart by
 * position. Both must build the same associated data, or the tag check fails.
 */
#include "services/security/privileged_receipt_key_vault.h"

#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secure_device_proof_store.h"

const char* const PrivilegedReceiptKeyVault::kVaultInfo = "Halvyra/v2/privileged-receipt-vault";

namespace {
constexpr qsizetype kNonceBytes = 12;
constexpr qsizetype kTagBytes = 16;
constexpr qsizetype kKeyBytes = 32;

// Session "ab" opened at 1000 ms gives "ab|1000". Changing this form would make the seals already
// stored impossible to open.
QByteArray associatedData(const QString& sessionId, Instant openedAt)
{
    return sessionId.toUtf8() + '|' + QByteArray::number(static_cast<long long>(openedAt.millis()));
}
}  // namespace

PrivilegedReceiptKeyVault::PrivilegedReceiptKeyVault(const ProtocolV2Crypto& crypto,
                                                     std::shared_ptr<SecureDeviceProofStore> proof)
    : _crypto(crypto), _proof(std::move(proof))
{
}

SecureBuffer PrivilegedReceiptKeyVault::vaultKey() const
{
    const SecureBuffer proof = _proof->getOrCreateSecret();
    return _crypto.hkdfSha256(proof.view(), QByteArrayView(kVaultInfo), kKeyBytes, {});
}

QString PrivilegedReceiptKeyVault::seal(const QString& sessionId, Instant openedAt, const SecureBuffer& macKey) const
{
    const SecureBuffer key = vaultKey();
    // The vault key is the same for all sessions while the proof secret stays the same, and GCM
    // breaks down when a nonce repeats under one key, so each seal draws a new one.
    const QByteArray nonce = _crypto.randomBytes(kNonceBytes);
    const AeadBox box = _crypto.aes256GcmEncrypt(key.view(), nonce, associatedData(sessionId, openedAt), macKey.view());
    return ProtocolV2Framing::base64UrlNoPadding(box.nonce() + box.ciphertext() + box.tag());
}

std::optional<SecureBuffer> PrivilegedReceiptKeyVault::open(const QString& sessionId, Instant openedAt,
                                                            const QString& sealed) const
{
    try {
        const QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(sealed);
        // Exactly 12 + 32 + 16 = 60 bytes are accepted, so the three slices below cover the text
        // without gap or overlap.
        if (bytes.size() != kNonceBytes + kKeyBytes + kTagBytes)
            return std::nullopt;
        // Derived inside the try, so an unavailable proof secret gives nothing here, whereas
        // `seal` lets that exception through.
        const SecureBuffer key = vaultKey();
        SecureBuffer macKey = _crypto.aes256GcmDecrypt(key.view(), bytes.left(kNonceBytes),
                                                      associatedData(sessionId, openedAt),
                                                      bytes.mid(kNonceBytes, kKeyBytes), bytes.right(kTagBytes));
        return macKey;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
