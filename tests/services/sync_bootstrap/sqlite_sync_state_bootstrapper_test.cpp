// The sync state bootstrap over a real clinic schema: a database that existed before sync gets
// exactly one state row and one released outbox event per entity, whether the bootstrap runs
// once, runs again, or is killed anywhere and run again by a new owner after the store's repair.

#include "sync_bootstrap_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "services/sync/sync_payload_contracts.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <sqlite3.h>

#include <csignal>
#include <unistd.h>

using namespace sync_bootstrap_test;
using syncdb::count;

namespace {

class SyncStateBootstrapperTest : public local_db_service_test::LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        db = openBoundClinic(*factory, dir.filePath("clinic.db"));
    }
    QString setting(const QString& key)
    {
        const auto rows = db->query("SELECT value FROM device_settings WHERE key = ?1", {key});
        return rows.isEmpty() ? QStringLiteral("<absent>") : rows.first().at(0).toText();
    }
    std::shared_ptr<Database> db;
};

TEST_F(SyncStateBootstrapperTest, SeedsEveryEntityOnceReleasesItsEventsAndMergesLegacyGroups)
{
    fillLegacyClinic(*db);
    runBootstrap(db, QStringLiteral("owner-a"));

    const qint64 entities = count(*db, "sync_entity_state");
    EXPECT_EQ(entities, 307);
    EXPECT_EQ(count(*db, "drive_outbox"), entities);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending' AND v2_sequence IS NULL").toInteger(),
              entities);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM drive_outbox o JOIN sync_entity_state s ON s.last_event_id = o.id").toInteger(),
              entities);
    EXPECT_EQ(count(*db, "sync_bootstrap_manifest") + count(*db, "sync_bootstrap_dirty_entities"), 0);
    EXPECT_EQ(setting("sync_state_bootstrap_v1"),
              QStringLiteral(R"({"tenant_namespace":"%1","schema_version":1,"completed_at":"2024-06-01T00:00:00.000Z"})")
                  .arg(kTenant));
    EXPECT_EQ(setting("sync_state_bootstrap_preflight_v1"), QStringLiteral("<absent>"));
    EXPECT_EQ(setting("sync_state_bootstrap_owner_v1"), QStringLiteral("owner-a"));
    // The clock stands at the newest staged version: the patient tombstone (a delete, logical 1).
    const auto clock = db->query("SELECT physical_micros, logical FROM sync_clock WHERE device_id = ?1", {kDevice});
    ASSERT_EQ(clock.size(), 1);
    EXPECT_EQ(clock[0].at(0).toInteger(), 1'714'555'800'000'000LL);
    EXPECT_EQ(clock[0].at(1).toInteger(), 1);

    // Every event id is the deterministic one of its row.
    for (const auto& row : db->query("SELECT id, action, source_device_id, entity_id, entity_type, version FROM drive_outbox"))
        ASSERT_EQ(row.at(0).toText(),
                  SyncEventStore::eventIdFor(SyncAction::parse(row.at(1).toText()), row.at(2).toText(), row.at(3).toText(),
                                             SyncEntityType::parse(row.at(4).toText()), kTenant,
                                             SyncVersion::parse(row.at(5).toText())));

    // P12: the row that holds the number survives with the newest content; the others retire at
    // its time; search holds the survivor only.
    const auto p12 = db->query("SELECT id, patient_number, patient_name, deleted_at FROM patients WHERE id >= 298 ORDER BY id");
    ASSERT_EQ(p12.size(), 3);
    EXPECT_EQ(p12[2].at(1).toText(), QStringLiteral("P12"));
    EXPECT_EQ(p12[2].at(2).toText(), QStringLiteral("Asha Newer"));
    EXPECT_TRUE(p12[2].at(3).isNull());
    EXPECT_EQ(p12[0].at(3).toText(), QStringLiteral("2023-06-01T00:00:00.000Z"));
    EXPECT_EQ(p12[1].at(3).toText(), QStringLiteral("2023-06-01T00:00:00.000Z"));
    EXPECT_EQ(db->queryValue("SELECT group_concat(rowid) FROM patients_search WHERE rowid >= 298").toText(), QStringLiteral("300"));
    EXPECT_EQ(db->queryValue("SELECT group_concat(entity_id) FROM sync_entity_state WHERE entity_type = 'patient' AND "
                             "UPPER(TRIM(entity_id)) IN ('P12', '12')")
                  .toText(),
              QStringLiteral("P12"));
    // Two rating rows of P101 (one under the bare digits): the P-form row survives.
    const auto ratings = db->query("SELECT patient_id, rating, deleted_at FROM star_ratings ORDER BY id");
    ASSERT_EQ(ratings.size(), 2);
    EXPECT_EQ(ratings[0].at(2).toText(), QStringLiteral("2024-02-05T00:00:00.000Z"));
    EXPECT_EQ(ratings[1].at(0).toText(), QStringLiteral("P101"));
    EXPECT_EQ(ratings[1].at(1).toInteger(), 5);
    EXPECT_TRUE(ratings[1].at(2).isNull());
}

TEST_F(SyncStateBootstrapperTest, SeedingTwiceGivesIdenticalTables)
{
    fillLegacyClinic(*db);
    runBootstrap(db, QStringLiteral("owner-a"));
    const std::string once = dump(*db);

    // A later bootstrapper of the same tenant sees the exact marker and writes nothing.
    runBootstrap(db, QStringLiteral("owner-b"));
    EXPECT_EQ(dump(*db), once);
    EXPECT_EQ(setting("sync_state_bootstrap_owner_v1"), QStringLiteral("owner-a"));

    // With both markers deleted the bootstrap runs over the whole database again: every entity
    // has state already, so nothing is seeded, merged or released twice.
    db->execute("DELETE FROM device_settings WHERE key IN ('sync_state_bootstrap_v1', 'sync_state_bootstrap_preflight_v1')");
    runBootstrap(db, QStringLiteral("owner-c"));
    EXPECT_EQ(dump(*db), once);
}

// A child process runs the bootstrap and dies by SIGKILL at one point of it; the store's repair
// and a new bootstrapper then end with exactly the tables of one uninterrupted run.
TEST_F(SyncStateBootstrapperTest, KilledAnywhereAndRunAgainEndsWithTheSameTables)
{
    struct KillPoint {
        const char* name;
        const char* trigger;
    };
    const std::vector<KillPoint> points = {
        {"manifest-second-page", "AFTER INSERT ON main.sync_bootstrap_manifest WHEN NEW.ordinal = 260"},
        {"preflight-marker", "AFTER INSERT ON main.device_settings WHEN NEW.key = 'sync_state_bootstrap_preflight_v1'"},
        {"first-seed", "AFTER INSERT ON main.sync_entity_state"},
        {"second-seeding-page", "AFTER INSERT ON main.drive_outbox WHEN NEW.entity_type = 'bill'"},
        {"group-merge", "AFTER UPDATE OF deleted_at ON main.patients"},
        // The seeded events are released 100 a transaction here (307 of them).
        {"release", "AFTER UPDATE OF status ON main.drive_outbox"},
        {"second-release-slice", "AFTER UPDATE OF status ON main.drive_outbox WHEN (SELECT COUNT(*) FROM main.drive_outbox "
                                 "WHERE status = 'pending') > 100"},
        {"last-release-slice", "AFTER UPDATE OF status ON main.drive_outbox WHEN (SELECT COUNT(*) FROM main.drive_outbox "
                               "WHERE status = 'pending') > 300"},
        {"completion-marker", "AFTER INSERT ON main.device_settings WHEN NEW.key = 'sync_state_bootstrap_v1'"},
        // After the completion marker: the finished set-up's manifest is being deleted.
        {"manifest-release", "AFTER DELETE ON main.sync_bootstrap_manifest"},
    };
    if (TestChildProcess::role().startsWith(QStringLiteral("kill:"))) {
        const QString name = TestChildProcess::role().mid(5);
        DatabaseFactory childFactory;
        auto childDb = syncdb::openClinic(childFactory, qEnvironmentVariable("HALVYRA_SYNC_TEST_DB"), kTenant);
        childDb->worker().run([&] {
            sqlite3_create_function(
                childDb->handle(), "hv_die", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* c, int, sqlite3_value**) {
                    ::kill(::getpid(), SIGKILL);
                    sqlite3_result_null(c);
                },
                nullptr, nullptr);
        });
        for (const auto& p : points)
            if (name == QLatin1String(p.name))
                childDb->execute(QStringLiteral("CREATE TEMP TRIGGER hv_kill %1 BEGIN SELECT hv_die(); END")
                                     .arg(QLatin1String(p.trigger)));
        runBootstrap(childDb, QStringLiteral("owner-killed"), 100);
        ADD_FAILURE() << "still alive";
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();

    // Every file is filled, closed and opened again (the open's own repairs run on the rows, as
    // they do in the child), then bootstrapped.
    const auto filledAndReopened = [&](const QString& file) {
        auto fresh = openBoundClinic(*factory, file);
        fillLegacyClinic(*fresh);
        fresh->close();
    };
    const QString referenceFile = dir.filePath(QStringLiteral("reference.db"));
    filledAndReopened(referenceFile);
    auto referenceDb = syncdb::openClinic(*factory, referenceFile, kTenant);
    runBootstrap(referenceDb, QStringLiteral("owner-reference"));
    const std::string reference = dump(*referenceDb);
    referenceDb->close();

    makeService();  // the holder of the store's repair (never opened)
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        const QString file = dir.filePath(QStringLiteral("killed-%1.db").arg(QLatin1String(p.name)));
        filledAndReopened(file);
        const auto child = TestChildProcess::run("SyncStateBootstrapperTest.KilledAnywhereAndRunAgainEndsWithTheSameTables",
                                                 QStringLiteral("kill:") + QLatin1String(p.name),
                                                 {{"HALVYRA_SYNC_TEST_DB", file}});
        ASSERT_FALSE(child.finished) << child.output.toStdString();
        ASSERT_TRUE(child.output.contains(QStringLiteral("[ RUN      ]"))) << child.output.toStdString();
        ASSERT_FALSE(child.output.contains(QStringLiteral("still alive"))) << child.output.toStdString();

        auto killed = syncdb::openClinic(*factory, file, kTenant);
        LocalDbStrandedOutbox(*service).reconcile(*killed, kTenant);
        runBootstrap(killed, QStringLiteral("owner-after-kill"));
        EXPECT_EQ(dump(*killed), reference);
        killed->close();
    }
}

TEST_F(SyncStateBootstrapperTest, LiveWritesBetweenThePhasesKeepTheirOwnStateAndEvents)
{
    fillLegacyClinic(*db);
    auto b = makeBootstrap(db, QStringLiteral("owner-a"));
    b.bootstrapper->preflightClock();
    // A live edit after the preflight: its version lies above every staged one, its state wins.
    SyncEventStore store(db, kDevice, kTenant);
    store.commitMutationWithEvents<bool>(
        SyncAction::upsert, QStringLiteral("template_welcome"), SyncEntityType::sharedSetting,
        [](const bool&, const SyncVersion&) {
            return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                                      SyncStoredRow{{QStringLiteral("key"), QStringLiteral("template_welcome")},
                                                                    {QStringLiteral("value"), QStringLiteral("Namaste")}});
        },
        [](Database& tx, const SyncVersion&) {
            tx.execute("UPDATE device_settings SET value = 'Namaste' WHERE key = 'template_welcome'");
            return true;
        });
    const QString live = db->queryValue("SELECT last_event_id FROM sync_entity_state WHERE entity_id = 'template_welcome'").toText();
    b.bootstrapper->ensureComplete();

    EXPECT_EQ(db->queryValue("SELECT last_event_id FROM sync_entity_state WHERE entity_id = 'template_welcome'").toText(), live);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE entity_id = 'template_welcome'").toInteger(), 1);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status <> 'pending'").toInteger(), 0);
    EXPECT_EQ(count(*db, "sync_entity_state"), 307);
}

// Local writes go ahead once the preflight has raised the clock above every version it can
// stage, while it stages: an entity they change is accounted for (its state lies above the
// clock floor) rather than refusing the run, whether the staging read its row before or after
// the write, and the completion keeps their own events only.
TEST_F(SyncStateBootstrapperTest, LiveWritesDuringTheStagingAreAccountedFor)
{
    // The writer's wall clock stands before the clinic's newest rows, so that only the raised
    // clock orders its versions after the staged ones.
    class EarlyClock final : public Clock {
    public:
        Instant now() const override { return Instant::fromMicros(1'704'067'200'000'000LL); }  // 2024-01-01
    };
    const auto early = std::make_shared<EarlyClock>();
    fillLegacyClinic(*db);
    const auto liveEdit = [&](const QString& key, const QString& value) {
        SyncEventStore store(db, kDevice, kTenant, early);
        store.commitMutationWithEvents<bool>(
            SyncAction::upsert, key, SyncEntityType::sharedSetting,
            [key, value](const bool&, const SyncVersion&) {
                return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                                          SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
            },
            [key, value](Database& tx, const SyncVersion&) {
                tx.execute("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)", {key, value});
                return true;
            });
    };
    for (const bool ceilingRead : {false, true}) {
        SCOPED_TRACE(ceilingRead ? "clock floor from the timestamp columns" : "clock floor from the records");
        if (ceilingRead) {
            db = openBoundClinic(*factory, dir.filePath("clinic-ceiling.db"));
            fillLegacyClinic(*db);
        }
        auto b = makeBootstrap(db, QStringLiteral("owner-a"));
        auto loader = b.loader;
        bool admitted = false;
        int staged = 0;
        auto bootstrapper = std::make_shared<SqliteSyncStateBootstrapper>(
            QStringLiteral("owner-a"), true, db, std::make_shared<SyncEventStore>(db, kDevice, kTenant), [] { return true; },
            [&, loader](Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit) {
                loader->load(executor, [&](const SyncBootstrapRecord& r) {
                    emit(r);
                    if (!admitted)
                        return;
                    // After the staging has read a patient, before it reads the settings.
                    if (++staged == 1)
                        liveEdit(QStringLiteral("template_welcome"), QStringLiteral("Namaste"));
                });
            },
            kDevice, kTenant, [] { return kNow; });
        if (ceilingRead)
            bootstrapper->setClockCeilingSource([loader](Database& executor, std::int64_t bound)
                                                    -> std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>> {
                const auto ceiling = loader->clockCeiling(executor, bound);
                if (!ceiling.known)
                    return std::nullopt;
                return ceiling.clock;
            });
        bootstrapper->setClockFloorListener([&] {
            admitted = true;
            // A setting created before anything is staged.
            liveEdit(QStringLiteral("template_follow_up"), QStringLiteral("See you in a week"));
        });
        ASSERT_NO_THROW(bootstrapper->preflightClock());
        ASSERT_TRUE(admitted);
        bootstrapper->ensureComplete();

        for (const char* key : {"template_welcome", "template_follow_up"}) {
            SCOPED_TRACE(key);
            const auto live = db->query("SELECT o.id, o.version, o.status FROM drive_outbox o WHERE o.entity_id = ?1",
                                        {QString::fromLatin1(key)});
            ASSERT_EQ(live.size(), 1);
            EXPECT_EQ(live[0].at(2).toText(), QStringLiteral("pending"));
            EXPECT_EQ(db->queryValue("SELECT last_event_id FROM sync_entity_state WHERE entity_id = ?1", {QString::fromLatin1(key)})
                          .toText(),
                      live[0].at(0).toText());
            const SyncVersion version = SyncVersion::parse(live[0].at(1).toText());
            for (const auto& row : db->query("SELECT version FROM sync_entity_state WHERE bootstrap_owner_token IS NOT NULL"))
                ASSERT_LT(SyncVersion::parse(row.at(0).toText()), version);
        }
        EXPECT_EQ(count(*db, "sync_entity_state"), 308);
        EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status <> 'pending'").toInteger(), 0);
        EXPECT_EQ(count(*db, "sync_bootstrap_manifest") + count(*db, "sync_bootstrap_dirty_entities"), 0);
    }
}

// A clinic without any record gives the preflight no clock floor: whatever its staging reads was
// written after the writes were let in. Each such record must be a local write's, told by the
// state the write left: a write that takes its own dirty marker away in its transaction (the
// device's capability receipt does) is one; a row written outside the event store refuses the run.
TEST_F(SyncStateBootstrapperTest, InAnEmptyClinicARecordStagedAfterTheWritesWereLetInIsJudgedByItsState)
{
    const QString key = QStringLiteral("template_welcome");
    const auto localWrite = [&](bool dropMarker) {
        return [this, key, dropMarker] {
            SyncEventStore store(db, kDevice, kTenant);
            store.commitMutationWithEvents<bool>(
                SyncAction::upsert, key, SyncEntityType::sharedSetting,
                [key](const bool&, const SyncVersion&) {
                    return SyncPayloadContracts::encodeUpsert(
                        SyncEntityType::sharedSetting,
                        SyncStoredRow{{QStringLiteral("key"), key}, {QStringLiteral("value"), QStringLiteral("Namaste")}});
                },
                [key, dropMarker](Database& tx, const SyncVersion&) {
                    tx.execute("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, 'Namaste')", {key});
                    if (dropMarker)
                        tx.execute("DELETE FROM sync_bootstrap_dirty_entities WHERE entity_type = 'setting' AND "
                                   "entity_id = ?1",
                                   {key});
                    return true;
                });
        };
    };
    const struct {
        const char* name;
        std::function<void()> write;
        QString outcome;
    } cases[] = {
        {"a local write", localWrite(false), QStringLiteral("<accepted>")},
        {"a local write that deletes its own dirty marker", localWrite(true), QStringLiteral("<accepted>")},
        {"a row written outside the event store",
         [&] { db->execute("INSERT INTO device_settings (key, value) VALUES (?1, 'Namaste')", {key}); },
         QStringLiteral("sync_bootstrap_sources_changed")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db = openBoundClinic(*factory, dir.filePath(QStringLiteral("empty-%1.db").arg(++n)));
        auto b = makeBootstrap(db, QStringLiteral("owner-a"));
        b.bootstrapper->setClockFloorListener(c.write);
        const QString outcome = thrownMessage<SyncBootstrapIncomplete>([&] {
            b.bootstrapper->preflightClock();
            b.bootstrapper->ensureComplete();
        });
        EXPECT_EQ(outcome.toStdString(), c.outcome.toStdString());
        if (outcome != QStringLiteral("<accepted>"))
            continue;
        // The write's own event is the setting's state and its one outbox row; nothing was seeded.
        const auto live = db->query("SELECT id, status FROM drive_outbox WHERE entity_id = ?1", {key});
        ASSERT_EQ(live.size(), 1);
        EXPECT_EQ(live[0].at(1).toText(), QStringLiteral("pending"));
        EXPECT_EQ(db->queryValue("SELECT last_event_id FROM sync_entity_state WHERE entity_id = ?1", {key}).toText(),
                  live[0].at(0).toText());
        EXPECT_EQ(count(*db, "sync_entity_state"), 1);
        EXPECT_EQ(count(*db, "sync_bootstrap_manifest") + count(*db, "sync_bootstrap_dirty_entities"), 0);
        EXPECT_NE(setting("sync_state_bootstrap_v1"), QStringLiteral("<absent>"));
    }
}

// The clock ceiling read from the timestamp columns stands for the records: the highest version
// the stream derives, or above it (rows the stream keeps out count too), and unknown when a
// time lies beyond the future bound, which only the stream judges.
TEST_F(SyncStateBootstrapperTest, TheClockCeilingIsTheHighestVersionTheRecordsDerive)
{
    fillLegacyClinic(*db);
    const SqliteSyncBootstrapRecordLoader loader(QStringList{kTenant}, kTenant);
    const auto streamed = [&] {
        std::optional<std::pair<std::int64_t, std::int64_t>> top;
        loader.load(*db, [&](const SyncBootstrapRecord& r) {
            const auto clock = r.derivedClock();
            if (!top || *top < clock)
                top = clock;
        });
        return top;
    };
    const std::int64_t bound = kNow + SqliteSyncStateBootstrapper::maxFutureSkewMicros;
    const struct {
        const char* name;
        const char* sql;  // run on the clinic before both are read; each case adds to the last
        bool known;
        bool equal;
    } cases[] = {
        {"the legacy clinic", "SELECT 1", true, true},
        {"a deleted bill dated last", "UPDATE bills SET deleted_at = '2024-05-20T00:00:00.000Z' WHERE id = 'B2'", true, true},
        {"a message dated last", "UPDATE message_logs SET sent_at = '2024-05-25T00:00:00.000Z' WHERE sync_id = 'MSG-2'", true, true},
        {"a message without a sync id dated later", "INSERT INTO message_logs (sync_id, target_id, message_type, message_text, "
                                                    "status, sent_at) VALUES ('  ', 'P101', 'sms', 'Hi', 'sent', "
                                                    "'2024-05-28T00:00:00.000Z')",
         true, true},
        {"a patient kept out of the stream dated later", "UPDATE patients SET updated_at = '2024-05-30T00:00:00.000Z', "
                                                          "mobile_number = '12' WHERE patient_number = 'P102'",
         true, false},
        {"a rating dated a day ahead", "UPDATE star_ratings SET updated_at = '2024-06-02T00:00:00.000Z' WHERE patient_id = 'P101'",
         true, false},
        {"a patient's unreadable time", "UPDATE patients SET updated_at = 'not a time' WHERE patient_number = 'P101'", true, false},
        {"a bill beyond the future bound", "UPDATE bills SET updated_at = '2024-06-03T00:00:00.000Z' WHERE id = 'B1'", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->execute(QString::fromLatin1(c.sql));
        const auto ceiling = loader.clockCeiling(*db, bound);
        ASSERT_EQ(ceiling.known, c.known);
        if (!c.known)
            continue;
        ASSERT_TRUE(ceiling.clock.has_value());
        std::optional<std::pair<std::int64_t, std::int64_t>> top;
        try {
            top = streamed();
        } catch (const HalvyraError&) {
            // The stream refuses the clinic (the unreadable time): nothing is staged then.
            continue;
        }
        ASSERT_TRUE(top.has_value());
        if (c.equal)
            EXPECT_EQ(*ceiling.clock, *top);
        else
            EXPECT_LE(*top, *ceiling.clock);
    }
}

// The seeded events leave "bootstrap_pending" in slices before the completion. A live write that
// supersedes an entity after its event was released, or before, ends as it did when the whole
// release was one step with the completion marker: only the live event of that entity stays.
TEST_F(SyncStateBootstrapperTest, LiveWritesDuringTheReleaseLeaveOnlyTheirOwnEvents)
{
    const auto liveEdit = [](const std::shared_ptr<Database>& d, const QString& key, const QString& value) {
        SyncEventStore store(d, kDevice, kTenant);
        store.commitMutationWithEvents<bool>(
            SyncAction::upsert, key, SyncEntityType::sharedSetting,
            [&](const bool&, const SyncVersion&) {
                return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting,
                                                          SyncStoredRow{{QStringLiteral("key"), key},
                                                                        {QStringLiteral("value"), value}});
            },
            [&](Database& tx, const SyncVersion&) {
                tx.execute("UPDATE device_settings SET value = ?2 WHERE key = ?1", {key, value});
                return true;
            });
    };
    const auto seedStatus = [](Database& d, const QString& key) {
        return d.queryValue("SELECT group_concat(status) FROM drive_outbox WHERE entity_id = ?1 AND bootstrap_owner_token IS NOT NULL",
                            {key})
            .toText();
    };
    struct Case {
        const char* name;
        qint64 slice;
        bool killBeforeCompletion;
    };
    for (const Case& c : std::vector<Case>{{"completed", 50, false}, {"stopped before the completion", 50, true}}) {
        SCOPED_TRACE(c.name);
        auto d = openBoundClinic(*factory, dir.filePath(QStringLiteral("release-%1.db").arg(c.slice + c.killBeforeCompletion)));
        fillLegacyClinic(*d);
        // The bootstrapper asks whether it is current outside its transactions before each
        // slice and once after the last: the edits land there. "ratings_cleared_at" is edited
        // after its seeded event was released, "template_welcome" while its event is held back.
        bool editedReleased = false, editedHeld = false;
        auto b = makeBootstrap(d, QStringLiteral("owner-a"), [&] {
            if (d->inTransaction())
                return true;
            if (!editedReleased && seedStatus(*d, QStringLiteral("ratings_cleared_at")) == QLatin1String("pending")) {
                editedReleased = true;
                liveEdit(d, QStringLiteral("ratings_cleared_at"), QStringLiteral("2024-05-05T00:00:00.000Z"));
            }
            if (!editedHeld && seedStatus(*d, QStringLiteral("template_welcome")) == QLatin1String("bootstrap_pending")
                && d->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'").toInteger() > 0) {
                editedHeld = true;
                liveEdit(d, QStringLiteral("template_welcome"), QStringLiteral("Namaste"));
            }
            if (c.killBeforeCompletion && editedReleased && editedHeld)
                throw std::runtime_error("stopped");  // the run ends here, as a kill would end it
            return true;
        }, kNow, !c.killBeforeCompletion);
        b.bootstrapper->setReleaseSlice(c.slice);
        b.bootstrapper->preflightClock();
        if (c.killBeforeCompletion) {
            EXPECT_THROW(b.bootstrapper->ensureComplete(), std::runtime_error);
            makeService();
            LocalDbStrandedOutbox(*service).reconcile(*d, kTenant);
            // The live edits were versioned by the system clock, after the tests' "now".
            auto again = makeBootstrap(d, QStringLiteral("owner-b"), [] { return true; }, SyncHybridClock::syncUtcNowMicros());
            again.bootstrapper->preflightClock();
            again.bootstrapper->ensureComplete();
        } else {
            b.bootstrapper->ensureComplete();
        }
        ASSERT_TRUE(editedReleased && editedHeld);
        for (const QString& key : {QStringLiteral("ratings_cleared_at"), QStringLiteral("template_welcome")}) {
            SCOPED_TRACE(key.toStdString());
            const auto rows = d->query("SELECT o.id, o.status, o.bootstrap_owner_token FROM drive_outbox o WHERE o.entity_id = ?1",
                                       {key});
            ASSERT_EQ(rows.size(), 1);
            EXPECT_TRUE(rows[0].at(2).isNull());  // the live write's own event
            EXPECT_EQ(rows[0].at(1).toText(), QStringLiteral("pending"));
            EXPECT_EQ(d->queryValue("SELECT last_event_id FROM sync_entity_state WHERE entity_id = ?1", {key}), rows[0].at(0));
        }
        EXPECT_EQ(count(*d, "sync_entity_state"), 307);
        EXPECT_EQ(count(*d, "drive_outbox"), 307);
        EXPECT_EQ(d->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status <> 'pending'").toInteger(), 0);
        d->close();
    }
}

// A change outside the event store while the events are being released: the completion refuses
// it, and the compensation takes back the released events with the held-back ones.
TEST_F(SyncStateBootstrapperTest, ARefusalAfterPartOfTheReleaseTakesEveryEventBack)
{
    fillLegacyClinic(*db);
    db->execute("DELETE FROM sync_bootstrap_dirty_entities");  // the fill's, which any staging clears
    const std::string before = dump(*db);
    bool edited = false;
    auto b = makeBootstrap(db, QStringLiteral("owner-a"), [&] {
        if (!edited && !db->inTransaction()
            && db->queryValue("SELECT COUNT(*) FROM drive_outbox WHERE status = 'pending'").toInteger() > 0) {
            edited = true;
            db->execute("UPDATE patients SET patient_name = 'Edited' WHERE patient_number = 'P250'");
        }
        return true;
    });
    b.bootstrapper->setReleaseSlice(100);
    b.bootstrapper->preflightClock();
    EXPECT_EQ(thrownMessage<SyncBootstrapIncomplete>([&] { b.bootstrapper->ensureComplete(); }),
              QStringLiteral("sync_bootstrap_sources_changed"));
    ASSERT_TRUE(edited);
    db->execute("UPDATE patients SET patient_name = 'Patient 150' WHERE patient_number = 'P250'");
    db->execute("DELETE FROM sync_bootstrap_dirty_entities");
    EXPECT_EQ(dump(*db), before);
}

// What a write did to an entity between the preflight and the completion, as its dirty marker and
// its state show it: only state that a live write gave it lets the completion go on.
TEST_F(SyncStateBootstrapperTest, TheCompletionChecksEveryEntityChangedSinceThePreflight)
{
    struct Case {
        const char* name;
        const char* state;  // the state row given to P250 after its edit, or none
        const char* baseline;
        bool completes;
    };
    const std::vector<Case> cases = {
        {"edited outside the event store", nullptr, nullptr, false},
        {"state names the staged event", "<staged>", nullptr, false},
        {"state is the baseline of the preflight", "E-old", "E-old", false},
        {"state of another event than the baseline", "E-live", "E-old", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = openBoundClinic(*factory, dir.filePath(QStringLiteral("dirty-%1.db").arg(&c - cases.data())));
        fillLegacyClinic(*d);
        auto b = makeBootstrap(d, QStringLiteral("owner-a"));
        b.bootstrapper->preflightClock();
        const auto staged = d->query("SELECT event_id, version FROM sync_bootstrap_manifest WHERE entity_type = 'patient' AND "
                                     "entity_id = 'P250'");
        ASSERT_EQ(staged.size(), 1);
        d->execute("UPDATE patients SET patient_name = 'Edited' WHERE patient_number = 'P250'");
        if (c.baseline)
            d->execute("UPDATE sync_bootstrap_manifest SET baseline_state_event_id = ?1 WHERE entity_id = 'P250'",
                       {QString::fromLatin1(c.baseline)});
        if (c.state)
            d->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, last_event_id, updated_at) VALUES "
                       "('patient', 'P250', ?1, ?2, 'x')",
                       {staged[0].at(1),
                        QLatin1String(c.state) == QLatin1String("<staged>") ? staged[0].at(0) : SqlValue(QString::fromLatin1(c.state))});
        if (c.completes) {
            b.bootstrapper->ensureComplete();
            EXPECT_EQ(count(*d, "sync_entity_state"), 307);
        } else {
            EXPECT_EQ(thrownMessage<SyncBootstrapIncomplete>([&] { b.bootstrapper->ensureComplete(); }),
                      QStringLiteral("sync_bootstrap_sources_changed"));
        }
        d->close();
    }
}

// Refusals of either phase: the code, and (with discardOnFailure) nothing of the run left behind:
// the owner setting, both markers and the clock row hold what they held before.
TEST_F(SyncStateBootstrapperTest, RefusalsLeaveNothingOfTheRunBehind)
{
    struct Case {
        const char* name;
        std::function<void(Database&)> arrange;
        QString code;
        bool duringCompletion = false;
    };
    const std::int64_t day = SqliteSyncStateBootstrapper::maxFutureSkewMicros;
    const std::vector<Case> cases = {
        {"future row",
         [&](Database& d) {
             d.execute("UPDATE patients SET updated_at = ?1 WHERE patient_number = 'P150'",
                       {SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(kNow + day + 1))});
         },
         QStringLiteral("sync_bootstrap_future_version")},
        {"future state",
         [&](Database& d) {
             d.execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, updated_at) VALUES ('bill', 'B9', ?1, 'x')",
                       {QStringLiteral("%1-0-peer").arg(kNow + day + 1)});
         },
         QStringLiteral("sync_bootstrap_future_version")},
        {"corrupt state",
         [](Database& d) {
             d.execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, updated_at) VALUES ('bill', 'B9', "
                       "'not-a-version', 'x')");
         },
         QStringLiteral("sync_entity_state_corrupt")},
        {"loose delete time",
         [](Database& d) { d.execute("UPDATE patients SET deleted_at = '2024-05-01 09:30:00' WHERE patient_number = 'P150'"); },
         QStringLiteral("Bootstrap delete timestamp is invalid.")},
        {"malformed marker",
         [](Database& d) {
             d.execute("INSERT INTO device_settings VALUES ('sync_state_bootstrap_v1', '{\"tenant_namespace\":\"x\"}')");
         },
         QStringLiteral("sync_state_bootstrap_marker_invalid")},
        {"manifest altered after the preflight",
         [](Database& d) {
             d.execute("UPDATE sync_bootstrap_manifest SET payload = ' ' || payload WHERE ordinal = 270");
         },
         QStringLiteral("sync_bootstrap_manifest_invalid"), true},
        {"manifest row removed after the preflight",
         [](Database& d) { d.execute("DELETE FROM sync_bootstrap_manifest WHERE ordinal = 3"); },
         QStringLiteral("sync_bootstrap_manifest_invalid"), true},
        {"another owner staged since",
         [](Database& d) {
             d.execute("UPDATE device_settings SET value = 'owner-z' WHERE key = 'sync_state_bootstrap_owner_v1'");
         },
         QStringLiteral("sync_bootstrap_preflight_invalid"), true},
    };
    fillLegacyClinic(*db);
    db->execute("INSERT INTO sync_clock (device_id, physical_micros, logical) VALUES (?1, 5, 0)", {kDevice});
    db->execute("DELETE FROM sync_bootstrap_dirty_entities");  // the fill's, which any staging clears
    const QString p150 = db->queryValue("SELECT updated_at FROM patients WHERE patient_number = 'P150'").toText();
    const std::string before = dump(*db);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = makeBootstrap(db, QStringLiteral("owner-a"));
        if (c.duringCompletion) {
            b.bootstrapper->preflightClock();
            c.arrange(*db);
        } else {
            c.arrange(*db);
        }
        const auto run = [&] {
            b.bootstrapper->preflightClock();
            b.bootstrapper->ensureComplete();
        };
        EXPECT_EQ(thrownMessage<HalvyraError>(run), c.code);
        // The outcome is kept: a second call fails alike without running again.
        EXPECT_EQ(thrownMessage<HalvyraError>(run), c.code);
        EXPECT_EQ(count(*db, "sync_bootstrap_manifest") + count(*db, "sync_bootstrap_dirty_entities"), 0);
        if (c.duringCompletion) {
            EXPECT_EQ(count(*db, "sync_entity_state"), 0);
            EXPECT_EQ(count(*db, "drive_outbox"), 0);
            // What the test itself changed (the owner setting) is not this bootstrapper's to restore.
            if (c.code != QLatin1String("sync_bootstrap_preflight_invalid")) {
                EXPECT_EQ(dump(*db), before);
            }
        }
        // Undo the arrangement for the next case.
        db->execute("DELETE FROM sync_entity_state");
        db->execute("DELETE FROM drive_outbox");
        db->execute("DELETE FROM device_settings WHERE key LIKE 'sync_state_bootstrap%'");
        db->execute("UPDATE patients SET updated_at = ?1, deleted_at = NULL WHERE patient_number = 'P150'", {p150});
        db->execute("UPDATE sync_clock SET physical_micros = 5, logical = 0");
        db->execute("DELETE FROM sync_bootstrap_dirty_entities");
    }
}

TEST_F(SyncStateBootstrapperTest, StaleBindingAndChangedSourcesStopTheRun)
{
    fillLegacyClinic(*db);
    // The binding goes stale while the manifest is staged.
    std::atomic<int> checks{0};
    auto stale = makeBootstrap(db, QStringLiteral("owner-a"), [&] { return ++checks < 40; });
    EXPECT_EQ(thrownMessage<SyncBootstrapIncomplete>([&] { stale.bootstrapper->preflightClock(); }),
              QStringLiteral("sync_bootstrap_stale"));
    EXPECT_EQ(count(*db, "sync_bootstrap_manifest"), 0);
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM device_settings WHERE key = 'sync_state_bootstrap_owner_v1'").toInteger(), 0);

    // A patient edited outside the event store while the manifest is staged.
    auto b = makeBootstrap(db, QStringLiteral("owner-b"));
    auto loader = b.loader;
    bool edited = false;
    auto changing = std::make_shared<SqliteSyncStateBootstrapper>(
        QStringLiteral("owner-b"), true, db, std::make_shared<SyncEventStore>(db, kDevice, kTenant), [] { return true; },
        [&, loader](Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit) {
            loader->load(executor, [&](const SyncBootstrapRecord& r) {
                emit(r);
                if (!edited) {
                    edited = true;
                    db->execute("UPDATE patients SET patient_name = 'Edited' WHERE patient_number = 'P250'");
                }
            });
        },
        kDevice, kTenant, [] { return kNow; });
    EXPECT_EQ(thrownMessage<SyncBootstrapIncomplete>([&] { changing->preflightClock(); }),
              QStringLiteral("sync_bootstrap_sources_changed"));
    EXPECT_EQ(count(*db, "sync_bootstrap_manifest") + count(*db, "sync_entity_state"), 0);
}

TEST_F(SyncStateBootstrapperTest, TheFutureBoundIsInclusiveAndAnotherTenantsMarkerCountsAsAbsent)
{
    db->execute("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES ('B1', 'P1', 'A', 1.0, ?1, 'X')",
                {SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(kNow + SqliteSyncStateBootstrapper::maxFutureSkewMicros))});
    db->execute("INSERT INTO device_settings VALUES ('sync_state_bootstrap_v1', "
                "'{\"tenant_namespace\":\"5c1f0e7a-9d2b-4e3c-8a6f-1b2d3c4e5f60\",\"schema_version\":1,"
                "\"completed_at\":\"2024-01-01T00:00:00.000Z\"}')");
    auto b = makeBootstrap(db, QStringLiteral("owner-a"));
    const SyncBootstrapClockPreflight preflight = b.bootstrapper->preflight();
    ASSERT_TRUE(preflight.maxVersion.has_value());
    EXPECT_EQ(preflight.maxVersion->physicalMicros(), kNow + SqliteSyncStateBootstrapper::maxFutureSkewMicros);
    b.bootstrapper->ensureComplete();
    EXPECT_TRUE(db->queryValue("SELECT value FROM device_settings WHERE key = 'sync_state_bootstrap_v1'")
                    .toText()
                    .contains(kTenant));
    // Complete now: a new bootstrapper's preflight has no clock target.
    EXPECT_FALSE(makeBootstrap(db, QStringLiteral("owner-b")).bootstrapper->preflight().maxVersion.has_value());
}

TEST_F(SyncStateBootstrapperTest, ConstructorRefusesNonCanonicalTexts)
{
    const auto make = [&](const QString& token, const QString& device, const QString& tenant) {
        SqliteSyncStateBootstrapper(token, true, db, nullptr, {}, {}, device, tenant);
    };
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { make(QString(), kDevice, kTenant); }),
              QStringLiteral("A canonical value is required."));
    for (const auto& [token, device, tenant, name] :
         std::vector<std::tuple<QString, QString, QString, QString>>{{" t", kDevice, kTenant, "bootstrapOwnerToken"},
                                                                     {"t", "", kTenant, "localDeviceId"},
                                                                     {"t", kDevice, kTenant + u' ', "tenantNamespace"}}) {
        try {
            make(token, device, tenant);
            ADD_FAILURE() << name.toStdString();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.name(), name);
        }
    }
}

}  // namespace
