/*
 * Exercises the life of a visit's clinical note: draft saves, the one signature that locks the
 * text, addenda beside it, lookups of a patient's last signed note and prescription, and merging
 * with another device's row. VisitNoteTest books one visit on device a, and the cases then move
 * the shared clock so that stored instants can be predicted; local time there runs 5:30 ahead of
 * UTC. Calls go through the note store, while direct SQL sets up states such as altered text or a
 * deletion mark. VisitNoteStaffTest adds a process-wide staff roster, configured before each of
 * its cases and cleared after it.
 */
#include "visit_store_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinic_users/clinic_access_log.h"
#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/visits/encounter_note.h"
#include "support/thrown_message.h"

namespace visittest {
namespace {

const QString kVisit = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6101");
// Not booked by SetUp, so a case can use it as an unknown visit until it calls book() for it.
const QString kOld = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6102");

// Starts each case with kVisit booked for the default patient P1-T and no note on it. The clock
// stands at 10:00 local, set by the base SetUp, until a case moves it.
class VisitNoteTest : public VisitStoreTest {
protected:
    void SetUp() override
    {
        VisitStoreTest::SetUp();
        book(*a, kVisit, ClinicDateTime::local(2024, 5, 29));
        // Drops what the booking put on the bus, so a case can compare the event list exactly. The
        // outbox is not touched: appointmentEvents() still counts the booking.
        a->drainEvents();
    }
    VisitNoteRecords& notes() { return a->notes; }
};

TEST_F(VisitNoteTest, SaveSignAndTheLockAfterSigning)
{
    notes().saveEncounterNote(kVisit, QStringLiteral("Fever 3 days"), QStringLiteral("T 38.5"), QStringLiteral("Viral"),
                              QStringLiteral("Rest"), QStringLiteral("desk-pc"));
    // A draft may be saved again while unsigned, and the later save replaces the boxes. The
    // assertions after signing find "Fever 2 days", not the first text.
    notes().saveEncounterNote(kVisit, QStringLiteral("Fever 2 days"), QStringLiteral("T 38.5"), QStringLiteral("Viral"),
                              QStringLiteral("Rest, fluids"), QStringLiteral("desk-pc"));
    clock->setLocal(2024, 5, 29, 10, 30);
    // The signer is passed with blanks around it and must be stored trimmed, as the note_signed_by
    // check below shows.
    EXPECT_TRUE(notes().signEncounterNote(kVisit, QStringLiteral("  Dr. A. Rao, Reg. No. 12345 ")));
    clock->setLocal(2024, 5, 29, 10, 40);
    EXPECT_FALSE(notes().signEncounterNote(kVisit, QStringLiteral("Someone else")));  // keeps the first signature
    // Two saves and the first signature give three events. The refused second signature announces
    // nothing, which is why the list is not four long.
    EXPECT_EQ(a->drainEvents(), QStringList(3, QStringLiteral("appointment_updated")));

    const JsonObject row = a->row(kVisit);
    // 10:30 local less 5:30 is 05:00 UTC. The second attempt at 10:40 would have left 05:10 here
    // had it replaced the first.
    EXPECT_EQ(row.value(QStringLiteral("note_signed_at")).toString(), QStringLiteral("2024-05-29T05:00:00.000Z"));
    EXPECT_EQ(row.value(QStringLiteral("note_signed_by")).toString(), QStringLiteral("Dr. A. Rao, Reg. No. 12345"));
    // The hash is computed again from the row as read back, so the stored value has to agree with
    // the stored boxes and not just with what the caller passed.
    EXPECT_EQ(row.value(QStringLiteral("note_content_hash")).toString(), EncounterNote::contentHash(row));
    EXPECT_TRUE(notes().verifySignedNote(kVisit));

    EXPECT_EQ(thrownMessage<StateError>([&] {
                  notes().saveEncounterNote(kVisit, QStringLiteral("changed"), QString(), QString(), QString(), QString());
              }),
              QStringLiteral("A signed clinical note cannot be edited. Add an addendum instead."));
    // The refusal must come before any write: the signed text is still in the row after the
    // exception.
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Fever 2 days"));

    // A box changed behind the store's back no longer matches the hash kept at signing.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET note_plan = 'Antibiotics' WHERE id = ?"), {kVisit});
    EXPECT_FALSE(notes().verifySignedNote(kVisit));
}

// Walks through the refusals and checks the exact message of each. The steps build on one another,
// since the row is marked deleted first and the database closed after that, so their order
// matters.
TEST_F(VisitNoteTest, Refusals)
{
    const QString gone = QStringLiteral("This visit is no longer available.");
    // A signer made only of blanks counts as no signer, so the check works on the trimmed text.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { notes().signEncounterNote(kVisit, QStringLiteral("  ")); }),
              QStringLiteral("A signature needs a signer"));
    EXPECT_EQ(thrownMessage<ArgumentError>([&] { notes().signEncounterNote(QStringLiteral(" "), QStringLiteral("Dr")); }),
              QStringLiteral("A nonempty canonical ID is required."));
    // kOld is a well-formed id with no row in this case. It gets the same message as a deleted
    // visit, so a caller cannot tell the two apart.
    EXPECT_EQ(thrownMessage<StateError>([&] { notes().signEncounterNote(kOld, QStringLiteral("Dr")); }), gone);
    // There is no WHERE clause, but kVisit is the only visit booked here. The row stays in the
    // table and just carries a deletion mark.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T00:00:00.000Z'"));
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  notes().saveEncounterNote(kVisit, QStringLiteral("x"), QString(), QString(), QString(), QString());
              }),
              gone);
    // The visit is still marked deleted at this point, yet the message below is about the
    // database. Availability is therefore checked before the row is looked at.
    a->device.open = false;
    EXPECT_EQ(thrownMessage<StateError>([&] { notes().signEncounterNote(kVisit, QStringLiteral("Dr")); }),
              QStringLiteral("The clinical database is not available. Try again."));
    // The one upsert is the booking from SetUp. None of the refused calls queued anything for
    // other devices.
    EXPECT_EQ(a->appointmentEvents(), 1);
}

TEST_F(VisitNoteTest, EmptyNoteSignsAndAddendaAreKeptOnce)
{
    // Signing does not need a saved draft. The boxes were never filled, and the hash must equal
    // that of an object with no members, so unset boxes and absent ones hash alike.
    notes().signEncounterNote(kVisit, QStringLiteral("Dr. Rao"));
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_content_hash")).toString(),
              EncounterNote::contentHash(JsonObject{}));

    notes().addEncounterAddendum(kVisit, QStringLiteral(" Dr. Rao "), QStringLiteral("desk"), QStringLiteral(" BP recheck normal "));
    // Same author, device and text once trimmed, and the clock has not moved since the call above,
    // so this counts as the same addendum and adds no second entry.
    notes().addEncounterAddendum(kVisit, QStringLiteral("Dr. Rao"), QStringLiteral("desk"), QStringLiteral("BP recheck normal"));
    clock->setLocal(2024, 5, 29, 11, 0);
    notes().addEncounterAddendum(kVisit, QStringLiteral("Dr. Rao"), QStringLiteral("desk"), QStringLiteral("Labs sent"));
    // Blank text is ignored without an exception. Of the four calls only two leave an entry: the
    // recheck and the labs.
    notes().addEncounterAddendum(kVisit, QStringLiteral("Dr. Rao"), QStringLiteral("desk"), QStringLiteral("   "));
    const auto addenda = EncounterNote::decodeList(a->row(kVisit).value(QStringLiteral("note_addenda")));
    // Fatal on a mismatch, because the lines below index into the list.
    ASSERT_EQ(addenda.size(), 2);
    EXPECT_EQ(addenda[0].value(QStringLiteral("text")).toString(), QStringLiteral("BP recheck normal"));
    EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("Dr. Rao"));
    EXPECT_EQ(addenda[1].value(QStringLiteral("text")).toString(), QStringLiteral("Labs sent"));
    EXPECT_TRUE(notes().verifySignedNote(kVisit));  // addenda never touch the signed boxes

    // An unsigned note takes addenda too; a missing visit takes nothing.
    book(*a, kOld, ClinicDateTime::local(2024, 5, 20));
    // An empty device name is accepted along with an unsigned note.
    notes().addEncounterAddendum(kOld, QStringLiteral("Dr"), QString(), QStringLiteral("Called, no answer"));
    EXPECT_EQ(EncounterNote::decodeList(a->row(kOld).value(QStringLiteral("note_addenda"))).size(), 1);

    // A missing or deleted visit refuses the addendum and writes nothing.
    const QString gone = QStringLiteral("This visit is no longer available.");
    // Taken after the addendum on kOld was written, so that the comparison at the end measures
    // only the refused calls.
    const qint64 events = a->appointmentEvents();
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  notes().addEncounterAddendum(QStringLiteral("missing"), QStringLiteral("Dr"), QString(), QStringLiteral("x"));
              }),
              gone);
    // Limited to kOld, whose list already holds one addendum. That gives the check below something
    // to compare: the list must still have one entry, not two.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T00:00:00.000Z' WHERE id = ?"), {kOld});
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  notes().addEncounterAddendum(kOld, QStringLiteral("Dr"), QString(), QStringLiteral("Second call"));
              }),
              gone);
    EXPECT_EQ(EncounterNote::decodeList(a->row(kOld).value(QStringLiteral("note_addenda"))).size(), 1);
    EXPECT_EQ(a->appointmentEvents(), events);
}

// Covers both lookups by patient. The visits are booked for the same patient, so the results
// depend only on the signing instant, the excluded visit id and the deletion mark.
TEST_F(VisitNoteTest, LastSignedNoteAndPrescription)
{
    const QString third = QStringLiteral("0b7f2d7e-5d0c-4f7e-9b1a-3c2d4e5f6103");
    book(*a, kOld, ClinicDateTime::local(2024, 5, 1));
    book(*a, third, ClinicDateTime::local(2024, 5, 10));
    // Signing texts with and without microseconds: the later instant wins, not the later text.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET note_signed_at = '2024-05-10T04:30:00.000500Z' WHERE id = ?"), {kOld});
    // Compared as text, the two values differ first at '5' against 'Z', and '5' sorts lower, so
    // this row would win. As instants, kOld is 500 microseconds later and must win.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET note_signed_at = '2024-05-10T04:30:00.000Z' WHERE id = ?"), {third});
    // The second argument is the visit to leave out, normally the one being written. Here kVisit
    // is not signed yet, so leaving it out changes nothing.
    EXPECT_EQ(notes().lastSignedNoteFor(QStringLiteral("P1-T"), kVisit)->value(QStringLiteral("id")).toString(), kOld);
    // With the winner left out, the next latest signature is returned.
    EXPECT_EQ(notes().lastSignedNoteFor(QStringLiteral("P1-T"), kOld)->value(QStringLiteral("id")).toString(), third);
    // Signs at 10:00 local on 29 May, which is later than both instants on 10 May.
    notes().signEncounterNote(kVisit, QStringLiteral("Dr"));
    // The patient id is matched after trimming, hence the blanks around it.
    EXPECT_EQ(notes().lastSignedNoteFor(QStringLiteral(" P1-T "), kOld)->value(QStringLiteral("id")).toString(), kVisit);
    // Marks kVisit and kOld deleted and leaves only the third visit live. Leaving that one out as
    // well must give an empty result, so deleted visits do not count.
    a->device.db->execute(QStringLiteral("UPDATE appointments SET deleted_at = '2024-05-29T00:00:00.000Z' WHERE id <> ?"), {third});
    EXPECT_FALSE(notes().lastSignedNoteFor(QStringLiteral("P1-T"), third));

    // Inserts a prescription document for P1-T directly, with the type and the creation time the
    // lookup works from. Only id, content and time vary between calls.
    auto document = [&](const QString& id, const QString& content, const QString& created) {
        a->device.db->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                             "file_content, created_at) VALUES (?, 'P1-T', '', 'rx', "
                                             "'digital_prescription_v2', ?, ?)"),
                              {id, content, created});
    };
    EXPECT_FALSE(notes().lastPrescriptionFor(QStringLiteral("P1-T")));
    document(QStringLiteral("d1"), QStringLiteral(R"({"drugs":["Paracetamol"]})"), QStringLiteral("2024-05-01T00:00:00.000Z"));
    const auto rx = notes().lastPrescriptionFor(QStringLiteral("P1-T"));
    ASSERT_TRUE(rx);
    // The result is the document's JSON with written_at added to it. The value is the row's
    // created_at, since the content itself holds only drugs.
    EXPECT_EQ(rx->value(QStringLiteral("written_at")).toString(), QStringLiteral("2024-05-01T00:00:00.000Z"));
    EXPECT_EQ(rx->value(QStringLiteral("drugs")).toArray().size(), 1);
    // This document is newer than d1 but cannot be parsed. The newest one decides, so the result
    // is empty and the older readable prescription is not offered in its place.
    document(QStringLiteral("d2"), QStringLiteral("not json"), QStringLiteral("2024-05-02T00:00:00.000Z"));
    EXPECT_FALSE(notes().lastPrescriptionFor(QStringLiteral("P1-T")));
}

// A signed note arriving from another device over a local draft, and a local signed note
// outlasting an incoming draft: the inbound entry point merges as the apply engine does.
TEST_F(VisitNoteTest, InboundRowsMergeTheNote)
{
    VisitDevice& other = second();
    // Both databases hold the same visit id, so the row from one meets an existing row in the
    // other.
    book(other, kVisit, ClinicDateTime::local(2024, 5, 29));
    notes().saveEncounterNote(kVisit, QStringLiteral("Local draft"), QString(), QString(), QString(), QString());
    other.notes.saveEncounterNote(kVisit, QStringLiteral("Signed elsewhere"), QString(), QString(), QString(), QString());
    clock->setLocal(2024, 5, 29, 10, 10);
    other.notes.signEncounterNote(kVisit, QStringLiteral("Dr. B"));
    // Reads every column, as the inbound path is handed a whole stored row and not just the note
    // boxes.
    const auto signedRow = other.device.db->query(QStringLiteral("SELECT * FROM appointments WHERE id = ?"), {kVisit});
    EXPECT_TRUE(a->appointments.applyInbound(SyncStoredRow::fromSql(signedRow.first())));
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Signed elsewhere"));
    // Verification passes only if the hash came over together with the text it was made from. A
    // local box mixed with the incoming hash would fail here.
    EXPECT_TRUE(notes().verifySignedNote(kVisit));

    // A later unsigned copy never unsigns it.
    SyncStoredRow draft = SyncStoredRow::fromSql(signedRow.first());
    draft.insert(QStringLiteral("note_subjective"), QStringLiteral("Edited draft"));
    draft.insert(QStringLiteral("note_signed_at"), QString());
    // 05:00 UTC is 10:30 local, twenty minutes after the signature at 10:10. The draft is thus the
    // newer row, and plain newest-wins would have replaced the signed note.
    draft.insert(QStringLiteral("updated_at"), QStringLiteral("2024-05-29T05:00:00.000Z"));
    // True here does not mean that the note was taken over: the signed text below is unchanged.
    EXPECT_TRUE(a->appointments.applyInbound(draft));
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Signed elsewhere"));
    EXPECT_TRUE(notes().verifySignedNote(kVisit));
}

// Two copies of the clinic database sign the same visit while apart, each reporting that it
// signed; once each has applied the other's row, both keep the note signed first, the later one
// stands beside it as a concurrent-note addendum, and the kept note still verifies.
TEST_F(VisitNoteTest, TwoDevicesThatSignTheSameVisitConvergeOnTheFirstSignature)
{
    VisitDevice& other = second();
    book(other, kVisit, ClinicDateTime::local(2024, 5, 29));
    notes().saveEncounterNote(kVisit, QStringLiteral("Fever"), QString(), QStringLiteral("Viral"), QStringLiteral("Rest"),
                              QStringLiteral("desk-a"));
    other.notes.saveEncounterNote(kVisit, QStringLiteral("Cough"), QString(), QString(), QStringLiteral("Syrup"),
                                  QStringLiteral("desk-b"));
    clock->setLocal(2024, 5, 29, 10, 5);
    EXPECT_TRUE(notes().signEncounterNote(kVisit, QStringLiteral("Dr. A, Reg. No. 1")));
    clock->setLocal(2024, 5, 29, 10, 7);
    // Each device knows only its own row, so this later signature succeeds as well. The conflict
    // does not show until the rows are exchanged.
    EXPECT_TRUE(other.notes.signEncounterNote(kVisit, QStringLiteral("Dr. B, Reg. No. 2")));

    const auto rowOf = [](VisitDevice& d) {
        return SyncStoredRow::fromSql(d.device.db->query(QStringLiteral("SELECT * FROM appointments WHERE id = ?"), {kVisit}).first());
    };
    // Both rows are read before either is applied. Reading B's after A's had been merged into it
    // would hand A an already settled row and leave nothing to test.
    const SyncStoredRow fromA = rowOf(*a);
    const SyncStoredRow fromB = rowOf(other);
    a->appointments.applyInbound(fromB);
    other.appointments.applyInbound(fromA);

    for (VisitDevice* d : {a.get(), &other}) {
        const JsonObject row = d->row(kVisit);
        EXPECT_EQ(row.value(QStringLiteral("note_signed_by")).toString(), QStringLiteral("Dr. A, Reg. No. 1"));
        EXPECT_EQ(row.value(QStringLiteral("note_subjective")).toString(), QStringLiteral("Fever"));
        EXPECT_TRUE(d->notes.verifySignedNote(kVisit));
        const auto addenda = EncounterNote::decodeList(row.value(QStringLiteral("note_addenda")));
        ASSERT_EQ(addenda.size(), 1);
        // Only the filled boxes appear in the text. B's note had a subjective and a plan box, so S
        // and P are there and O and A are left out.
        EXPECT_EQ(addenda[0].value(QStringLiteral("text")).toString(),
                  QStringLiteral("Concurrent note from another device — S: Cough  P: Syrup"));
        EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("Dr. B, Reg. No. 2"));
        // The addendum carries the time of B's signature, 10:07 local or 04:37 UTC, and not the
        // time of the draft or of the merge.
        EXPECT_EQ(addenda[0].value(QStringLiteral("at")).toString(), QStringLiteral("2024-05-29T04:37:00.000Z"));
        // A later attempt on either side signs nothing.
        EXPECT_FALSE(d->notes.signEncounterNote(kVisit, QStringLiteral("Dr. C, Reg. No. 3")));
    }
    // Compares the stored values as they are, not the decoded entries, so both devices must also
    // write the list in the same form.
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_addenda")), other.row(kVisit).value(QStringLiteral("note_addenda")));
}


// The shared staff roster over settings and an access log held in memory, with a doctor and an
// assistant on it: the store names who acted and lets only the doctor sign.
class VisitNoteStaffTest : public VisitNoteTest {
protected:
    // Keeps each entry as "action|entityId|userName" so that a case can compare whole lines. The
    // two unnamed arguments are dropped.
    struct Log final : ClinicAccessLog {
        void append(const QString& action, const QString& entityId, const QString&, const QString&,
                    const QString& userName) override
        {
            entries.append(action + u'|' + entityId + u'|' + userName);
        }
        QList<AccessLogEntry> recent(int) override { return {}; }
        QStringList entries;
    };
    void SetUp() override
    {
        VisitNoteTest::SetUp();
        ClinicUserStore::Backend backend;
        // An absent key gives no value, which the store can tell from a key saved with empty text.
        // The lambdas capture this fixture, so the shared store must let go of them before the
        // fixture is destroyed.
        backend.getSetting = [this](const QString& key) -> std::optional<QString> {
            return settings.contains(key) ? std::optional<QString>(settings.value(key)) : std::nullopt;
        };
        backend.saveSetting = [this](const QString& key, const QString& value) { settings.insert(key, value); };
        backend.accessLog = log;
        // The store is one instance for the whole process, so what is configured here would reach
        // later tests if TearDown did not undo it.
        ClinicUserStore::shared().configure(backend);
        ClinicUserStore& users = ClinicUserStore::shared();
        doctor = *users.save(std::nullopt, QStringLiteral("Dr Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
        assistant = *users.save(std::nullopt, QStringLiteral("Ravi"), QStringLiteral("1357"), ClinicRole::assistant);
        // Starts the log empty, whatever adding the two users may have written to it.
        log->entries.clear();
    }
    void TearDown() override
    {
        ClinicUserStore::shared().resetForTests();
        // Replaces the backend whose callbacks point into this fixture, after the store's own
        // state was reset.
        ClinicUserStore::shared().configure({});
        VisitNoteTest::TearDown();
    }
    // Signs in and then clears the log, so a case sees only what followed. A failed ASSERT leaves
    // this helper but not the calling test.
    void signIn(const ClinicUser& user, const char* pin)
    {
        ASSERT_TRUE(ClinicUserStore::shared().signIn(user.id, QString::fromLatin1(pin)));
        log->entries.clear();
    }

    QMap<QString, QString> settings;
    std::shared_ptr<Log> log = std::make_shared<Log>();
    ClinicUser doctor;
    ClinicUser assistant;
};

TEST_F(VisitNoteStaffTest, AnAssistantIsRefusedTheSignatureAndHerAddendumIsHers)
{
    notes().saveEncounterNote(kVisit, QStringLiteral("Fever"), QString(), QStringLiteral("Viral"), QStringLiteral("Rest"),
                              QStringLiteral("desk-pc"));
    signIn(assistant, "1357");
    // The line the screen used to offer her: the doctor profile's.
    EXPECT_EQ(thrownMessage<StateError>([&] { notes().signEncounterNote(kVisit, QStringLiteral("Dr. A. Rao, Reg. No. 12345")); }),
              ClinicActor::kDoctorMustSign);
    // The refusal left no trace of a signature on the row, so the doctor can still sign it further
    // down.
    EXPECT_TRUE(a->row(kVisit).value(QStringLiteral("note_signed_at")).toString().isEmpty());
    EXPECT_TRUE(log->entries.isEmpty());

    // Nobody at all, on a device that asks who is using it, does not sign either.
    ClinicUserStore::shared().signOut();
    EXPECT_EQ(thrownMessage<StateError>([&] { notes().signEncounterNote(kVisit, QStringLiteral("Dr. A. Rao, Reg. No. 12345")); }),
              ClinicActor::kDoctorMustSign);

    // The doctor signs: the line names the profile and the doctor signed in, and the log has it.
    signIn(doctor, "2468");
    // Built from the profile line and whoever is signed in at this moment, so it has to come after
    // signIn().
    const QString line =
        ClinicActor::signatureLine(QStringLiteral("Dr. A. Rao, Reg. No. 12345"), ClinicActor::current(ClinicUserStore::shared()));
    EXPECT_EQ(line, QStringLiteral("Dr. A. Rao, Reg. No. 12345 · Signed in: Dr Meera Rao (Doctor)"));
    EXPECT_TRUE(notes().signEncounterNote(kVisit, line));
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_signed_by")).toString(), line);
    // Exactly one entry, naming the visit and the user without the role that the signature line
    // shows.
    EXPECT_EQ(log->entries, QStringList{QStringLiteral("sign_note|") + kVisit + QStringLiteral("|Dr Meera Rao")});

    // The assistant's addendum is hers, whatever author the caller named.
    signIn(assistant, "1357");
    clock->setLocal(2024, 5, 29, 11, 0);
    notes().addEncounterAddendum(kVisit, QStringLiteral("Dr. A. Rao"), QStringLiteral("desk-pc"), QStringLiteral("Called back: better"));
    const auto addenda = EncounterNote::decodeList(a->row(kVisit).value(QStringLiteral("note_addenda")));
    ASSERT_EQ(addenda.size(), 1);
    EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("Ravi"));
    // Reads the actor from members that share this prefix, such as entered_by_name and
    // entered_by_role. They are stored beside the author, so the user id is kept as well as the
    // name.
    const auto by = ClinicActor::readFrom(addenda[0], QStringLiteral("entered_by"));
    ASSERT_TRUE(by);
    EXPECT_EQ(by->describe(), QStringLiteral("Ravi (Assistant)"));
    EXPECT_EQ(by->userId, assistant.id);
    // The members survive the merge every sync applies.
    const auto merged = EncounterNote::decodeList(
        JsonValue(EncounterNote::mergeAddenda(a->row(kVisit).value(QStringLiteral("note_addenda")), JsonValue())));
    ASSERT_EQ(merged.size(), 1);
    // Merging rebuilds the list, and members other than author, text and time must come through
    // it. The role is stored in lower case, while describe() shows it as "Assistant".
    EXPECT_EQ(merged[0].value(QStringLiteral("entered_by_role")).toString(), QStringLiteral("assistant"));
}

TEST_F(VisitNoteStaffTest, WithoutARosterSigningStaysAsItWas)
{
    // Empties the settings the roster was saved through and resets the shared store, so neither
    // holds the two users from SetUp any longer.
    settings.clear();
    ClinicUserStore::shared().resetForTests();
    EXPECT_TRUE(notes().signEncounterNote(kVisit, QStringLiteral("Dr. A. Rao, Reg. No. 12345")));
    EXPECT_EQ(a->row(kVisit).value(QStringLiteral("note_signed_by")).toString(), QStringLiteral("Dr. A. Rao, Reg. No. 12345"));
    notes().addEncounterAddendum(kVisit, QStringLiteral("Dr. A. Rao"), QStringLiteral("desk-pc"), QStringLiteral("Later"));
    const auto addenda = EncounterNote::decodeList(a->row(kVisit).value(QStringLiteral("note_addenda")));
    ASSERT_EQ(addenda.size(), 1);
    // With no roster there is no signed-in user to put in the caller's place, so the author given
    // is kept and no entered_by member is written.
    EXPECT_EQ(addenda[0].value(QStringLiteral("author")).toString(), QStringLiteral("Dr. A. Rao"));
    EXPECT_FALSE(addenda[0].contains(QStringLiteral("entered_by_name")));
    // Neither the signature nor the addendum is logged, since there is no user to name.
    EXPECT_TRUE(log->entries.isEmpty());
}

}  // namespace
}  // namespace visittest
