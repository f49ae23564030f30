#pragma once

// A device for the benchmarks that open the clinic database through LocalDbService: secure
// storage held in memory, preferences and the clinical data root in a temporary folder.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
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

struct Device {
    QTemporaryDir dir;
    std::shared_ptr<MemorySecureStorage> secure = std::make_shared<MemorySecureStorage>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/prefs.ini"));

    // The features the device's database service calls into (a bench sets the ones it runs).
    LocalDbTestFeatures dbFeatures;

    // The database's parts over the device's folder.
    LocalDbService::Dependencies dependencies()
    {
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        return deps;
    }
    std::unique_ptr<LocalDbService> service()
    {
        return std::make_unique<LocalDbService>(dependencies(), dbFeatures.features());
    }
};

}  // namespace bench_device
