#include "device_key_store.h"

#include "crypto_error.h"
#include "installation_identity_store.h"
#include "key_generation_store.h"
#include "software_key_provider.h"
#include "tpm_key_provider.h"

#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "services/security/crypto_primitives.h"

namespace tessaro::security {

namespace {

constexpr unsigned char kSpkiPrefix[27] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                           0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

KeyAlgorithm algorithmOf(DeviceKeyStore::Role role)
{
    return role == DeviceKeyStore::Role::signing ? KeyAlgorithm::ecdsaP256 : KeyAlgorithm::ecdhP256;
}

void requireExportPolicy(const PersistedKey& key)
{
    if (!key.exportPolicyIsZero())
        throw CryptoError("CNG private-key export policy is not zero");
}

}  // namespace

DeviceKeyStore::DeviceKeyStore(std::shared_ptr<const DeviceCryptoEnvironment> environment)
    : _environment(std::move(environment))
{
    _providers.push_back(std::make_unique<TpmKeyProvider>(TpmClient(_environment->tpm), _environment->keyFolder));
    _providers.push_back(std::make_unique<SoftwareKeyProvider>(_environment->secureStorage));
}

std::mutex& DeviceKeyStore::keyStoreLock()
{
    static std::mutex mutex;
    return mutex;
}

QByteArrayView DeviceKeyStore::spkiPrefix()
{
    return QByteArrayView(reinterpret_cast<const char*>(kSpkiPrefix), 27);
}

QString DeviceKeyStore::keyName(const QString& installationNamespace, Role role)
{
    if (!InstallationIdentityStore::isCanonicalUuid(installationNamespace))
        throw CryptoError("installation identity is not a canonical UUID");
    return QStringLiteral("tessaro.v2.") + installationNamespace
        + (role == Role::signing ? QStringLiteral(".signing") : QStringLiteral(".agreement"));
}

QByteArray DeviceKeyStore::sha256(QByteArrayView data)
{
    try {
        return CryptoPrimitives::sha256(data);
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("BCryptHashData");
    }
}

QString DeviceKeyStore::keyIdOf(QByteArrayView spki)
{
    return ByteCodecs::hexEncode(sha256(spki));
}

QByteArray DeviceKeyStore::exportSpki(const PersistedKey& key, Role role)
{
    const QByteArray point = key.publicPoint();
    if (point.size() != 64)
        throw CryptoError("CNG P-256 public blob has an unexpected size");
    if (key.algorithm() != algorithmOf(role))
        throw CryptoError("CNG public key does not match its P-256 role");
    return spkiPrefix().toByteArray() + point;
}

QByteArray DeviceKeyStore::peerPoint(QByteArrayView spki)
{
    if (spki.size() != kSpkiBytes || !spki.startsWith(spkiPrefix()))
        throw CryptoError("peer key is not canonical P-256 SPKI");
    return spki.sliced(27).toByteArray();
}

std::unique_ptr<PersistedKey> DeviceKeyStore::openKey(const QString& installationNamespace, Role role)
{
    const QString name = keyName(installationNamespace, role);
    for (const auto& provider : _providers) {
        std::unique_ptr<PersistedKey> key = provider->open(name);
        if (key) {
            requireExportPolicy(*key);
            return key;
        }
    }
    return nullptr;
}

std::unique_ptr<PersistedKey> DeviceKeyStore::openOrCreate(const QString& name, Role role)
{
    for (const auto& provider : _providers) {
        std::unique_ptr<PersistedKey> key = provider->open(name);
        if (key) {
            requireExportPolicy(*key);
            return key;
        }
    }
    std::unique_ptr<PersistedKey> created;
    try {
        created = _providers.front()->create(name, algorithmOf(role));
    } catch (const CryptoError&) {
        created = _providers.back()->create(name, algorithmOf(role));
    }
    requireExportPolicy(*created);
    return created;
}

DeviceKeyBundle DeviceKeyStore::ensureKeyBundle(const QString& installationNamespace)
{
    std::lock_guard lock(keyStoreLock());
    const QString signingName = keyName(installationNamespace, Role::signing);
    const QString agreementName = keyName(installationNamespace, Role::agreement);
    const std::unique_ptr<PersistedKey> signing = openOrCreate(signingName, Role::signing);
    const std::unique_ptr<PersistedKey> agreement = openOrCreate(agreementName, Role::agreement);
    DeviceKeyBundle bundle;
    bundle.signingSpkiDer = exportSpki(*signing, Role::signing);
    bundle.keyAgreementSpkiDer = exportSpki(*agreement, Role::agreement);
    if (bundle.signingSpkiDer == bundle.keyAgreementSpkiDer)
        throw CryptoError("CNG signing and agreement keys are not distinct");
    bundle.signingKeyId = keyIdOf(bundle.signingSpkiDer);
    bundle.keyAgreementKeyId = keyIdOf(bundle.keyAgreementSpkiDer);
    bundle.keyGeneration = KeyGenerationStore(_environment->settingsFile).currentGeneration(installationNamespace);
    bundle.userPresenceAlgorithm = QStringLiteral("RS256");
    return bundle;
}

DeviceCapabilityReport DeviceKeyStore::capabilities()
{
    std::lock_guard lock(keyStoreLock());
    DeviceCapabilityReport report;
    QByteArray random;
    try {
        random = SecureRandom::bytes(16);
    } catch (const HalvyraError&) {
        throw CryptoError::stepFailed("BCryptGenRandom(capability alias)");
    }
    const QString name = QStringLiteral("tessaro.v2.capability.") + ByteCodecs::hexEncode(random);
    // Made, deleted at once, and looked for again: the deletion must be verifiable.
    const auto tryProvider = [&name](const KeyStorageProvider& provider) -> bool {
        provider.create(name, KeyAlgorithm::ecdsaP256);
        try {
            provider.remove(name);
            return provider.open(name) == nullptr;
        } catch (const CryptoError&) {
            return false;
        }
    };
    try {
        if (tryProvider(*_providers.front())) {
            report.supported = true;
            report.hardwareBacked = true;
        } else {
            report.failureReason = QStringLiteral("Platform CNG capability probe cleanup could not be verified");
        }
        return report;
    } catch (const CryptoError&) {
    }
    try {
        if (tryProvider(*_providers.back())) {
            report.supported = true;
            report.failureReason = QStringLiteral("CNG uses a verified non-exportable software key provider");
        } else {
            report.failureReason = QStringLiteral("Software CNG capability probe cleanup could not be verified");
        }
    } catch (const CryptoError&) {
        report.failureReason = QStringLiteral("No supported Windows CNG provider is available");
    }
    return report;
}

void DeviceKeyStore::destroyKeys(const QString& installationNamespace)
{
    std::lock_guard lock(keyStoreLock());
    KeyGenerationStore generations(_environment->settingsFile);
    const quint64 generation = generations.currentGeneration(installationNamespace);
    for (const Role role : {Role::signing, Role::agreement}) {
        const QString name = keyName(installationNamespace, role);
        // Deleted from the first provider that holds it; a TPM or a secure storage that
        // cannot be reached fails the destruction (the generation stays) instead of
        // being taken for "no key".
        for (const auto& provider : _providers) {
            if (provider->open(name)) {
                provider->remove(name);
                break;
            }
        }
        for (const auto& provider : _providers) {
            if (provider->open(name))
                throw CryptoError("revoked CNG key still exists");
        }
    }
    generations.advanceGeneration(installationNamespace, generation);
}

}  // namespace tessaro::security
