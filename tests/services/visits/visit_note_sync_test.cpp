// Two copies of one clinic sign the same visit while apart, then receive each other's events
// over the LAN path: whichever event each finds newer or older than its own, both end with the
// note signed first, the later note beside it as a concurrent-note addendum, and a hash that
// still verifies.

#include "note_template_devices.h"

#include "services/local_db/local_db_record_families.h"
#include "services/visits/appointment_records.h"
#include "services/visits/encounter_note.h"
#include "services/visits/visit_note_records.h"
#include "services/visits/visit_row_sql.h"

#include "storage/database_worker.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace note_template_test;

namespace {

const QString kVisit = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e01");

// Counts the connection's commits that wrote something.
struct WritingCommits {
    // Takes the starting total and installs the hook in one worker task, so both happen on the
    // thread that owns the connection and no other task of that worker can write in between.
    explicit WritingCommits(Database& db) : db(db)
    {
        db.worker().run([&] {
            changes = sqlite3_total_changes64(db.handle());
            sqlite3_commit_hook(db.handle(), &WritingCommits::onCommit, this);
        });
    }
    ~WritingCommits()
    {
        // SQLite keeps the raw pointer given to the hook. It has to be removed before this object
        // goes, or the next commit would call into a dead one. The Database must therefore outlive
        // the counter.
        db.worker().run([&] { sqlite3_commit_hook(db.handle(), nullptr, nullptr); });
    }
    static int onCommit(void* self)
    {
        auto* me = static_cast<WritingCommits*>(self);
        // The total counts rows changed since the connection was opened. If it was 40 at the last
        // commit and is 43 now, this commit wrote; if it is still 40, the commit is not counted.
        const sqlite3_int64 now = sqlite3_total_changes64(me->db.handle());
        if (now != me->changes)
            ++me->count;
        me->changes = now;
        // Zero lets the commit go on. SQLite turns any other value into a rollback, so the counter
        // would change what it measures.
        return 0;
    }
    Database& db;
    sqlite3_int64 changes = 0;
    int count = 0;
};

TEST(VisitNoteSync, TwoDevicesThatSignOneVisitApartEndWithTheFirstSignature)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The start, 04:30 UTC, is the base for the later instants: A saves at 04:31, B saves at
    // 04:32, A signs at 04:35 and B signs at 04:37.
    auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2028, 3, 14, 4, 30, 0));
    auto peers = std::make_shared<Peers>(QSet<QString>{QStringLiteral("DEVA1234"), QStringLiteral("DEVB5678")});
    Device a(dir.filePath(QStringLiteral("a")), QStringLiteral("DEVA1234"), clock, peers);
    Device b(dir.filePath(QStringLiteral("b")), QStringLiteral("DEVB5678"), clock, peers);

    AppointmentRecords::NewAppointment visit;
    visit.id = kVisit;
    visit.date = ClinicDateTime::local(2028, 3, 14, 10, 0);
    visit.patientId = QStringLiteral("P1234");
    visit.patientName = QStringLiteral("Asha Rao");
    a.service->records().appointments().insertAppointment(visit, *a.service->records().captureBinding());
    // B gets the visit from A's event instead of booking it itself, so both copies start from the
    // same row.
    ASSERT_EQ(b.receive(a.outboxEvents(kVisit).last(), QStringLiteral("DEVA1234"), peers), SyncApplyOutcome::applied);
    // Remembers how many events each outbox held before the notes, so that mid() below can skip
    // them and pass on only the note events.
    const int bookedA = int(a.outboxEvents(kVisit).size());
    const int bookedB = int(b.outboxEvents(kVisit).size());

    VisitNoteRecords& notesA = a.service->records().visitNotes();
    VisitNoteRecords& notesB = b.service->records().visitNotes();
    clock->set(clock->now().plusMillis(60'000));
    notesA.saveEncounterNote(kVisit, QStringLiteral("Fever"), QString(), QStringLiteral("Viral"), QStringLiteral("Rest"),
                             QStringLiteral("Desk A"));
    clock->set(clock->now().plusMillis(60'000));
    notesB.saveEncounterNote(kVisit, QStringLiteral("Cough"), QString(), QString(), QStringLiteral("Syrup"), QStringLiteral("Desk B"));
    clock->set(clock->now().plusMillis(180'000));
    EXPECT_TRUE(notesA.signEncounterNote(kVisit, QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213")));
    clock->set(clock->now().plusMillis(120'000));
    EXPECT_TRUE(notesB.signEncounterNote(kVisit, QStringLiteral("Dr. Salim Khan, Reg. No. 7731")));

    // Each receives the other's note events in order: B finds A's older than its own.
    const QList<SyncEventRecord> fromA = a.outboxEvents(kVisit).mid(bookedA);
    // Both lists are copied before anything is received, so nothing that receiving might add to an
    // outbox is sent back.
    const QList<SyncEventRecord> fromB = b.outboxEvents(kVisit).mid(bookedB);
    // One event for the save and one for the signature on each side.
    ASSERT_EQ(fromA.size(), 2);
    ASSERT_EQ(fromB.size(), 2);
    // A last wrote at 04:35, so B's save from 04:32 is older than its row and B's signature from
    // 04:37 is newer. In the next loop both of A's events are older than B's row.
    for (const SyncEventRecord& e : fromB)
        a.receive(e, QStringLiteral("DEVB5678"), peers);
    for (const SyncEventRecord& e : fromA)
        b.receive(e, QStringLiteral("DEVA1234"), peers);

    for (Device* d : {&a, &b}) {
        const JsonObject row = VisitRowSql::readJson(*d->db(), kVisit);
        // Names the device in a failure message, as the same checks run for both.
        SCOPED_TRACE(d->id.toStdString());
        EXPECT_EQ(row.value(QStringLiteral("note_signed_by")).toString(), QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213"));
        EXPECT_EQ(row.value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Fever"));
        // A's own signing time, 04:30 plus one, one and three minutes. B has to take it over along
        // with the text for the hash to verify there.
        EXPECT_EQ(row.value(QStringLiteral("note_signed_at")).toString(), QStringLiteral("2028-03-14T04:35:00.000Z"));
        EXPECT_TRUE(d->service->records().visitNotes().verifySignedNote(kVisit));
        const auto addenda = EncounterNote::decodeList(row.value(QStringLiteral("note_addenda")));
        ASSERT_EQ(addenda.size(), 1);
        EXPECT_EQ(addenda[0].value(QStringLiteral("text")).toString(),
                  QStringLiteral("Concurrent note from another device — S: Cough  P: Syrup"));
        EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("Dr. Salim Khan, Reg. No. 7731"));
        EXPECT_EQ(addenda[0].value(QStringLiteral("at")).toString(), QStringLiteral("2028-03-14T04:37:00.000Z"));
    }
    EXPECT_EQ(VisitRowSql::readJson(*a.db(), kVisit).value(QStringLiteral("note_addenda")),
              VisitRowSql::readJson(*b.db(), kVisit).value(QStringLiteral("note_addenda")));
}

// A later start: the dirty markers are written under the owner of the bootstrap that completed
// at an earlier start, and each write's lifecycle pass adopts (removes) the one the write before
// it left. That repair commits with the write: saving a note is one commit, not two.
TEST(VisitNoteSync, ALaterStartsWriteAdoptsThePreviousWritesMarkerInItsOwnCommit)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto clock = std::make_shared<SettableClock>(Instant::fromUtc(2028, 3, 14, 4, 30, 0));
    Device a(dir.filePath(QStringLiteral("a")), QStringLiteral("DEVA1234"), clock, nullptr);
    const QString earlier = QStringLiteral("7d0c2a1e-5b6f-4e3a-9c8d-1f2e3a4b5c6d");
    // Must be saved before the bookings, because the markers they leave are looked up under this
    // owner token.
    a.service->saveSetting(QStringLiteral("sync_state_bootstrap_owner_v1"), earlier);
    const QString other = QStringLiteral("4f1c2d3e-0a1b-4c2d-8e3f-5a6b7c8d9e02");
    // The order matters. Booking kVisit leaves its marker, and booking the other visit removes
    // that one and leaves its own, which is the state asserted below.
    for (const QString& id : {kVisit, other}) {
        AppointmentRecords::NewAppointment visit;
        visit.id = id;
        visit.date = ClinicDateTime::local(2028, 3, 14, 10, 0);
        visit.patientId = QStringLiteral("P1234");
        visit.patientName = QStringLiteral("Asha Rao");
        a.service->records().appointments().insertAppointment(visit, *a.service->records().captureBinding());
    }
    // Lists the visits that still carry a marker of the earlier owner, sorted so that the lists
    // can be compared.
    const auto markers = [&] {
        QStringList ids;
        for (const SqlRow& r : a.db()->query(QStringLiteral("SELECT entity_id FROM sync_bootstrap_dirty_entities WHERE "
                                                            "bootstrap_owner_token = ?1 ORDER BY entity_id"),
                                             {earlier}))
            ids << r.at(0).toText();
        return ids;
    };
    ASSERT_EQ(markers(), QStringList{other});

    // Created after the setup, so the bookings are not counted. Declared after the device, it is
    // destroyed first and takes its hook off an open connection.
    WritingCommits commits(*a.db());
    a.service->records().visitNotes().saveEncounterNote(kVisit, QStringLiteral("Fever"), QString(), QString(),
                                                        QStringLiteral("Rest"), QStringLiteral("Desk A"));
    // The write to the note and the removal of the other visit's marker share this one commit. A
    // separate repair would make the count two.
    EXPECT_EQ(commits.count, 1);
    EXPECT_EQ(markers(), QStringList{kVisit}) << "the other visit's marker is adopted, the note's own is left";
    EXPECT_TRUE(a.service->records().visitNotes().signEncounterNote(kVisit, QStringLiteral("Dr. Meera Iyer, Reg. No. KMC 48213")));
    // The signature adds one more commit. Its pass removes the marker the save left, and the write
    // puts one back for the same visit, so the list looks unchanged.
    EXPECT_EQ(commits.count, 2);
    EXPECT_EQ(markers(), QStringList{kVisit});
}

}  // namespace
