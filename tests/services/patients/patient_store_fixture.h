/*
 * Builds a complete clinic device on disk for patient tests: database, event store, preferences,
 * origin tags and patient records, joined by callbacks. Tests act through the records object, then
 * check the outcome with plain SQL on the same database. The callbacks capture the device's own
 * address, so a Device must stay where it was constructed. Each test gets a new temporary folder
 * and a clock set to a fixed instant, and the device is destroyed before that folder is removed.
 */
#pragma once

#include "platform/preferences.h"
#include "services/app_event_bus.h"
#include "services/patients/patient_identity_queries.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/patients/patient_row_sql.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_db_fixture.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>

namespace patienttest {

inline const QString kTenant = QStringLiteral("clinic-tenant-7f3a");

inline SyncStoredRow fields(std::initializer_list<SyncStoredRow::Member> members) { return SyncStoredRow(members); }

// One device: a clinic database with the full schema, its event store, preferences outside the
// database, a settable clock and a bus of its own, and the patient record family over them.
struct Device {
    // The order of construction matters: the event store takes the open database, the tag store
    // takes the preferences, and the records take the tags. The factory is only used during
    // construction here, while the clock is shared with the caller, who can move time for the
    // running device.
    Device(DatabaseFactory& factory, const QString& folder, const QString& deviceId,
           std::shared_ptr<SettableClock> clockIn, DatabaseOpenOptions options = local_db_test::plainOptions())
        : clock(std::move(clockIn))
    {
        db = syncdb::openClinic(factory, folder + QStringLiteral("/clinic_local.db"), kTenant, std::move(options));
        store = std::make_shared<SyncEventStore>(db, deviceId, kTenant, clock);
        prefs = std::make_unique<Preferences>(folder + QStringLiteral("/preferences.ini"));
        PatientOriginTagStore::Settings settings;
        settings.get = [this](const QString& key) { return PatientRowSql::setting(*db, key); };
        settings.save = [this](const QString& key, const QString& value) { PatientRowSql::putSetting(*db, key, value); };
        settings.highestMinted = [this](const QString& tag) { return PatientIdentityQueries::maxSequenceUnderTag(*db, tag); };
        tags = std::make_unique<PatientOriginTagStore>(settings, *prefs, clock);
        LocalRecordContext& ctx = context;
        // Setting open to false makes the records' context report no database, while db itself
        // stays usable for a test's own queries.
        ctx.database = [this]() -> std::shared_ptr<Database> { return open ? db : nullptr; };
        ctx.runLocalBatch = [this](const std::function<void(SyncMutationBatch&)>& body) {
            // The batch call is instantiated with a result type, so the void body is wrapped to
            // return a 0 that nobody reads.
            store->commitBatchWithEvents<int>([&](SyncMutationBatch& batch) {
                body(batch);
                return 0;
            });
        };
        ctx.localEventStore = [this] { return store; };
        ctx.bus = &bus;
        ctx.clock = clock;
        // Only paths under the folder's root directory are shortened: with folder /tmp/d,
        // /tmp/d/root/a/b.pdf becomes a/b.pdf, while /tmp/d/c.pdf comes back unchanged.
        ctx.toRelativePath = [folder](const QString& path) {
            const QString root = folder + QStringLiteral("/root/");
            return path.startsWith(root) ? path.mid(root.size()) : path;
        };
        records = std::make_unique<PatientRecords>(ctx, *tags);
    }
    ~Device()
    {
        // Dependents go before what they were built on. The database is then closed explicitly,
        // because the event store was given the same shared pointer and is still alive at this
        // point.
        records.reset();
        tags.reset();
        if (db)
            db->close();
    }

    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db->queryValue(sql, args).toInteger(); }
    qint64 outbox() { return count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")); }
    qint64 outbox(const QString& type, const QString& action)
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_type = ? AND action = ?"), {type, action});
    }
    std::optional<QString> setting(const QString& key) { return PatientRowSql::setting(*db, key); }
    QString register_(const QString& name, const QString& mobile = QString())
    {
        SyncStoredRow f{{QStringLiteral("patient_name"), name}};
        // An empty mobile leaves the field out of the row, so createPatient gets a missing field,
        // not an empty text.
        if (!mobile.isEmpty())
            f.insert(QStringLiteral("mobile_number"), mobile);
        return records->createPatient(f);
    }
    // A stored row written directly, as an older build or an import left it.
    qint64 insertRaw(const QString& number, const QString& name, const QString& updatedAt = QStringLiteral("2024-01-01T00:00:00.000Z"),
                     const QString& createdAt = QStringLiteral("2024-01-01T00:00:00.000Z"))
    {
        db->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, updated_at) "
                                   "VALUES (?, ?, '', ?, ?)"),
                    {number, name, createdAt, updatedAt});
        // SQLite reports the latest insert on this connection, so the id must be read before
        // anything else inserts.
        return db->queryValue(QStringLiteral("SELECT last_insert_rowid()")).toInteger();
    }

    std::shared_ptr<SettableClock> clock;
    std::shared_ptr<Database> db;
    std::shared_ptr<SyncEventStore> store;
    std::unique_ptr<Preferences> prefs;
    std::unique_ptr<PatientOriginTagStore> tags;
    AppEventBus bus;
    LocalRecordContext context;
    std::unique_ptr<PatientRecords> records;
    bool open = true;
};

class PatientStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock->set(Instant::fromMillis(1'717'000'000'123));  // 2024-05-29
        device = std::make_unique<Device>(factory, dir.path(), QStringLiteral("dev-a1"), clock);
    }
    // Closes the database while its folder still exists. If SetUp stopped at an invalid folder,
    // device is null and the reset does nothing.
    void TearDown() override { device.reset(); }

    PatientRecords& records() { return *device->records; }
    Database& db() { return *device->db; }

    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::unique_ptr<Device> device;
};

}  // namespace patienttest
