/*
 * Builds an encrypted clinic database and its media files in a temporary directory, then drives
 * the backup and check screens through callbacks that call the real export and verify code. SetUp
 * leaves a closed database and a filled environment, and each test builds its screens from that
 * environment. In the first test one archive runs through the whole path: the backup screen writes
 * it, its raw bytes are searched for patient data, and the check screen opens it with the right
 * and then a wrong passphrase.
 */
#include "screens/backup/backup_check_screen.h"
#include "screens/backup/clinic_backup_screen.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/security/clinical_canonical_database_export_authorization.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {
// Encrypts the live database in SetUp and is handed, with its path, to the snapshot export and to
// the check, so all three places must use the same value.
const QByteArray kLiveKey("9c1d7e42-0b6a-4f3e-8d21-5a7c3e9b1f60");
// Stored in device_settings, given to the exporter and used for the fingerprints the check
// accepts; the three must agree.
const QString kTenant = QStringLiteral("7a1e5c3b-2d4f-4e6a-9b8c-0d1e2f3a4b5c");

// Lets every request through and counts it, so a test can tell whether an export got as far as
// using its grant.
class CountingAuthorization final : public ClinicalCanonicalDatabaseExportAuthorization {
public:
    void consume() override { ++consumed; }
    int consumed = 0;
};

// A clinic of 200 patients (and its tenant setting: 201 records) with 50 media files (one of
// them empty) and the backup screens over the real exporter and check.
class BackupScreensTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root + QStringLiteral("/media"));
        livePath = root + QStringLiteral("/clinic_local.db");
        DatabaseOpenOptions o;
        o.key = SecureBuffer(kLiveKey);
        o.singleInstance = false;
        auto db = factory.open(livePath, std::move(o));
        // Only patients and device_settings get rows; local_documents stays empty, so the total is
        // 200 + 0 + 1 = 201.
        db->executeScript(QStringLiteral(
            "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, patient_name TEXT, phone TEXT, "
            "profile_photo_path TEXT);"
            "CREATE TABLE local_documents (id INTEGER PRIMARY KEY, patient_id TEXT, file_path TEXT, doc_type TEXT);"
            "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');")
                              .arg(kTenant));
        db->transaction([&](Database& tx) {
            for (int i = 0; i < 200; ++i) {
                const QString photo =
                    i < 50 ? QStringLiteral("CLINIC42/P%1/2024-03-01/images/photo.jpg").arg(i) : QString();
                // Patient 0 gets the phone 9900100000 and patient 199 gets 9900100199, so one
                // search for 9900100 covers them all. Patients from 50 on store a null photo path.
                tx.execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, phone, profile_photo_path) "
                                          "VALUES (?, ?, ?, ?)"),
                           {QStringLiteral("P%1").arg(i), QStringLiteral("Savitri Krishnamurthy %1").arg(i),
                            QStringLiteral("9900%1").arg(100000 + i),
                            photo.isEmpty() ? SqlValue() : SqlValue(photo)});
                if (!photo.isEmpty()) {
                    const QString file = root + QStringLiteral("/media/") + photo;
                    QDir().mkpath(QFileInfo(file).absolutePath());
                    QFile f(file);
                    f.open(QIODevice::WriteOnly);
                    // Patient 1 has 20,001 bytes of 'b' and patient 27 has 20,027 bytes of the
                    // same letter, so no two files are alike.
                    f.write(i == 0 ? QByteArray() : QByteArray(20'000 + i, char('a' + i % 26)));
                }
            }
        });
        // Closed here so that the export and the check work from the finished file by its path.
        db->close();

        env.isAdministrator = [this] { return admin; };
        env.pickDestination = [this](QWidget*) { return std::optional<QString>(dir.path() + QStringLiteral("/clinic.hvbackup")); };
        env.pickBackupFile = [this](QWidget*) { return std::optional<QString>(dir.path() + QStringLiteral("/clinic.hvbackup")); };
        env.requestAuthorization = [this] { return authorization; };
        env.exportFull = [this](const QString& dest, ClinicalCanonicalDatabaseExportAuthorization& auth, const QString& pass) {
            auth.consume();
            ClinicFullBackupExporter::Inputs in;
            in.destination = dest;
            in.factory = &factory;
            in.passphrase = pass;
            in.workRoot = root;
            in.storageKey = QStringLiteral("CLINIC42");
            in.tenantNamespace = kTenant;
            // The passphrase is copied into the function, which therefore does not depend on the
            // caller's string. The snapshot goes to the path the exporter passes in.
            in.exportSnapshot = [this, pass](const QString& p) {
                return ClinicBackupService::exportClinic(p, factory, kLiveKey, livePath, pass);
            };
            // Gives the file in chunks of at most 65,536 bytes and an empty optional at its end.
            // The empty photo gives that end on the first call, yet still counts as one of the 50
            // files. The shared pointer keeps the file open as long as the returned function
            // exists.
            in.openMedia = [this](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
                auto f = std::make_shared<QFile>(root + QStringLiteral("/media/") + rel);
                if (!f->open(QIODevice::ReadOnly))
                    throw std::runtime_error("missing");
                return [f]() -> std::optional<QByteArray> {
                    QByteArray c = f->read(65'536);
                    return c.isEmpty() ? std::nullopt : std::optional<QByteArray>(c);
                };
            };
            return ClinicFullBackupExporter::exportArchive(in);
        };
        env.check = [this](const QString& path, const QString& pass) {
            return ClinicBackupArchiveCheck::verify(path, ClinicBackupFingerprint::acceptedFor(kTenant, {}), pass, root,
                                                    factory, kLiveKey, livePath);
        };
    }

    // Declared first and so destroyed last: the directory goes only after the factory and the
    // environment.
    QTemporaryDir dir;
    DatabaseFactory factory;
    QString root, livePath;
    bool admin = true;
    std::shared_ptr<CountingAuthorization> authorization = std::make_shared<CountingAuthorization>();
    BackupScreensEnvironment env;
};
}  // namespace

TEST_F(BackupScreensTest, AdministratorBacksUpByKeyboardAndTheCheckAgrees)
{
    ClinicBackupScreen backup(env);
    backup.resize(900, 640);
    backup.show();
    // A passphrase that breaks the rule starts nothing.
    backup.passphraseField()->setText(QStringLiteral("short"));
    backup.startButton()->click();
    EXPECT_TRUE(backup.startButton()->isEnabled());
    EXPECT_EQ(authorization->consumed, 0);
    backup.passphraseField()->setText(QStringLiteral("monsoon clinic ledger 2024"));
    backup.startButton()->click();
    EXPECT_FALSE(backup.startButton()->isEnabled());  // "Working" until the export ends
    // The outcome stays empty while the export runs, so any text means it has ended.
    waitUntil([&] { return !backup.outcomeText().isEmpty(); });
    EXPECT_EQ(backup.outcomeText(),
              QStringLiteral("Backed up 201 database records and 50 media files in an encrypted backup."));
    EXPECT_EQ(authorization->consumed, 1);
    backup.grab().save(dir.path() + QStringLiteral("/backup.png"));
    if (const QByteArray out = qgetenv("HALVYRA_SCREEN_GRABS"); !out.isEmpty())
        backup.grab().save(QString::fromLocal8Bit(out) + QStringLiteral("/backup_screen.png"));

    QFile archive(dir.path() + QStringLiteral("/clinic.hvbackup"));
    // Stops the test if the archive is missing, because the searches below would pass on empty
    // bytes.
    ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
    const QByteArray bytes = archive.readAll();
    EXPECT_FALSE(bytes.contains("Savitri"));
    EXPECT_FALSE(bytes.contains("9900100"));

    BackupCheckScreen check(env);
    check.resize(900, 640);
    check.show();
    check.setChosenFile(dir.path() + QStringLiteral("/clinic.hvbackup"));
    check.passphraseField()->setText(QStringLiteral("monsoon clinic ledger 2024"));
    check.checkButton()->click();
    waitUntil([&] { return !check.outcomeText().isEmpty(); });
    EXPECT_TRUE(check.outcomeText().startsWith(QStringLiteral("This backup works: 201 database records")))
        << check.outcomeText().toStdString();
    EXPECT_TRUE(check.outcomeText().endsWith(QStringLiteral("and 50 media files.")));
    if (const QByteArray out = qgetenv("HALVYRA_SCREEN_GRABS"); !out.isEmpty())
        check.grab().save(QString::fromLocal8Bit(out) + QStringLiteral("/check_screen.png"));

    check.passphraseField()->setText(QStringLiteral("monsoon clinic ledger 2025"));
    check.checkButton()->click();
    // The click must have cleared the earlier outcome, since this wait ends on any text and the
    // result of the first check would otherwise be read again.
    waitUntil([&] { return !check.outcomeText().isEmpty(); });
    EXPECT_EQ(check.outcomeText(), QStringLiteral("This backup cannot be trusted"));
}

TEST_F(BackupScreensTest, OthersAreToldAnAdministratorIsRequired)
{
    // Set before the screens are built, as their outcome is read straight after construction.
    admin = false;
    ClinicBackupScreen backup(env);
    BackupCheckScreen check(env);
    EXPECT_EQ(backup.outcomeText(), QStringLiteral("administrator_required"));
    EXPECT_EQ(check.outcomeText(), QStringLiteral("administrator_required"));
    EXPECT_FALSE(backup.startButton()->isEnabled());
    EXPECT_FALSE(check.checkButton()->isEnabled());
    EXPECT_EQ(authorization->consumed, 0);
}
