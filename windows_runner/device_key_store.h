#pragma once

#include "device_crypto_environment.h"
#include "device_key_bundle.h"
#include "key_storage_provider.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaro::security {

// The installation's two long-lived P-256 keys, a signing key and an agreement key,
// named "tessaro.v2.<namespace>.signing" and ".agreement". They are opened from the
// TPM key provider first, then from the software key provider, and created in the TPM
// when neither holds them (in software when the TPM cannot make them). The store keeps
// no state of its own: every instance shares the process-wide key-store lock and the
// keys in their providers. Failures are CryptoErrors.
class DeviceKeyStore {
public:
    enum class Role { signing, agreement };
    static constexpr qsizetype kSpkiBytes = 91;

    explicit DeviceKeyStore(std::shared_ptr<const DeviceCryptoEnvironment> environment);

    DeviceCapabilityReport capabilities();
    // The bundle without its presence fields.
    DeviceKeyBundle ensureKeyBundle(const QString& installationNamespace);
    // Deletes both keys and advances the namespace's generation.
    void destroyKeys(const QString& installationNamespace);

    // Under the key-store lock, held by the caller. Null when no provider holds it.
    std::unique_ptr<PersistedKey> openKey(const QString& installationNamespace, Role role);
    // The key's SPKI; CryptoError when the key is not a P-256 key of the role.
    static QByteArray exportSpki(const PersistedKey& key, Role role);
    // X ‖ Y of a peer's canonical 91-byte P-256 SPKI ("peer key is not canonical P-256
    // SPKI" otherwise); the point is checked by the caller.
    static QByteArray peerPoint(QByteArrayView spki);
    static QString keyIdOf(QByteArrayView spki);
    static QByteArray sha256(QByteArrayView data);
    static QString keyName(const QString& installationNamespace, Role role);
    static QByteArrayView spkiPrefix();  // 27 bytes, the uncompressed-point marker included

    static std::mutex& keyStoreLock();
    const std::vector<std::unique_ptr<KeyStorageProvider>>& providers() const noexcept { return _providers; }

private:
    std::unique_ptr<PersistedKey> openOrCreate(const QString& name, Role role);

    std::shared_ptr<const DeviceCryptoEnvironment> _environment;
    std::vector<std::unique_ptr<KeyStorageProvider>> _providers;  // TPM first, then software
};

}  // namespace tessaro::security
