/*
 * Runs the Drive outbox through its row states on a temporary database. Rows enter either as
 * committed events or as control rows from enqueue, start as pending, and become uploaded or
 * failed; failed rows can be requeued and old uploaded ones cleaned. Marking events uploaded also
 * writes the watermark, which the full seed later relies on to decide what Drive lacks. Time comes
 * from the device's settable clock or from an explicit argument, so ages and ordering are exact.
 */
#include "sync_outbox_test_support.h"

#include "runtime/state_error.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/sync/sync_drive_outbox.h"
#include "services/sync/sync_drive_watermark.h"
#include "services/sync/sync_full_outbox_seed.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace outboxtest;

namespace {

class SyncDriveOutboxTest : public ::testing::Test {
protected:
    void SetUp() override { a = std::make_unique<Device>(factory, dir.filePath("a.db"), "dev-a"); }
    // Moves only the device's clock. Calls that are handed a fixed time such as kStart do not
    // notice it.
    void advance(std::int64_t seconds) { a->clock->set(Instant::fromMicros(a->clock->now().micros() + seconds * 1'000'000)); }
    // An id without a row gives empty text, which the cleaning test uses as its sign of deletion.
    QString status(const QString& id) { return a->db->queryValue("SELECT status FROM drive_outbox WHERE id = ?", {id}).toText(); }
    SyncFullSeedReport seed() { return SyncFullOutboxSeed::run(*a->db, {kTenant}); }
    std::int64_t unavailable(const SyncFullSeedReport& r) { return r.unavailable.value("exactEnvelopeUnavailable"); }

    // Members are destroyed in reverse order: the device first, then the factory, and the
    // directory last, so no database is still held by the device when its folder is removed.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::unique_ptr<Device> a;
};

TEST_F(SyncDriveOutboxTest, PendingRowsComeOutOldestFirstAndInRowOrderWithinOneTime)
{
    // Inserted as 2, 1, 3. pulse-1 is one second older and so overtakes pulse-2 despite its later
    // row; pulse-2 and pulse-3 share kStart, so the row id decides between them.
    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse-2", "drive_pulse", JsonObject{{"n", 2}}, kStart);
    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse-1", "drive_pulse", JsonObject{{"n", 1}},
                             Instant::fromMicros(kStart.micros() - 1'000'000));
    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse-3", "drive_pulse", JsonObject{{"n", 3}}, kStart);
    const auto rows = SyncDriveOutbox::pending(*a->db, 10);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(0).value("entity_id").toText(), "pulse-1");
    EXPECT_EQ(rows.at(1).value("entity_id").toText(), "pulse-2");
    EXPECT_EQ(rows.at(2).value("entity_id").toText(), "pulse-3");
    EXPECT_LT(rows.at(1).value("_drive_outbox_rowid").toInteger(), rows.at(2).value("_drive_outbox_rowid").toInteger());
    // A control row has no event version, so the column stays null.
    EXPECT_TRUE(rows.at(0).value("version").isNull());
    EXPECT_EQ(rows.at(0).value("payload").toText(), "{\"n\":1}");
    // The limit cuts the list to two, while the status count below still sees all three rows.
    EXPECT_EQ(SyncDriveOutbox::pending(*a->db, 2).size(), 2);
    EXPECT_EQ(SyncDriveOutbox::countWithStatus(*a->db, SyncDriveOutbox::kPending), 3);
}

TEST_F(SyncDriveOutboxTest, AnUploadReportMarksRowsAndRecordsTheWatermarkOfEventsOnly)
{
    const auto e1 = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "one"));
    advance(1);
    const auto e2 = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "two"));
    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse", "drive_pulse", JsonObject{{"n", 1}}, kStart);
    const QString control = a->db->queryValue("SELECT id FROM drive_outbox WHERE entity_type = 'drive_pulse'").toText();

    // The newer version is reported first, then the older one: the last report wins.
    SyncDriveOutbox::markUploaded(*a->db, {e2.id(), control}, kStart, kTenant);
    SyncDriveOutbox::markUploaded(*a->db, {e1.id()}, kStart, kTenant);
    EXPECT_EQ(status(e1.id()), "uploaded");
    EXPECT_EQ(status(control), "uploaded");
    // Three rows were reported but one watermark row exists: both events belong to template_a, and
    // the control row adds none. The stored version is that of e1, although e2 is newer.
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_drive_watermark"), 1);
    EXPECT_EQ(a->db->queryValue("SELECT version FROM sync_drive_watermark").toText(), e1.version().encode());
    EXPECT_EQ(SyncDriveOutbox::countNotUploaded(*a->db), 0);
    SyncDriveOutbox::markUploaded(*a->db, {}, kStart, kTenant);  // nothing to do
}

TEST_F(SyncDriveOutboxTest, AnUploadedPatientUpsertResolvesItsOpenOutboxQuarantine)
{
    const auto e = a->commit(T::patient, "P1-7K3M9QXD", patientPayload("P1-7K3M9QXD", "Ananya"));
    // Quarantine rows are found through this subject reference and not through the event id, so it
    // has to be built from the same patient id and tenant as the upload report.
    const QString ref = *LocalDbNationalIdRepair::patientOutboxSubjectReference("P1-7K3M9QXD", kTenant);
    for (const char* st : {"pending", "needs_attention", "superseded"})
        a->db->execute("INSERT INTO sync_quarantine (quarantine_id, transport, source_ref, scope, payload_hash, "
                       "error_code, attempt_count, first_seen_at, last_attempt_at, status, next_attempt_at) VALUES (?, "
                       "'drive_outbox', ?, 'element', 'h', 'patient_national_id_invalid', 1, 'x', 'x', ?, 'x')",
                       {QStringLiteral("q-") + QLatin1String(st), ref, QString::fromLatin1(st)});
    SyncDriveOutbox::markUploaded(*a->db, {e.id()}, kStart, kTenant);
    // The pending and needs_attention rows count as open and are resolved, which makes two; the
    // superseded one is already closed and keeps its status.
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_quarantine WHERE status = 'resolved'"), 2);
    EXPECT_EQ(a->count("SELECT COUNT(*) FROM sync_quarantine WHERE status = 'superseded'"), 1);
}

TEST_F(SyncDriveOutboxTest, AFailureReportNeedsExactlyOneRow)
{
    const auto e = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "one"));
    SyncDriveOutbox::markFailed(*a->db, e.id(), std::nullopt, kStart);
    // Reporting a row that has already failed is accepted and counted again, hence an attempt
    // count of 2.
    SyncDriveOutbox::markFailed(*a->db, e.id(), std::nullopt, kStart);
    EXPECT_EQ(status(e.id()), "failed");
    EXPECT_EQ(a->count("SELECT attempt_count FROM drive_outbox WHERE id = ?", {e.id()}), 2);
    EXPECT_EQ(a->db->queryValue("SELECT last_error_code FROM drive_outbox").toText(), "invalid_event_format");
    EXPECT_EQ(SyncDriveOutbox::countWithStatus(*a->db, SyncDriveOutbox::kFailed), 1);

    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse", "drive_pulse", JsonObject{}, kStart);
    const qint64 rowId = a->db->queryValue("SELECT rowid FROM drive_outbox WHERE entity_type = 'drive_pulse'").toInteger();
    // With no id given, the SQLite row id alone is enough to name the row.
    SyncDriveOutbox::markFailed(*a->db, std::nullopt, rowId, kStart);
    EXPECT_EQ(SyncDriveOutbox::countWithStatus(*a->db, SyncDriveOutbox::kFailed), 2);

    // No row has this id, so the report would change nothing, and that is an error instead of a
    // silent success. Giving neither key fails with its own message.
    EXPECT_EQ(thrownMessage<StateError>([&] { SyncDriveOutbox::markFailed(*a->db, QString(64, u'0'), std::nullopt, kStart); }),
              "Drive outbox quarantine made no safe progress.");
    EXPECT_EQ(thrownMessage<StateError>([&] { SyncDriveOutbox::markFailed(*a->db, std::nullopt, std::nullopt, kStart); }),
              "Drive outbox quarantine has no stable row key.");

    EXPECT_EQ(SyncDriveOutbox::requeueFailed(*a->db), 2);
    // The first call left no failed row, so there is nothing to requeue. Requeuing changes the
    // status but keeps the attempt count, as the last check shows.
    EXPECT_EQ(SyncDriveOutbox::requeueFailed(*a->db), 0);
    EXPECT_EQ(status(e.id()), "pending");
    EXPECT_EQ(a->count("SELECT attempt_count FROM drive_outbox WHERE id = ?", {e.id()}), 2);
}

// Cleaning removes what is older than a day and superseded; an entity's latest event stays,
// however old, because reconciliation and the full seed rebuild the entity from it.
TEST_F(SyncDriveOutboxTest, CleaningKeepsEveryEntitysLatestEvent)
{
    const auto old1 = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "one"));
    const auto kept = a->commit(T::sharedSetting, "template_b", settingPayload("template_b", "one"));
    // Puts two hours between the first two rows and the later ones. At 23 hours after the later
    // rows, the first two are 25 hours old and past the one-day bound.
    advance(7200);
    const auto latest = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "two"));
    SyncDriveOutbox::enqueue(*a->db, "upsert", "pulse", "drive_pulse", JsonObject{}, a->clock->now());
    const QString control = a->db->queryValue("SELECT id FROM drive_outbox WHERE entity_type = 'drive_pulse'").toText();
    // All four are marked uploaded at the same moment, yet old1 is cleaned 23 hours later, so age
    // does not run from the upload time.
    SyncDriveOutbox::markUploaded(*a->db, {old1.id(), kept.id(), latest.id(), control}, a->clock->now(), kTenant);

    // 23 hours after the latest rows: nothing is old enough but the first two.
    EXPECT_EQ(SyncDriveOutbox::cleanUploaded(*a->db, Instant::fromMicros(a->clock->now().micros() + 23LL * 3600'000'000)), 1);
    EXPECT_EQ(status(old1.id()), "");  // superseded and 24 h old
    // As old as old1, but it is the only event of template_b and therefore its latest.
    EXPECT_EQ(status(kept.id()), "uploaded");
    EXPECT_EQ(status(control), "uploaded");
    // 25 hours: the control row goes, the latest events stay.
    EXPECT_EQ(SyncDriveOutbox::cleanUploaded(*a->db, Instant::fromMicros(a->clock->now().micros() + 25LL * 3600'000'000)), 1);
    // A control row is no entity's latest event, so age alone is enough to remove it.
    EXPECT_EQ(status(control), "");
    EXPECT_EQ(status(kept.id()), "uploaded");
    EXPECT_EQ(status(latest.id()), "uploaded");
    // Pending and failed rows are never cleaned.
    advance(3600);
    const auto pending = a->commit(T::sharedSetting, "template_c", settingPayload("template_c", "one"));
    // Takes away the protection of being the latest event, so that only the pending status can
    // keep this row. The two older uploaded events also stay, each still the latest of its entity.
    a->db->execute("UPDATE sync_entity_state SET last_event_id = NULL WHERE entity_id = 'template_c'");
    EXPECT_EQ(SyncDriveOutbox::cleanUploaded(*a->db, Instant::fromMicros(a->clock->now().micros() + 100LL * 3600'000'000)), 0);
    EXPECT_EQ(status(pending.id()), "pending");
}

TEST_F(SyncDriveOutboxTest, AControlRowForAPatientCarriesTheNormalisedNationalId)
{
    SyncDriveOutbox::enqueue(*a->db, "upsert", "P1", "patient", JsonObject{{"nationalId", "123456789012"}, {"x", 1}}, kStart);
    const QString payload = a->db->queryValue("SELECT payload FROM drive_outbox").toText();
    EXPECT_FALSE(payload.contains("nationalId"));
    // These digits come from the middle of the number passed in, so their absence shows that the
    // payload does not hold it in full, while the national_id key is still present.
    EXPECT_FALSE(payload.contains("5678"));
    EXPECT_TRUE(payload.contains("\"national_id\""));
}

// ---- the full seed

TEST_F(SyncDriveOutboxTest, TheSeedRequeuesExactlyTheLatestEventsThatDriveDoesNotHold)
{
    const auto p = a->commit(T::patient, "P1-7K3M9QXD", patientPayload("P1-7K3M9QXD", "Ananya"));
    const auto b1 = a->commit(T::bill, "B-1", billPayload("B-1", "P1-7K3M9QXD", 500));
    const auto s = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "one"));
    advance(1);
    const auto gone = a->remove(T::sharedSetting, "template_a");
    // Records a watermark for each of the three entities; for template_a the delete is reported
    // last, so its version is the one kept.
    SyncDriveOutbox::markUploaded(*a->db, {p.id(), b1.id(), s.id(), gone.id()}, a->clock->now(), kTenant);

    // Drive holds every current version: nothing to do.
    auto report = seed();
    EXPECT_TRUE(report.enqueued.isEmpty());
    EXPECT_TRUE(report.isComplete());

    // A new Drive namespace: the watermark is forgotten and the latest events go back.
    SyncDriveWatermark::forget(*a->db);
    report = seed();
    // Counts are per entity type. template_a has two events, but only its delete is current, so
    // setting counts 1. The existing outbox rows go back to pending under their old ids.
    EXPECT_EQ(report.enqueued, (QMap<QString, std::int64_t>{{"patient", 1}, {"bill", 1}, {"setting", 1}}));
    EXPECT_TRUE(report.isComplete());
    EXPECT_EQ(status(p.id()), "pending");
    EXPECT_EQ(status(gone.id()), "pending");  // the deleted setting, through its synthesized delete
    EXPECT_EQ(status(s.id()), "uploaded");    // superseded: never re-sent
}

TEST_F(SyncDriveOutboxTest, TheSeedCountsEveryStateItCannotProveAsUnavailable)
{
    const auto p = a->commit(T::patient, "P1-7K3M9QXD", patientPayload("P1-7K3M9QXD", "Ananya"));
    const auto s1 = a->commit(T::sharedSetting, "template_a", settingPayload("template_a", "one"));
    const auto s2 = a->commit(T::sharedSetting, "template_b", settingPayload("template_b", "one"));
    const auto s3 = a->commit(T::sharedSetting, "template_c", settingPayload("template_c", "one"));
    // This trigger guards the exact fields of outbox rows, so it has to go before the payload can
    // be rewritten below.
    a->db->execute("DROP TRIGGER IF EXISTS trg_drive_outbox_exact_fields_immutable");
    // The last outbox row removed; still bootstrap pending; the stored text re-spaced; the
    // current data changed behind the event store's back.
    a->db->execute("DELETE FROM drive_outbox WHERE id = ?", {s1.id()});
    a->db->execute("UPDATE drive_outbox SET status = 'bootstrap_pending' WHERE id = ?", {s2.id()});
    // Only the spacing changes and the JSON still means the same, so this case shows that the seed
    // compares the stored text itself.
    a->db->execute("UPDATE drive_outbox SET payload = replace(payload, ',', ', ') WHERE id = ?", {s3.id()});
    // The patient's event and outbox row are intact, but the table no longer matches what the
    // event says.
    a->db->execute("UPDATE patients SET city = 'Nashik'");
    const auto report = seed();
    // One for each damaged entity: the patient and the three settings. Nothing is enqueued in
    // place of an event that cannot be proved.
    EXPECT_EQ(unavailable(report), 4);
    EXPECT_FALSE(report.isComplete());
    EXPECT_TRUE(report.enqueued.isEmpty());
    EXPECT_EQ(status(p.id()), "pending");  // unchanged: still pending from its commit

    Device empty(factory, dir.filePath("empty.db"), "dev-b");
    const auto none = SyncFullOutboxSeed::run(*empty.db, {kTenant});
    EXPECT_TRUE(none.enqueued.isEmpty());
    // The key is present with 0 even when there is nothing to seed, and a zero count still makes
    // the report complete.
    EXPECT_EQ(none.unavailable, (QMap<QString, std::int64_t>{{"exactEnvelopeUnavailable", 0}}));
    EXPECT_TRUE(none.isComplete());
}

}  // namespace
