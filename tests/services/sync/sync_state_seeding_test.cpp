/*
 * Drives the event store's batch seeding against a clinic database and judges it by the rows it
 * leaves. The helpers build the same record for the same index, group records into pages, and turn
 * the two written tables into one text, so whole runs can be compared. The fixture gives each test
 * a new database and store. The tests go from a repeated call, through rows already present and
 * refused records, to a run killed in a child process and then repeated.
 */
#include "sync_db_fixture.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_version.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>
#include <unistd.h>

using syncdb::count;

namespace {

// The tenant and owner are stamped on the rows as they are seeded; the device is both the
// version's device and the source unless a test changes it.
const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
const QString kDevice = QStringLiteral("dev-a1");
const QString kOwner = QStringLiteral("owner-1");

SyncSeedRecord patientSeed(const QString& number, std::int64_t micros, const QString& device = kDevice)
{
    // Starts with each upsert field set to null, then fills two, so the payload has the full field
    // set and describes a live patient.
    JsonObject p;
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient))
        p.insert(f, JsonValue());
    p.insert(QStringLiteral("patient_number"), number);
    p.insert(QStringLiteral("patient_name"), QStringLiteral("Seeded ") + number);
    // The device goes into both the version and the source field, because the store refuses a
    // record where they differ.
    return SyncSeedRecord{SyncEntityType::patient, number, SyncAction::upsert, p, SyncVersion(micros, 0, device), device};
}

// The range is half open: page(0, 450) gives P0 to P449. Each index adds its own microsecond to
// the version, so no two records of a run share a version and source pair, which the store would
// refuse.
QList<SyncSeedRecord> page(int from, int to)
{
    QList<SyncSeedRecord> out;
    for (int i = from; i < to; ++i)
        out.append(patientSeed(QStringLiteral("P%1").arg(i), 1'700'000'000'000'000LL + i));
    return out;
}

// The seeded tables, row for row.
QString dump(Database& db)
{
    // Both queries sort by key, so the text depends on the rows and not on the order they were
    // written.
    QStringList out;
    for (const char* sql : {"SELECT entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, updated_at, "
                            "bootstrap_tenant_namespace, bootstrap_owner_token FROM sync_entity_state ORDER BY 1, 2",
                            "SELECT id, action, entity_type, entity_id, payload, created_at, status, version, "
                            "source_device_id, payload_hash, bootstrap_tenant_namespace, bootstrap_owner_token, "
                            "v2_clinic_id, v2_sequence FROM drive_outbox ORDER BY 1"})
        for (const auto& row : db.query(QString::fromLatin1(sql))) {
            QStringList values;
            // Nulls get their own mark, so a null column and an empty text do not compare as
            // equal.
            for (const auto& v : row.values())
                values.append(v.isNull()                              ? QStringLiteral("<null>")
                              : v.type() == SqlValue::Type::Integer ? QString::number(v.integer())
                                                                    : v.toText());
            out.append(values.join(u'|'));
        }
    return out.join(u'\n');
}

class SyncStateSeedingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = syncdb::openClinic(factory, dir.filePath("clinic.db"), kTenant);
        store = std::make_unique<SyncEventStore>(db, kDevice, kTenant);
    }
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    std::unique_ptr<SyncEventStore> store;
};

TEST_F(SyncStateSeedingTest, SeedingTwiceGivesIdenticalTablesAndTouchesNoClock)
{
    const auto records = page(0, 450);  // chunks of 200, 200 and 50
    // The return value counts the states newly written, so the repeated call below must give 0.
    EXPECT_EQ(store->seedMissingStateBatch(records, kOwner, kTenant), 450);
    const QString once = dump(*db);
    EXPECT_EQ(store->seedMissingStateBatch(records, kOwner, kTenant), 0);
    EXPECT_EQ(dump(*db), once);
    // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
    EXPECT_EQ(count(*db, "sync_clock") + count(*db, "sync_local_sequences") + count(*db, "sync_logical_clock"), 0);
    // One row is looked at closely: it waits as bootstrap_pending, has no v2 sequence yet, and
    // carries the token of the owner that seeded it.
    const auto row = db->query("SELECT status, entity_id, v2_sequence, bootstrap_owner_token FROM drive_outbox WHERE "
                               "entity_id = 'P7'");
    ASSERT_EQ(row.size(), 1);
    EXPECT_EQ(row[0].at(0).toText(), QStringLiteral("bootstrap_pending"));
    EXPECT_TRUE(row[0].at(2).isNull());
    EXPECT_EQ(row[0].at(3).toText(), kOwner);
}

TEST_F(SyncStateSeedingTest, ExistingStateAliasesAndQueuedEventsAreRespected)
{
    // A state row stored as "p7 " is the patient P7: its seed is skipped, whatever its version.
    db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, updated_at) VALUES ('patient', 'p7 ', "
                "'1-0-other', 'x')");
    // The identical event already queued (an interrupted earlier run): state written, no second row.
    const SyncSeedRecord queued = patientSeed(QStringLiteral("P8"), 1'700'000'000'000'008LL);
    // Seeds P8 in full, then removes only its state row. That leaves the queued event without a
    // state, which is the position the next call has to repair.
    store->seedMissingStateBatch({queued}, kOwner, kTenant);
    db->execute("DELETE FROM sync_entity_state WHERE entity_id = 'P8'");
    // P7 is skipped because of its alias and P8 gets its state back, so the result is 1. The
    // outbox still holds the one P8 row, and the states are 'p7 ' and P8.
    EXPECT_EQ(store->seedMissingStateBatch({patientSeed(QStringLiteral("P7"), 5), queued}, kOwner, kTenant), 1);
    EXPECT_EQ(count(*db, "drive_outbox"), 1);
    EXPECT_EQ(count(*db, "sync_entity_state"), 2);
    // A bare-digit id seeds under its canonical state id.
    EXPECT_EQ(store->seedMissingStateBatch({patientSeed(QStringLiteral("42"), 9)}, kOwner, kTenant), 1);
    EXPECT_EQ(db->queryValue("SELECT entity_id FROM sync_entity_state WHERE entity_id LIKE '%42'").toText(),
              QStringLiteral("P42"));
}

TEST_F(SyncStateSeedingTest, RefusalsFailTheWholeCallBeforeOrInsideItsTransaction)
{
    // Same version and source, different events, in the last chunk: nothing of the call stays.
    QList<SyncSeedRecord> records = page(0, 449);
    // P-dup takes the version of P3 (base + 3) with the same device. It is record 450, so the two
    // full chunks of 200 have been handled before the clash is met, and their rows must go too.
    records.append(patientSeed(QStringLiteral("P-dup"), 1'700'000'000'000'000LL + 3));
    EXPECT_EQ(thrownMessage<StateError>([&] { store->seedMissingStateBatch(records, kOwner, kTenant); }),
              QStringLiteral("A sync version/source pair cannot be reused by a different event."));
    EXPECT_EQ(count(*db, "sync_entity_state"), 0);
    EXPECT_EQ(count(*db, "drive_outbox"), 0);

    // The version still names dev-a1 while the source says dev-b2.
    SyncSeedRecord foreign = patientSeed(QStringLiteral("P1"), 5);
    foreign.sourceDeviceId = QStringLiteral("dev-b2");
    EXPECT_EQ(thrownMessage<FormatError>([&] { store->seedMissingStateBatch({foreign}, kOwner, kTenant); }),
              QStringLiteral("A seed source must be canonical and match its version device."));
    // A deleted_at value contradicts the upsert action, even though the rest of the record is
    // valid.
    SyncSeedRecord live = patientSeed(QStringLiteral("P1"), 5);
    live.payload.insert(QStringLiteral("deleted_at"), QStringLiteral("2024-05-01T09:30:00.000Z"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { store->seedMissingStateBatch({live}, kOwner, kTenant); }),
              QStringLiteral("A sync upsert must describe a live entity."));
}

// Pages seeded by a child that dies by SIGKILL inside its third page: the rerun here ends with
// exactly the tables of one uninterrupted run.
TEST_F(SyncStateSeedingTest, SeedingKilledMidwayAndRunAgainEndsTheSame)
{
    // Five separate calls, P0 to P499, so pages that finished before a kill stay committed.
    auto seedAll = [](SyncEventStore& s) {
        for (int p = 0; p < 5; ++p)
            s.seedMissingStateBatch(page(p * 100, p * 100 + 100), kOwner, kTenant);
    };
    // The parent starts this same test again as its child, and the role decides which half runs.
    if (TestChildProcess::role() == QStringLiteral("seed-then-die")) {
        DatabaseFactory childFactory;
        auto childDb = syncdb::openClinic(childFactory, qEnvironmentVariable("HALVYRA_SYNC_TEST_DB"), kTenant);
        childDb->worker().run([&] {
            // SIGKILL cannot be caught, so no destructor, rollback or close runs in the child. The
            // open transaction is left for SQLite to undo when the file is next opened.
            sqlite3_create_function(
                childDb->handle(), "hv_die", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* c, int, sqlite3_value**) {
                    ::kill(::getpid(), SIGKILL);
                    sqlite3_result_null(c);
                },
                nullptr, nullptr);
        });
        // A temporary trigger belongs to the child's connection and is not stored in the file, so
        // the rerun does not meet it. P250 lies in the third page, P200 to P299.
        childDb->execute("CREATE TEMP TRIGGER hv_kill AFTER INSERT ON main.drive_outbox WHEN NEW.entity_id = 'P250' "
                         "BEGIN SELECT hv_die(); END");
        SyncEventStore childStore(childDb, kDevice, kTenant);
        seedAll(childStore);
        ADD_FAILURE() << "still alive";
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    seedAll(*store);
    // The fixture's own database holds the uninterrupted run that the repaired file is compared
    // with.
    const QString reference = dump(*db);

    const QString file = dir.filePath("killed.db");
    // Creates the schema and closes again, so the parent has no connection to the file while the
    // child writes.
    syncdb::openClinic(factory, file, kTenant)->close();
    const auto child = TestChildProcess::run("SyncStateSeedingTest.SeedingKilledMidwayAndRunAgainEndsTheSame",
                                             "seed-then-die", {{"HALVYRA_SYNC_TEST_DB", file}});
    // A process killed by a signal has not finished normally; it got as far as the kill.
    ASSERT_FALSE(child.finished) << child.output.toStdString();
    // An early crash would also count as not finished. The first check shows that the test began,
    // the second that the seeding did not run to its end.
    ASSERT_TRUE(child.output.contains(QStringLiteral("[ RUN      ]"))) << child.output.toStdString();
    ASSERT_FALSE(child.output.contains(QStringLiteral("still alive"))) << child.output.toStdString();
    auto killed = syncdb::openClinic(factory, file, kTenant);
    EXPECT_EQ(count(*killed, "sync_entity_state"), 200);  // two whole pages, nothing of the third
    SyncEventStore again(killed, kDevice, kTenant);
    // The first two pages are found already seeded and skipped; the other three are written now.
    seedAll(again);
    EXPECT_EQ(dump(*killed), reference);
}

}  // namespace
