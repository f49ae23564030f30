/*
 * Runs a full restore against a clinic database in a temporary folder, then checks the wiring's
 * file picker by itself. The first test takes a backup, changes the clinic afterwards, walks
 * through the dialogs by title and object name, and then tells from row counts and names which
 * state each database holds: the live one must match the backup, the kept one the later changes.
 * The second test answers a modal file dialog from a timer. Both wait for the global thread pool
 * before their clinic goes away.
 */
#include "runtime/json_value.h"
#include "backup_actions_rig.h"
#include "screens/backup/backup_screens_wiring.h"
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

// The restore as staff run it from Settings: the file, "Replace this clinic?", the passphrase
// and the PIN, then "This clinic has been restored", over the program's own wiring of the backup
// actions and the process's privileged action guard.
using namespace restoretest;

namespace {
// The process guard over the rig's presence key and registry session (the PIN prompt answers).
void rename(RestoreTestClinic& clinic, int i, const QString& name)
{
    // The number must be the one patient i already has: the kept clinic is later expected to hold
    // 320 rows, 300 + 20, so these upserts change rows and add none.
    SyncStoredRow fields;
    fields.insert(QStringLiteral("patient_number"), SyncStoredValue(QStringLiteral("P-%1").arg(i)));
    fields.insert(QStringLiteral("patient_name"), SyncStoredValue(name));
    clinic.db().patients().upsertPatient(fields);
}
}  // namespace

TEST(ClinicRestoreAction, AnAdministratorRestoresADatabaseBackup)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    clinic->db().saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    clinic->addPatients(0, 300);
    const QString backup = dir.path() + QStringLiteral("/clinic.hvdb");
    ASSERT_TRUE(clinic->backupTo(backup).ok);
    // From here on the clinic differs from its backup, by 20 more patients and five new names, so
    // the checks below can tell the two apart.
    clinic->addPatients(300, 20);
    for (int i = 0; i < 5; ++i)
        rename(*clinic, i, QStringLiteral("Renamed After Backup %1").arg(i));
    const QString deviceId = clinic->db().getDeviceId();

    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(clinic->db(), clinic->roster);
    // Only the picker is replaced, so that no file dialog opens; the other callbacks stay the
    // wiring's.
    env.pickBackupFile = [backup](QWidget*, const QString&) { return std::optional<QString>(backup); };
    backuprig::ActionsPage page;
    ClinicBackupActions::restoreClinicFromFile(page.host(), env);
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Replace this clinic?")));
    EXPECT_TRUE(page.message().endsWith(QStringLiteral("\n\n") + backup));
    page.press(QStringLiteral("backup-restore-confirm"));
    ASSERT_TRUE(page.waitForDialog(QStringLiteral("Backup passphrase")));
    EXPECT_EQ(page.message(), ClinicBackupActions::passphraseMessage(false));
    page.typePassphrase(kPassphrase);
    // Any title other than the passphrase one ends the wait, so a failed restore shows up at once
    // in the next check, with its message, instead of running into the five minute limit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.dialog() && page.title() != QStringLiteral("Backup passphrase"); },
                                300'000));
    EXPECT_EQ(page.title(), QStringLiteral("This clinic has been restored")) << page.message().toStdString();
    EXPECT_TRUE(page.message().contains(QStringLiteral(" tables are back on this device.")));
    EXPECT_TRUE(page.message().contains(QStringLiteral("The clinic that was here before is kept at ")));

    PatientRecordReader reader([&] { return clinic->db().database(); }, std::make_shared<SettableClock>(guardtest::kNow));
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 300);
    EXPECT_FALSE(reader.searchPatients(QStringLiteral("Lakshmi Narayanan 3")).isEmpty());
    EXPECT_TRUE(reader.searchPatients(QStringLiteral("Renamed After Backup")).isEmpty());
    EXPECT_TRUE(reader.searchPatients(QStringLiteral("Lakshmi Narayanan 310")).isEmpty());
    EXPECT_EQ(clinic->db().getDeviceId(), deviceId);
    EXPECT_EQ(clinic->db().getSetting(QStringLiteral("local_data_tenant_namespace")), kNamespace);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), 0);
    EXPECT_EQ(clinic->count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")), 0);

    const QString text = page.message();
    // The 8 is the length of "kept at ", so the path starts at this index. It ends at ". Delete
    // it" and not at the first dot, because a file name may hold dots itself.
    const qsizetype at = text.indexOf(QStringLiteral("kept at ")) + 8;
    const QString kept = text.mid(at, text.indexOf(QStringLiteral(". Delete it"), at) - at);
    {
        SecureBuffer key = clinic->key();
        auto former = ClinicBackupService::open(*clinic->factory, kept, key.view(), true);
        EXPECT_EQ(former->queryValue(QStringLiteral("SELECT COUNT(*) FROM patients")).toInteger(), 320);
        former->close();
    }
    // Pool work ends first, then the clinic closes while its folder still exists.
    QThreadPool::globalInstance()->waitForDone();
    clinic.reset();
}

// The wiring's file dialog opens under the title the action gives it.
TEST(ClinicRestoreAction, TheFileDialogSaysWhatItIsFor)
{
    QTemporaryDir dir;
    RestoreTestClinic clinic(dir.path() + QStringLiteral("/device"));
    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(clinic.db(), clinic.roster);
    for (const QString title : {QStringLiteral("Choose a backup file to restore"), QStringLiteral("Choose a backup file to check")}) {
        QString seen;
        // Set before the call, because the picker blocks in its own event loop; the timer fires
        // inside that loop, once the dialog is the active modal widget.
        QTimer::singleShot(0, [&seen] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = dialog->windowTitle();
            dialog->reject();
        });
        EXPECT_FALSE(env.pickBackupFile(nullptr, title).has_value()) << "a cancelled picker gives nothing";
        EXPECT_EQ(seen, title);
    }
    // A file that cannot be opened is not taken for a database-only backup.
    EXPECT_THROW(env.isFullArchive(dir.path() + QStringLiteral("/missing.hvbackup")), std::exception);
    QThreadPool::globalInstance()->waitForDone();
}
