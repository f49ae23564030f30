/*
 * Gives the bootstrap tests a clinic database, a ready-wired bootstrapper and a text dump to
 * compare. A test opens a database bound to one tenant and device, may fill it with rows from
 * before sync, runs the bootstrap and compares dumps. The same tenant and device go into the
 * settings rows, the record loader, the event store and the bootstrapper, so the stored binding
 * and the objects working on it agree. The clock is a fixed value, which keeps times taken from it
 * equal from run to run.
 */
#pragma once

#include "services/local_db/local_db_test_fixture.h"
#include "services/local_db/local_db_stranded_outbox.h"
#include "services/sync/sync_db_fixture.h"
#include "services/sync/sync_event_store.h"
#include "services/sync_bootstrap/sqlite_sync_bootstrap_record_loader.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"
#include "storage/database.h"

#include <QStringList>

namespace sync_bootstrap_test {

inline const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
inline const QString kDevice = QStringLiteral("ABCD1234");
// 2024-06-01T00:00:00Z: the bootstrap's "now" in these tests.
constexpr std::int64_t kNow = 1'717'200'000'000'000LL;

// A plain clinic database file with the whole schema, bound to kTenant and kDevice.
inline std::shared_ptr<Database> openBoundClinic(DatabaseFactory& factory, const QString& path)
{
    auto db = syncdb::openClinic(factory, path, kTenant);
    // OR REPLACE lets this binding take the place of a value already stored under one of these
    // keys, instead of failing on it.
    db->execute("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('local_data_tenant_namespace', ?1), "
                "('device_id', ?2)",
                {kTenant, kDevice});
    return db;
}

// Hands the loader out beside the bootstrapper so that a test can reach it. The bootstrapper's
// callback holds its own shared pointer to the loader, so dropping this struct's copy does not end
// the loader's life.
struct Bootstrap {
    std::shared_ptr<SqliteSyncBootstrapRecordLoader> loader;
    std::shared_ptr<SqliteSyncStateBootstrapper> bootstrapper;
};

// Only wires the objects together; preflightClock and ensureComplete are left to the caller, so a
// test can change something between the steps. The isCurrent default reports the binding as
// current at each call, and a test passes its own function to make it go stale.
inline Bootstrap makeBootstrap(const std::shared_ptr<Database>& db, const QString& token,
                               std::function<bool()> isCurrent = [] { return true; }, std::int64_t now = kNow,
                               bool discardOnFailure = true)
{
    Bootstrap b;
    b.loader = std::make_shared<SqliteSyncBootstrapRecordLoader>(QStringList{kTenant}, kTenant);
    auto store = std::make_shared<SyncEventStore>(db, kDevice, kTenant);
    // The callback outlives this function, so it captures this shared pointer by value; a
    // reference to b would dangle once the function has returned.
    auto loader = b.loader;
    b.bootstrapper = std::make_shared<SqliteSyncStateBootstrapper>(
        token, discardOnFailure, db, store, std::move(isCurrent),
        [loader](Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit) {
            // Reads through the database the bootstrapper hands in, not through db, so the load
            // follows whatever connection the bootstrapper is working on.
            loader->load(executor, emit);
        },
        kDevice, kTenant, [now] { return now; });
    return b;
}

// Builds a new bootstrapper on each call, so two calls on one database act like two starts of the
// program. The slice is set before ensureComplete so that it holds for the whole run; a small
// value makes a test pass through several slices with few rows.
inline void runBootstrap(const std::shared_ptr<Database>& db, const QString& token,
                         qint64 releaseSlice = SqliteSyncStateBootstrapper::releaseSliceRows)
{
    auto b = makeBootstrap(db, token);
    b.bootstrapper->setReleaseSlice(releaseSlice);
    b.bootstrapper->preflightClock();
    b.bootstrapper->ensureComplete();
}

// Null gets a marker of its own so that a dump tells it from empty text. Blobs become hex, so the
// bytes 0A FF read "0aff"; a type not named here goes through toText.
inline QString textOf(const SqlValue& v)
{
    return v.isNull() ? QStringLiteral("<null>")
           : v.type() == SqlValue::Type::Integer ? QString::number(v.integer())
           : v.type() == SqlValue::Type::Blob    ? QString::fromLatin1(v.blob().toHex())
                                                 : v.toText();
}

// Everything the bootstrap writes, row for row, without the owner tokens (a random UUID per
// bootstrapper).
inline std::string dump(Database& db)
{
    QStringList out;
    // Each query that can give several rows has an ORDER BY, so two databases with equal rows give
    // equal text whatever order the rows were written in. The last two tables are only counted:
    // leftover rows show up, their contents do not.
    for (const char* sql :
         {"SELECT entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, updated_at, "
          "bootstrap_tenant_namespace FROM sync_entity_state ORDER BY 1, 2",
          "SELECT id, action, entity_type, entity_id, payload, created_at, status, version, source_device_id, payload_hash, "
          "bootstrap_tenant_namespace, v2_clinic_id, v2_sequence FROM drive_outbox ORDER BY 1",
          "SELECT key, value FROM device_settings WHERE key <> 'sync_state_bootstrap_owner_v1' ORDER BY 1",
          "SELECT * FROM sync_clock ORDER BY 1", "SELECT * FROM patients ORDER BY id", "SELECT * FROM star_ratings ORDER BY id",
          "SELECT * FROM message_logs ORDER BY id", "SELECT rowid, * FROM patients_search ORDER BY rowid",
          "SELECT COUNT(*) FROM sync_bootstrap_manifest", "SELECT COUNT(*) FROM sync_bootstrap_dirty_entities"}) {
        // The heading is written even when the query finds no rows, so an empty table still has
        // its place in the dump and the rows after it cannot be taken for its own.
        out.append(QString::fromLatin1(sql).left(40));
        for (const auto& row : db.query(QString::fromLatin1(sql))) {
            QStringList values;
            for (const auto& v : row.values())
                values.append(textOf(v));
            out.append(values.join(u'|'));
        }
    }
    return out.join(u'\n').toStdString();
}

// A clinic that existed before sync: 300 patients (a group of three rows for P12 among them and a
// tombstone), bills, an appointment, ratings of one patient stored two ways, message logs and
// synced settings: more than 250 records, so the manifest and the seeding take two pages.
inline void fillLegacyClinic(Database& db)
{
    // One transaction for the whole fill: a failing insert leaves no half-filled clinic, and the
    // hundreds of inserts share one commit.
    db.transaction([&](Database& tx) {
        // For i = 1 this gives P101, mobile 9800000001 and an update on 2 February. The remainder
        // by 28 keeps the day between 1 and 28, so each date exists in February. With the three
        // rows below the total is 300.
        for (int i = 1; i <= 297; ++i)
            tx.execute("INSERT INTO patients (patient_number, patient_name, mobile_number, created_at, updated_at) "
                       "VALUES (?1, ?2, ?3, '2024-01-02T03:04:05.000Z', ?4)",
                       {QStringLiteral("P%1").arg(i + 100), QStringLiteral("Patient %1").arg(i),
                        QStringLiteral("98%1").arg(i, 8, 10, QChar(u'0')),
                        QStringLiteral("2024-02-%1T10:00:00.000Z").arg(1 + i % 28, 2, 10, QChar(u'0'))});
        // Three spellings of one patient number. The newest update (June) is on ' p12 ' and the
        // tidy spelling 'P12' has an older one (March), so choosing by time and choosing by
        // spelling give different rows.
        tx.execute("INSERT INTO patients (patient_number, patient_name, created_at, updated_at) VALUES "
                   "('12', 'Asha Old', '2023-01-01T00:00:00.000Z', '2023-01-01T00:00:00.000Z'), "
                   "(' p12 ', 'Asha Newer', '2023-01-01T00:00:00.000Z', '2023-06-01T00:00:00.000Z'), "
                   "('P12', 'Asha', '2023-01-01T00:00:00.000Z', '2023-03-01T00:00:00.000Z')");
        // P900 has no patient row, since the loop ends at P397, so its deletion is known from this
        // setting alone. The ratings mark of 2023 is earlier than both ratings below.
        tx.execute("INSERT INTO device_settings (key, value) VALUES ('tombstone_patient_P900', '2024-05-01T09:30:00.000Z'), "
                   "('template_welcome', 'Welcome to the clinic'), ('ratings_cleared_at', '2023-01-01T00:00:00.000Z')");
        // B1 has no updated_at and B2 has one, so both the missing and the present time are
        // covered.
        tx.execute("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy, updated_at) VALUES "
                   "('B1', 'P101', 'Patient 1', 500.0, '2024-03-01T10:00:00.000Z', 'ABCD1234', NULL), "
                   "('B2', 'P102', 'Patient 2', 250.5, '2024-03-02T10:00:00.000Z', 'ABCD1234', '2024-03-03T10:00:00.000Z')");
        tx.execute("INSERT INTO appointments (id, patient_id, patient_name, appointment_date, created_at) VALUES "
                   "('A1', 'P101', 'Patient 1', '2024-06-10', '2024-04-01T08:00:00.000Z')");
        // '101' and 'P101' mean the same patient here; the second rating is the later one.
        tx.execute("INSERT INTO star_ratings (patient_id, rating, rated_at, updated_at) VALUES "
                   "('101', 4, '2024-02-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z'), "
                   "('P101', 5, '2024-02-05T00:00:00.000Z', '2024-02-05T00:00:00.000Z')");
        // The two sync ids differ in letter case on purpose: changing or ignoring the case would
        // show in the dump.
        tx.execute("INSERT INTO message_logs (sync_id, target_id, message_type, message_text, status, sent_at) VALUES "
                   "('msg-1', 'P101', 'sms', 'Reminder', 'sent', '2024-03-05T09:00:00.000Z'), "
                   "('MSG-2', 'P102', 'sms', 'Reminder', 'sent', '2024-03-06T09:00:00.000Z')");
    });
}

}  // namespace sync_bootstrap_test
