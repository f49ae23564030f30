#include "runtime/json_value.h"
#include "screens/backup/backup_routes.h"
#include "screens/backup/backup_screens_wiring.h"
#include "screens/backup/clinic_restore_screen.h"
#include "screens/meltaris_app.h"
#include "screens/settings/settings_tile_registry.h"
#include "services/local_db/restore_test_clinic.h"
#include "services/patients/patient_record_reader.h"
#include "services/security/privileged_guard_rig.h"
#include "support/wait_until.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QTemporaryDir>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QThreadPool>
#include <QTimer>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

// The restore as staff reach it: Settings → "Restore this clinic from a file" → the file →
// "Replace this clinic?" → passphrase and PIN → "This clinic has been restored", over the
// program's own wiring of the backup screens and the process's privileged action guard.
using namespace restoretest;

namespace {
// The process guard over the rig's presence key and registry session (the PIN prompt answers).
void rename(RestoreTestClinic& clinic, int i, const QString& name)
{
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-%1").arg(i)));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
    clinic.db().patients().upsertPatient(fields);
}
}  // namespace

TEST(ClinicRestoreScreen, AnAdministratorRestoresABackupThroughTheSettingsTile)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    clinic->db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    clinic->addPatients(0, 300);
    const QString backup = dir.path() + QStringLiteral("/clinic.hvdb");
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    clinic->addPatients(300, 20);
    for (int i = 0; i < 5; ++i)
        rename(*clinic, i, QStringLiteral("Renamed After Backup %1").arg(i));
    const QString deviceId = clinic->db().getDeviceId();

    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(clinic->db(), clinic->roster);
    env.pickBackupFile = [backup](QWidget*) { return std::optional<QString>(backup); };
    BackupScreensEnvironment::install(env);

    // Settings: the tile is filled and opens the restore page.
    MeltarisApp::installSettingsTiles();
    const std::optional<SettingsTile> tile = SettingsTileRegistry::shared().tile(QStringLiteral("restore-backup"));
    ASSERT_TRUE(tile && tile->builder);
    EXPECT_EQ(tile->title, QStringLiteral("Restore this clinic from a file"));
    QString pushed;
    SettingsTileContext context;
    context.pushRoute = [&](const QString& route) {
        pushed = route;
        return true;
    };
    std::unique_ptr<QWidget> tileWidget(tile->builder(context));
    ASSERT_TRUE(tileWidget);
    tileWidget->resize(600, 120);
    tileWidget->show();
    QTest::mouseClick(tileWidget.get(), Qt::LeftButton, {}, QPoint(50, 40));
    ASSERT_EQ(pushed, QStringLiteral("/restore-clinic"));
    std::unique_ptr<QWidget> page(BackupRoutes::build(pushed));
    auto* screen = qobject_cast<ClinicRestoreScreen*>(page.get());
    ASSERT_TRUE(screen);
    screen->resize(900, 700);
    screen->show();

    screen->chooseButton()->click();
    EXPECT_EQ(screen->confirmationTitle(), QStringLiteral("Replace this clinic?"));
    EXPECT_TRUE(screen->confirmationText().endsWith(QStringLiteral("\n\n") + backup));
    screen->confirmButton()->click();
    screen->passphraseField()->setText(kPassphrase);
    screen->restoreButton()->click();
    waitUntil([&] { return !screen->outcomeTitle().isEmpty(); });
    EXPECT_EQ(screen->outcomeTitle(), QStringLiteral("This clinic has been restored")) << screen->outcomeText().toStdString();
    EXPECT_TRUE(screen->outcomeText().contains(QStringLiteral("The clinic that was here before is kept at ")));

    PatientRecordReader reader([&] { return clinic->db().database(); }, std::make_shared<SettableClock>(guardtest::kNow));
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 300);
    EXPECT_FALSE(reader.searchPatients(QStringLiteral("Lakshmi Narayanan 3")).isEmpty());
    EXPECT_TRUE(reader.searchPatients(QStringLiteral("Renamed After Backup")).isEmpty());
    EXPECT_TRUE(reader.searchPatients(QStringLiteral("Lakshmi Narayanan 310")).isEmpty());
    EXPECT_EQ(clinic->db().getDeviceId(), deviceId);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);

    const QString text = screen->outcomeText();
    const qsizetype at = text.indexOf(QStringLiteral("kept at ")) + 8;
    const QString kept = text.mid(at, text.indexOf(QStringLiteral(". Delete it"), at) - at);
    {
        SecureBuffer key = clinic->key();
        auto former = ClinicBackupService::_open(*clinic->factory, kept, key.view(), true);
        EXPECT_EQ(former->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients")).toInteger(), 320);
        former->close();
    }
    page.reset();
    tileWidget.reset();
    QThreadPool::globalInstance()->waitForDone();
    clinic.reset();
}

// The passphrase typed and Enter pressed, as staff do: the restore runs once and says how it
// ended; the key does not go on to the page's other buttons (the file is not asked for again),
// and the keyboard stays on the page, on the file button, once the work is over.
TEST(ClinicRestoreScreen, EnterInThePassphraseRestoresAndAsksForNoOtherFile)
{
    int picks = 0;
    int restores = 0;
    BackupScreensEnvironment env;
    env.isAdministrator = [] { return true; };
    env.pickBackupFile = [&picks](QWidget*) {
        ++picks;
        return std::optional<QString>(QStringLiteral("/backups/clinic.hvbackup"));
    };
    env.isFullArchive = [](const QString&) { return true; };
    env.restoreFromFile = [&restores](const QString&, const QString&, bool) {
        ++restores;
        ClinicBackupReport report;
        report.fullArchive = true;
        report.message = QStringLiteral("The passphrase did not open this backup.");
        return report;
    };
    ClinicRestoreScreen screen(env);
    screen.resize(900, 700);
    screen.show();
    QApplication::setActiveWindow(&screen);
    screen.chooseButton()->click();
    screen.confirmButton()->click();
    ASSERT_EQ(picks, 1);
    QLineEdit* line = screen.passphraseField()->lineEditor();
    ASSERT_TRUE(line);
    line->setFocus();
    ASSERT_TRUE(line->hasFocus());
    QTest::keyClicks(line, QStringLiteral("wrong passphrase 1"));
    QTest::keyClick(line, Qt::Key_Return);
    waitUntil([&] { return !screen.outcomeTitle().isEmpty(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(restores, 1);
    EXPECT_EQ(picks, 1) << "Enter did not reach the file button";
    // The keyboard is still on the page (Escape leaves it, Tab goes on from the file button).
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_TRUE(screen.isAncestorOf(QApplication::focusWidget()));
    EXPECT_TRUE(screen.chooseButton()->hasFocus());
    EXPECT_EQ(screen.outcomeTitle(), QStringLiteral("Restore needs attention"));
    EXPECT_TRUE(screen.outcomeText().startsWith(QStringLiteral("The passphrase did not open this backup.")));
}

// The program's file dialogs say what they are for: the save of a backup, and the picker of the
// check page and of the restore page, each under its own title.
TEST(ClinicRestoreScreen, TheFileDialogsSayWhatTheyAreFor)
{
    QTemporaryDir dir;
    RestoreTestClinic clinic(dir.path() + QStringLiteral("/device"));
    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(clinic.db(), clinic.roster);
    struct Seen {
        QString title;
        QString file;
    };
    // Reads the dialog that the call opens and closes it as a person cancelling would.
    const auto seenWhile = [](const std::function<void()>& open) {
        Seen seen;
        QTimer::singleShot(0, [&seen] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen.title = dialog->windowTitle();
            seen.file = QFileInfo(dialog->selectedFiles().value(0)).fileName();
            dialog->reject();
        });
        open();
        return seen;
    };
    QWidget restorePage;
    restorePage.setProperty("route", QStringLiteral("/restore-clinic"));
    QWidget checkPage;
    checkPage.setProperty("route", QStringLiteral("/backup-check"));
    std::optional<QString> picked = QStringLiteral("not asked");
    const Seen save = seenWhile([&] { picked = env.pickDestination(nullptr); });
    EXPECT_EQ(save.title.toStdString(), "Save clinic backup");
    EXPECT_EQ(save.file.toStdString(), "halvyra-backup.hvbackup");
    EXPECT_FALSE(picked.has_value()) << "a cancelled save writes nothing";
    EXPECT_EQ(seenWhile([&] { picked = env.pickBackupFile(&restorePage); }).title.toStdString(),
              "Choose a backup file to restore");
    EXPECT_EQ(seenWhile([&] { picked = env.pickBackupFile(&checkPage); }).title.toStdString(),
              "Choose a backup file to check");
    EXPECT_FALSE(picked.has_value());
    QThreadPool::globalInstance()->waitForDone();
}
