/*
 * Drives SyncEventStore against a SQLite clinic database opened anew in a temporary directory for
 * each test, and checks that a commit stores its domain row, state row, outbox row and counters
 * together or not at all. Most tests send a PatientWrite through commitPatient, or append
 * mutations to a batch, then read the tables back with plain SQL. Time comes mostly from a
 * settable clock, so expected versions can be written out as literals. Several tests delete the
 * clock row or rewind the sequence to make the store draw a version it has already used. The last
 * test runs itself again as a child process that is killed inside a commit.
 */
#include "sync_db_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/default_sync_sequence_allocator.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_replay_journal_exception.h"
#include "services/sync/sync_version.h"
#include "support/settable_clock.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

using syncdb::count;

namespace {

const QString kTenant = QStringLiteral("clinic-tenant-7f3a");
// This text ends each encoded version, as in 1714555800000000-0-dev-a1, and also goes into the
// event id, so changing it breaks the literal versions expected below.
const QString kDevice = QStringLiteral("dev-a1");
// The instant is 09:30 UTC, which is 1714555800000000 in microseconds. That number is the physical
// part of the versions expected below and must change together with this value.
const Instant kNoon = Instant::fromUtc(2024, 5, 1, 9, 30, 0);

// Builds a payload with the field set the contract lists for a patient upsert. Only the three
// fields set by hand carry text.
JsonObject patientPayload(const QString& number, const QString& name = QStringLiteral("Ananya Sharma"))
{
    JsonObject p;
    // Every contract field goes in first with a default value, and the inserts after the loop
    // replace three of them. A field added to the contract is picked up here without an edit.
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient))
        p.insert(f, JsonValue());
    p.insert(QStringLiteral("patient_number"), number);
    p.insert(QStringLiteral("patient_name"), name);
    // Matches the city literal in the INSERT of commitPatient, so the payload describes the row
    // that is really written.
    p.insert(QStringLiteral("city"), QStringLiteral("Pune"));
    return p;
}

// One patient write: the row and the payload that describes it.
struct PatientWrite {
    QString number;
    // The default applies only when the initializer stops before this member. A test that writes
    // {} here to reach a later member gets an empty name instead.
    QString name = QStringLiteral("Ananya Sharma");
    std::function<void(Database&)> afterRow = {};            // runs after the row is written
    std::function<JsonObject(JsonObject)> editPayload = {};  // changes the built payload
    // Called with the open transaction, and a false return makes the commit fail. Left empty, the
    // write runs without a fence.
    SyncEventStore::PostWriteFence fence = {};
};

// Runs one upsert whose entity ID is the patient number. The lambdas hold w by reference, which
// works because the commit runs them before it returns; storing them for later would leave them
// dangling when w is a temporary.
SyncCommitResult<int> commitPatient(SyncEventStore& store, const PatientWrite& w)
{
    return store.commitMutationWithEvents<int>(
        SyncAction::upsert, w.number, SyncEntityType::patient,
        [&](const int&, const SyncVersion&) {
            // The payload is built from the same number and name as the row, and editPayload gets
            // the last word. That lets a test break the payload while the row stays valid.
            JsonObject p = patientPayload(w.number, w.name);
            return w.editPayload ? w.editPayload(p) : p;
        },
        [&](Database& tx, const SyncVersion&) {
            // OR REPLACE turns a uniqueness conflict into a replacement, so a test can commit the
            // same number twice without the domain write being what fails.
            tx.execute("INSERT OR REPLACE INTO patients (patient_number, patient_name, city) VALUES (?1, ?2, 'Pune')",
                       {w.number, w.name});
            // The hook shares the commit's transaction and runs when the row is already written,
            // so a throw here must take that row back too.
            if (w.afterRow)
                w.afterRow(tx);
            // The fixed value comes back as the result of the commit. The duplicate test uses it
            // to see that a discarded attempt still returns its result.
            return 1;
        },
        w.fence);
}

class SyncEventStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = syncdb::openClinic(factory, dir.filePath("clinic.db"), kTenant);
        // The two leading blanks are deliberate input: the versions, ids and isBoundTo checks
        // below use plain kDevice, so they hold only if the constructor trims the device ID.
        store = std::make_unique<SyncEventStore>(db, QStringLiteral("  ") + kDevice, kTenant, clock);
    }

    // Everything a commit touches, to compare before and after a failed one.
    QString state()
    {
        // Yields six fields joined by a bar: three row counts, then the contents of three counter
        // tables. A database without commits gives 0|0|0|||, because group_concat over no rows is
        // NULL and reads as empty text.
        QStringList out;
        for (const char* table : {"patients", "sync_entity_state", "drive_outbox"})
            out.append(QString::number(count(*db, QString::fromLatin1(table))));
        // Counters are compared by value, not by row count, since a commit can move them without
        // adding a row. After one commit at kNoon the clock field reads 1714555800000000/0 and the
        // sequence field reads 2.
        for (const char* sql : {"SELECT group_concat(physical_micros || '/' || logical) FROM sync_clock",
                                "SELECT group_concat(next_sequence) FROM sync_local_sequences",
                                "SELECT group_concat(observed_logical_counter) FROM sync_logical_clock"})
            out.append(db->queryValue(QString::fromLatin1(sql)).toText());
        return out.join(u'|');
    }

    // Members are destroyed in reverse order, so the store and this reference to the database go
    // before the directory that holds the file. Keep the directory first.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    // Shared with the stores, so a set() in a test takes effect at the next commit without
    // building a new store.
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>(kNoon);
    std::unique_ptr<SyncEventStore> store;
};

TEST_F(SyncEventStoreTest, ACommitWritesTheRowItsEventAndItsOutboxRowTogether)
{
    const auto result = commitPatient(*store, {QStringLiteral("P0001-7K3M9QXD")});
    ASSERT_EQ(result.events.size(), 1);
    const SyncEventRecord& e = result.events.first();
    // The encoded form is physical microseconds, logical counter, device. With no earlier clock
    // row the logical part starts at 0.
    EXPECT_EQ(e.version().encode(), QStringLiteral("1714555800000000-0-dev-a1"));
    // The id is a function of these six inputs alone, so anyone holding the stored row and the
    // tenant can compute it again.
    EXPECT_EQ(e.id(), SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, e.entityId(), SyncEntityType::patient,
                                                 kTenant, e.version()));
    // The checks below address columns by position in this list, so a column added in the middle
    // shifts the indexes.
    const auto outbox = db->query("SELECT id, status, created_at, version, source_device_id, payload, payload_hash, "
                                  "v2_clinic_id, v2_sequence FROM drive_outbox");
    ASSERT_EQ(outbox.size(), 1);
    EXPECT_EQ(outbox[0].at(0).toText(), e.id());
    EXPECT_EQ(outbox[0].at(1).toText(), QStringLiteral("pending"));
    EXPECT_EQ(outbox[0].at(2).toText(), QStringLiteral("2024-05-01T09:30:00.000Z"));
    EXPECT_EQ(outbox[0].at(4).toText(), kDevice);
    // The hash covers the UTF-8 bytes of the payload text exactly as stored. Reformatting the JSON
    // without hashing again would break this match.
    EXPECT_EQ(outbox[0].at(6).toText(),
              ByteCodecs::hexEncode(CryptoPrimitives::sha256(outbox[0].at(5).toText().toUtf8())));
    EXPECT_EQ(outbox[0].at(7).toText(), kTenant);
    // Sequences start at 1, not 0.
    EXPECT_EQ(outbox[0].at(8).toInteger(), 1);
    const auto stateRow = db->query("SELECT entity_type, entity_id, version, is_tombstone, last_event_id, payload_hash, "
                                    "updated_at FROM sync_entity_state");
    ASSERT_EQ(stateRow.size(), 1);
    // The state row names the event that last wrote the entity and carries the same payload hash
    // as the outbox row, which ties the two tables together.
    EXPECT_EQ(stateRow[0].at(4).toText(), e.id());
    EXPECT_EQ(stateRow[0].at(5).toText(), outbox[0].at(6).toText());
    EXPECT_EQ(count(*db, "patients"), 1);

    // The same content again (the clock stood still) is a new event with the next sequence.
    const auto second = commitPatient(*store, {QStringLiteral("P0001-7K3M9QXD"), QStringLiteral("Ananya S.")});
    ASSERT_EQ(second.events.size(), 1);
    // The wall clock has not moved past the stored physical part, so the logical part goes from 0
    // to 1 and the version still increases.
    EXPECT_EQ(second.events.first().version().encode(), QStringLiteral("1714555800000000-1-dev-a1"));
    EXPECT_EQ(db->queryValue("SELECT MAX(v2_sequence) FROM drive_outbox").toInteger(), 2);
}

// A fault at each step of a commit leaves nothing behind, and the next commit goes on with the
// sequence as if the failed one had never run.
TEST_F(SyncEventStoreTest, AFaultAtEveryStepLeavesNothingAndTheSequenceContinues)
{
    // Takes sequence 1 and fills the counter tables, so each fault below meets existing counter
    // values that a failed commit could wrongly move.
    commitPatient(*store, {QStringLiteral("P1")});
    struct Case {
        const char* name;
        // Changes the write itself. A case fills either this or arm and leaves the other empty.
        std::function<void(PatientWrite&)> inject;
        std::function<void()> arm;  // SQL-level faults
    };
    // Returns a function that installs a trigger failing inserts into one table. It is a TEMP
    // trigger, so it belongs to this connection and not to the database file. It fires for INSERT
    // statements only, so a step that wrote its row with a plain UPDATE would pass it untouched.
    auto abortOn = [this](const char* table) {
        return [this, table] {
            db->execute(QStringLiteral("CREATE TEMP TRIGGER hv_fault BEFORE INSERT ON main.%1 BEGIN SELECT RAISE(ABORT, "
                                       "'injected'); END")
                            .arg(QLatin1String(table)));
        };
    };
    int fenceCalls = 0;
    // Gives an injector whose fence refuses on call n and passes before it. For n = 2, the first
    // call compares 1 with 2 and returns true, and the second compares 2 with 2 and returns false.
    auto fenceFailsAt = [&fenceCalls](int n) {
        return [&fenceCalls, n](PatientWrite& w) {
            // One counter serves all fence cases, so it must restart for each or a later case
            // would never hit its number.
            fenceCalls = 0;
            w.fence = [&fenceCalls, n](Database&) { return ++fenceCalls != n; };
        };
    };
    // The cases follow the steps of a commit, with fence calls 1, 2 and 3 placed around the state
    // and outbox rows. The contract case puts text into age, and the identity case changes only
    // the letter case of the patient number, from P2 to p2. A new step in the commit needs its
    // case here.
    const std::vector<Case> cases = {
        {"clock row", {}, abortOn("sync_clock")},
        {"sequence row", {}, abortOn("sync_local_sequences")},
        {"logical clock row", {}, abortOn("sync_logical_clock")},
        {"domain write", [](PatientWrite& w) { w.afterRow = [](Database&) { throw StateError("domain failed"); }; }, {}},
        {"payload builder", [](PatientWrite& w) { w.editPayload = [](JsonObject) -> JsonObject { throw FormatError("no payload"); }; }, {}},
        {"payload contract", [](PatientWrite& w) { w.editPayload = [](JsonObject p) { p.insert("age", QStringLiteral("old")); return p; }; }, {}},
        {"identity", [](PatientWrite& w) { w.editPayload = [](JsonObject p) { p.insert("patient_number", QStringLiteral("p2")); return p; }; }, {}},
        {"fence before the state row", fenceFailsAt(1), {}},
        {"state row", {}, abortOn("sync_entity_state")},
        {"fence before the outbox row", fenceFailsAt(2), {}},
        {"outbox row", {}, abortOn("drive_outbox")},
        {"fence after the outbox row", fenceFailsAt(3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case and before the fault is armed, so a leak is reported under the
        // case that caused it.
        const QString before = state();
        PatientWrite w{QStringLiteral("P2")};
        // Calling an empty std::function throws by itself, hence both checks before the commit is
        // attempted.
        if (c.inject)
            c.inject(w);
        if (c.arm)
            c.arm();
        EXPECT_ANY_THROW(commitPatient(*store, w));
        // Must go before the next case, or its trigger name would already exist and the old fault
        // would still fire. IF EXISTS covers the cases that install no trigger.
        db->execute("DROP TRIGGER IF EXISTS temp.hv_fault");
        EXPECT_EQ(state(), before);
    }
    // The loop accepts any exception. This repeats one fence refusal to fix its type and message
    // as well.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  PatientWrite w{QStringLiteral("P2")};
                  fenceFailsAt(2)(w);
                  commitPatient(*store, w);
              }),
              QStringLiteral("sync_mutation_post_write_fence_denied"));
    commitPatient(*store, {QStringLiteral("P2")});
    // Thirteen failed attempts came between the two commits, and P2 still gets 2. The inner query
    // sorts first because group_concat alone promises no order.
    EXPECT_EQ(db->queryValue("SELECT group_concat(v2_sequence) FROM (SELECT v2_sequence FROM drive_outbox ORDER BY 1)").toText(),
              QStringLiteral("1,2"));
}

TEST_F(SyncEventStoreTest, VersionsKeepIncreasingAcrossRestartsAndABackwardClock)
{
    QStringList versions;
    versions << commitPatient(*store, {QStringLiteral("P1")}).events.first().version().encode();
    // The store must not follow the clock backwards. It keeps the stored physical part and raises
    // the logical part to 1.
    clock->set(Instant::fromMicros(kNoon.micros() - 3'600'000'000LL));  // an hour back
    versions << commitPatient(*store, {QStringLiteral("P2")}).events.first().version().encode();
    // A restart: a new connection and a new store keep no memory but the tables.
    db = syncdb::reopen(factory, db, kTenant);
    // The clock object is still an hour back, so the third version can be right only if the store
    // reads the last one from the tables.
    store = std::make_unique<SyncEventStore>(db, kDevice, kTenant, clock);
    versions << commitPatient(*store, {QStringLiteral("P3")}).events.first().version().encode();
    // Five microseconds past the stored physical part is enough: the store takes the new time and
    // the logical part returns to 0.
    clock->set(Instant::fromMicros(kNoon.micros() + 5));
    versions << commitPatient(*store, {QStringLiteral("P4")}).events.first().version().encode();
    EXPECT_EQ(versions, (QStringList{"1714555800000000-0-dev-a1", "1714555800000000-1-dev-a1",
                                     "1714555800000000-2-dev-a1", "1714555800000005-0-dev-a1"}));
    // The sequence ignores the clock entirely and keeps counting across the restart.
    EXPECT_EQ(db->queryValue("SELECT group_concat(v2_sequence) FROM (SELECT v2_sequence FROM drive_outbox ORDER BY 1)").toText(),
              QStringLiteral("1,2,3,4"));
}

// Four threads commit 1,000 events: every sequence from 1 to 1,000 once, versions strictly
// increasing in sequence order, and every id and hash recomputable from the stored row.
TEST_F(SyncEventStoreTest, ThousandCommitsFromFourThreadsAreGaplessAndRecomputable)
{
    std::vector<std::thread> threads;
    // An exception that leaves a thread function ends the process, so the threads only count
    // failures and the main thread judges them after joining.
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            SyncEventStore own(db, kDevice, kTenant, clock);  // stores share nothing but the tables
            for (int i = 0; i < 250; ++i) {
                try {
                    // The factor 1000 keeps the number ranges apart: thread 0 writes P0 to P249,
                    // thread 1 writes P1000 to P1249. No two threads touch the same patient, which
                    // the final count of 1000 state rows relies on.
                    commitPatient(own, {QStringLiteral("P%1").arg(t * 1000 + i)});
                    // Every fiftieth commit shifts the shared clock, forward by 7 microseconds in
                    // odd threads and back by 3 in even ones. Versions therefore have to stay
                    // ordered while wall time jumps both ways.
                    if (i % 50 == 0)
                        clock->set(Instant::fromMicros(clock->now().micros() + (t % 2 ? 7 : -3)));
                } catch (...) {
                    ++failures;
                }
            }
        });
    for (auto& th : threads)
        th.join();
    ASSERT_EQ(failures.load(), 0);
    const auto rows = db->query("SELECT id, action, entity_type, entity_id, version, source_device_id, payload, "
                                "payload_hash, v2_sequence FROM drive_outbox ORDER BY v2_sequence");
    ASSERT_EQ(rows.size(), 1000);
    std::optional<SyncVersion> previous;
    for (int i = 0; i < rows.size(); ++i) {
        const SqlRow& r = rows[i];
        // With rows sorted by sequence, row 0 must hold 1 and row 999 must hold 1000. A gap shows
        // up here at once, and so does a repeated value.
        ASSERT_EQ(r.at(8).toInteger(), i + 1);
        const SyncVersion v = SyncVersion::parse(r.at(4).toText());
        if (previous) {
            // Compares parsed versions rather than their text, since text order goes wrong once
            // physical parts differ in digit count.
            ASSERT_LT(previous->compareTo(v), 0) << i;
        }
        previous = v;
        // Works from the stored columns only, plus the tenant, so it also shows that the row keeps
        // everything the id was made from.
        ASSERT_EQ(r.at(0).toText(), SyncEventStore::eventIdFor(SyncAction::parse(r.at(1).toText()), r.at(5).toText(),
                                                               r.at(3).toText(), SyncEntityType::parse(r.at(2).toText()),
                                                               kTenant, v));
        ASSERT_EQ(r.at(7).toText(), ByteCodecs::hexEncode(CryptoPrimitives::sha256(r.at(6).toText().toUtf8())));
    }
    // The row stores the next number to hand out, so it stands one above the highest used.
    EXPECT_EQ(db->queryValue("SELECT next_sequence FROM sync_local_sequences").toInteger(), 1001);
    EXPECT_EQ(count(*db, "sync_entity_state"), 1000);
}

// The commit refuses what receivers would refuse; each rule is a case.
TEST_F(SyncEventStoreTest, EventsThatReceiversRefuseAreRefusedAtCommit)
{
    // Returns a commit to run later, so the outer lambda copies the type, id and payload;
    // references would be dead by the time the loop calls it. The domain write does nothing, which
    // keeps the patients table empty even when the delete is accepted.
    auto deleteWith = [&](SyncEntityType type, const QString& id, const JsonObject& payload) {
        return [=, this] {
            store->commitMutationWithEvents<int>(
                SyncAction::delete_, id, type, [&](const int&, const SyncVersion&) { return payload; },
                [](Database&, const SyncVersion&) { return 0; });
        };
    };
    auto patientDelete = [&](const JsonValue& deletedAt) {
        return deleteWith(SyncEntityType::patient, QStringLiteral("P7"),
                          {{QStringLiteral("patient_number"), QStringLiteral("P7")}, {QStringLiteral("deleted_at"), deletedAt}});
    };
    // The three messages separate three kinds of refusal. A number or a trailing blank is not
    // canonical text, month 13 is well formed but no date, and a real UTC instant with zero or six
    // fraction digits is not written in the expected form.
    const QString canonical = QStringLiteral("A sync delete requires a canonical deleted_at timestamp.");
    const QString valid = QStringLiteral("A sync delete requires a valid UTC deleted_at timestamp.");
    const QString utc = QStringLiteral("A sync delete requires a canonical UTC deleted_at timestamp.");
    struct Case {
        const char* name;
        std::function<void()> commit;
        QString message;  // empty: accepted
    };
    // U+D800 is the first half of a surrogate pair and means nothing without its second half.
    // QString stores it without complaint, so the commit has to catch it.
    QString loneSurrogate = QStringLiteral("Ananya ");
    loneSurrogate.append(QChar(0xD800));
    // Only the first case is accepted, and it shows that exactly three fraction digits pass. The
    // two upsert cases with an edited payload leave the name empty and are refused for the edited
    // field.
    const std::vector<Case> cases = {
        {"delete at ...000Z", patientDelete(QStringLiteral("2024-05-01T09:30:00.000Z")), {}},
        {"delete without milliseconds", patientDelete(QStringLiteral("2024-05-01T09:30:00Z")), utc},
        {"six digits ending 000 on a patient", patientDelete(QStringLiteral("2024-05-01T09:30:00.000000Z")), utc},
        {"month 13", patientDelete(QStringLiteral("2024-13-01T00:00:00.000Z")), valid},
        {"a number", patientDelete(JsonValue(qint64(1714555800000))), canonical},
        {"a trailing blank", patientDelete(QStringLiteral("2024-05-01T09:30:00.000Z ")), canonical},
        {"patient number differing by case",
         [&] { commitPatient(*store, {QStringLiteral("P8"), {}, {}, [](JsonObject p) { p.insert("patient_number", QStringLiteral("p8")); return p; }}); },
         QStringLiteral("Sync payload patient_number must exactly match the event entity ID.")},
        {"an upsert with deleted_at",
         [&] { commitPatient(*store, {QStringLiteral("P9"), {}, {}, [](JsonObject p) { p.insert("deleted_at", QStringLiteral("2024-05-01T09:30:00.000Z")); return p; }}); },
         QStringLiteral("A sync upsert must describe a live entity.")},
        {"a lone surrogate in a name", [&] { commitPatient(*store, {QStringLiteral("P10"), loneSurrogate}); },
         QStringLiteral("sync_event_refused_by_receivers:sync_json_unicode_escape_invalid")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each case, because the accepted delete adds a row that later cases must
        // not count as their own.
        const qint64 before = count(*db, "drive_outbox");
        QString message;
        try {
            c.commit();
        } catch (const HalvyraError& e) {
            message = e.message();
        }
        // An accepted commit leaves the message empty, so one comparison covers both outcomes.
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(count(*db, "drive_outbox"), before + (c.message.isEmpty() ? 1 : 0));
    }
    // Every refused upsert had written its patient row before the payload was judged, so zero here
    // means that those rows were rolled back.
    EXPECT_EQ(count(*db, "patients"), 0);
    // An entity ID with a blank is refused, not trimmed, unlike the device ID given to the
    // constructor.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { commitPatient(*store, {QStringLiteral(" P1")}); }),
              QStringLiteral("A nonempty, already-canonical entity ID is required."));
}

TEST_F(SyncEventStoreTest, AnExactDuplicateDiscardsTheAttemptAndACollisionFails)
{
    // A second store whose clock allocator hands out the same version: same id, same content.
    commitPatient(*store, {QStringLiteral("P1")});
    // Without a clock row the next commit at the same wall time draws logical part 0 again. Same
    // version and same entity give the same event id.
    db->execute("DELETE FROM sync_clock");
    db->execute("UPDATE sync_local_sequences SET next_sequence = 1");
    db->execute("DELETE FROM patients");
    const auto again = commitPatient(*store, {QStringLiteral("P1")});
    // A duplicate is not an error: the event list is empty, but the value returned by the domain
    // write still reaches the caller.
    EXPECT_TRUE(again.events.isEmpty());
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(count(*db, "patients"), 0);  // the domain write went with the attempt
    EXPECT_EQ(count(*db, "drive_outbox"), 1);
    // The clock step was undone too, so the next commit draws the same version once more. The
    // collision check that follows depends on that.
    EXPECT_EQ(count(*db, "sync_clock"), 0);

    // The name is not an input of the event id, so the id stays the same while the payload
    // differs.
    EXPECT_EQ(thrownMessage<StateError>([&] { commitPatient(*store, {QStringLiteral("P1"), QStringLiteral("Other")}); }),
              QStringLiteral("A deterministic sync event ID collided with different content."));
    db->execute("DELETE FROM sync_clock");
    // A different entity gives a different id, so only the version and source pair can clash here.
    EXPECT_EQ(thrownMessage<StateError>([&] { commitPatient(*store, {QStringLiteral("P2")}); }),
              QStringLiteral("A sync version/source pair cannot be reused by a different event."));
}

// Both collision checks come from one read of the outbox: the event id is judged before the
// version/source pair, and a row that the domain write itself put there is seen as well.
TEST_F(SyncEventStoreTest, OutboxCollisionsAreJudgedByIdFirstThenByVersionPair)
{
    commitPatient(*store, {QStringLiteral("P1")});
    // Another event queued under P1's version and source.
    db->execute("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, version, "
                "source_device_id) SELECT 'other-event', action, entity_type, 'P9', payload, created_at, version, "
                "source_device_id FROM drive_outbox");
    // Puts the store back to where it stood before P1, while the outbox keeps its rows. The next
    // commit then meets those rows with a version it has drawn before.
    const auto replayClock = [&] {
        db->execute("DELETE FROM sync_clock");
        db->execute("UPDATE sync_local_sequences SET next_sequence = 1");
        db->execute("DELETE FROM patients");
    };
    replayClock();
    // Both conflicts are present: the id exists with other content, and the version is shared with
    // other-event. The message shows which one is judged first.
    EXPECT_EQ(thrownMessage<StateError>([&] { commitPatient(*store, {QStringLiteral("P1"), QStringLiteral("Other")}); }),
              QStringLiteral("A deterministic sync event ID collided with different content."));
    replayClock();
    // An exact duplicate by id, but its version is taken by another event as well.
    EXPECT_EQ(thrownMessage<StateError>([&] { commitPatient(*store, {QStringLiteral("P1")}); }),
              QStringLiteral("A sync version/source pair cannot be reused by a different event."));
    // Still P1 and other-event, so neither refused attempt added a row.
    EXPECT_EQ(count(*db, "drive_outbox"), 2);

    // In a held-counter batch (no savepoint: no row had the id before the write), the domain
    // write itself queues a different row under the event's id.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
                      // Comes before the first append, as in the other batches that hold their
                      // counters.
                      b.holdCounterRows();
                      return b.appendMutation<int>(
                          SyncAction::upsert, QStringLiteral("P5"), SyncEntityType::patient,
                          [](const int&, const SyncVersion&) { return patientPayload(QStringLiteral("P5")); },
                          [](Database& tx, const SyncVersion& v) {
                              // The domain write receives the version of its own event, which is
                              // enough to compute the id the store is about to insert and to
                              // occupy it first.
                              tx.execute("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, "
                                         "created_at) VALUES (?1, 'upsert', 'patient', 'P5', '{}', 'now')",
                                         {SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, QStringLiteral("P5"),
                                                                     SyncEntityType::patient, kTenant, v)});
                              return 1;
                          });
                  });
              }),
              QStringLiteral("A deterministic sync event ID collided with different content."));
    // The row queued by the domain write is rolled back with the batch, so the count stays at 2.
    EXPECT_EQ(count(*db, "drive_outbox"), 2);
    EXPECT_EQ(count(*db, "patients"), 0);
}

TEST_F(SyncEventStoreTest, InABatchAnExactDuplicateIsStillDiscardedWithItsClockStep)
{
    // A batch writes its events without a savepoint per event; the one outcome that keeps the
    // transaction, an exact duplicate, must still leave nothing of its attempt.
    auto append = [](SyncMutationBatch& b, const QString& number) {
        // The number is captured by value, so each lambda carries its own copy. Both must use the
        // same number, as the payload is checked against the entity ID.
        return b.appendMutation<int>(
            SyncAction::upsert, number, SyncEntityType::patient,
            [number](const int&, const SyncVersion&) { return patientPayload(number); },
            [number](Database& tx, const SyncVersion&) {
                tx.execute("INSERT OR REPLACE INTO patients (patient_number, patient_name, city) VALUES (?1, ?2, 'Pune')",
                           {number, QStringLiteral("Ananya Sharma")});
                return 1;
            });
    };
    const auto first = store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) { return append(b, "P1"); });
    ASSERT_EQ(first.events.size(), 1);
    const QString clockAfterFirst = db->queryValue("SELECT physical_micros || '/' || logical FROM sync_clock").toText();
    // Only the clock is rewound. The sequence row stays at 2, so the discarded attempt takes 2 and
    // has to give it back for P2.
    db->execute("DELETE FROM sync_clock");
    db->execute("DELETE FROM patients");
    // The same version again: the first append is the duplicate, the second a new event.
    const auto again = store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
        append(b, "P1");
        // Moves the wall clock on, so P2 gets a version of its own instead of the one P1 has just
        // tried.
        clock->set(Instant::fromMicros(kNoon.micros() + 5000));
        return append(b, "P2");
    });
    ASSERT_EQ(again.events.size(), 1);
    EXPECT_EQ(again.events.first().entityId(), QStringLiteral("P2"));
    EXPECT_EQ(count(*db, "patients"), 1);  // P1's write went with its discarded attempt
    EXPECT_EQ(db->queryValue("SELECT patient_number FROM patients").toText(), QStringLiteral("P2"));
    // These are P1 from the first batch and P2 from the second.
    EXPECT_EQ(count(*db, "drive_outbox"), 2);
    // The discarded attempt's clock step and sequence went with it: P2 took the next ones.
    EXPECT_EQ(db->queryValue("SELECT v2_sequence FROM drive_outbox WHERE entity_id = 'P2'").toInteger(), 2);
    // The first batch left 1714555800000000/0. P2 ran 5000 microseconds later, so the clock row
    // must have moved on with it.
    EXPECT_NE(db->queryValue("SELECT physical_micros || '/' || logical FROM sync_clock").toText(), clockAfterFirst);
}

// A batch that holds its clock and sequence rows writes the same events, versions, sequences
// and rows as one that reads and writes them per event: a standing and a moving wall clock, an
// exact duplicate discarded with its clock step, and a later batch that carries on from the rows.
TEST_F(SyncEventStoreTest, AHeldCounterBatchStoresExactlyWhatAPerEventBatchStores)
{
    auto append = [](SyncMutationBatch& b, const QString& number) {
        return b.appendMutation<int>(
            SyncAction::upsert, number, SyncEntityType::patient,
            [number](const int&, const SyncVersion&) { return patientPayload(number); },
            [number](Database& tx, const SyncVersion&) {
                tx.execute("INSERT OR REPLACE INTO patients (patient_number, patient_name, city) VALUES (?1, ?2, 'Pune')",
                           {number, QStringLiteral("Ananya Sharma")});
                return 1;
            });
    };
    // Turns six whole tables into text for comparison. SELECT * means that a new column is
    // compared without an edit here.
    auto dump = [](Database& d) {
        QStringList out;
        // Tables that can hold several rows are sorted, since row order without ORDER BY is not
        // guaranteed and could make equal databases look different.
        for (const char* sql : {"SELECT * FROM drive_outbox ORDER BY v2_sequence", "SELECT * FROM sync_entity_state ORDER BY entity_id",
                                "SELECT * FROM sync_clock", "SELECT * FROM sync_local_sequences",
                                "SELECT * FROM sync_logical_clock", "SELECT * FROM patients ORDER BY id"})
            for (const auto& row : d.query(QString::fromLatin1(sql))) {
                QStringList cells;
                // NULL gets its own marker, because a NULL and an empty text would otherwise both
                // print as nothing.
                for (qsizetype i = 0; i < row.size(); ++i)
                    cells.append(row.at(i).isNull() ? QStringLiteral("<null>") : row.at(i).toText());
                out.append(cells.join(u'|'));
            }
        return out;
    };
    // Plays one script of batches against a database and returns ids, versions and table contents
    // as one text. Both runs share the clock, so it must be set back at the start or the second
    // run would see later times.
    auto run = [&](Database& d, SyncEventStore& s, bool hold) {
        clock->set(kNoon);
        auto batch = [&](const std::function<void(SyncMutationBatch&)>& body) {
            return s.commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
                // The only difference between the two runs. Anything else that depended on hold
                // would make the comparison meaningless.
                if (hold)
                    b.holdCounterRows();
                body(b);
                return 0;
            });
        };
        QStringList ids;
        // Keeps the events in the order the batches returned them, which the sorted table dump
        // cannot show.
        auto note = [&](const SyncCommitResult<int>& r) {
            for (const auto& e : r.events)
                ids.append(e.id() + u' ' + e.version().encode());
        };
        // P1 gets kNoon with logical part 0, P2 the same time with 1, and P3 the time plus 10 with
        // 0. They take sequences 1 to 3.
        note(batch([&](SyncMutationBatch& b) {
            append(b, "P1");
            append(b, "P2");  // same wall time: the logical part moves
            clock->set(Instant::fromMicros(kNoon.micros() + 10));
            append(b, "P3");
        }));
        // The clock row put back: P1's first version comes again and is an exact duplicate.
        d.execute("DELETE FROM sync_clock");
        // With its row gone, P1 would reappear in the dump if the domain write of the discarded
        // duplicate were kept.
        d.execute("DELETE FROM patients WHERE patient_number = 'P1'");
        clock->set(kNoon);
        // P1 is discarded, and P4 gets the time plus 20 and sequence 4. In the holding run, the
        // counters kept by the batch must step back as well for P4 to match.
        note(batch([&](SyncMutationBatch& b) {
            append(b, "P1");
            clock->set(Instant::fromMicros(kNoon.micros() + 20));
            append(b, "P4");
        }));
        // The wall clock stands still since P4, so P5 must continue from the stored rows with
        // logical part 1 and sequence 5.
        note(batch([&](SyncMutationBatch& b) { append(b, "P5"); }));
        return ids.join(u'\n') + u'\n' + dump(d).join(u'\n');
    };
    QTemporaryDir other;
    // A separate file gives both runs the same empty start, so equal text means equal behaviour
    // and not leftover rows.
    auto db2 = syncdb::openClinic(factory, other.filePath("clinic.db"), kTenant);
    SyncEventStore perEvent(db2, kDevice, kTenant, clock);
    const QString slow = run(*db2, perEvent, false);
    const QString held = run(*db, *store, true);
    EXPECT_EQ(held, slow);
    // Five patients give five events; the repeated P1 adds neither a row nor a sequence number.
    EXPECT_EQ(count(*db, "drive_outbox"), 5);
    EXPECT_EQ(db->queryValue("SELECT MAX(v2_sequence) FROM drive_outbox").toInteger(), 5);
}

// A batch that holds its counters reads this device's outbox rows once and skips the per-event
// outbox reads only above every version stored there: a row ahead of the clock (a seeded or a
// retained event), also one whose physical part has more digits and so sorts lower as text,
// still stops the event that would reuse its version.
TEST_F(SyncEventStoreTest, AHeldCounterBatchStillRefusesAVersionStoredAheadOfTheClock)
{
    auto append = [](SyncMutationBatch& b, const QString& number) {
        return b.appendMutation<int>(
            SyncAction::upsert, number, SyncEntityType::patient,
            [number](const int&, const SyncVersion&) { return patientPayload(number); },
            [number](Database& tx, const SyncVersion&) {
                tx.execute("INSERT INTO patients (patient_number, patient_name) VALUES (?1, 'Ananya Sharma')", {number});
                return 1;
            });
    };
    constexpr std::int64_t kLastSixteenDigits = 9'999'999'999'999'999LL;
    // In the first round P1 itself draws the seeded version. In the second P1 passes at
    // 9999999999999999, and P2 meets the seeded 10000000000000000, which sorts below it as text
    // because 1 comes before 9.
    for (const auto& [first, taken] : {std::pair{kNoon.micros(), kNoon.micros()},
                                       std::pair{kLastSixteenDigits, kLastSixteenDigits + 1}}) {
        // Clears the rows of the previous round, so that each round meets exactly one stored event
        // and starts without a clock row.
        db->execute("DELETE FROM drive_outbox");
        db->execute("DELETE FROM sync_clock");
        // Seeds a row under this device with logical part 0, which is what the store draws when
        // the wall clock first reaches that time.
        db->execute("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, version, "
                    "source_device_id) VALUES ('seeded-event', 'upsert', 'patient', 'P9', '{}', 'now', ?1, ?2)",
                    {SyncVersion(taken, 0, kDevice).encode(), kDevice});
        EXPECT_EQ(thrownMessage<StateError>([&] {
                      store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
                          b.holdCounterRows();
                          clock->set(Instant::fromMicros(first));
                          append(b, "P1");
                          clock->set(Instant::fromMicros(taken));
                          return append(b, "P2");
                      });
                  }),
                  QStringLiteral("A sync version/source pair cannot be reused by a different event."))
            << taken;
        // In the second round P1 had already been written when P2 failed, so this also shows that
        // the whole batch goes back.
        EXPECT_EQ(count(*db, "patients"), 0);
        EXPECT_EQ(count(*db, "drive_outbox"), 1);
    }
    // Above every stored version the batch writes its events as before.
    clock->set(Instant::fromMicros(kLastSixteenDigits + 2));
    // The seeded version is 10000000000000000-0. P1 now draws 10000000000000001-0 and P2 the same
    // time with logical part 1, so both lie above it.
    EXPECT_EQ(store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
                      b.holdCounterRows();
                      append(b, "P1");
                      return append(b, "P2");
                  })
                  .events.size(),
              2);
    EXPECT_EQ(count(*db, "drive_outbox"), 3);
}

TEST_F(SyncEventStoreTest, BatchAppendsRunInOrderAndTheFirstFailureRollsBackAll)
{
    // The domain write returns the number of patients it can see, so each result tells which
    // earlier appends were in effect. A failing append throws before its INSERT and adds nothing
    // to that count.
    auto append = [](SyncMutationBatch& b, const QString& number, bool fail) {
        return b.appendMutation<int>(
            SyncAction::upsert, number, SyncEntityType::patient,
            [number](const int&, const SyncVersion&) { return patientPayload(number); },
            [number, fail](Database& tx, const SyncVersion&) {
                if (fail)
                    throw StateError("second failed");
                tx.execute("INSERT INTO patients (patient_number) VALUES (?1)", {number});
                return int(tx.queryValue("SELECT COUNT(*) FROM patients").toInteger());
            });
    };
    QList<int> seen;
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
                      seen << append(b, "P1", false);
                      // Swallowing the exception does not save the batch. The store keeps the
                      // first failure and raises it when the body has returned, so a caller cannot
                      // commit the rest by accident.
                      try {
                          append(b, "P2", true);
                      } catch (const StateError&) {
                      }
                      seen << append(b, "P3", false);  // still runs
                      return 0;
                  });
              }),
              QStringLiteral("second failed"));
    // P1 sees one patient, and P3 sees two because P2 never wrote its row.
    EXPECT_EQ(seen, (QList<int>{1, 2}));
    // The text for an untouched database: no rows, and no values in the counter tables. Even the
    // appends that succeeded left nothing.
    EXPECT_EQ(state(), QStringLiteral("0|0|0|||"));

    const auto result = store->commitBatchWithEvents<int>([&](SyncMutationBatch& b) {
        append(b, "P1", false);
        append(b, "P2", false);
        return 7;
    });
    // The batch result is what the body returns, not the result of an append. Events come back in
    // append order.
    EXPECT_EQ(result.result, 7);
    ASSERT_EQ(result.events.size(), 2);
    EXPECT_EQ(result.events[0].entityId(), QStringLiteral("P1"));
    // A batch without appends is allowed and commits with no events.
    EXPECT_TRUE(store->commitBatchWithEvents<int>([](SyncMutationBatch&) { return 1; }).events.isEmpty());
    // commitBatch hands back the bare value without the events. P3 counts P1, P2 and itself, hence
    // 3.
    EXPECT_EQ(store->commitBatch<int>([&](SyncMutationBatch& b) { return append(b, "P3", false); }), 3);
}

TEST_F(SyncEventStoreTest, ConstructionAndSequenceRowsAreChecked)
{
    // A tenant made only of a blank counts as missing.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { SyncEventStore s(db, kDevice, QStringLiteral(" ")); }),
              QStringLiteral("A stable tenant namespace is required."));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { SyncEventStore s(db, QString(), kTenant); }),
              QStringLiteral("A stable source device ID is required."));
    // The store was built with blanks before the device ID, yet it matches the plain one, so the
    // comparison uses the trimmed form.
    EXPECT_TRUE(store->isBoundTo(db, kDevice, kTenant));
    EXPECT_FALSE(store->isBoundTo(db, kDevice, QStringLiteral("other")));

    // Called directly inside a transaction, without a store, so that a counter at its limit can be
    // tested without any event.
    DefaultSyncSequenceAllocator allocator;
    struct Case {
        const char* sql;
        QString code;
    };
    // Each statement puts one counter at 9007199254740991, the value at which the allocator
    // refuses to go on. The keys t and d must match the arguments passed to next below.
    const std::vector<Case> cases = {
        {"INSERT OR REPLACE INTO sync_local_sequences VALUES ('t', 'd', 9007199254740991)", "sync_sequence_exhausted"},
        {"INSERT OR REPLACE INTO sync_logical_clock VALUES ('t', 9007199254740991)", "sync_logical_clock_exhausted"},
    };
    for (const auto& c : cases) {
        // Both tables are emptied for each case, so that only the counter under test stands at its
        // limit and decides the error code.
        db->execute("DELETE FROM sync_local_sequences");
        db->execute("DELETE FROM sync_logical_clock");
        db->execute(QString::fromLatin1(c.sql));
        EXPECT_EQ(thrownMessage<SyncReplayJournalException>([&] {
                      db->transaction([&](Database& tx) { allocator.next(tx, QStringLiteral("t"), QStringLiteral("d")); });
                  }),
                  c.code);
    }
    // A trailing blank in the clinic ID is refused as a format error and not trimmed.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  db->transaction([&](Database& tx) { allocator.next(tx, QStringLiteral("t "), QStringLiteral("d")); });
              }),
              QStringLiteral("clinicId is not canonical."));
}

// A child process commits, then dies by SIGKILL inside the next commit (after its clock,
// sequence and domain row were written). The file then holds nothing of that commit, and the
// next commit here continues the sequence.
TEST_F(SyncEventStoreTest, SigkillMidCommitLeavesNothingAndTheSequenceContinues)
{
    // The same test plays both parts. Started with this role it is the child: it works on the file
    // named by the environment variable and is meant never to reach the end.
    if (TestChildProcess::role() == QStringLiteral("commit-then-die")) {
        DatabaseFactory childFactory;
        auto childDb = syncdb::openClinic(childFactory, qEnvironmentVariable("HALVYRA_SYNC_TEST_DB"), kTenant);
        SyncEventStore childStore(childDb, kDevice, kTenant);
        commitPatient(childStore, {QStringLiteral("P1")});
        commitPatient(childStore, {QStringLiteral("P2")});
        // The hook runs inside the open transaction, after the patient row is written. SIGKILL
        // cannot be caught, so no destructor or rollback runs in the child.
        commitPatient(childStore, {QStringLiteral("P3"), {}, [](Database& tx) {
                           tx.execute("INSERT INTO device_settings VALUES ('x', 'y')");
                           ::kill(::getpid(), SIGKILL);
                       }});
        // Reached only if the process survives the signal. The parent searches the output for this
        // text, so both must stay the same.
        ADD_FAILURE() << "still alive";
        return;
    }
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    // Closes the connection of this process before the child opens the same file, so the two do
    // not hold it at once.
    db->close();
    db.reset();
    const QString file = dir.filePath("clinic.db");
    // The name must equal this suite and test name exactly; renaming the test means changing it
    // here too.
    const auto child = TestChildProcess::run("SyncEventStoreTest.SigkillMidCommitLeavesNothingAndTheSequenceContinues",
                                             "commit-then-die", {{"HALVYRA_SYNC_TEST_DB", file}});
    // A process killed by a signal has not finished normally; it got as far as the kill.
    ASSERT_FALSE(child.finished) << child.output.toStdString();
    // Shows that the child got as far as starting a test, so an early crash at startup does not
    // pass for the intended kill.
    ASSERT_TRUE(child.output.contains(QStringLiteral("[ RUN      ]"))) << child.output.toStdString();
    ASSERT_FALSE(child.output.contains(QStringLiteral("still alive"))) << child.output.toStdString();
    // Opening the file again is the recovery step: whatever the killed transaction left behind is
    // dealt with by SQLite, and the checks below see the result.
    db = syncdb::openClinic(factory, file, kTenant);
    EXPECT_EQ(db->queryValue("SELECT group_concat(patient_number) FROM (SELECT patient_number FROM patients ORDER BY 1)").toText(),
              QStringLiteral("P1,P2"));
    EXPECT_EQ(count(*db, "drive_outbox"), 2);
    EXPECT_EQ(count(*db, "sync_entity_state"), 2);
    // The marker row was written in the same transaction by the hook, to a table the store does
    // not manage, and must be gone as well.
    EXPECT_EQ(db->queryValue("SELECT COUNT(*) FROM device_settings WHERE key = 'x'").toInteger(), 0);
    store = std::make_unique<SyncEventStore>(db, kDevice, kTenant);
    // Commits the patient that was lost and gets sequence 3, so the number drawn by the killed
    // commit was not used up.
    commitPatient(*store, {QStringLiteral("P3")});
    EXPECT_EQ(db->queryValue("SELECT group_concat(v2_sequence) FROM (SELECT v2_sequence FROM drive_outbox ORDER BY 1)").toText(),
              QStringLiteral("1,2,3"));
}

}  // namespace
