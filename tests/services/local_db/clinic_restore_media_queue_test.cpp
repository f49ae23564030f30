#include "restore_test_clinic.h"

#include "services/backup/clinic_backup_restore.h"
#include "services/drive/media_backup_locator.h"
#include "services/local_db/local_db_clinic_restore.h"
#include "services/local_db/local_db_restore_authorization.h"
#include "services/local_db/local_db_restore_source.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention.h"
#include "services/security/privileged_guard_rig.h"
#include "storage/sql_row.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// A patient erased after the backup was taken, whose files were already deleted (the queue
// drained): restoring the backup brings the records that name those files back, so the restore
// queues each of them again, here and on Drive, under the Drive names the media backup wrote.
using namespace restoretest;

namespace {
const QString kDocument = QStringLiteral("CLINIC7/P-7/2024-05-01/documents/scan-1.pdf");
const QString kForeignDocument = QStringLiteral("OTHERCLINIC/P-7/2024-05-01/documents/scan-2.pdf");
const QString kPhoto = QStringLiteral("CLINIC7/P-7/2024-05-01/images/face.jpg");
// A clinic code whose trimmed form is not the storage key the paths are filed under.
const QString kClinicCode = QStringLiteral("  Clinic 7 ");
}  // namespace

TEST(ClinicRestoreMediaQueue, AnErasedPatientsRestoredFilesAreQueuedUnderTheNamesTheBackupWrote)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    {
        std::optional<TenantBindingRecord> record = clinic->db().tenantBindingRecords().read();
        ASSERT_TRUE(record);
        record->clinicCode = kClinicCode;
        clinic->db().tenantBindingRecords().write(*record);
    }
    clinic->addPatients(0, 5);
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-7")));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Kamakshi Venkataraman")));
    fields.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(kPhoto));
    clinic->db().patients().upsertPatient(fields);
    int n = 0;
    for (const QString& path : {kDocument, kForeignDocument, QStringLiteral("text_payload")})
        clinic->db().database()->execute(
            QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                           "VALUES (?, 'P-7', ?, 'f', 'document', '2024-05-01T10:00:00.000Z')"),
            {QStringLiteral("doc-%1").arg(++n), path});
    const QString backup = dir.path() + QStringLiteral("/clinic.hvdb");
    ASSERT_TRUE(clinic->backupTo(backup).ok);

    clinic->db().waitForSyncStateBootstrap();
    const ErasureReceipt erased =
        PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
            .erase(QStringLiteral("P-7"));
    ASSERT_FALSE(erased.reason) << erased.reason->toStdString();
    QThreadPool::globalInstance()->waitForDone();
    // The erasure's own deletions are done: nothing of P-7 is queued any more.
    clinic->db().database()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
    const QString eventId = clinic->db()
                                .database()
                                ->queryValue(QStringLiteral("SELECT event_id FROM patient_erasure_barriers WHERE patient_id = 'P-7'"))
                                .toText();
    ASSERT_FALSE(eventId.isEmpty());

    rig.arm();
    {
        LocalDbClinicRestore restores(clinic->db(), clinic->roster);
        const auto source = LocalDbRestoreSource::capture(backup);
        PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                          QStringLiteral("file_restore"), QStringLiteral("clinic"));
        LocalDbRestoreAuthorization authorization =
            LocalDbRestoreAuthorization::fromGrant(backup, std::move(grant), source, rig.guard);
        const ClinicBackupReport report = restores.restoreClinicFromBackup(backup, authorization, kPassphrase);
        ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
    }
    QThreadPool::globalInstance()->waitForDone();

    QHash<QString, SqlRow> queued;
    for (const SqlRow& row : clinic->db().database()->query(
             QStringLiteral("SELECT * FROM patient_erasure_media_queue WHERE patient_id = 'P-7' AND event_id = ?"), {eventId}))
        queued.insert(row.value(QStringLiteral("path")).toText(), row);
    ASSERT_TRUE(queued.contains(kDocument));
    ASSERT_TRUE(queued.contains(kPhoto));
    ASSERT_TRUE(queued.contains(kForeignDocument));
    EXPECT_FALSE(queued.contains(QStringLiteral("text_payload")));

    // Owned files: pending, with the locator of the trimmed clinic code (what the media backup
    // names its uploads with), not of the path's storage key.
    for (const QString& path : {kDocument, kPhoto}) {
        const SqlRow& row = queued.value(path);
        EXPECT_EQ(row.value(QStringLiteral("status")).toText(), QStringLiteral("pending")) << path.toStdString();
        const QString locator = row.value(QStringLiteral("remote_current_locator")).toText();
        EXPECT_EQ(locator, MediaBackupLocator::current(path, kClinicCode.trimmed())) << path.toStdString();
        EXPECT_NE(locator, MediaBackupLocator::current(path, QStringLiteral("CLINIC7"))) << path.toStdString();
    }
    // A file under a storage key this device does not own waits for proof of ownership.
    const SqlRow& foreign = queued.value(kForeignDocument);
    EXPECT_EQ(foreign.value(QStringLiteral("status")).toText(), QStringLiteral("blocked"));
    EXPECT_EQ(foreign.value(QStringLiteral("last_error_code")).toText(), QStringLiteral("ownership_not_confirmed"));
    EXPECT_TRUE(foreign.value(QStringLiteral("remote_current_locator")).isNull());
    clinic.reset();
}
