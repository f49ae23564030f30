#include "runtime/json_value.h"
#include "backup_actions_rig.h"
#include "screens/backup/backup_screens_wiring.h"
#include "services/backup/clinic_backup_v2_staging.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "services/local_db/restore_test_clinic.h"
#include "services/media/local_media_publication.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/patient_erasure.h"
#include "services/privacy/retention.h"
#include "services/security/privileged_guard_rig.h"
#include "storage/sql_row.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

// A full archive (database and media) restored as staff do it from Settings, over a
// clinic that erased a patient after the backup: the media come back as they were backed up,
// each with its publication row, and the erased patient stays erased everywhere.
using namespace restoretest;

namespace {
QString single(RestoreTestClinic& clinic, const QString& sql) { return clinic.db().database()->queryValue(sql).toText(); }

QByteArray filler(qsizetype size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}
}  // namespace

TEST(ClinicFullRestoreAction, AnArchiveBringsBackItsMediaAndAPatientErasedSinceStaysErased)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    clinic->db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    // Drive was connected once: the erasure's rows wait for it instead of finishing here.
    clinic->db().saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC7"));
    clinic->db().saveSetting(QStringLiteral("google_drive_connected_at"), QStringLiteral("2026-01-05T10:00:00Z"));
    clinic->addPatients(0, 100);
    {
        SyncStoredRow p7;
        p7.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-7")));
        p7.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Kamakshi Venkataraman")));
        p7.insert(QStringLiteral("mobile_number"), SyncStoredValue(QStringLiteral("9845012377")));
        p7.insert(QStringLiteral("address"), SyncStoredValue(QStringLiteral("14 Kapaleeshwarar Koil Street, Mylapore")));
        clinic->db().patients().upsertPatient(p7);
    }
    // 60 media files: 50 profile photos, a 20 MiB scan, an empty file and eight other documents.
    std::map<QString, QString> backedUp;  // path -> plaintext SHA-256
    QStringList p7Files;
    for (int i = 0; i < 50; ++i) {
        const QString patient = QStringLiteral("P-%1").arg(i);
        const QByteArray bytes = filler(3'000 + 97 * i, i);
        const QString rel = clinic->setPhoto(patient, bytes);
        backedUp[rel] = sha256Hex(bytes);
        if (i == 7)
            p7Files.append(rel);
    }
    const auto document = [&](int patient, const QString& id, const QByteArray& bytes) {
        const QString number = QStringLiteral("P-%1").arg(patient);
        const QString rel = clinic->addDocument(number, id, QStringLiteral("report"), bytes);
        backedUp[rel] = sha256Hex(bytes);
        if (patient == 7)
            p7Files.append(rel);
    };
    document(60, QStringLiteral("scan-60"), filler(20 * 1024 * 1024, 60));
    document(61, QStringLiteral("empty-61"), QByteArray());
    document(7, QStringLiteral("report-7"), filler(40'000, 7));
    for (int i = 0; i < 7; ++i)
        document(62 + i, QStringLiteral("report-%1").arg(62 + i), filler(10'000 + i, 100 + i));
    ASSERT_EQ(backedUp.size(), 60u);
    // P-7's charted finding, a clinical resource of the clinic.
    {
        JsonObject finding = clinical_resource_test::findingEnvelope(QStringLiteral("finding-p7"));
        finding.insert(QStringLiteral("tenant_namespace"), kNamespace);
        finding.insert(QStringLiteral("scope_id"), QStringLiteral("P-7"));
        finding.insert(QStringLiteral("patient_id"), QStringLiteral("P-7"));
        // Charted long enough ago that retention lets the patient be erased.
        finding.insert(QStringLiteral("created_at"), QStringLiteral("2018-02-28T10:15:30.123456Z"));
        finding.insert(QStringLiteral("recorded_at"), QStringLiteral("2018-02-28T10:15:31.000000Z"));
        clinical_resource_test::insertRow(*clinic->db().database(), clinical_resource_test::rowOf(finding));
    }
    const QString archive = dir.path() + QStringLiteral("/clinic.hvbackup");
    ASSERT_TRUE(clinic->exportArchive(archive).ok);

    // After the backup P-7 is erased, and the erasure's drain has removed the files.
    clinic->db().waitForSyncStateBootstrap();
    const ErasureReceipt erased =
        PatientErasure(clinic->db(), [](const QString&) { return std::optional<RetentionStatus>(RetentionStatus{}); })
            .erase(QStringLiteral("P-7"));
    ASSERT_FALSE(erased.reason) << erased.reason.value_or(QString()).toStdString();
    const QString barrier = single(*clinic, QStringLiteral("SELECT event_id || '|' || erased_at FROM patient_erasure_barriers "
                                                           "WHERE patient_id = 'P-7'"));
    ASSERT_FALSE(barrier.isEmpty());
    const QString erasedAt = barrier.section(u'|', 1);
    for (const QString& rel : p7Files)
        QFile::remove(clinic->db().toLocalPath(rel));
    clinic->db().database()->execute(QStringLiteral("DELETE FROM patient_erasure_media_queue"));
    // And other files changed since: one photo edited, one removed.
    const QString edited = backedUp.begin()->first;
    ClinicalMediaStore::writeFile(clinic->db().toLocalPath(edited), edited, QByteArray("edited after the backup"));
    QFile::remove(clinic->db().toLocalPath(std::next(backedUp.begin(), 3)->first));

    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(clinic->db(), clinic->roster);
    env.pickBackupFile = [archive](QWidget*, const QString&) { return std::optional<QString>(archive); };
    backuprig::ActionsPage page;
    ClinicBackupActions::restoreClinicFromFile(page.host(), env);
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Replace this clinic?")));
    EXPECT_EQ(page.message(), ClinicBackupActions::restoreConfirmation(true, archive));
    page.press(QStringLiteral("backup-restore-confirm"));
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
    page.typePassphrase(kPassphrase);
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.dialog() && page.title() != QStringLiteral("Backup passphrase"); },
                                300'000));
    ASSERT_EQ(page.title(), QStringLiteral("This clinic has been restored")) << page.message().toStdString();
    const QString outcome = page.message();
    // Every archived file but P-7's photo and report.
    EXPECT_TRUE(outcome.contains(QStringLiteral(" database records and 58 media files were restored. Current patient "
                                                "erasures remain in effect.")))
        << outcome.toStdString();

    // P-7: the live barrier, blank identifying fields, the finding a tombstone.
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT event_id || '|' || erased_at FROM patient_erasure_barriers WHERE "
                                             "patient_id = 'P-7'")),
              barrier);
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT COALESCE(patient_name, '') || '|' || COALESCE(mobile_number, '') || '|' "
                                             "|| COALESCE(address, '') || '|' || COALESCE(profile_photo_path, '') || '|' || "
                                             "deleted_at FROM patients WHERE patient_number = 'P-7'")),
              QStringLiteral("||||") + erasedAt);
    EXPECT_EQ(single(*clinic, QStringLiteral("SELECT payload_json || '|' || deleted_at FROM clinical_resources WHERE id = "
                                             "'finding-p7'")),
              QStringLiteral("{}|") + erasedAt);
    // Its files, named by the backup, are queued for deletion again under the live barrier.
    for (const QString& rel : p7Files) {
        SCOPED_TRACE(rel.toStdString());
        EXPECT_EQ(clinic->db()
                      .database()
                      ->queryValue(QStringLiteral("SELECT patient_id || '|' || event_id || '|' || status FROM "
                                                  "patient_erasure_media_queue WHERE path = ?"),
                                   {rel})
                      .toText(),
                  QStringLiteral("P-7|") + barrier.section(u'|', 0, 0) + QStringLiteral("|pending"));
        EXPECT_FALSE(QFileInfo::exists(clinic->db().toLocalPath(rel)));
        EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM clinical_media_local_publications WHERE path_key = '")
                                + LocalMediaPublication::pathKey(rel) + u'\''),
                  0);
    }
    // Every other file holds the backed-up plaintext and has its publication row.
    for (const auto& [rel, hash] : backedUp) {
        if (p7Files.contains(rel))
            continue;
        SCOPED_TRACE(rel.toStdString());
        const QString file = clinic->db().toLocalPath(rel);
        EXPECT_EQ(plainHash(file, rel), hash);
        // Over the whole sealed file: the 20 MiB scan is past the publication table's own reader.
        const std::optional<QString> sealed = ClinicBackupV2Staging::sealedHash(file);
        ASSERT_TRUE(sealed);
        EXPECT_TRUE(LocalMediaPublication::matches(*clinic->db().database(), rel, hash, *sealed));
    }
    // None of P-7's identifying bytes are left in the live file's pages.
    clinic->db().database()->queryValue(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    {
        SecureBuffer key = clinic->key();
        const QByteArray pages = decryptedPages(clinic->livePath(), key);
        ASSERT_FALSE(pages.isEmpty());
        EXPECT_TRUE(pages.contains("Lakshmi Narayanan 8"));
        for (const char* trace : {"Kamakshi Venkataraman", "9845012377", "Kapaleeshwarar Koil"})
            EXPECT_FALSE(pages.contains(trace)) << trace;
    }
    QThreadPool::globalInstance()->waitForDone();
    clinic.reset();
}
