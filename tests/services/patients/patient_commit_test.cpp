/*
 * Drives patient writes through the local store and reads back what they left: the patient row,
 * dependent rows, search rows, tombstone settings and outbox events. A local write is normalised
 * and committed together with its event; an inbound one, marked fromSync, is weighed against the
 * stored row's time, tombstone and origin and adds no event. Raw inserts set up spellings that the
 * normal path would not store. Later groups cover transactions held by the caller, a trigger that
 * alters the row, and imports whose receipt must land with the row. Steps within a test build on
 * the rows and tombstones left by earlier ones.
 */
#include "patient_store_fixture.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/local_write_binding_changed.h"
#include "services/patients/patient_identity.h"
#include "support/thrown_message.h"

using namespace patienttest;

namespace {

class PatientCommitTest : public PatientStoreTest {};

TEST_F(PatientCommitTest, RegistrationsMintUnderOneTagWithOneEventEach)
{
    // A minted number is P, a running count and, after a dash, the origin tag kept in the
    // settings. Both registrations must share that tag and differ only in the count.
    const QString first = device->register_(QStringLiteral("Asha Rao"), QStringLiteral("9876543210"));
    const QString second = device->register_(QStringLiteral("Ravi Kumar"));
    const QString tag = *device->setting(QStringLiteral("patient_origin_tag"));
    EXPECT_EQ(first, QStringLiteral("P1-") + tag);
    EXPECT_EQ(second, QStringLiteral("P2-") + tag);
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("upsert")), 2);
    // The total equals the upserts just counted, so registering queues no event of another kind.
    EXPECT_EQ(device->outbox(), 2);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'patient'")), 2);
    // The witness for this tag stands at the count of the last number minted, 2 for the second
    // registration.
    EXPECT_EQ(device->tags->witnessSequenceFor(tag), 2);
    const auto row = records().reader().readPatientRow(first);
    // Asserted rather than expected, since the lines below dereference the row.
    ASSERT_TRUE(row);
    // The display number is the part before the tag. The ten-digit mobile number is kept with 91
    // in front: 9876543210 becomes 919876543210.
    EXPECT_EQ(row->value(QStringLiteral("display_number")).json().toString(), QStringLiteral("P1"));
    EXPECT_EQ(row->value(QStringLiteral("mobile_number")).json().toString(), QStringLiteral("919876543210"));
    // The registering device is the patient's origin, next to its creation time.
    EXPECT_EQ(row->value(QStringLiteral("created_by_device")).json().toString(), QStringLiteral("dev-a1"));
}

TEST_F(PatientCommitTest, BadInputToEveryWriteWritesNothing)
{
    // One character over the limit, the shortest text that must be refused.
    const auto big = QString(PatientRecords::kMaxShortText + 1, u'a');
    // Each row breaks one rule: a name of blanks only, a phone of seventeen digits, and an
    // overlong text first in the name and then in another field. The code is the whole message of
    // the FormatError.
    const struct {
        SyncStoredRow in;
        const char* code;
    } cases[] = {
        {{{"patient_name", QStringLiteral("  ")}}, "patient_name_required"},
        {{{"patient_name", QStringLiteral("A")}, {"mobile_number", QStringLiteral("98765432101234567")}}, "patient_phone_invalid"},
        {{{"patient_name", big}}, "patient_field_too_long"},
        {{{"patient_name", QStringLiteral("A")}, {"city", big}}, "patient_field_too_long"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { records().createPatient(c.in); }), QString::fromLatin1(c.code)) << c.code;
    // The mere presence of the patient_number key is refused, even with a null value, because
    // registration mints the number itself.
    EXPECT_EQ(thrownMessage<ArgumentError>([&] {
                  records().createPatient({{"patient_name", QStringLiteral("A")}, {"patient_number", QString()}});
              }),
              QStringLiteral("Patient registration cannot supply an identity or local row ID."));
    // The phone rule holds for upsertPatient too, here with two digits and a number, P5, that has
    // no row yet.
    EXPECT_EQ(thrownMessage<FormatError>([&] {
                  records().upsertPatient({{"patient_number", QStringLiteral("P5")}, {"mobile_number", QStringLiteral("12")}});
              }),
              QStringLiteral("patient_phone_invalid"));
    // Checked once after all the refusals, so none of them may have left a row or an event behind.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 0);
    EXPECT_EQ(device->outbox(), 0);

    // A future birth date is dropped, not refused.
    const QString n = records().createPatient({{"patient_name", QStringLiteral("B")}, {"date_of_birth", QStringLiteral("2099-01-01")}});
    // A null and an empty QString compare equal, so this holds whether the dropped date reads back
    // as null or as empty text.
    EXPECT_EQ(records().reader().readPatientRow(n)->value(QStringLiteral("date_of_birth")).json().toString(), QString());
}

TEST_F(PatientCommitTest, LegacyDuplicatesFoldIntoTheCanonicalNumber)
{
    // Raw inserts keep the spelling as given, which puts two live rows for one patient in the
    // table, P123 and 123.
    device->insertRaw(QStringLiteral("P123"), QStringLiteral("Meena"));
    device->insertRaw(QStringLiteral("123"), QStringLiteral("Meena"));
    // The dependents use the bare spelling, the bill even with a leading space. Both spellings
    // have a rating, so simply moving the bare one would leave two for P123.
    db().execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name) VALUES ('a1', '123', 'Meena')"));
    db().execute(QStringLiteral("INSERT INTO star_ratings (patient_id, rating, patient_name) VALUES ('123', 4, 'Meena')"));
    db().execute(QStringLiteral("INSERT INTO star_ratings (patient_id, rating, patient_name) VALUES ('P123', 5, 'Meena')"));
    db().execute(QStringLiteral("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) "
                                "VALUES ('b1', ' 123', 'Meena', 100, '2024-05-01', 'x')"));

    SyncStoredRow f{{"patient_number", QStringLiteral("P123")}, {"remarks", QStringLiteral("x")}};
    PatientCommit::Options o;
    // The write names P123 and carries only a remark; the fold comes from the commit finding the
    // row 123 beside it.
    const auto result = records().commitNormalized(records().normalize(f, false), o);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->renamedFromPatientId, QStringLiteral("123"));
    EXPECT_TRUE(result->hadMatchingIdentity);
    // The old row is marked deleted rather than removed, and its number gets a tombstone and a
    // delete event.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = '123' AND deleted_at IS NOT NULL")), 1);
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_patient_123")));
    // A tombstone under P123 would mark the surviving patient as deleted.
    EXPECT_FALSE(device->setting(QStringLiteral("tombstone_patient_P123")));
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("delete")), 1);
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT patient_id FROM appointments WHERE id = 'a1'")).toText(), QStringLiteral("P123"));
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT patientId FROM bills WHERE id = 'b1'")).toText(), QStringLiteral("P123"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM star_ratings WHERE deleted_at IS NULL")), 1);
    // The helper returns the number the query selects, here the rating itself: the 5 already under
    // P123 stays and the 4 from 123 goes.
    EXPECT_EQ(device->count(QStringLiteral("SELECT rating FROM star_ratings WHERE deleted_at IS NULL AND patient_id = 'P123'")), 5);
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_rating_123")));
    // One event for each dependent row that moved; for the ratings, one delete of the old key and
    // one upsert of the kept row.
    EXPECT_EQ(device->outbox(QStringLiteral("appointment"), QStringLiteral("upsert")), 1);
    EXPECT_EQ(device->outbox(QStringLiteral("bill"), QStringLiteral("upsert")), 1);
    EXPECT_EQ(device->outbox(QStringLiteral("rating"), QStringLiteral("delete")), 1);
    EXPECT_EQ(device->outbox(QStringLiteral("rating"), QStringLiteral("upsert")), 1);

    // A local update carrying only remarks of an already canonical patient leaves appointments alone.
    const qint64 before = device->outbox();
    // The number 123 is resolved to P123, which no longer has a live double, so the remark adds
    // the patient's own event and nothing for the appointment.
    ASSERT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("123")}, {"remarks", QStringLiteral("y")}}));
    EXPECT_EQ(device->outbox(), before + 1);
}

// Every live dependent row follows the fold: each document and message thread as one event, the
// upload queue in place; deleted rows and a message log without a sync id stay where they were.
TEST_F(PatientCommitTest, DocumentsUploadsAndMessagesFollowTheFold)
{
    device->insertRaw(QStringLiteral("P123"), QStringLiteral("Meena"));
    device->insertRaw(QStringLiteral("123"), QStringLiteral("Meena"));
    // A null deletedAt is bound as SQL null, which makes the row a live one.
    const auto document = [&](const char* id, const char* patient, const char* deletedAt) {
        db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, "
                                    "deleted_at) VALUES (?, ?, 'f.pdf', 'f.pdf', 'report', '2024-05-01', ?)"),
                     {QString::fromLatin1(id), QString::fromLatin1(patient),
                      deletedAt ? SqlValue(QString::fromLatin1(deletedAt)) : SqlValue()});
    };
    // d1 and d2 are live under two spellings of the number, the second in lower case with a
    // trailing space; d3 is already deleted.
    document("d1", "123", nullptr);
    document("d2", "p123 ", nullptr);
    document("d3", "123", "2024-05-02");
    db().execute(QStringLiteral("INSERT INTO upload_queue (patient_id, file_path, file_name) VALUES ('123', 'u', 'u')"));
    const auto message = [&](const char* syncId, const char* deletedAt) {
        db().execute(QStringLiteral("INSERT INTO message_logs (sync_id, target_id, message_type, deleted_at) "
                                    "VALUES (?, '123', 'reminder', ?)"),
                     {syncId ? SqlValue(QString::fromLatin1(syncId)) : SqlValue(),
                      deletedAt ? SqlValue(QString::fromLatin1(deletedAt)) : SqlValue()});
    };
    // Two rows share the sync id s1 and form one thread. The third has only blanks as its sync id,
    // and the fourth is deleted.
    message("s1", nullptr);
    message("s1", nullptr);
    message("  ", nullptr);
    message("s2", "2024-05-02");

    SyncStoredRow f{{"patient_number", QStringLiteral("P123")}, {"remarks", QStringLiteral("x")}};
    ASSERT_TRUE(records().commitNormalized(records().normalize(f, false), PatientCommit::Options{}));

    // Returns the first column of every row as text, so it also serves for the entity ids below.
    const auto patientOf = [&](const char* sql) {
        QStringList out;
        for (const SqlRow& row : db().query(QString::fromLatin1(sql)))
            out.append(row.at(0).toText());
        return out;
    };
    EXPECT_EQ(patientOf("SELECT patient_id FROM local_documents ORDER BY id"),
              (QStringList{QStringLiteral("P123"), QStringLiteral("P123"), QStringLiteral("123")}));
    EXPECT_EQ(patientOf("SELECT patient_id FROM upload_queue"), QStringList{QStringLiteral("P123")});
    EXPECT_EQ(patientOf("SELECT target_id FROM message_logs ORDER BY id"),
              (QStringList{QStringLiteral("P123"), QStringLiteral("P123"), QStringLiteral("123"), QStringLiteral("123")}));
    EXPECT_EQ(patientOf("SELECT entity_id FROM drive_outbox WHERE entity_type = 'document' ORDER BY entity_id"),
              (QStringList{QStringLiteral("d1"), QStringLiteral("d2")}));
    // One event per message thread, named by its sync id, its payload not naming a local row id.
    EXPECT_EQ(patientOf("SELECT entity_id FROM drive_outbox WHERE entity_type = 'message_log'"), QStringList{QStringLiteral("s1")});
    const QString payload = db().queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE entity_type = 'message_log'")).toText();
    EXPECT_TRUE(payload.contains(QStringLiteral("P123"))) << payload.toStdString();
    // The search text includes the opening quote, so a key that merely ends in id, such as
    // sync_id, would not match it.
    EXPECT_FALSE(payload.contains(QStringLiteral("\"id\""))) << payload.toStdString();
}

TEST_F(PatientCommitTest, NameAndPhoneMatchFindsTheOneStoredPatient)
{
    const QString n = device->register_(QStringLiteral("Asha"), QStringLiteral("9876543210"));
    // No number is given, so the patient is found by name and phone. +91 98765 43210 and
    // 9876543210 both come down to 919876543210, which is why they match.
    ASSERT_TRUE(records().upsertPatient({{"patient_name", QStringLiteral("Asha")},
                                         {"mobile_number", QStringLiteral("+91 98765 43210")},
                                         {"city", QStringLiteral("Pune")}}));
    EXPECT_EQ(records().reader().getPatient(n)->value(QStringLiteral("city")).toString(), QStringLiteral("Pune"));
    // Registration does not look for a match: the same name and phone give a second patient. From
    // here the pair fits two rows, and the upsert must refuse rather than pick one.
    device->register_(QStringLiteral("Asha"), QStringLiteral("9876543210"));
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  records().upsertPatient({{"patient_name", QStringLiteral("Asha")}, {"mobile_number", QStringLiteral("9876543210")}});
              }),
              QStringLiteral("patient_identity_ambiguous"));
    // With no number and no match there is nothing to write under; upsertPatient does not mint a
    // number as createPatient does.
    EXPECT_EQ(thrownMessage<StateError>([&] { records().upsertPatient({{"patient_name", QStringLiteral("Nobody")}}); }),
              QStringLiteral("A canonical patient number is required."));
}

TEST_F(PatientCommitTest, InboundRowsOlderTombstonedOrCollidingAreSkipped)
{
    // The stored time, 1 March 2024, is what the first inbound copies below are measured against.
    device->insertRaw(QStringLiteral("P50"), QStringLiteral("Old"), QStringLiteral("2024-03-01T00:00:00.000Z"));
    // The creation time has a fixed default so that the calls stand for the same patient; passing
    // another one makes the copy a stranger.
    auto inbound = [&](const QString& number, const QString& name, const QString& updated,
                       const QString& created = QStringLiteral("2024-01-01T00:00:00.000Z")) {
        PatientRecords::UpsertOptions o;
        o.fromSync = true;
        return records().upsertPatient({{"patient_number", number}, {"patient_name", name}, {"updated_at", updated},
                                        {"created_at", created}},
                                       o);
    };
    // An inbound copy wins only when strictly newer: 1 February loses, the equal 1 March loses as
    // well, and 1 April is taken.
    EXPECT_FALSE(inbound(QStringLiteral("P50"), QStringLiteral("Older"), QStringLiteral("2024-02-01T00:00:00.000Z")));
    EXPECT_FALSE(inbound(QStringLiteral("P50"), QStringLiteral("Same"), QStringLiteral("2024-03-01T00:00:00.000Z")));
    EXPECT_TRUE(inbound(QStringLiteral("P50"), QStringLiteral("Newer"), QStringLiteral("2024-04-01T00:00:00.000Z")));
    EXPECT_EQ(records().reader().getPatient(QStringLiteral("P50"))->value(QStringLiteral("patient_name")).toString(),
              QStringLiteral("Newer"));
    EXPECT_EQ(device->outbox(), 0);  // inbound writes record no events

    // Another patient under the same number (a different creation time) is recorded and skipped.
    EXPECT_FALSE(inbound(QStringLiteral("P50"), QStringLiteral("Stranger"), QStringLiteral("2024-05-01T00:00:00.000Z"),
                         QStringLiteral("2024-04-15T10:00:00.000Z")));
    const auto collisions = records().patientIdentityCollisions();
    // Asserted, because first() may not be called on an empty list.
    ASSERT_EQ(collisions.size(), 1);
    EXPECT_EQ(collisions.first().incomingName, QStringLiteral("Stranger"));
    // The permission is given as p50 and still covers P50. With it the very row refused above is
    // accepted, and the recorded collision is cleared.
    records().allowPatientIdentityCollision(QStringLiteral("p50"));
    EXPECT_TRUE(inbound(QStringLiteral("P50"), QStringLiteral("Stranger"), QStringLiteral("2024-05-01T00:00:00.000Z"),
                        QStringLiteral("2024-04-15T10:00:00.000Z")));
    EXPECT_TRUE(records().patientIdentityCollisions().isEmpty());

    // A registration made on another device under a number minted here, even at the same
    // instant, is another patient: it is recorded and skipped, never merged.
    const QString mine = device->register_(QStringLiteral("Asha Rao"));
    // Its creation time is copied into the inbound row, which leaves created_by_device, dev-b7
    // against dev-a1, to tell the two registrations apart.
    const auto row = records().reader().readPatientRow(mine);
    ASSERT_TRUE(row);
    PatientRecords::UpsertOptions o;
    o.fromSync = true;
    // The update time in 2030 would win by age, so the refusal has to come from the differing
    // origin.
    EXPECT_FALSE(records().upsertPatient({{"patient_number", mine},
                                          {"patient_name", QStringLiteral("Someone Else")},
                                          {"updated_at", QStringLiteral("2030-01-01T00:00:00.000Z")},
                                          {"created_at", row->value(QStringLiteral("created_at")).json()},
                                          {"created_by_device", QStringLiteral("dev-b7")}},
                                         o));
    ASSERT_EQ(records().patientIdentityCollisions().size(), 1);
    EXPECT_EQ(records().reader().readPatientRow(mine)->value(QStringLiteral("patient_name")).json().toString(),
              QStringLiteral("Asha Rao"));
}

TEST_F(PatientCommitTest, TombstonesStopOlderCopiesButNotARevival)
{
    device->insertRaw(QStringLiteral("P60"), QStringLiteral("Kiran"), QStringLiteral("2024-03-01T00:00:00.000Z"));
    // Deleting by the bare 60 reaches the row P60 and leaves a tombstone under both spellings.
    records().deletePatient(QStringLiteral("60"), QStringLiteral("2024-03-10T00:00:00.000Z"));
    // The tombstone's value is the deletion time, which the inbound copies below are compared
    // with: 5 March is before it, 20 March after.
    EXPECT_EQ(*device->setting(QStringLiteral("tombstone_patient_P60")), QStringLiteral("2024-03-10T00:00:00.000Z"));
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_patient_60")));
    EXPECT_FALSE(records().reader().getPatient(QStringLiteral("P60")));

    PatientRecords::UpsertOptions in;
    in.fromSync = true;
    // A copy changed before the deletion stays deleted ...
    EXPECT_FALSE(records().upsertPatient({{"patient_number", QStringLiteral("P60")}, {"patient_name", QStringLiteral("Stale")},
                                          {"updated_at", QStringLiteral("2024-03-05T00:00:00.000Z")}},
                                         in));
    // ... a revival made after it on another device comes back and lifts the tombstone.
    EXPECT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("P60")}, {"patient_name", QStringLiteral("Revived")},
                                         {"updated_at", QStringLiteral("2024-03-20T00:00:00.000Z")},
                                         {"created_at", QStringLiteral("2024-01-01T00:00:00.000Z")}},
                                        in));
    EXPECT_EQ(records().reader().getPatient(QStringLiteral("P60"))->value(QStringLiteral("patient_name")).toString(),
              QStringLiteral("Revived"));
    // If the tombstone stayed, the patient would be live and marked deleted at once.
    EXPECT_FALSE(device->setting(QStringLiteral("tombstone_patient_P60")));

    // An older deletion arriving late leaves the revived row alone; a deletion without a time
    // leaves rows that carry a time alone.
    records().deletePatient(QStringLiteral("P60"), QStringLiteral("2024-03-15T00:00:00.000Z"));
    // The revived row carries 20 March, later than this deletion of 15 March.
    EXPECT_TRUE(records().reader().getPatient(QStringLiteral("P60")));
    records().deletePatient(QStringLiteral("P60"), QStringLiteral("not a date"));
    EXPECT_TRUE(records().reader().getPatient(QStringLiteral("P60")));
    // 25 March is after the row's 20 March, so this deletion holds.
    records().deletePatient(QStringLiteral("P60"), QStringLiteral("2024-03-25T00:00:00.000Z"));
    EXPECT_FALSE(records().reader().getPatient(QStringLiteral("P60")));

    // A local write revives the number and removes its tombstone.
    ASSERT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("P60")}, {"patient_name", QStringLiteral("Back")}}));
    EXPECT_TRUE(records().reader().getPatient(QStringLiteral("P60")));
    EXPECT_FALSE(device->setting(QStringLiteral("tombstone_patient_P60")));
}

TEST_F(PatientCommitTest, InboundDeleteOfAliasesCanonicalLast)
{
    // Both spellings are live at once, so one deletion has to reach two rows.
    device->insertRaw(QStringLiteral("123"), QStringLiteral("A"));
    device->insertRaw(QStringLiteral("P123"), QStringLiteral("A"));
    // A full national id is put on the row to show what deletion does to it: 123456789012 is cut
    // to 9012, its last four digits.
    db().execute(QStringLiteral("UPDATE patients SET national_id = '123456789012' WHERE patient_number = '123'"));
    std::vector<QString> deleted;
    auto sub = device->bus.on(QStringLiteral("patient_deleted"),
                              [&](const JsonObject& p) { deleted.push_back(p.value(QStringLiteral("patient_id")).toString()); });
    records().deletePatient(QStringLiteral("123"), QStringLiteral("2024-06-01T00:00:00Z"));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")), 0);
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT national_id FROM patients WHERE patient_number = '123'")).toText(),
              QStringLiteral("9012"));
    // The time is stored in one form: given without milliseconds, it comes back with .000 added.
    EXPECT_EQ(*device->setting(QStringLiteral("tombstone_patient_123")), QStringLiteral("2024-06-01T00:00:00.000Z"));
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_patient_P123")));
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search")), 0);
    // The handler runs from the event loop, so the loop is turned until it has run, at most five
    // times; the bound keeps a missing event from hanging the test.
    for (int i = 0; i < 5 && deleted.empty(); ++i)
        QCoreApplication::processEvents();
    // Two rows were deleted but one event is announced, under the canonical number.
    EXPECT_EQ(deleted, std::vector<QString>{QStringLiteral("P123")});
    // Ended while the vector that the handler writes to by reference still exists.
    sub.cancel();
}

// A number that is not all digits has the unprefixed spelling as an alias of the id given, not
// of its canonical number: a row stored that way is deleted with the rest, never left live
// behind its own tombstone.
TEST_F(PatientCommitTest, InboundDeleteOfALetteredIdReachesTheUnprefixedRow)
{
    // The bare row is stored in lower case between spaces and must still be found by x9. X90
    // begins with the same two characters and guards against a match by prefix.
    const qint64 bare = device->insertRaw(QStringLiteral(" x9 "), QStringLiteral("A"));
    const qint64 canonical = device->insertRaw(QStringLiteral("PX9"), QStringLiteral("A"));
    const qint64 other = device->insertRaw(QStringLiteral("X90"), QStringLiteral("Other"));
    // Search rows are written by hand under the local row ids, so that their removal can be
    // checked for each patient.
    for (const qint64 id : {bare, canonical, other})
        db().execute(QStringLiteral("INSERT INTO patients_search (rowid, patient_name, mobile_number) VALUES (?, 'n', '')"), {id});
    records().deletePatient(QStringLiteral("x9"), QStringLiteral("2024-06-01T00:00:00Z"));
    // The one row left live is X90.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")), 1);
    EXPECT_FALSE(db().queryValue(QStringLiteral("SELECT deleted_at FROM patients WHERE id = ?"), {bare}).isNull());
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search WHERE rowid = ?"), {bare}), 0);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search WHERE rowid = ?"), {canonical}), 0);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search WHERE rowid = ?"), {other}), 1);
    // Both spellings get a tombstone, in upper case although x9 was given.
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_patient_X9")));
    EXPECT_TRUE(device->setting(QStringLiteral("tombstone_patient_PX9")));
}

TEST_F(PatientCommitTest, AFailedTransactionConsumesNoNumber)
{
    const QString first = device->register_(QStringLiteral("A"));
    // The commit joins the caller's transaction through o.transaction, so the exception thrown
    // after it has to undo a write that had already been made.
    EXPECT_THROW(db().transaction([&](Database& tx) {
        PatientCommit::Options o;
        o.transaction = &tx;
        // The number is the very one that would be minted next, P2 under the tag of the first
        // registration; a count that outlived the rollback would show.
        records().commitNormalized(records().normalize({{"patient_number", QStringLiteral("P2-") + PatientIdentity::tagOf(first).value()},
                                                        {"patient_name", QStringLiteral("B")}},
                                                       false),
                                   o);
        throw StateError(QStringLiteral("later_failure"));
    }),
                 StateError);
    EXPECT_EQ(device->outbox(), 1);
    // P2 rather than P3: the count went back with the transaction.
    EXPECT_EQ(device->register_(QStringLiteral("C")), QStringLiteral("P2-") + *PatientIdentity::tagOf(first));
}

TEST_F(PatientCommitTest, ALocalWriteInACallersTransactionIsStillAnEvent)
{
    db().transaction([&](Database& tx) {
        // Without fromSync the write counts as local, so it must queue its event even though the
        // commit is left to the caller.
        PatientRecords::UpsertOptions o;
        o.transaction = &tx;
        ASSERT_TRUE(records().upsertPatient({{"patient_number", QStringLiteral("P900")}, {"patient_name", QStringLiteral("T")}}, o));
    });
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("upsert")), 1);
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_id = 'P900'")), 1);
}

}  // namespace

namespace {

// The event's payload is the row as stored. Where a trigger may change a written row, the row is
// read back rather than taken from the values written, also when the trigger came after earlier
// writes.
TEST_F(PatientCommitTest, ThePayloadIsTheStoredRowAlsoWhenATriggerChangesIt)
{
    // Registered before the trigger exists, so its payload shows the untouched locality, null.
    const QString before = device->register_(QStringLiteral("Ravi Kumar"));
    EXPECT_TRUE(db().queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE entity_id = ?"), {before})
                    .toText()
                    .contains(QStringLiteral("\"locality\":null")));
    // The trigger runs after the INSERT, so the values bound by the write no longer match the row.
    // It is created after one write has gone through, so anything remembered about triggers from
    // that write would be out of date.
    db().execute(QStringLiteral("CREATE TRIGGER test_patients_locality AFTER INSERT ON patients BEGIN "
                                "UPDATE patients SET locality = 'Kothrud' WHERE id = new.id; END"));
    const QString number = device->register_(QStringLiteral("Asha Rao"), QStringLiteral("9876543210"));
    const QString payload =
        db().queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE entity_id = ?"), {number}).toText();
    EXPECT_TRUE(payload.contains(QStringLiteral("\"locality\":\"Kothrud\""))) << qPrintable(payload);
    EXPECT_EQ(records().reader().readPatientRow(number)->value(QStringLiteral("locality")).json().toString(),
              QStringLiteral("Kothrud"));
}

}  // namespace

namespace {

// Import receipts as the earlier-system import records them: one per source patient and one per
// patient row, in the transaction that writes the row.
class PatientImportReceiptTest : public PatientStoreTest {
protected:
    void SetUp() override
    {
        PatientStoreTest::SetUp();
        // The two constraints do the refusing: the primary key allows one receipt for each source
        // patient, and the unique row_id one for each patient row.
        db().execute(QStringLiteral("CREATE TABLE receipts (source TEXT, source_patient TEXT, row_id INTEGER UNIQUE, "
                                    "PRIMARY KEY (source, source_patient))"));
        // The recorder writes through the transaction it is handed. That ties the receipt to the
        // patient's commit, and a broken constraint throws out of the write itself.
        records().setImportReceiptRecorder([](Database& tx, const QString& source, const QString& patient, qint64 rowId) {
            tx.execute(QStringLiteral("INSERT INTO receipts VALUES (?, ?, ?)"), {source, patient, rowId});
        });
    }
    // Pairs a normalised row with its receipt key, the source and the patient's id there. The name
    // is made from the number, so P4 is called N P4.
    PatientRecords::ImportedPatient imported(const QString& number, const QString& sourcePatient)
    {
        const SyncStoredRow row{{QStringLiteral("patient_number"), number}, {QStringLiteral("patient_name"), QStringLiteral("N ") + number}};
        return {records().normalize(row, false), {QStringLiteral("vaskeron:src"), sourcePatient}};
    }
    qint64 receipts() { return device->count(QStringLiteral("SELECT COUNT(*) FROM receipts")); }
    qint64 patients() { return device->count(QStringLiteral("SELECT COUNT(*) FROM patients")); }
    qint64 searchRows() { return device->count(QStringLiteral("SELECT COUNT(*) FROM patients_search")); }
};

// In a transaction its caller holds, a receipt lands with its row and leaves with it: the caller's
// rollback takes both, and a receipt that cannot be recorded undoes its own write alone while the
// caller's transaction goes on.
TEST_F(PatientImportReceiptTest, InACallersTransactionAReceiptStandsAndFallsWithItsRow)
{
    const auto write = [&](Database& tx, const QString& number, const QString& sourcePatient) {
        PatientRecords::UpsertOptions o;
        o.transaction = &tx;
        o.createOnly = true;
        // The receipt key goes in through the options, so only the normalised half of imported()
        // is used below.
        o.importReceipt = std::make_pair(QStringLiteral("vaskeron:src"), sourcePatient);
        return records().upsertPatient(imported(number, sourcePatient).normalized, o);
    };
    // The message must be the caller's own, which shows that the write went through and the
    // rollback came afterwards.
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  db().transaction([&](Database& tx) {
                      write(tx, QStringLiteral("P1"), QStringLiteral("1"));
                      throw StateError(QStringLiteral("later_failure"));
                  });
              }),
              QStringLiteral("later_failure"));
    // No count can be negative, so a sum of zero means that all three are zero.
    EXPECT_EQ(patients() + receipts() + device->outbox(), 0);

    db().transaction([&](Database& tx) {
        EXPECT_TRUE(write(tx, QStringLiteral("P1"), QStringLiteral("1")));
        // Source patient 1 already has its receipt: this write is undone, the transaction goes on.
        EXPECT_ANY_THROW(write(tx, QStringLiteral("P2"), QStringLiteral("1")));
        // Written after the failure, which shows that the transaction is still usable.
        EXPECT_TRUE(write(tx, QStringLiteral("P3"), QStringLiteral("3")));
    });
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_number = 'P2'")), 0);
    EXPECT_EQ(patients(), 2);
    // The join goes by local row id and then compares the numbers: receipt 1 must lead to P1 and
    // receipt 3 to P3.
    EXPECT_EQ(device->count(QStringLiteral("SELECT COUNT(*) FROM receipts r JOIN patients p ON p.id = r.row_id "
                                           "WHERE p.patient_number = 'P' || r.source_patient")),
              2);
    // The event of the undone P2 is gone as well, leaving those of P1 and P3.
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("upsert")), 2);
}

// Imported patients in one batch: every row with its receipt, search rows and event, or, when any
// of them fails, none at all.
TEST_F(PatientImportReceiptTest, ABatchOfImportedPatientsLandsWholeOrNotAtAll)
{
    QList<PatientRecords::ImportedPatient> batch;
    for (int i = 1; i <= 5; ++i)
        batch.append(imported(QStringLiteral("P%1").arg(i), QString::number(i)));
    // No binding is passed here; the end of the test gives one.
    records().commitImportedPatients(batch, std::nullopt);
    EXPECT_EQ(patients(), 5);
    EXPECT_EQ(receipts(), 5);
    EXPECT_EQ(searchRows(), 5);
    EXPECT_EQ(device->outbox(QStringLiteral("patient"), QStringLiteral("upsert")), 5);
    // The search row is looked up by the patient's local row id, so a batch that mixed up ids and
    // names would fail here.
    EXPECT_EQ(db().queryValue(QStringLiteral("SELECT patient_name FROM patients_search WHERE rowid = "
                                             "(SELECT id FROM patients WHERE patient_number = 'P4')"))
                  .toText(),
              QStringLiteral("N P4"));

    // Each bad entry breaks one rule only: P2 is taken but source patient 20 is new, while P20 is
    // free but source patient 2 has its receipt.
    const struct {
        const char* what;
        PatientRecords::ImportedPatient bad;
    } cases[] = {
        {"a number already here", imported(QStringLiteral("P2"), QStringLiteral("20"))},
        {"a source patient already received", imported(QStringLiteral("P20"), QStringLiteral("2"))},
    };
    for (const auto& c : cases) {
        // The bad entry stands between two good ones, so P10 has to be undone and P11 must not
        // slip in after the failure.
        const QList<PatientRecords::ImportedPatient> mixed{imported(QStringLiteral("P10"), QStringLiteral("10")), c.bad,
                                                           imported(QStringLiteral("P11"), QStringLiteral("11"))};
        EXPECT_ANY_THROW(records().commitImportedPatients(mixed, std::nullopt)) << c.what;
        // Five in each count is the state after the first batch: nothing of the mixed batch stayed
        // and nothing earlier was lost.
        EXPECT_EQ(patients(), 5) << c.what;
        EXPECT_EQ(receipts(), 5) << c.what;
        EXPECT_EQ(searchRows(), 5) << c.what;
        EXPECT_EQ(device->outbox(), 5) << c.what;
    }

    // A stale binding writes nothing either.
    LocalWriteBinding stale;
    stale.database = device->db;
    // The plain check says yes and the one inside the transaction says no, so the refusal has to
    // come from the latter.
    stale.isCurrent = [] { return true; };
    stale.isCurrentInTransaction = [](Database&) { return false; };
    EXPECT_EQ(thrownMessage<LocalWriteBindingChanged>([&] {
                  records().commitImportedPatients({imported(QStringLiteral("P12"), QStringLiteral("12"))}, stale);
              }),
              QStringLiteral("cloud_sync_database_rebound"));
    EXPECT_EQ(patients(), 5);
}

}  // namespace
