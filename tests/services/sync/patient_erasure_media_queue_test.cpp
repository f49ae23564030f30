/*
 * Tests the queue of patient media waiting to be erased, in three layers that share one clinic
 * database opened afresh for each test. The first tests merge, read, revive, count and normalise
 * queue rows directly, using raw SQL where a row must be one that merge would refuse. The next run
 * the drainer against a fake of files, Drive and clock, and check both the report and the row it
 * leaves behind. The last put the scheduler on a hand-fired timer, so that row times, drains and
 * timer delays can be followed without real waiting.
 */
#include "sync_db_fixture.h"

#include "runtime/byte_codecs.h"
#include "runtime/state_error.h"
#include "services/sync/patient_erasure_media_drainer.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/patient_erasure_media_queue_conflict.h"
#include "services/sync/patient_erasure_media_scheduler.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "support/manual_retry_timer.h"

#include <gtest/gtest.h>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using Row = PatientErasureMediaQueue::Row;
// The clinic database is opened for this namespace, and it is the one namespace the fake store's
// tenantAccepted lets through.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kPath = QStringLiteral("CLINIC7/P123/2024-05-01/images/a.jpg");

// Deliberately not in canonical form: the patient id lacks its P and next_attempt_at carries an
// offset, so merge has something to convert. It has no locator and no account binding; tests that
// need them add them.
Row candidate(const QString& path = kPath)
{
    return Row{{"tenant_namespace", kTenant},
               {"event_id", "ev1"},
               {"path", path},
               {"patient_id", "123"},
               {"doc_type", "dental_image"},
               {"status", "pending"},
               {"attempt_count", qint64(0)},
               {"next_attempt_at", "2024-05-01T10:00:00+05:30"},
               {"created_at", "2024-05-01T04:30:00.000000Z"},
               {"updated_at", "2024-05-01T04:30:00.000000Z"}};
}

// Gives the refusal code, or a null string when nothing was thrown, which matches none of the
// expected codes. An exception of another type passes through and fails the test.
QString conflictOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const PatientErasureMediaQueueConflict& c) {
        return c.code();
    }
    return QString();
}

// The older locator form: the path's UTF-8 bytes in base64url with padding, inside a fixed folder
// and suffix. It can be worked out from the path alone, so tests use it both as input and as the
// expected value.
QString legacyLocator(const QString& path)
{
    return QStringLiteral("encrypted_media/") + ByteCodecs::base64UrlEncode(path.toUtf8(), ByteCodecs::Padding::Padded)
           + QStringLiteral(".json");
}

// Members are destroyed in reverse order, so the fixture lets go of db before the temporary folder
// that holds its file is removed. Keep dir declared first.
class ErasureQueueTest : public ::testing::Test {
protected:
    void SetUp() override { db = syncdb::openClinic(factory, dir.filePath("q.db"), kTenant); }
    // Reads the one key that candidate() uses by default and dereferences the result at once, so
    // call it only while that row exists. Tests of finished rows count rows instead.
    Row stored() { return *PatientErasureMediaQueue::read(*db, kTenant, "ev1", kPath); }
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

TEST_F(ErasureQueueTest, MergeInsertsCanonicalTimesThenLeavesAnUnchangedRowAlone)
{
    EXPECT_TRUE(PatientErasureMediaQueue::merge(*db, candidate()));
    const Row row = stored();
    // 10:00 at +05:30 is 04:30 UTC, written with six fraction digits and a Z.
    EXPECT_EQ(row.value("next_attempt_at").text(), "2024-05-01T04:30:00.000000Z");
    EXPECT_EQ(row.value("patient_id").text(), "P123");
    // The same raw candidate still says 123 and +05:30, yet it counts as no change: a difference
    // in spelling alone must neither rewrite the row nor report a write.
    EXPECT_FALSE(PatientErasureMediaQueue::merge(*db, candidate()));
    EXPECT_EQ(stored(), row);
}

TEST_F(ErasureQueueTest, MergeCompletesKindsBindingsAndLocatorsOrRefusesWithTheCode)
{
    // The stored row starts as the local kind with one locator and no binding, so the second merge
    // has something to fill in on each of the three.
    Row local = candidate();
    local.insert("doc_type", "dental_image_local");
    local.insert("remote_current_locator", legacyLocator(kPath));
    ASSERT_TRUE(PatientErasureMediaQueue::merge(*db, local));
    Row better = candidate();
    // Lists the locators in the opposite order to the expected result and repeats the one already
    // stored. The merged text must hold each once, legacy form first, separated by a newline.
    better.insert("remote_current_locator", QStringLiteral("media:v2:") + kPath + "\n" + legacyLocator(kPath));
    better.insert("remote_google_issuer", "https://accounts.google.com");
    better.insert("remote_google_subject", "1234");
    better.insert("remote_google_binding_generation", qint64(2));
    EXPECT_TRUE(PatientErasureMediaQueue::merge(*db, better));
    const Row row = stored();
    // The local kind gives way to dental_image. That is the one change of kind accepted here;
    // imaging_original is refused below.
    EXPECT_EQ(row.value("doc_type").text(), "dental_image");
    EXPECT_EQ(row.value("remote_current_locator").text(), legacyLocator(kPath) + "\nmedia:v2:" + kPath);
    EXPECT_EQ(row.value("remote_google_subject").text(), "1234");

    // One refused merge: edit spoils a fresh candidate in a single respect, and code is what the
    // conflict must carry.
    struct Case {
        const char* name;
        std::function<void(Row&)> edit;
        const char* code;
    };
    // Some cases are wrong in themselves, such as an issuer without subject and generation. Others
    // are well formed but contradict the stored row, such as subject 9999 against 1234 or patient
    // P124 against P123, so they depend on the merges above having run.
    const QList<Case> cases = {
        {"another kind", [](Row& r) { r.insert("doc_type", "imaging_original"); }, "doc_type_mismatch"},
        {"another account", [](Row& r) {
             r.insert("remote_google_issuer", "https://accounts.google.com");
             r.insert("remote_google_subject", "9999");
             r.insert("remote_google_binding_generation", qint64(2));
         }, "remote_identity_mismatch"},
        {"half a binding", [](Row& r) { r.insert("remote_google_issuer", "https://accounts.google.com"); },
         "remote_identity_invalid"},
        {"empty locator text", [](Row& r) { r.insert("remote_current_locator", ""); }, "locator_invalid"},
        {"locator of another path", [](Row& r) { r.insert("remote_current_locator", "media:v2:CLINIC7/x.jpg"); },
         "locator_invalid"},
        {"another patient", [](Row& r) { r.insert("patient_id", "P124"); }, "patient_id_mismatch"},
        {"unknown status", [](Row& r) { r.insert("status", "done"); }, "status_invalid"},
        {"time without zone", [](Row& r) { r.insert("created_at", "2024-05-01T04:30:00"); }, "created_at_invalid"},
        {"space for T", [](Row& r) { r.insert("updated_at", "2024-05-01 04:30:00Z"); }, "updated_at_invalid"},
        {"padded pending path", [](Row& r) { r.insert("path", QStringLiteral(" ") + kPath); }, "path_invalid"},
        {"negative attempts", [](Row& r) { r.insert("attempt_count", qint64(-1)); }, "attempt_count_invalid"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one edit cannot hide the code of the next.
        Row r = candidate();
        c.edit(r);
        EXPECT_EQ(conflictOf([&] { PatientErasureMediaQueue::merge(*db, r); }), QString::fromLatin1(c.code)) << c.name;
    }
    // A blocked candidate may carry a padded path.
    Row blocked = candidate(QStringLiteral(" ") + kPath);
    // The leading space makes this a different key from the stored row, so merge inserts it and
    // returns true. The same path was refused above with status pending.
    blocked.insert("status", "blocked");
    EXPECT_TRUE(PatientErasureMediaQueue::merge(*db, blocked));
}

// Builds three rows: one blocked with a code, one sound and pending, and one that merge would not
// have written. Health is read while all three are there, and then the first is revived.
TEST_F(ErasureQueueTest, ReviveReopensOnlyBlockedRowsAndHealthCountsByCode)
{
    ASSERT_TRUE(PatientErasureMediaQueue::merge(*db, candidate()));
    // The row is still pending, so there is nothing to reopen and the answer is false.
    EXPECT_FALSE(PatientErasureMediaQueue::reviveForReconcile(*db, kTenant, "ev1", kPath, "2024-06-01T00:00:00Z"));
    // There is no WHERE clause, so this must run while ev1 is the only row; after the next merge
    // it would block b.jpg too.
    db->execute("UPDATE patient_erasure_media_queue SET status = 'blocked', attempt_count = 4, last_error_code = "
                "'tenant_not_accepted'");
    Row other = candidate(QStringLiteral("CLINIC7/P123/2024-05-01/images/b.jpg"));
    ASSERT_TRUE(PatientErasureMediaQueue::merge(*db, other));
    // Written past merge because its next_attempt_at has no zone.
    db->execute("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, doc_type, status, "
                "attempt_count, next_attempt_at, created_at, updated_at) VALUES (?, 'ev2', 'p', 'P1', 'document', "
                "'pending', 0, '2024-05-01T04:30:00', '2024-05-01T04:30:00.000000Z', '2024-05-01T04:30:00.000000Z')",
                {kTenant});
    const PatientErasureMediaQueueHealth health = PatientErasureMediaQueue::health(*db);
    EXPECT_TRUE(health.available);
    // Only b.jpg counts as pending. The ev2 row says pending in its status column but cannot be
    // read as a valid row, so health puts it under blocked with the code malformed_entry, which
    // makes two blocked.
    EXPECT_EQ(health.pending, 1);
    EXPECT_EQ(health.blocked, 2);
    EXPECT_EQ(health.perCode.value("tenant_not_accepted"), 1);
    EXPECT_EQ(health.perCode.value("malformed_entry"), 1);

    EXPECT_TRUE(PatientErasureMediaQueue::reviveForReconcile(*db, kTenant, "ev1", kPath, "2024-06-01T00:00:00Z"));
    const Row row = stored();
    EXPECT_EQ(row.value("status").text(), "pending");
    // Reviving starts the row over: the count goes from 4 back to 0 and the error code is cleared
    // to null, not to an empty text.
    EXPECT_EQ(row.value("attempt_count").integer(), 0);
    EXPECT_TRUE(row.value("last_error_code").isNull());
    // The row is pending again by now, so the refusal shows that the time is checked even when
    // there is nothing to revive.
    EXPECT_EQ(conflictOf([&] { PatientErasureMediaQueue::reviveForReconcile(*db, kTenant, "ev1", kPath, "soon"); }),
              "now_invalid");
}

// --- legacy rows --------------------------------------------------------------------------------

void put(Database& db, const Row& row)
{
    // Writes a row without merge's checks and conversions, which is how broken rows get in.
    // Columns the row does not name are left to the table. Keys go into the statement as they
    // stand and only values are bound, so each key must be a column name.
    QStringList names, marks;
    QList<SqlValue> args;
    // One pass fills all three lists, which keeps each value at the position of its column and its
    // mark.
    for (auto it = row.constBegin(); it != row.constEnd(); ++it) {
        names.append(it.key());
        marks.append(QStringLiteral("?"));
        args.append(it.value());
    }
    db.execute(QStringLiteral("INSERT INTO patient_erasure_media_queue (") + names.join(u',') + QStringLiteral(") VALUES (")
                   + marks.join(u',') + QStringLiteral(")"),
               args);
}

QList<Row> allRows(Database& db)
{
    // Ordering by path makes two snapshots comparable as lists, whatever order the rows were
    // written in.
    QList<Row> out;
    for (const SqlRow& r : db.query(QStringLiteral("SELECT ") + PatientErasureMediaQueue::columns().join(u',')
                                    + QStringLiteral(" FROM patient_erasure_media_queue ORDER BY path")))
        out.append(PatientErasureMediaQueue::rowFrom(r));
    return out;
}

// Rows an older build wrote: readable times in other forms become canonical and nothing else
// moves; a row with an unreadable time or one that breaks a row rule is blocked for a person with
// its attempts reset and its unreadable times set to now; rows already held back that way stay as
// they are, and a second run finds nothing to do.
TEST_F(ErasureQueueTest, LegacyNormalisationCanonicalisesTimesAndBlocksBrokenRows)
{
    // The time given to the normaliser. stamp is the same instant in canonical text, so wherever
    // stamp is expected the normaliser must have put its own now in place of the old value.
    const Instant now = Instant::fromUtc(2024, 6, 1, 9, 15, 30);
    const QString stamp = QStringLiteral("2024-06-01T09:15:30.000000Z");
    const QString canon = QStringLiteral("2024-05-01T04:30:00.000000Z");
    const QString dir = QStringLiteral("CLINIC7/P123/2024-05-01/images/");
    // What the row must hold afterwards. The four times are next_attempt_at, last_attempt_at,
    // created_at and updated_at, in that order.
    struct Expect {
        QString status, code;
        qint64 attempts;
        QString next, last, created, updated;
    };
    struct Case {
        const char* name;
        std::function<void(Row&)> edit;
        // Whether the normaliser must count this row as written; the sum over the cases is
        // compared with its return value.
        bool rewritten;
        Expect expect;  // empty status: the row is left exactly as it was written
    };
    // For a row whose times were readable but which breaks another rule: next attempt and creation
    // keep their times, while last attempt and update become now and the 2 attempts drop to 0.
    const Expect heldBack{"blocked", "legacy_row_invalid", 0, canon, stamp, canon, stamp};
    const QList<Case> cases = {
        {"spaced offset times", [](Row& r) {
             // Spaces at both ends, a space for T and an offset, all of which still read as 04:30
             // UTC. The row stays pending with its code and 2 attempts, and updated_at does not
             // move, since only the spelling of times changed.
             r.insert("next_attempt_at", " 2024-05-01 10:00:00+05:30 ");
             r.insert("last_attempt_at", "2024-05-01T04:30:00Z");
         }, true, {"pending", "drive_unavailable", 2, canon, canon, canon, canon}},
        {"already canonical", [](Row&) {}, false, {}},
        {"unreadable created_at", [](Row& r) {
             // Only the unreadable creation time is replaced by now. The next attempt is readable,
             // so it is converted and kept even though the row is blocked.
             r.insert("created_at", "soon");
             r.insert("next_attempt_at", "2024-05-01 10:00:00+05:30");
         }, true, {"blocked", "legacy_row_invalid", 0, canon, stamp, stamp, stamp}},
        {"next attempt without zone", [](Row& r) { r.insert("next_attempt_at", "2024-05-01T04:30:00"); }, true,
         {"blocked", "legacy_row_invalid", 0, stamp, stamp, canon, stamp}},
        {"half a binding", [](Row& r) { r.insert("remote_google_issuer", "https://accounts.google.com"); }, true,
         heldBack},
        {"locator of another path", [](Row& r) { r.insert("remote_current_locator", "media:v2:CLINIC7/x.jpg"); }, true,
         heldBack},
        {"padded pending path", [](Row& r) { r.insert("path", QStringLiteral(" ") + r.value("path").text()); }, true,
         heldBack},
        {"blocked by another code", [](Row& r) {
             // A row blocked for another reason keeps that code and its 2 attempts; only the short
             // form of updated_at is rewritten.
             r.insert("status", "blocked");
             r.insert("last_error_code", "tenant_not_accepted");
             r.insert("updated_at", "2024-05-01T04:30:00Z");
         }, true, {"blocked", "tenant_not_accepted", 2, canon, canon, canon, canon}},
        {"already held back", [](Row& r) {
             // The created_at here is as unreadable as the one above, but blocked together with
             // legacy_row_invalid marks the row as dealt with, so even this text must stay.
             r.insert("status", "blocked");
             r.insert("last_error_code", "legacy_row_invalid");
             r.insert("created_at", "soon");
         }, false, {}},
    };
    QMap<QString, Row> written;
    int expectedWrites = 0;
    for (int i = 0; i < cases.size(); ++i) {
        // The index in the file name gives each case its own key, as all share the tenant and
        // event id.
        Row r = candidate(dir + QString::number(i) + QStringLiteral(".jpg"));
        // put does not convert anything, so the canonical id and times have to be set here;
        // otherwise the already canonical case would not start out canonical.
        r.insert("patient_id", "P123");
        r.insert("next_attempt_at", canon);
        r.insert("attempt_count", qint64(2));
        r.insert("last_attempt_at", canon);
        r.insert("last_error_code", "drive_unavailable");
        // Applied last so that a case can override the base values. A case that edits the path
        // sees the path of its own row.
        cases[i].edit(r);
        put(*db, r);
        // Keyed by case name, so names must be unique or one row's original would replace
        // another's.
        written.insert(cases[i].name, r);
        expectedWrites += cases[i].rewritten ? 1 : 0;
    }

    // Seven of the nine: the canonical row and the one already held back are not written.
    EXPECT_EQ(PatientErasureMediaQueue::normalizeLegacyRows(*db, now), expectedWrites);
    for (const Case& c : cases) {
        const Row before = written.value(c.name);
        // Looks the row up by the path exactly as it was written, leading space included, because
        // the path is never rewritten.
        const auto rows = db->query(QStringLiteral("SELECT ") + PatientErasureMediaQueue::columns().join(u',')
                                        + QStringLiteral(" FROM patient_erasure_media_queue WHERE path = ?"),
                                    {before.value("path")});
        ASSERT_EQ(rows.size(), 1) << c.name;
        const Row after = PatientErasureMediaQueue::rowFrom(rows.first());
        // No text is expected here, so each column is compared with what was put in, unreadable
        // ones included.
        if (c.expect.status.isEmpty()) {
            for (const QString& column : PatientErasureMediaQueue::columns())
                EXPECT_EQ(after.value(column), before.value(column)) << c.name << " " << column.toStdString();
            continue;
        }
        EXPECT_EQ(after.value("status").text(), c.expect.status) << c.name;
        EXPECT_EQ(after.value("last_error_code").text(), c.expect.code) << c.name;
        EXPECT_EQ(after.value("attempt_count").integer(), c.expect.attempts) << c.name;
        EXPECT_EQ(after.value("next_attempt_at").text(), c.expect.next) << c.name;
        EXPECT_EQ(after.value("last_attempt_at").text(), c.expect.last) << c.name;
        EXPECT_EQ(after.value("created_at").text(), c.expect.created) << c.name;
        EXPECT_EQ(after.value("updated_at").text(), c.expect.updated) << c.name;
        // Identity, kind, binding and locators are never rewritten.
        for (const char* column : {"tenant_namespace", "event_id", "path", "patient_id", "doc_type",
                                   "remote_current_locator", "remote_google_issuer", "remote_google_subject",
                                   "remote_google_binding_generation"})
            EXPECT_EQ(after.value(column), before.value(column)) << c.name << " " << column;
    }

    const QList<Row> settled = allRows(*db);
    // Run with a later now, so a row handled twice would show up in the count and also as a July
    // stamp in the snapshot.
    EXPECT_EQ(PatientErasureMediaQueue::normalizeLegacyRows(*db, Instant::fromUtc(2024, 7, 1)), 0);
    EXPECT_EQ(allRows(*db), settled);

    // A row held back for its times or its padded path now reads as well formed, so health counts
    // it under its code; one whose binding or locators stay broken still counts as malformed.
    const PatientErasureMediaQueueHealth health = PatientErasureMediaQueue::health(*db);
    // The spaced and the canonical rows. The other seven count as blocked: three under
    // legacy_row_invalid, one under tenant_not_accepted, and three as malformed, namely the half
    // binding, the foreign locator and the row that still says soon.
    EXPECT_EQ(health.pending, 2);
    EXPECT_EQ(health.blocked, 7);
    EXPECT_EQ(health.perCode.value("legacy_row_invalid"), 3);
    EXPECT_EQ(health.perCode.value("tenant_not_accepted"), 1);
    EXPECT_EQ(health.perCode.value("malformed_entry"), 3);
}

// --- drainer -----------------------------------------------------------------------------------

struct FakeStore {
    // Noon, so rows due at 04:30 or 11:00 are overdue and a first retry lands at 12:02. The
    // callbacks below read this object through a captured pointer, so later changes to its fields
    // take effect at once, and it must outlive the drainer that uses them.
    Instant now = Instant::fromUtc(2024, 5, 1, 12);
    QSet<QString> files;
    // Holds queue paths as they are, while files holds resolved ones with the /data/ prefix.
    QStringList forgotten;
    QStringList remoteDeletes;
    bool ready = true;
    bool owned = true;
    bool neverConnected = false;
    // Empty means that no account is bound at the moment, which the drainer treats like a
    // different account.
    std::optional<ClinicalDriveBindingIdentity> lease;
    // Runs inside the remote delete, after the call is recorded and before its outcome is
    // returned, so a test can change state or hold the drain at that point.
    std::function<void()> duringRemote;
    GoogleDriveDeleteOutcome outcome = GoogleDriveDeleteOutcome::deletedOrAbsent;

    PatientErasureMediaDrainer::Callbacks callbacks()
    {
        PatientErasureMediaDrainer::Callbacks c;
        c.clock = [this] { return now; };
        c.ready = [this] { return ready; };
        c.tenantAccepted = [](const QString& ns) { return ns == kTenant; };
        c.ownership = [this](const QString&, const QString&, const QString&) { return owned; };
        c.resolvePath = [](const QString& p) { return QStringLiteral("/data/") + p; };
        c.exists = [this](const QString& p) { return files.contains(p); };
        // QSet::remove returns false when the entry is absent, so deleting a file that is not
        // there reads as a failed delete.
        c.deleteFile = [this](const QString& p) { return files.remove(p); };
        c.forgetPublication = [this](const QString& p) { forgotten.append(p); };
        c.deleteRemoteCopy = [this](const QString&, const QString& locator, const ClinicalDriveBindingIdentity&) {
            // Recorded before the hook and whatever the outcome, so the list counts attempts, not
            // successes.
            remoteDeletes.append(locator);
            if (duringRemote)
                duringRemote();
            return outcome;
        };
        c.leaseBinding = [this] { return lease; };
        c.driveNeverConnected = [this] { return neverConnected; };
        // Both wrappers simply run the action on the calling thread. They must run it, or the work
        // inside would be skipped without a trace.
        c.withFilePublication = [](const QString&, const std::function<void()>& a) { a(); };
        c.withRemoteMutation = [](const QString&, const std::function<void()>& a) { a(); };
        return c;
    }
};

// The account that queued rows are bound to. Tests set the lease to it for a match, or change the
// subject or generation for a mismatch.
const ClinicalDriveBindingIdentity kAccount{QStringLiteral("https://accounts.google.com"), QStringLiteral("1234"), 2};

class ErasureDrainerTest : public ErasureQueueTest {
protected:
    // Queues the default row, due an hour before the fake's noon. The merge must report a write,
    // so an identical row must not be in the table already.
    void queue(bool withLocator, bool withBinding)
    {
        Row r = candidate();
        r.insert("next_attempt_at", "2024-05-01T11:00:00.000000Z");
        if (withLocator)
            r.insert("remote_current_locator", legacyLocator(kPath));
        if (withBinding) {
            r.insert("remote_google_issuer", kAccount.issuer);
            r.insert("remote_google_subject", kAccount.subject);
            r.insert("remote_google_binding_generation", qint64(kAccount.bindingGeneration));
        }
        ASSERT_TRUE(PatientErasureMediaQueue::merge(*db, r));
    }
    PatientErasureMediaDrainReport drain(int limit = 10)
    {
        // Builds a new drainer for each call, so only the database and the fake carry over from
        // one drain to the next. Tests of concurrent callers need a single drainer and make their
        // own.
        return PatientErasureMediaDrainer(db, fake.callbacks()).drain(limit);
    }
    qint64 rows() { return db->queryValue("SELECT COUNT(*) FROM patient_erasure_media_queue").toInteger(); }
    FakeStore fake;
};

TEST_F(ErasureDrainerTest, ADueRowWithItsLocatorDeletedOnDriveIsFinished)
{
    queue(true, true);
    fake.files.insert("/data/" + kPath);
    fake.lease = kAccount;
    // The five numbers are, in order: rows that got as far as the check of the local file, rows
    // finished with the file deleted now, rows finished with the file already gone, rows left for
    // a retry, and rows blocked.
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{1, 1, 0, 0, 0}));
    EXPECT_TRUE(fake.files.isEmpty());
    EXPECT_EQ(fake.forgotten, QStringList{kPath});
    EXPECT_EQ(rows(), 0);
    // The same with the file already gone.
    queue(true, true);
    // The fake's file set is empty after the first drain, so the row finishes under the third
    // number instead of the second.
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{1, 0, 1, 0, 0}));
}

TEST_F(ErasureDrainerTest, RetriesClimbTheLadderAndCarryTheirCode)
{
    // Without a locator and with a clinic that has been connected, the remote copy cannot be ruled
    // out. The local file is still deleted, but the row stays to be retried.
    queue(false, false);
    fake.files.insert("/data/" + kPath);
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{1, 0, 0, 1, 0}));
    Row row = stored();
    EXPECT_EQ(row.value("last_error_code").text(), "remote_locator_unavailable");
    EXPECT_EQ(row.value("attempt_count").integer(), 1);
    // Noon plus 120 seconds, the first step of the ladder.
    EXPECT_EQ(row.value("next_attempt_at").text(), "2024-05-01T12:02:00.000000Z");
    EXPECT_TRUE(fake.files.isEmpty());
    // The delay is 120 seconds doubled for each further attempt and capped at twelve hours.
    // Attempt 9 gives 120 * 256 = 30720; attempt 10 would give 61440 and is held at 43200.
    const QList<qint64> ladder = {120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 43200, 43200, 43200};
    for (int n = 0; n < ladder.size(); ++n)
        EXPECT_EQ(PatientErasureMediaDrainer::retryDelaySeconds(n + 1), ladder.at(n)) << n;
    // Not due yet: nothing happens.
    EXPECT_EQ(drain(), PatientErasureMediaDrainReport{});
}

// None of these cases has a local file, so what differs is who owns the row, which account is
// bound and what Drive answers.
TEST_F(ErasureDrainerTest, BlocksAndRemoteCodes)
{
    struct Case {
        const char* name;
        std::function<void(FakeStore&)> setUp;
        bool locator, binding;
        PatientErasureMediaDrainReport report;
        const char* code;
        const char* status;
    };
    const QList<Case> cases = {
        {"foreign owner", [](FakeStore& f) { f.owned = false; }, true, true, {0, 0, 0, 0, 1}, "ownership_not_confirmed",
         "blocked"},
        {"no lease binding", [](FakeStore&) {}, true, true, {1, 0, 0, 1, 0}, "remote_account_mismatch", "pending"},
        {"another account", [](FakeStore& f) { f.lease = ClinicalDriveBindingIdentity{kAccount.issuer, "77", 2}; }, true,
         true, {1, 0, 0, 1, 0}, "remote_account_mismatch", "pending"},
        {"account switched mid-drain", [](FakeStore& f) {
             // The lease matches when the remote delete starts and changes while it runs. Drive
             // reports success, yet the row is kept for a retry, so the binding has to be compared
             // again after the call before the row may go.
             f.lease = kAccount;
             f.duringRemote = [&f] { f.lease = ClinicalDriveBindingIdentity{kAccount.issuer, "77", 3}; };
         }, true, true, {1, 0, 0, 1, 0}, "remote_account_mismatch", "pending"},
        {"rejected", [](FakeStore& f) {
             f.lease = kAccount;
             f.outcome = GoogleDriveDeleteOutcome::rejected;
         }, true, true, {1, 0, 0, 0, 1}, "remote_delete_rejected", "blocked"},
        {"no binding recorded", [](FakeStore& f) { f.lease = kAccount; }, true, false, {1, 0, 0, 1, 0},
         "remote_identity_unavailable", "pending"},
    };
    for (const Case& c : cases) {
        db->execute("DELETE FROM patient_erasure_media_queue");
        // The reset comes before setUp, which would otherwise be overwritten. Assigning to the
        // same object keeps its address, so a hook that captured it by reference stays valid.
        fake = FakeStore();
        c.setUp(fake);
        queue(c.locator, c.binding);
        EXPECT_EQ(drain(), c.report) << c.name;
        const Row row = stored();
        EXPECT_EQ(row.value("last_error_code").toText(), QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(row.value("status").toText(), QString::fromLatin1(c.status)) << c.name;
    }
}

TEST_F(ErasureDrainerTest, MalformedRowsBlockLimitZeroTouchesNothingAndANeverConnectedClinicFinishesLocally)
{
    // Merge would refuse an attempt count that is not a number, so the row is inserted directly.
    db->execute("INSERT INTO patient_erasure_media_queue (tenant_namespace, event_id, path, patient_id, doc_type, status, "
                "attempt_count, next_attempt_at, created_at, updated_at) VALUES (?, 'ev9', 'p', 'P1', 'document', "
                "'pending', 'two', '2024-05-01T04:30:00.000000Z', '2024-05-01T04:30:00.000000Z', "
                "'2024-05-01T04:30:00.000000Z')",
                {kTenant});
    // Must run before the full drain: it shows that with a limit of 0 even a malformed row is not
    // blocked.
    EXPECT_EQ(drain(0), PatientErasureMediaDrainReport{});
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{0, 0, 0, 0, 1}));
    // Joining the two columns checks both at once: the row has its code, and the unreadable count
    // has become 0.
    EXPECT_EQ(db->queryValue("SELECT last_error_code || '/' || attempt_count FROM patient_erasure_media_queue").toText(),
              "malformed_entry/0");

    queue(false, false);
    // A clinic that never connected Drive can have no remote copy there, so a row without locator
    // or binding finishes on the local delete alone instead of ending in
    // remote_locator_unavailable.
    fake.neverConnected = true;
    fake.files.insert("/data/" + kPath);
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{1, 1, 0, 0, 0}));
    EXPECT_EQ(rows(), 1);  // only the malformed one stays
}

TEST_F(ErasureDrainerTest, EveryFailingStepLeavesItsOwnCodeAndCount)
{
    using Callbacks = PatientErasureMediaDrainer::Callbacks;
    // Each case replaces one callback with a failing one. fileLeft tells on which side of the
    // local delete the step lies: a failure before it leaves the file, a later one finds it gone.
    struct Case {
        const char* code;
        std::function<void(Callbacks&)> fault;
        PatientErasureMediaDrainReport report;
        const char* status;
        bool fileLeft;
    };
    const auto throws = [] { throw std::runtime_error("injected"); };
    // Listed in the order the drain takes the steps. The first number of the report is 0 up to
    // path resolution and 1 from the existence check on. Only a refused tenant blocks the row
    // here; the other faults lead to a retry.
    const QList<Case> cases = {
        {"tenant_not_accepted", [](Callbacks& c) { c.tenantAccepted = [](const QString&) { return false; }; },
         {0, 0, 0, 0, 1}, "blocked", true},
        {"ownership_check_failed",
         [throws](Callbacks& c) {
             // The return after the throw is never reached; it is there because the lambda must
             // return a bool.
             c.ownership = [throws](const QString&, const QString&, const QString&) -> bool { throws(); return true; };
         },
         {0, 0, 0, 1, 0}, "pending", true},
        {"path_resolution_failed", [throws](Callbacks& c) { c.resolvePath = [throws](const QString&) -> QString { throws(); return {}; }; },
         {0, 0, 0, 1, 0}, "pending", true},
        {"existence_check_failed", [throws](Callbacks& c) { c.exists = [throws](const QString&) -> bool { throws(); return true; }; },
         {1, 0, 0, 1, 0}, "pending", true},
        {"delete_failed", [](Callbacks& c) { c.deleteFile = [](const QString&) { return false; }; }, {1, 0, 0, 1, 0},
         "pending", true},
        {"delete_failed", [throws](Callbacks& c) { c.deleteFile = [throws](const QString&) -> bool { throws(); return true; }; },
         {1, 0, 0, 1, 0}, "pending", true},
        {"publication_cleanup_failed", [throws](Callbacks& c) { c.forgetPublication = [throws](const QString&) { throws(); }; },
         {1, 0, 0, 1, 0}, "pending", false},
        {"remote_delete_failed",
         [throws](Callbacks& c) {
             c.deleteRemoteCopy = [throws](const QString&, const QString&, const ClinicalDriveBindingIdentity&) {
                 throws();
                 return GoogleDriveDeleteOutcome::deletedOrAbsent;
             };
         },
         {1, 0, 0, 1, 0}, "pending", false},
    };
    // The outcomes that are not a success, each with its own code. Only rejected blocks the row,
    // as asking again would not help; the other three are retried.
    const QList<std::pair<GoogleDriveDeleteOutcome, const char*>> outcomes = {
        {GoogleDriveDeleteOutcome::retryableFailure, "remote_delete_failed"},
        {GoogleDriveDeleteOutcome::authorityUnavailable, "remote_authority_unavailable"},
        {GoogleDriveDeleteOutcome::accountMismatch, "remote_account_mismatch"},
        {GoogleDriveDeleteOutcome::rejected, "remote_delete_rejected"},
    };
    QList<Case> all = cases;
    for (const auto& [outcome, code] : outcomes)
        all.append(Case{code, [outcome](Callbacks& c) {
                        c.deleteRemoteCopy = [outcome](const QString&, const QString&, const ClinicalDriveBindingIdentity&) {
                            return outcome;
                        };
                    },
                        outcome == GoogleDriveDeleteOutcome::rejected ? PatientErasureMediaDrainReport{1, 0, 0, 0, 1}
                                                                      : PatientErasureMediaDrainReport{1, 0, 0, 1, 0},
                        outcome == GoogleDriveDeleteOutcome::rejected ? "blocked" : "pending", false});
    for (const Case& c : all) {
        SCOPED_TRACE(c.code);
        db->execute("DELETE FROM patient_erasure_media_queue");
        fake = FakeStore();
        // With the matching lease, the file, the locator and the binding in place, this row would
        // finish, so whatever the drain leaves comes from the one fault put in below.
        fake.lease = kAccount;
        fake.files.insert("/data/" + kPath);
        queue(true, true);
        Callbacks callbacks = fake.callbacks();
        // Changes this copy of the callbacks, which therefore has to be complete before the
        // drainer is built from it.
        c.fault(callbacks);
        EXPECT_EQ(PatientErasureMediaDrainer(db, callbacks).drain(10), c.report);
        const Row row = stored();
        EXPECT_EQ(row.value("last_error_code").toText(), QString::fromLatin1(c.code));
        EXPECT_EQ(row.value("status").toText(), QString::fromLatin1(c.status));
        // Holds for blocked rows too: the time of the try is recorded even where the attempt count
        // is not raised.
        EXPECT_EQ(row.value("last_attempt_at").toText(), "2024-05-01T12:00:00.000000Z");
        if (QLatin1StringView(c.status) == QLatin1StringView("blocked")) {
            // A block keeps the attempt count and the time the row was due.
            EXPECT_EQ(row.value("attempt_count").integer(), 0);
            EXPECT_EQ(row.value("next_attempt_at").text(), "2024-05-01T11:00:00.000000Z");
        } else {
            // Any retry counts as one attempt, including those that failed before the local file
            // was looked at.
            EXPECT_EQ(row.value("attempt_count").integer(), 1);
            EXPECT_EQ(row.value("next_attempt_at").text(), "2024-05-01T12:02:00.000000Z");
        }
        EXPECT_EQ(fake.files.contains("/data/" + kPath), c.fileLeft);
        // A blocked row is never drained again; a retried one only once it is due.
        EXPECT_EQ(PatientErasureMediaDrainer(db, callbacks).drain(10), PatientErasureMediaDrainReport{});
    }

    // Not ready: the drain touches nothing.
    db->execute("DELETE FROM patient_erasure_media_queue");
    fake = FakeStore();
    // All else stays at the defaults and the row is due, so readiness alone must hold the drain
    // back.
    fake.ready = false;
    queue(true, true);
    const Row before = stored();
    EXPECT_EQ(drain(), PatientErasureMediaDrainReport{});
    EXPECT_EQ(stored(), before);
}

// Moves the clock by hand through twelve failures, so that the delays come from stored rows and
// not from retryDelaySeconds alone.
TEST_F(ErasureDrainerTest, AFailingRowClimbsTheLadderOnTheClockUntilDriveAnswers)
{
    queue(true, true);
    fake.lease = kAccount;
    fake.outcome = GoogleDriveDeleteOutcome::retryableFailure;
    const QList<qint64> ladder = {120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 43200, 43200, 43200};
    for (int n = 0; n < ladder.size(); ++n) {
        SCOPED_TRACE(n);
        // Each pass after the first starts at exactly the stored due time, so a row whose time
        // equals now must count as due.
        EXPECT_EQ(drain().retrying, 1);
        const Row row = stored();
        EXPECT_EQ(row.value("attempt_count").integer(), n + 1);
        EXPECT_EQ(row.value("next_attempt_at").text(),
                  PatientErasureMediaQueue::formatUtcTimestamp(fake.now.plusSeconds(ladder.at(n))));
        // One second early nothing happens; at the time it is due the row is tried again.
        fake.now = fake.now.plusSeconds(ladder.at(n) - 1);
        EXPECT_EQ(drain(), PatientErasureMediaDrainReport{});
        fake.now = fake.now.plusSeconds(1);
    }
    // Twelve calls for twelve rounds: the drains run one second early never reached Drive.
    EXPECT_EQ(fake.remoteDeletes.size(), ladder.size());
    fake.outcome = GoogleDriveDeleteOutcome::deletedOrAbsent;
    // No local file was ever put in place, so the row finishes as already gone.
    EXPECT_EQ(drain(), (PatientErasureMediaDrainReport{1, 0, 1, 0, 0}));
    EXPECT_EQ(rows(), 0);
}

// The rows go in as c, a, b but were created as a, b, c, one second apart, and all share one
// next_attempt_at. The order in which publications are forgotten shows which rows each limited
// drain took.
TEST_F(ErasureDrainerTest, ALimitTakesTheOldestDueRowsFirst)
{
    // Lets rows without a locator finish, so that each drained row leaves the queue.
    fake.neverConnected = true;
    const QStringList paths = {"CLINIC7/P123/2024-05-01/images/c.jpg", "CLINIC7/P123/2024-05-01/images/a.jpg",
                               "CLINIC7/P123/2024-05-01/images/b.jpg"};
    const QStringList created = {"2024-05-01T04:30:02.000000Z", "2024-05-01T04:30:00.000000Z",
                                 "2024-05-01T04:30:01.000000Z"};
    for (int i = 0; i < paths.size(); ++i) {
        Row r = candidate(paths.at(i));
        r.insert("created_at", created.at(i));
        ASSERT_TRUE(PatientErasureMediaQueue::merge(*db, r));
        fake.files.insert("/data/" + paths.at(i));
    }
    EXPECT_EQ(drain(1), (PatientErasureMediaDrainReport{1, 1, 0, 0, 0}));
    EXPECT_EQ(fake.forgotten, QStringList{paths.at(1)});
    EXPECT_EQ(drain(2), (PatientErasureMediaDrainReport{2, 2, 0, 0, 0}));
    EXPECT_EQ(fake.forgotten, (QStringList{paths.at(1), paths.at(2), paths.at(0)}));
    EXPECT_EQ(rows(), 0);
}

// Two threads call one drainer. The first is held inside the remote delete until the second has
// either joined it or reached Drive itself, so the meeting does not depend on thread timing.
TEST_F(ErasureDrainerTest, ACallerArrivingDuringADrainSharesItsReport)
{
    queue(true, true);
    fake.lease = kAccount;
    fake.files.insert("/data/" + kPath);
    std::mutex m;
    std::condition_variable cv;
    bool firstInside = false;
    bool secondJoined = false;
    bool overlapped = false;  // a second drain reached Drive while the first was there
    fake.duringRemote = [&] {
        std::unique_lock lock(m);
        // Reached only if a second drain got through. It sets overlapped and wakes the first, so
        // that this case ends in a failed check and not in a hang.
        if (firstInside) {
            overlapped = true;
            cv.notify_all();
            return;
        }
        firstInside = true;
        cv.notify_all();
        // Waiting releases the mutex, which the joining callback needs in order to set
        // secondJoined.
        cv.wait(lock, [&] { return secondJoined || overlapped; });
    };
    PatientErasureMediaDrainer::Callbacks callbacks = fake.callbacks();
    // Set before the drainer is built from these callbacks. The drainer calls it when a caller
    // finds a drain already running, and that call is what lets the first thread go on.
    callbacks.joiningDrainUnderWay = [&] {
        std::lock_guard lock(m);
        secondJoined = true;
        cv.notify_all();
    };
    // Both threads have to use this one object; the drain helper would make a separate drainer for
    // each.
    PatientErasureMediaDrainer drainer(db, callbacks);
    PatientErasureMediaDrainReport first, second;
    std::thread a([&] { first = drainer.drain(10); });
    {
        std::unique_lock lock(m);
        // The second thread starts only after the first is known to be inside the remote delete,
        // which fixes who runs the drain and who joins.
        cv.wait(lock, [&] { return firstInside; });
    }
    std::thread b([&] { second = drainer.drain(10); });
    a.join();
    b.join();
    // Both threads are joined, so the flags and reports can be read without the lock.
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(first, (PatientErasureMediaDrainReport{1, 1, 0, 0, 0}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(fake.remoteDeletes.size(), 1);
    EXPECT_EQ(rows(), 0);
    // The next caller runs a drain of its own.
    EXPECT_EQ(drainer.drain(10), PatientErasureMediaDrainReport{});
}

// A caller that joins a drain which then fails gets that failure, not an empty report.
TEST_F(ErasureDrainerTest, ACallerJoiningAFailingDrainGetsItsFailure)
{
    queue(true, true);
    std::mutex m;
    std::condition_variable cv;
    bool firstInside = false;
    bool secondJoined = false;
    PatientErasureMediaDrainer::Callbacks callbacks = fake.callbacks();
    // Fails at the readiness check, the first thing needed from the fake, but only after the
    // second caller has joined. Throwing earlier could end the drain before there was anyone to
    // share the failure.
    callbacks.ready = [&]() -> bool {
        std::unique_lock lock(m);
        firstInside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return secondJoined; });
        throw StateError(QStringLiteral("database_closed"));
    };
    callbacks.joiningDrainUnderWay = [&] {
        std::lock_guard lock(m);
        secondJoined = true;
        cv.notify_all();
    };
    PatientErasureMediaDrainer drainer(db, callbacks);
    QString first, second;
    // Writes the word report on a normal return, so a joiner that got an empty report is told
    // apart from one that got the failure. Any exception other than StateError would leave the
    // thread function and end the process.
    const auto failureOf = [&drainer](QString& out) {
        try {
            drainer.drain(10);
            out = QStringLiteral("report");
        } catch (const StateError& e) {
            out = e.message();
        }
    };
    std::thread a([&] { failureOf(first); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return firstInside; });
    }
    std::thread b([&] { failureOf(second); });
    a.join();
    b.join();
    EXPECT_EQ(first, QStringLiteral("database_closed"));
    EXPECT_EQ(second, QStringLiteral("database_closed"));
}

// --- scheduler ---------------------------------------------------------------------------------

TEST_F(ErasureDrainerTest, SchedulerKeepsOneTimerForTheEarliestPendingRow)
{
    // The timer handed to the scheduler writes to this shared object, so the test can read the
    // delay that was set and fire the timer by hand. An unset delay means that no timer is
    // running.
    auto shot = std::make_shared<ManualShot>();
    int drains = 0;
    bool ready = true;
    PatientErasureMediaScheduler::Callbacks c;
    c.clock = [this] { return fake.now; };
    c.ready = [&] { return ready; };
    // Only counts. The row stays in the queue, so after a wake the scheduler finds it due again.
    c.drain = [&] { ++drains; };
    auto scheduler = std::make_shared<PatientErasureMediaScheduler>(db, c, std::make_unique<ManualTimer>(shot));
    scheduler->reschedule();
    EXPECT_FALSE(shot->delay) << "empty queue: no timer";

    // Replaces the whole queue with one row due at the given time and returns the delay the
    // scheduler chose for it.
    const auto due = [&](const QString& at) {
        db->execute("DELETE FROM patient_erasure_media_queue");
        Row r = candidate();
        r.insert("next_attempt_at", at);
        PatientErasureMediaQueue::merge(*db, r);
        scheduler->reschedule();
        return shot->delay;
    };
    // Five minutes ahead gives the exact distance. An overdue row gives one second instead of zero
    // or less, and one three days ahead is cut to twelve hours.
    EXPECT_EQ(due("2024-05-01T12:05:00Z"), std::chrono::milliseconds(300'000));
    EXPECT_EQ(due("2024-05-01T11:00:00Z"), std::chrono::milliseconds(1'000));
    EXPECT_EQ(due("2024-05-04T12:00:00Z"), std::chrono::milliseconds(43'200'000));
    // A pending row whose time cannot be read still keeps a timer, at the twelve hour limit, so it
    // does not drop out of sight.
    db->execute("UPDATE patient_erasure_media_queue SET next_attempt_at = 'soon'");
    scheduler->reschedule();
    EXPECT_EQ(shot->delay, std::chrono::milliseconds(43'200'000));
    ready = false;
    scheduler->reschedule();
    // While not ready, the scheduler looks again after a minute, whatever the queue holds.
    EXPECT_EQ(shot->delay, std::chrono::milliseconds(60'000));

    // A wake drains once and sets the timer again; dispose leaves none and refuses new ones.
    ready = true;
    due("2024-05-01T11:00:00Z");
    shot->fire();
    EXPECT_EQ(drains, 1);
    // The counting drain left the overdue row in place, so the wake sets the one second delay
    // again.
    EXPECT_EQ(shot->delay, std::chrono::milliseconds(1'000));
    scheduler->dispose();
    EXPECT_FALSE(shot->delay);
    scheduler->reschedule();
    EXPECT_FALSE(shot->delay);
}

// Joins the real drainer and scheduler on one clock, so that the due time the drainer stores is
// the one the scheduler turns into the next delay.
TEST_F(ErasureDrainerTest, TheSchedulersWakesFollowTheDrainersLadderOnTheClock)
{
    // Drive keeps failing: each wake drains the row once and sets the one timer to its next attempt.
    queue(true, true);
    fake.lease = kAccount;
    fake.outcome = GoogleDriveDeleteOutcome::retryableFailure;
    PatientErasureMediaDrainer drainer(db, fake.callbacks());
    auto shot = std::make_shared<ManualShot>();
    PatientErasureMediaScheduler::Callbacks c;
    c.clock = [this] { return fake.now; };
    c.ready = [] { return true; };
    c.drain = [&drainer] { drainer.drain(10); };
    auto scheduler = std::make_shared<PatientErasureMediaScheduler>(db, c, std::make_unique<ManualTimer>(shot));
    scheduler->reschedule();
    EXPECT_EQ(shot->delay, std::chrono::milliseconds(1'000));  // already due
    // The first wake comes from the one second timer and sets 120, and so on. Each value is what a
    // wake leaves behind, so eleven values mean eleven remote calls.
    for (qint64 seconds : {120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 43200, 43200}) {
        SCOPED_TRACE(seconds);
        // Moves the clock by the delay just set, from milliseconds to seconds, so the row is due
        // when the timer fires. Without this the wake would find nothing to drain.
        fake.now = fake.now.plusSeconds(shot->delay->count() / 1000);
        const auto fire = shot->fire;  // the wake sets the next shot over this one
        fire();
        ASSERT_TRUE(shot->delay);
        EXPECT_EQ(*shot->delay, std::chrono::milliseconds(seconds * 1000));
    }
    EXPECT_EQ(fake.remoteDeletes.size(), 11);

    // Drive answers: the row goes and no timer is left.
    fake.outcome = GoogleDriveDeleteOutcome::deletedOrAbsent;
    // The last delay was twelve hours, so the row is due again for the final wake.
    fake.now = fake.now.plusSeconds(43'200);
    const auto last = shot->fire;
    last();
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(shot->delay);
    scheduler->dispose();
}

// Holds a wake inside its drain on one thread while another calls dispose, and records which of
// them ends first.
TEST_F(ErasureDrainerTest, DisposeWaitsForTheWakeThatIsDrainingAndLeavesNoTimer)
{
    // The default row was due at 04:30 and the fake clock stands at noon, so reschedule sets a
    // timer at once.
    Row r = candidate();
    PatientErasureMediaQueue::merge(*db, r);
    auto shot = std::make_shared<ManualShot>();
    std::mutex m;
    std::condition_variable cv;
    bool draining = false;
    bool release = false;
    QStringList order;
    PatientErasureMediaScheduler::Callbacks c;
    c.clock = [this] { return fake.now; };
    c.ready = [] { return true; };
    c.drain = [&] {
        std::unique_lock lock(m);
        draining = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        // Appended under the mutex, which the wait holds again on return, and still inside the
        // drain. A dispose that did not wait for the wake could get its entry in first.
        order.append("drain ended");
    };
    std::thread wake;
    // Moves the wake to a thread of its own and keeps it for the join below. It may run only once
    // in this test, because assigning over a thread that is still joinable ends the process.
    c.runWake = [&wake](std::function<void()> run) { wake = std::thread(std::move(run)); };
    auto scheduler = std::make_shared<PatientErasureMediaScheduler>(db, c, std::make_unique<ManualTimer>(shot));
    scheduler->reschedule();
    const auto fire = shot->fire;
    // Returns while the drain is still held, since the wake runs on its own thread. The wait below
    // makes sure it has entered the drain before dispose is called.
    fire();
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return draining; });
    }
    std::thread disposing([&] {
        scheduler->dispose();
        std::lock_guard lock(m);
        // The lock is taken only after dispose returns. Holding it during dispose would keep the
        // drain from waking up, and dispose waits for that drain.
        order.append("disposed");
    });
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    // Both threads end before order is read, and both must be joined before their thread objects
    // are destroyed.
    disposing.join();
    wake.join();
    EXPECT_EQ(order, (QStringList{"drain ended", "disposed"}));
    EXPECT_FALSE(shot->delay);  // the wake's own reschedule found the scheduler disposed
    EXPECT_FALSE(scheduler->currentDelay());
}

}  // namespace
