#pragma once

#include "support/local_db_test_features.h"
#include "services/local_db/local_db_csv_import_sessions.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/clinical_startup_notices.h"
#include "services/local_db/local_db_schema_steps.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace local_db_service_test {

// Secure storage whose reads can be made to fail while writes still work: the shape of a
// keyring that answers some calls and not others, where taking a failed read for "absent"
// would mint a new database key.
class FlakySecureStorage final : public SecureStorage {
public:
    InMemorySecureStorage inner;
    std::atomic<bool> failReads{false};

    std::optional<SecureBuffer> read(const QString& key) override
    {
        if (failReads)
            throw StateError(QStringLiteral("secure_storage_read_failed"));
        return inner.read(key);
    }
    void write(const QString& key, QByteArrayView value) override { inner.write(key, value); }
    void remove(const QString& key) override { inner.remove(key); }
    bool contains(const QString& key) override { return inner.contains(key); }
    std::map<QString, SecureBuffer> readAll() override { return inner.readAll(); }

    std::optional<QString> text(const QString& key)
    {
        auto v = inner.read(key);
        if (!v)
            return std::nullopt;
        return QString::fromUtf8(v->constChars(), qsizetype(v->size()));
    }
    void put(const QString& key, const QString& value) { inner.write(key, value.toUtf8()); }
};

// A small stand-in for the clinic schema: the tables the service itself reads and writes, and a
// record of the steps the open ran, in order. A step can be made to fail.
class RecordingSchema final : public LocalDbSchemaSteps {
public:
    std::mutex mutex;
    std::vector<Step> steps;
    QStringList tenants;  // the tenant namespace given to each syncSchemaV27 step
    int creates = 0;
    std::optional<Step> failingStep;
    int failuresLeft = 0;

    int version() const override { return 39; }
    void onCreate(Database& tx, int) override
    {
        {
            std::lock_guard lock(mutex);
            ++creates;
        }
        tx.executeScript(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS sync_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, entity_id TEXT, status TEXT);"
            "CREATE TABLE IF NOT EXISTS authorized_devices (device_id TEXT PRIMARY KEY, device_name TEXT);"
            "CREATE TABLE IF NOT EXISTS patients (id INTEGER PRIMARY KEY AUTOINCREMENT, patient_name TEXT);"));
    }
    void onUpgrade(Database&, int, int) override {}
    void onDowngrade(Database&, int, int) override { throw StateError(QStringLiteral("schema_newer_than_build")); }
    void run(Step step, Database& db, const QString& tenant) override
    {
        {
            std::lock_guard lock(mutex);
            steps.push_back(step);
            if (step == Step::syncSchemaV27)
                tenants.append(tenant);
            if (failingStep == step && failuresLeft > 0) {
                --failuresLeft;
                throw StateError(QStringLiteral("installer_failed"));
            }
        }
        if (step == Step::csvImportSchema)
            db.executeScript(QStringLiteral(
                "CREATE TABLE IF NOT EXISTS csv_import_sessions (id TEXT PRIMARY KEY, updated_at TEXT NOT NULL, "
                "owned_temp_path TEXT);"
                "CREATE TABLE IF NOT EXISTS csv_import_rows (session_id TEXT NOT NULL, n INTEGER);"
                "CREATE TABLE IF NOT EXISTS csv_import_issues (session_id TEXT NOT NULL, n INTEGER);"));
    }
    std::vector<Step> takeSteps()
    {
        std::lock_guard lock(mutex);
        return std::exchange(steps, {});
    }
};

// A temporary device: data root and Documents under one folder, in-memory secure storage, a
// preferences file, a database factory, a settable clock and an event bus of its own.
class LocalDbFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        supportRoot = dir.path() + QStringLiteral("/support");
        documentsRoot = dir.path() + QStringLiteral("/documents");
        QDir().mkpath(documentsRoot);
        clock->set(Instant::fromMillis(1'717'000'000'123));
        factory = std::make_shared<DatabaseFactory>();
        prefs = std::make_shared<Preferences>(dir.path() + QStringLiteral("/preferences.ini"));
        for (const auto& n : ClinicalStartupNotices::notices())
            ClinicalStartupNotices::dismiss(n.id);
        bindingEvents = std::make_shared<std::atomic<int>>(0);
        auto counter = bindingEvents;
        subscription = bus.on(QStringLiteral("local_db_binding_changed"), [counter](const JsonObject&) { ++*counter; });
    }

    void TearDown() override
    {
        service.reset();
        subscription.cancel();
        for (const auto& n : ClinicalStartupNotices::notices())
            ClinicalStartupNotices::dismiss(n.id);
    }

    ClinicalDataRoot::Options rootOptions()
    {
        ClinicalDataRoot::Options o;
        o.applicationSupport = [this] { return supportRoot; };
        o.documents = [this] { return documentsRoot; };
        o.clock = clock;
        return o;
    }

    // A fresh service (a new process, as far as the service knows) over the same device.
    LocalDbService& makeService()
    {
        service.reset();
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = prefs;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(rootOptions());
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = steps ? steps : std::shared_ptr<LocalDbSchemaSteps>(schema);
        deps.eventBus = &bus;
        deps.csvImportSessions = csvImportSessions;
        service = std::make_unique<LocalDbService>(std::move(deps), features ? features() : dbFeatures.features());
        {
            auto& h = dbFeatures;
            h.markBootStage = [this](const QString& stage) {
                std::lock_guard lock(stageMutex);
                stages.append(stage);
            };
        }
        return *service;
    }

    LocalDbService& openService()
    {
        auto& s = makeService();
        s.init();
        return s;
    }

    void closeService()
    {
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    QString dbPath() const { return supportRoot + QStringLiteral("/clinic_local.db"); }
    QStringList rootEntries() const
    {
        return QDir(supportRoot).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    int pumpBindingEvents()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return bindingEvents->load();
    }
    QStringList stageList()
    {
        std::lock_guard lock(stageMutex);
        return stages;
    }
    std::optional<QString> storedKey() { return secure->text(QStringLiteral("tessaro._sqlite_db_key")); }

    QTemporaryDir dir;
    QString supportRoot;
    QString documentsRoot;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<FlakySecureStorage> secure = std::make_shared<FlakySecureStorage>();
    std::shared_ptr<Preferences> prefs;
    std::shared_ptr<DatabaseFactory> factory;
    std::shared_ptr<RecordingSchema> schema = std::make_shared<RecordingSchema>();
    // When set, the open uses these steps (the clinic schema) instead of the recording stand-in.
    std::shared_ptr<LocalDbSchemaSteps> steps;
    AppEventBus bus;
    AppEventSubscription subscription;
    std::shared_ptr<std::atomic<int>> bindingEvents;
    // The CSV import's sessions the open cleans up (none: the import's own).
    std::shared_ptr<LocalDbCsvImportSessions> csvImportSessions;
    LocalDbTestFeatures dbFeatures;
    // Other features than dbFeatures (the program's, in the tests of its composition).
    std::function<LocalDbFeatures()> features;
    std::unique_ptr<LocalDbService> service;
    std::mutex stageMutex;
    QStringList stages;
};

inline void writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

inline QByteArray readBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace local_db_service_test
