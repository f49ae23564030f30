/*
 * Seals sample media and patient rows into a temporary clinic, then drives the export page and the
 * check page through their own widgets and compares what the two report. The shared database
 * factory, the screens environment and the settings tiles are installed before a tile is opened,
 * because a page is built from its route string alone. The record total parsed from the export's
 * message is carried into the check, which has to announce the same number. Afterwards the
 * archive's raw bytes are searched for patient text, and a separate database backup is opened with
 * outside command-line tools.
 */
#include "runtime/json_value.h"
#include "screens/backup/backup_check_screen.h"
#include "screens/backup/backup_routes.h"
#include "screens/backup/backup_screens_wiring.h"
#include "screens/backup/clinic_backup_screen.h"
#include "screens/meltaris_app.h"
#include "screens/settings/settings_tile_registry.h"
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

// The full backup as staff reach it: Settings → "Back up this clinic to a file" → passphrase and
// PIN → "Backed up …", then Settings → "Check a backup file" → "This backup works", over the
// program's own wiring of the backup screens, a clinic composed as the program composes it and
// the process's privileged action guard.
using namespace restoretest;

namespace {
// The seal is made for the relative path without the suffix, so a ".partial" file carries the seal
// of its final name. A failed open ends only this helper, with the failure recorded; the caller
// carries on.
void writeSealed(LocalDbService& db, const QString& relative, const QByteArray& plain, const QString& suffix = QString())
{
    const QString file = db.toLocalPath(relative) + suffix;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(ClinicalMediaStore::seal(relative, plain));
}

// Opens the tile's page the way a click on the Settings tile does.
std::unique_ptr<QWidget> openTile(const QString& id)
{
    const std::optional<SettingsTile> tile = SettingsTileRegistry::shared().tile(id);
    // An unknown id, a tile without a builder and a click that pushes no route all give a null
    // page, which the caller's qobject_cast and ASSERT_TRUE turn into a test failure.
    if (!tile || !tile->builder)
        return nullptr;
    QString pushed;
    SettingsTileContext context;
    // Records the route instead of navigating. It writes to a local by reference, so the click has
    // to happen before this function returns.
    context.pushRoute = [&](const QString& route) {
        pushed = route;
        return true;
    };
    std::unique_ptr<QWidget> tileWidget(tile->builder(context));
    // The size is fixed so that the click at (50, 40) lands inside the tile.
    tileWidget->resize(600, 120);
    tileWidget->show();
    QTest::mouseClick(tileWidget.get(), Qt::LeftButton, {}, QPoint(50, 40));
    if (pushed.isEmpty())
        return nullptr;
    std::unique_ptr<QWidget> page(BackupRoutes::build(pushed));
    page->resize(900, 700);
    page->show();
    return page;
}
}  // namespace

TEST(ClinicBackupSettings, AnAdministratorBacksUpTheClinicAndTheCheckAgrees)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    // Held by pointer so the clinic can be closed explicitly at the end, while its temporary
    // folder still exists.
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    LocalDbService& db = clinic->db();
    DatabaseFactory::installShared(clinic->factory);  // as the program's composition does
    db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    for (int i = 0; i < 200; ++i) {
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-%1").arg(i)));
        fields.insert(QStringLiteral("patient_name"), SyncStoredValue(QStringLiteral("Savitri Krishnamurthy %1").arg(i)));
        // Gives 9900110000 to 9900110199, so every number starts with the 9900110 searched for in
        // the archive below.
        fields.insert(QStringLiteral("phone"), SyncStoredValue(QStringLiteral("99001%1").arg(10000 + i)));
        db.patients().upsertPatient(fields);
    }
    // 49 sealed profile photos (the first one empty) and one provider signature still being
    // filed: only its ".partial" file exists.
    for (int i = 0; i < 49; ++i) {
        const QString photo = QStringLiteral("CLINIC7/P-%1/2024-03-01/images/photo.jpg").arg(i);
        // Length and letter both vary: photo 1 is 20,097 bytes of 'b', photo 48 is 24,656 bytes of
        // 'w'. Letters repeat after 26 photos but lengths do not, so no two photos have the same
        // content.
        writeSealed(db, photo, i == 0 ? QByteArray() : QByteArray(20'000 + i * 97, char('a' + i % 26)));
        db.database()->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = ?"),
                               {photo, QStringLiteral("P-%1").arg(i)});
    }
    const QByteArray signatureImage(3'000, 's');
    // The path is derived from the image's own hash, so the image has to be fixed first.
    const QString signature = *ProviderSignaturePath::build(
        u"dr.rao", u"CLINIC7", ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(signatureImage)), u"png");
    writeSealed(db, signature, signatureImage, QStringLiteral(".partial"));
    // Both placeholders are filled in one arg call, so a percent sign inside the signature path
    // would not be taken for a placeholder.
    const QString intent =
        QStringLiteral("{\"correction_id\":null,\"event_kind\":\"provider_signature_filed\",\"provider_profile\":"
                       "{\"id\":\"dr.rao\",\"signature_media_reference\":\"%1\"},\"reference_ids\":[],"
                       "\"resource_id\":\"prov-1\",\"tenant_namespace\":\"%2\",\"version\":1}")
            .arg(signature, kNamespace);
    // The last column is the hash of the exact UTF-8 text stored beside it; any edit to the JSON
    // has to go through the same variable to keep the two in step.
    db.database()->execute(QStringLiteral("INSERT INTO provider_signature_filing_intents VALUES (?, 'prov-1', ?, ?)"),
                           {kNamespace, intent, ProtocolV2Framing::hexLower(CryptoPrimitives::sha256(intent.toUtf8()))});

    const QString archive = dir.path() + QStringLiteral("/usb/clinic.hvbackup");
    QDir().mkpath(dir.path() + QStringLiteral("/usb"));
    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(db, clinic->roster);
    // Fixed answers take the place of the file choosers, and both name one archive, so the check
    // reads what the export wrote. The path is captured by value because the installed environment
    // keeps its own copy of these callbacks.
    env.pickDestination = [archive](QWidget*) { return std::optional<QString>(archive); };
    env.pickBackupFile = [archive](QWidget*) { return std::optional<QString>(archive); };
    BackupScreensEnvironment::install(env);
    MeltarisApp::installSettingsTiles();

    int records = 0;
    {
        std::unique_ptr<QWidget> page = openTile(QStringLiteral("backup-to-file"));
        auto* backup = qobject_cast<ClinicBackupScreen*>(page.get());
        ASSERT_TRUE(backup);
        backup->passphraseField()->setFocus();
        QTest::keyClicks(backup->passphraseField()->lineEditor(), kPassphrase);
        backup->startButton()->click();
        EXPECT_FALSE(backup->startButton()->isEnabled());  // "Working" until the export ends
        // Waits up to five minutes while still running the event loop, and stops as soon as the
        // page shows any outcome, success or failure; the pattern below tells them apart.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !backup->outcomeText().isEmpty(); }, 300'000));
        // 50 is the 49 photos, the empty one included, plus the signature that exists only as
        // ".partial".
        static const QRegularExpression done(
            QStringLiteral("^Backed up (\\d+) database records and 50 media files in an encrypted backup\\.$"));
        const QRegularExpressionMatch m = done.match(backup->outcomeText());
        ASSERT_TRUE(m.hasMatch()) << backup->outcomeText().toStdString();
        records = m.captured(1).toInt();
        // A lower bound only: the 200 patients are certain, and rows of other tables add to the
        // total.
        EXPECT_GE(records, 200);
    }
    QFile file(archive);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    file.close();
    // Names and phone digits come from database rows, CLINIC7 from the media paths, so neither
    // contents nor file names may be readable in the archive.
    EXPECT_FALSE(bytes.contains("Savitri"));
    EXPECT_FALSE(bytes.contains("Krishnamurthy"));
    EXPECT_FALSE(bytes.contains("9900110"));
    EXPECT_FALSE(bytes.contains("CLINIC7"));

    {
        std::unique_ptr<QWidget> page = openTile(QStringLiteral("check-backup"));
        auto* check = qobject_cast<BackupCheckScreen*>(page.get());
        ASSERT_TRUE(check);
        check->chooseButton()->click();
        QTest::keyClicks(check->passphraseField()->lineEditor(), kPassphrase);
        check->checkButton()->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !check->outcomeText().isEmpty(); }, 300'000));
        // The words after the number make the match exact: a total of 512 would not pass for 5120.
        EXPECT_TRUE(check->outcomeText().startsWith(QStringLiteral("This backup works: %1 database records").arg(records)))
            << check->outcomeText().toStdString();
        EXPECT_TRUE(check->outcomeText().endsWith(QStringLiteral("and 50 media files.")))
            << check->outcomeText().toStdString();
    }

    // The passphrase backup of the same clinic: the SQL shell opens it with the passphrase,
    // sqlite3 without it sees no database.
    const QString hvdb = dir.path() + QStringLiteral("/usb/clinic.hvdb");
    ASSERT_TRUE(clinic->backupTo(hvdb).ok);
    // The key has to be given before the first query reads a page. The passphrase is pasted
    // between single quotes, so it must not contain one.
    const auto shell = storage_test::runProgram(storage_test::shellPath(), {hvdb},
                                  "PRAGMA key = '" + kPassphrase.toUtf8() + "';\nSELECT count(*) FROM patients;\n");
    EXPECT_EQ(shell.exitCode, 0) << shell.err.constData();
    // With 200 patients the trimmed output is "ok", a newline and "200". The expected count is
    // read from the live clinic.
    EXPECT_EQ(shell.out.trimmed(),  // the key pragma answers "ok", then the count
              "ok\n" + QByteArray::number(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients"))));
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {hvdb, QStringLiteral("SELECT count(*) FROM patients;")});
    ASSERT_TRUE(sqlite.waitForFinished(30'000));
    EXPECT_NE(sqlite.exitCode(), 0);
    EXPECT_TRUE(sqlite.readAllStandardError().contains("file is not a database"));

    // Order matters: background work ends first, then the shared pointer to the clinic's factory
    // is cleared, and only then is the clinic destroyed.
    QThreadPool::globalInstance()->waitForDone();
    DatabaseFactory::installShared(nullptr);
    clinic.reset();
}
