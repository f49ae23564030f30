/*
 * Backs up one clinic through the save dialog, checks the archive with a wrong and then the right
 * passphrase, and finally opens a separate database-only backup with two outside programs. The
 * record count read from the backup's sentence is carried on to the text the check must show, so
 * the two are compared without a fixed number. The dialog and the shared factory are installed for
 * the whole process, so they are taken out at the end, once no background task is left.
 */
#include "runtime/json_value.h"
#include "backup_actions_rig.h"
#include "screens/backup/backup_screens_wiring.h"
#include "services/clinical_file_save.h"
#include "services/clinical_file_save_dialog.h"
#include "services/privacy/compliance_status_service.h"
#include "services/local_db/restore_test_clinic.h"
#include "services/media/provider_signature_path.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_guard_rig.h"
#include "services/security/protocol_v2_framing.h"
#include "storage/storage_test_support.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

// The full backup as staff run it from Settings: "Back up this clinic to a file", the passphrase,
// the PIN and the save dialog, "Backed up …"; then "Check a backup file" and "This backup works",
// over the program's own wiring of the backup actions, a clinic composed as the program composes
// it and the process's privileged action guard.
using namespace restoretest;

namespace {
// Seals the bytes under the relative path without the suffix, so a file written as ".partial" is
// already sealed for its final name. A failed open ends only this helper, not the test that called
// it.
void writeSealed(LocalDbService& db, const QString& relative, const QByteArray& plain, const QString& suffix = QString())
{
    const QString file = db.toLocalPath(relative) + suffix;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ClinicalMediaStore::seal(relative, plain));
}

// Answers at once with the set path and ignores what it is asked; an unset answer is returned as
// no path.
class AnsweringSaveDialog final : public ClinicalFileSaveDialog {
public:
    std::optional<QString> pickSavePath(const QString&, const QString&, FileType, const QStringList&,
                                        const QByteArray*) override
    {
        return answer;
    }
    std::optional<QString> answer;
};
}  // namespace

TEST(ClinicBackupAction, AnAdministratorBacksUpTheClinicAndTheCheckAgrees)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    // Declared after the rig it is built on, so it is destroyed before it.
    guardtest::ProcessGuard guard(rig);
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    LocalDbService& db = clinic->db();
    DatabaseFactory::installShared(clinic->factory);  // as the program's composition does
    db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    for (int i = 0; i < 200; ++i) {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-%1").arg(i)));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Savitri Krishnamurthy %1").arg(i)));
        // The phones run from 9900110000 to 9900110199, so the search for 9900110 in the archive
        // covers every patient.
        fields.insert(QStringLiteral("phone"), SyncStoredValue(QStringLiteral("99001%1").arg(10000 + i)));
        db.patients().upsertPatient(fields);
    }
    // 49 sealed profile photos (the first one empty) and one provider signature still being
    // filed: only its ".partial" file exists.
    for (int i = 0; i < 49; ++i) {
        const QString photo = QStringLiteral("CLINIC7/P-%1/2024-03-01/images/photo.jpg").arg(i);
        // The lengths grow by 97 bytes, from 20,097 for the second photo to 24,656 for the last,
        // so no two photos are alike.
        writeSealed(db, photo, i == 0 ? QByteArray() : QByteArray(20'000 + i * 97, char('a' + i % 26)));
        db.database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                               {photo, QStringLiteral("P-%1").arg(i)});
    }
    const QByteArray signatureImage(3'000, 's');
    const QString signature = *ProviderSignaturePath::build(
        u"dr.rao", u"CLINIC7", ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(signatureImage)), u"png");
    // Together with the 49 photos this makes the 50 media files the backup must report, although
    // no file exists under the final name.
    writeSealed(db, signature, signatureImage, QStringLiteral(".partial"));
    const QString intent =
        QStringLiteral("{\"correction_id\":null,\"event_kind\":\"provider_signature_filed\",\"provider_profile\":"
                       "{\"id\":\"dr.rao\",\"signature_media_reference\":\"%1\"},\"reference_ids\":[],"
                       "\"resource_id\":\"prov-1\",\"tenant_namespace\":\"%2\",\"version\":1}")
            .arg(signature, kNamespace);
    // The digest is taken from the very UTF-8 text stored beside it, so changing even a space in
    // the JSON for one of them would break the match.
    db.database()->execute(QStringLiteral("INSERT INTO provider_signature_filing_intents VALUES (?, 'prov-1', ?, ?)"),
                           {kNamespace, intent, ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(intent.toUtf8()))});

    const QString archive = dir.path() + QStringLiteral("/usb/clinic.hvbackup");
    QDir().mkpath(dir.path() + QStringLiteral("/usb"));
    auto save = std::make_shared<AnsweringSaveDialog>();
    // The answer has no extension, while the archive is expected at clinic.hvbackup: the extension
    // is added on the way.
    save->answer = dir.path() + QStringLiteral("/usb/clinic");
    ClinicalFileSave::setDialog(save);
    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(db, clinic->roster);
    // The only callback of the program's wiring replaced here, since a test cannot answer a file
    // picker.
    env.pickBackupFile = [archive](QWidget*, const QString&) { return std::optional<QString>(archive); };
    backuprig::ActionsPage page;

    int records = 0;
    {
        ClinicBackupActions::exportClinicToFile(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Choose a passphrase")));
        page.typePassphrase(kPassphrase);
        ASSERT_TRUE(page.waitForStatus());
        static const QRegularExpression done(
            QStringLiteral("^Backed up (\\d+) database records and 50 media files in an encrypted backup\\.$"));
        const QRegularExpressionMatch m = done.match(page.statuses.last().text);
        ASSERT_TRUE(m.hasMatch()) << page.statuses.last().text.toStdString();
        records = m.captured(1).toInt();
        // The backup may count rows besides the 200 patients, so the test sets a lower bound and
        // keeps the exact count for the check.
        EXPECT_GE(records, 200);
        EXPECT_EQ(page.busySpells, 1);
        EXPECT_FALSE(page.busy);
    }
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    EXPECT_FALSE(bytes.contains("Savitri"));
    EXPECT_FALSE(bytes.contains("Krishnamurthy"));
    EXPECT_FALSE(bytes.contains("9900110"));
    // Every photo path starts with this text, so the media paths must not be readable either.
    EXPECT_FALSE(bytes.contains("CLINIC7"));

    // A wrong passphrase does not open the archive: the check cannot finish and is not noted.
    const QString verifiedKey = ComplianceStatusService::kBackupVerifiedKey;
    {
        // Removes the backup's sentence, so that the last status can only come from the check.
        page.statuses.clear();
        ClinicBackupActions::verifyClinicBackup(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        page.typePassphrase(QStringLiteral("monsoon clinic ledger 2025"));
        ASSERT_TRUE(page.waitForStatus());
        EXPECT_EQ(page.statuses.last().text, QStringLiteral("The backup check could not finish. Please try again."));
        EXPECT_FALSE(db.getSetting(verifiedKey).has_value());
    }
    {
        ClinicBackupActions::verifyClinicBackup(page.host(), env);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
        EXPECT_EQ(page.message(), ClinicBackupActions::passphraseMessage(true));
        page.typePassphrase(kPassphrase);
        ASSERT_TRUE(page.waitForDialog(QStringLiteral("This backup works"))) << page.title().toStdString();
        // The check counts what the backup counted.
        EXPECT_EQ(page.message(),
                  QStringLiteral("The encrypted backup opened and its referenced media matched. It contains %1 database "
                                 "records and 50 media files. This check did not replace anything on this device.")
                      .arg(records));
        page.press(QStringLiteral("backup-result-close"));
        ASSERT_TRUE(page.waitForNoDialog());
        // The check that passed is what the compliance page shows as the last verified backup.
        EXPECT_TRUE(db.getSetting(verifiedKey).has_value());
    }

    // The passphrase backup of the same clinic: the SQL shell opens it with the passphrase,
    // sqlite3 without it sees no database.
    const QString hvdb = dir.path() + QStringLiteral("/usb/clinic.hvdb");
    ASSERT_TRUE(clinic->backupTo(hvdb).ok);
    // The key has to be set before the first statement that reads the database. The passphrase
    // goes between single quotes and so must not contain one.
    const auto shell = storage_test::runProgram(storage_test::shellPath(), {hvdb},
                                  "PRAGMA key = '" + kPassphrase.toUtf8() + "';\nSELECT count(*) FROM patients;\n");
    EXPECT_EQ(shell.exitCode, 0) << shell.err.constData();
    EXPECT_EQ(shell.out.trimmed(),  // the key pragma answers "ok", then the count
              "ok\n" + QByteArray::number(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients"))));
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {hvdb, QStringLiteral("SELECT count(*) FROM patients;")});
    // Fails too when the sqlite3 program cannot be started, so it must be installed and on the
    // path.
    ASSERT_TRUE(sqlite.waitForFinished(30'000));
    EXPECT_NE(sqlite.exitCode(), 0);
    EXPECT_TRUE(sqlite.readAllStandardError().contains("file is not a database"));

    // The order matters: background tasks may still use the clinic, so they end first, and the
    // clinic is destroyed last, after the process no longer refers to its factory.
    QThreadPool::globalInstance()->waitForDone();
    ClinicalFileSave::setDialog(nullptr);
    DatabaseFactory::installShared(nullptr);
    clinic.reset();
}
