#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_service.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention_service.h"
#include "services/transport/clinical_drive_binding_identity.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "support/patient_clinic_database.h"

#include <gtest/gtest.h>

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

TEST(PatientErasureRefusal, HoldAndRetentionDatesAsStaffReadThem)
{
    const QDateTime now(QDate(2026, 8, 5), QTime(10, 0), Qt::UTC);
    struct Case {
        RetentionStatus status;
        std::optional<QString> refusal;
    };
    RetentionStatus held;
    held.held = true;
    held.retainUntil = QDate(2001, 1, 1);
    RetentionStatus future;
    future.retainUntil = QDate(2031, 3, 5);
    RetentionStatus past;
    past.retainUntil = QDate(2026, 8, 5);
    const QList<Case> cases = {
        {held, QStringLiteral("This record is on hold. Release the hold first — a hold is usually there because someone "
                              "expects to need the record.")},
        {future, QStringLiteral("Your retention policy still requires this record until 05/03/2031.")},
        {past, std::nullopt},
        {RetentionStatus{}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PatientErasure::refusalFor(c.status, now), c.refusal);
}

TEST(PatientErasureReceipt, SummaryNamesEveryCountAndTheMediaState)
{
    EXPECT_EQ(ErasureReceipt::refused("There is no such patient.").summary(), "Not erased. There is no such patient.");
    PatientErasureCommit c;
    c.erasedAt = "2026-08-05T10:00:00.000000Z";
    c.appointments = 2;
    c.bills = 1;
    c.documents = 3;
    c.ratings = 1;
    c.syncedMessages = 4;
    c.legacyMessages = 1;
    c.mediaQueued = 3;
    const QString head = "Erased on 2026-08-05T10:00:00.000000Z: 2 visits, 1 bills, 3 documents, 1 ratings, 4 synced "
                         "messages, 1 legacy messages scrubbed, 0 pending uploads, 0 live clinical resources, 0 previously "
                         "deleted clinical resources re-scrubbed. ";
    const QString tail = " Identifiers remain as a tombstone so the deletion reaches your other devices.";
    EXPECT_EQ(ErasureReceipt::fromCommit(c).summary(), head + "3 files removed from managed storage." + tail);
    EXPECT_EQ(ErasureReceipt::fromCommit(c.withMediaCleanup(2, 1)).summary(),
              head + "Media cleanup is still pending: 2 queued for retry, 1 blocked for review. The record erasure is "
                     "already committed." + tail);
    c.mediaQueued = 0;
    EXPECT_EQ(ErasureReceipt::fromCommit(c).summary(), head + "No managed files required cleanup." + tail);
}

// Rows an older version left under the patient's aliases: a legacy row under " p123 " and one
// under the bare number, a rating under each alias, and a message logged before messages carried
// a sync id. They are in the database before the clinic is bound, so the one-time sync set-up
// reads them as it reads an upgraded clinic's.
void seedOlderVersionRows(Database& db)
{
    db.execute("INSERT INTO appointments (id, patient_id, patient_name, patient_mobile, appointment_date, "
               "appointment_time, status, notes) VALUES ('A1', ' p123 ', 'Asha', '9876543210', '2010-01-05', "
               "'10:00', 'done', 'tooth pain'), ('A2', '123', 'Asha', '', '2010-02-05', '11:00', 'done', ''), "
               "('A9', 'P124', 'Ravi', '', '2010-02-05', '11:00', 'done', 'keep')");
    db.execute("INSERT INTO bills (id, patientId, patientName, amount, description, date, status, createdBy) VALUES "
               "('B1', 'P123', 'Asha', 500, 'Scaling', '2010-01-05', 'paid', 'dr')");
    db.execute("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, file_content) "
               "VALUES ('D1', 'P123', 'text_payload', 'note.txt', 'note', '2010-01-05T10:00:00Z', 'secret')");
    db.execute("INSERT INTO star_ratings (patient_id, patient_name, patient_phone, rating, rated_at) VALUES "
               "('P123', 'Asha', '98', 5, '2010-01-05'), ('123', 'Asha', '98', 4, '2010-01-06')");
    db.execute("INSERT INTO message_logs (target_id, message_type, message_text, sent_at, sync_id) VALUES "
               "('P123', 'birthday', 'Happy birthday Asha', '2010-01-05', 'S1'), "
               "('A1', 'reminder', 'See you Asha', '2010-01-04', 'S2'), "
               "('P123', 'birthday', 'Legacy hello', '2010-01-03', NULL), "
               "('A9', 'reminder', 'Ravi reminder', '2010-01-03', 'S9')");
}

class PatientErasureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(clinic.addPatient("P123", "Asha Rao"));
        ASSERT_TRUE(clinic.addPatient("P124", "Ravi Kumar"));
        // As the program does before a synced write: the set-up has read every row and ended.
        clinic.db().waitForSyncStateBootstrap();
    }
    PatientErasure erasure()
    {
        return PatientErasure(clinic.db(), [this](const QString& n) {
            return RetentionService::statusForDatabase(*clinic.db().database(), n, {kTenant});
        });
    }
    QString text(const QString& sql) { return clinic.db().database()->queryValue(sql).toText(); }

    PatientClinicDatabase clinic{&seedOlderVersionRows};
};

TEST_F(PatientErasureTest, ErasesEveryAliasInOneCommitAndAnswersTheReceipt)
{
    const qint64 outboxBefore = clinic.count("SELECT COUNT(*) FROM drive_outbox");
    const ErasureReceipt receipt = erasure().erase("123");
    ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
    EXPECT_EQ(receipt.visits, 2);
    EXPECT_EQ(receipt.bills, 1);
    EXPECT_EQ(receipt.documents, 1);
    // The set-up merged the ratings of the two aliases into the one rating of P123.
    EXPECT_EQ(receipt.ratings, 1);
    EXPECT_EQ(receipt.syncedMessages, 2);
    EXPECT_EQ(receipt.legacyMessages, 1);
    // The legacy profile photo path of each alias is queued, with no locator.
    EXPECT_EQ(receipt.mediaQueued, 2);
    EXPECT_EQ(receipt.erasedAt->size(), 27);

    // Scrubbed and deleted, the other patient untouched.
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients WHERE UPPER(TRIM(patient_number)) IN ('P123','123') AND "
                           "(deleted_at IS NULL OR patient_name <> '')"),
              0);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM appointments WHERE id IN ('A1','A2') AND (deleted_at IS NULL OR notes "
                           "<> '' OR patient_mobile <> '')"),
              0);
    EXPECT_EQ(text("SELECT notes FROM appointments WHERE id = 'A9'"), "keep");
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM message_logs WHERE message_text LIKE '%Asha%' OR message_text LIKE "
                           "'%Legacy%'"),
              0);
    EXPECT_EQ(text("SELECT message_text FROM message_logs WHERE sync_id = 'S9'"), "Ravi reminder");
    // Nothing of the name stays in the search index's stored segments either.
    EXPECT_EQ(clinic.count("SELECT (SELECT COUNT(*) FROM patients_search_data WHERE instr(block, CAST('asha' AS BLOB)) > 0)"
                           " + (SELECT COUNT(*) FROM patients_search_idx WHERE instr(term, CAST('asha' AS BLOB)) > 0)"),
              0);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients_search WHERE patients_search MATCH 'ravi'"), 1);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM local_documents WHERE file_content = 'secret'"), 0);
    // The rating row the merge retired is scrubbed as well.
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM star_ratings"), 2);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM star_ratings WHERE patient_name <> '' OR patient_phone <> '' OR "
                           "deleted_at IS NULL"),
              0);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = 'P123'"), 1);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM device_settings WHERE key IN ('tombstone_patient_P123', "
                           "'tombstone_patient_123')"),
              2);

    // The events, in their groups: document, bill, appointments, rating, messages, patients (123 then P123), barrier.
    QStringList events;
    for (const SqlRow& r : clinic.db().database()->query(
             "SELECT action || ':' || entity_type || ':' || entity_id FROM drive_outbox ORDER BY rowid LIMIT -1 OFFSET ?",
             {outboxBefore}))
        events.append(r.at(0).toText());
    EXPECT_EQ(events, (QStringList{"delete:document:D1", "delete:bill:B1", "delete:appointment:A1",
                                   "delete:appointment:A2", "delete:rating:P123", "delete:message_log:S1",
                                   "delete:message_log:S2", "delete:patient:123", "delete:patient:P123",
                                   "upsert:patient_erasure:P123"}));
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE last_error_code = "
                           "'remote_locator_unavailable' AND doc_type = 'patient_profile_image'"),
              receipt.mediaPending);

    EXPECT_EQ(erasure().erase("P123").reason, QStringLiteral("There is no such patient."));
}

// The next start after an erasure: the open's national ID pass reads the erased row (its blank
// national ID) and must neither fail the open nor write anything for the erased patient.
TEST_F(PatientErasureTest, TheNextOpenAfterAnErasureSucceedsAndWritesNothingForThePatient)
{
    ASSERT_FALSE(erasure().erase("P123").reason);
    const qint64 outbox = clinic.count("SELECT COUNT(*) FROM drive_outbox");
    EXPECT_NO_THROW(clinic.db().reduceStoredNationalIds(true));
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM drive_outbox"), outbox);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients WHERE UPPER(TRIM(patient_number)) IN ('P123','123') AND "
                           "(deleted_at IS NULL OR patient_name <> '')"),
              0);
}

// A dental image record of P123 with the given payload, stored as the sync apply stores a peer's.
void fileDentalImageRecord(Database& db, const QString& id, const JsonObject& payload)
{
    // As old as the rest of the patient's records, so that the retention policy lets them go.
    const QString at = QStringLiteral("2010-01-05T09:30:00.000000Z");
    const SyncStoredRow row = ClinicalResourceStorageCodec::storageRow(JsonObject{
        {"id", id},
        {"tenant_namespace", kTenant},
        {"module_id", "dental.core"},
        {"schema_name", "dental.image_metadata.v1"},
        {"schema_version", 1},
        {"scope_type", "patient"},
        {"scope_id", "P123"},
        {"patient_id", "P123"},
        {"event_kind", "filed"},
        {"payload", payload},
        {"created_at", at},
        {"recorded_at", at},
        {"actor_user_id", "dr-meera"},
        {"actor_device_id", "DEVD3456"},
    });
    clinical_resource_test::insertRow(db, row);
}

// An image record whose file lies in the patient's managed image folder but whose metadata is not
// valid is refused before anything is written; with valid metadata its file is planned.
TEST_F(PatientErasureTest, DentalImageRecordsAreReadAsImageMetadataBeforeTheirFilesArePlanned)
{
    const QString path = QStringLiteral("CLINIC7/P123/2010-01-05/images/bitewing.jpg");
    const JsonObject valid{{"media_relative_reference", path}, {"mime_type", "image/jpeg"}, {"byte_size", 2048},
                           {"width", 640},                     {"height", 480},            {"sha256", QString(64, u'a')}};
    const auto changed = [&valid](const char* key, const JsonValue& value) {
        JsonObject p = valid;
        p.insert(QString::fromLatin1(key), value);
        return p;
    };
    struct Refused {
        const char* name;
        JsonObject payload;
    };
    const QList<Refused> refused{
        {"a gif", changed("mime_type", "image/gif")},
        {"no bytes", changed("byte_size", 0)},
        {"a malformed hash", changed("sha256", "not-a-hash")},
        {"a tooth that does not exist", changed("teeth", JsonArray{19})},
        {"a width given as text", changed("width", "640")},
        {"a display name with a leading space", changed("display_name", " Bitewing")},
    };
    const qint64 outboxBefore = clinic.count("SELECT COUNT(*) FROM drive_outbox");
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        fileDentalImageRecord(*clinic.db().database(), QStringLiteral("img-refused"), r.payload);
        EXPECT_EQ(erasure().erase("P123").reason,
                  QStringLiteral("Dental image metadata is invalid. Repair it before erasing this record."));
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM drive_outbox"), outboxBefore);
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_barriers"), 0);
        EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_media_queue"), 0);
        clinic.db().database()->execute("DELETE FROM clinical_resources WHERE id = 'img-refused'");
    }

    fileDentalImageRecord(*clinic.db().database(), QStringLiteral("img-valid"), valid);
    const ErasureReceipt receipt = erasure().erase("P123");
    ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
    EXPECT_EQ(receipt.liveClinicalResources, 1);
    // The legacy profile photo path of each of the two aliases, and the image's file.
    EXPECT_EQ(receipt.mediaQueued, 3);
}

// The pending dental plan PDF of the erased patient is queued with the Drive binding of the lease
// in force, as the erasure's own cleanup rows are, so its Drive copy can be deleted.
TEST_F(PatientErasureTest, PendingPlanPdfsAreQueuedUnderTheLeasesDriveBinding)
{
    const QString plan = QStringLiteral("CLINIC7/P123/2010-01-05/documents/plan_1.pdf");
    clinic.db().database()->execute(
        "INSERT INTO device_settings (key, value) VALUES ('dental_pdf_pending_plan1', ?)",
        {QStringLiteral("{\"tenant_namespace\":\"") + kTenant
         + QStringLiteral("\",\"pending\":{\"payload\":{\"patient_number\":\"P123\"},\"relative_path\":\"") + plan
         + QStringLiteral("\"}}")});
    const auto queued = [this](const QString& where) {
        QStringList out;
        for (const SqlRow& r : clinic.db().database()->query(
                 "SELECT doc_type, remote_google_issuer, remote_google_subject, remote_google_binding_generation, "
                 "IFNULL(last_error_code, '-') FROM patient_erasure_media_queue WHERE " + where + " ORDER BY path"))
            out.append(r.at(0).toText() + u'|' + r.at(1).toText() + u'|' + r.at(2).toText() + u'|'
                       + QString::number(r.at(3).toInteger()) + u'|' + r.at(4).toText());
        return out;
    };
    // The rows as the erasure's transaction left them, before its drain works on them.
    QStringList planRows;
    QStringList cleanupRows;
    LocalDbPatientErasure::Seams seams;
    seams.leaseBinding = [] {
        return std::optional<ClinicalDriveBindingIdentity>({QStringLiteral("https://accounts.google.com"),
                                                            QStringLiteral("subject-7"), 4});
    };
    seams.faultPoint = [&](const QString& step) {
        if (step != u"committed")
            return;
        planRows = queued(QStringLiteral("doc_type = 'dental_plan'"));
        cleanupRows = queued(QStringLiteral("doc_type = 'patient_profile_image'"));
    };
    clinic.db().patientErasure().configure(seams);

    const ErasureReceipt receipt = erasure().erase("P123");
    ASSERT_FALSE(receipt.reason) << receipt.reason->toStdString();
    EXPECT_EQ(planRows, QStringList{QStringLiteral("dental_plan|https://accounts.google.com|subject-7|4|-")});
    ASSERT_FALSE(cleanupRows.isEmpty());
    for (const QString& row : cleanupRows)
        EXPECT_TRUE(row.startsWith(QStringLiteral("patient_profile_image|https://accounts.google.com|subject-7|4|")))
            << row.toStdString();
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM device_settings WHERE key = 'dental_pdf_pending_plan1'"), 0);
}

TEST_F(PatientErasureTest, ARefusalInsideTheTransactionWritesNothing)
{
    const qint64 outboxBefore = clinic.count("SELECT COUNT(*) FROM drive_outbox");
    // A hold set after the first check (another device's) is seen by the re-check inside.
    int calls = 0;
    PatientErasure racing(clinic.db(), [&](const QString& n) {
        auto status = RetentionService::statusForDatabase(*clinic.db().database(), n, {kTenant});
        if (++calls == 1)
            clinic.db().database()->execute("UPDATE patients SET retention_hold = 1 WHERE patient_number = 'P123'");
        return status;
    });
    // The re-check reads the row inside the transaction through the retention service itself.
    const ErasureReceipt receipt = racing.erase("P123");
    ASSERT_TRUE(receipt.reason);
    EXPECT_TRUE(receipt.reason->startsWith("This record is on hold.")) << receipt.reason->toStdString();
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM drive_outbox"), outboxBefore);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_barriers"), 0);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_media_queue"), 0);
    EXPECT_EQ(text("SELECT notes FROM appointments WHERE id = 'A1'"), "tooth pain");

    // A message whose sync id another patient's row shares refuses the erasure.
    clinic.db().database()->execute("UPDATE patients SET retention_hold = 0");
    clinic.db().database()->execute("UPDATE message_logs SET sync_id = 'S1' WHERE sync_id = 'S9'");
    EXPECT_EQ(erasure().erase("P123").reason, QStringLiteral("message_sync_identity_ambiguous"));
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_erasure_barriers"), 0);
}

}  // namespace
