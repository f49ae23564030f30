#pragma once

// A device for the benchmarks that open the clinic database through LocalDbService: secure
// storage held in memory, preferences and the clinical data root in a temporary folder.

#include "support/local_db_test_features.h"
#include "app/platform.h"
#include <QMainWindow>
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "storage/database_factory.h"

#include <QMutex>
#include <QTemporaryDir>

#include <map>
#include <memory>

namespace bench_device {

class MemorySecureStorage final : public SecureStorage {
public:
    std::optional<SecureBuffer> read(const QString& key) override
    {
        QMutexLocker lock(&_mutex);
        auto it = _entries.find(key);
        return it == _entries.end() ? std::nullopt : std::optional<SecureBuffer>(it->second.clone());
    }
    void write(const QString& key, QByteArrayView value) override
    {
        QMutexLocker lock(&_mutex);
        _entries.insert_or_assign(key, SecureBuffer(value));
    }
    void remove(const QString& key) override
    {
        QMutexLocker lock(&_mutex);
        _entries.erase(key);
    }
    bool contains(const QString& key) override { return read(key).has_value(); }
    std::map<QString, SecureBuffer> readAll() override
    {
        QMutexLocker lock(&_mutex);
        std::map<QString, SecureBuffer> out;
        for (const auto& [k, v] : _entries)
            out.emplace(k, v.clone());
        return out;
    }

private:
    QMutex _mutex;
    std::map<QString, SecureBuffer> _entries;
};

// No hardware-backed keys: the start degrades, as on a machine without a TPM.
class NoDeviceKeys final : public DeviceKeyGateway {
public:
    DeviceCryptoCapabilities capabilities() override { return {}; }
    DevicePublicKeyBundle ensureKeyBundle() override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    QByteArray signDeviceMessage(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
};

// The database's parts over a device folder `base`.
inline LocalDbService::Dependencies dependenciesIn(const QString& base, std::shared_ptr<SecureStorage> secure,
                                                   std::shared_ptr<Preferences> prefs,
                                                   std::shared_ptr<DatabaseFactory> factory)
{
    ClinicalDataRoot::Options roots;
    roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
    roots.documents = [base] { return base + QStringLiteral("/documents"); };
    LocalDbService::Dependencies deps;
    deps.secureStorage = std::move(secure);
    deps.preferences = std::move(prefs);
    deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
    deps.factoryProvider = [f = std::move(factory)] { return f; };
    deps.schema = LocalDbSchemaAdapter::create();
    return deps;
}

// The program's platform for a start-up bench: the device's database parts and keyring, no
// hardware keys, no hosted registry, `holders` of its own and the bench's window.
inline Platform programPlatform(QMainWindow* window, LocalDbService::Dependencies database,
                                std::shared_ptr<SecureStorage> secure, RegistryRuntimeHolders* holders)
{
    Platform platform;
    platform.window = window;
    platform.database = std::move(database);
    platform.secureStorage = std::move(secure);
    platform.deviceKeys = std::make_shared<NoDeviceKeys>();
    platform.registry = SupabaseConfig{};
    platform.registryHolders = holders;
    return platform;
}

struct Device {
    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStorage> secure = std::make_shared<MemorySecureStorage>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));

    // The features the device's database service calls into (a bench sets the ones it runs).
    LocalDbTestFeatures dbFeatures;

    // The database's parts over the device's folder.
    LocalDbService::Dependencies dependencies() { return dependenciesIn(dir.path(), secure, prefs, factory); }
    std::unique_ptr<LocalDbService> service()
    {
        return std::make_unique<LocalDbService>(dependencies(), dbFeatures.features());
    }
};

}  // namespace bench_device
