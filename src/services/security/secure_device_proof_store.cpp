/*
 * Answers the device secret from `_secret` and goes to storage only while that is empty.
 * `getOrCreateSecret` holds the mutex across `load`, which decodes a stored text or draws 32
 * bytes, writes them and reads them back. A new secret is decoded from the text read back, so the
 * cached value is one that storage has returned.
 */
#include "services/security/secure_device_proof_store.h"

#include "runtime/halvyra_error.h"
#include "services/security/device_proof_unavailable.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secret_text.h"

const QString SecureDeviceProofStore::kStorageKey = QStringLiteral("tessaro.crypto.device-proof.v2");

namespace {

SecureBuffer decodeSecret(QString& text)
{
    QByteArray bytes = ProtocolV2Framing::requireBase64UrlNoPadding(text);
    SecretText::wipe(text);
    SecureBuffer secret = SecureBuffer::takeFrom(bytes);
    // Valid base64url is not enough: a text that decodes to 31 or 33 bytes is refused here.
    if (secret.size() != 32)
        throw DeviceProofUnavailable();
    return secret;
}

}  // namespace

SecureDeviceProofStore::SecureDeviceProofStore(SerializedSecureStorage storage, const ProtocolV2Crypto& crypto)
    : _storage(std::move(storage)), _crypto(crypto)
{
}

SecureBuffer SecureDeviceProofStore::getOrCreateSecret()
{
    std::lock_guard lock(_mutex);
    if (!_secret) {
        try {
            // Assigned only once `load` has returned, so a throw leaves `_secret` empty.
            _secret = load();
        } catch (const std::exception&) {
            throw DeviceProofUnavailable();
        }
    }
    return _secret->clone();
}

SecureBuffer SecureDeviceProofStore::load()
{
    if (std::optional<QString> stored = _storage.read(kStorageKey))
        return decodeSecret(*stored);
    QByteArray drawn = _crypto.randomBytes(32);
    const SecureBuffer fresh = SecureBuffer::takeFrom(drawn);
    if (fresh.size() != 32)
        throw DeviceProofUnavailable();
    QString written = ProtocolV2Framing::base64UrlNoPadding(fresh.view());
    _storage.write(kStorageKey, written);
    std::optional<QString> readBack = _storage.read(kStorageKey);
    const bool same = readBack && *readBack == written;
    SecretText::wipe(written);
    if (!same) {
        if (readBack)
            SecretText::wipe(*readBack);
        throw DeviceProofUnavailable();
    }
    return decodeSecret(*readBack);
}
