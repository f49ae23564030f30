#include "restore_test_clinic.h"

#include "services/backup/clinic_backup_restore.h"
#include "services/backup/local_db_clinic_backup.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_source.h"
#include "services/security/privileged_guard_rig.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// Backups carried to a device of another clinic, on clinics composed as the program composes
// them: a restore there is refused with the sentence that says whose backup it is and the clinic
// stays as it was, while "Check a backup file" checks every record (and every file) of the backup
// on any device that has its passphrase.
using namespace restoretest;

namespace {

const QString kOtherNamespace = QStringLiteral("7c2e9a41-5b3d-4f8e-a1c6-2d9b0e4f7a35");

class OtherClinicBackup : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            RestoreTestClinic home(dir.path() + QStringLiteral("/home"));
            home.addPatients(0, 8);
            const QString rel = home.writeMedia(QStringLiteral("P-1"), QStringLiteral("face.jpg"), QStringLiteral("images"),
                                                QByteArray(6000, 'f'));
            home.db().database()->execute(
                QStringLiteral("UPDATE patients SET profile_photo_path = ? WHERE patient_number = 'P-1'"), {rel});
            ASSERT_TRUE(home.exportArchive(archive()).ok);
            ASSERT_TRUE(home.backupTo(passphraseBackup()).ok);
        }
        other = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/other"), kOtherNamespace,
                                                    QStringLiteral("CLINIC9"));
        // More records than the backup holds: compared with them, the backup would read as older.
        other->addPatients(100, 12);
        DatabaseFactory::installShared(other->factory);  // as the program's composition does
        rig.arm();
        restores = std::make_unique<LocalDbClinicRestore>(other->db(), other->roster);
    }
    void TearDown() override
    {
        restores.reset();
        DatabaseFactory::installShared(nullptr);
        other.reset();
    }
    // The clinic's records; the open's own bookkeeping (device settings it stamps, the sync
    // bootstrap's progress) is left out, as every open writes it.
    QStringList records()
    {
        QStringList out = other->dump();
        out.removeIf([](const QString& line) {
            return line.startsWith(QLatin1String("device_settings|")) || line.startsWith(QLatin1String("sync_bootstrap_"));
        });
        return out;
    }
    QString archive() const { return dir.path() + QStringLiteral("/home.hvbackup"); }
    QString passphraseBackup() const { return dir.path() + QStringLiteral("/home.hvdb"); }
    ClinicBackupReport restore(const QString& path, bool fullArchive, const QString& passphrase = kPassphrase)
    {
        const auto source = LocalDbRestoreSource::capture(path);
        PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                          QStringLiteral("file_restore"), QStringLiteral("clinic"));
        LocalDbRestoreAuthorization authorization = LocalDbRestoreAuthorization::fromGrant(path, std::move(grant), source,
                                                                                           rig.guard);
        return restores->restoreClinicFromBackup(path, authorization, passphrase, fullArchive);
    }

    QTemporaryDir dir;
    guardtest::Rig rig;
    std::unique_ptr<RestoreTestClinic> other;
    std::unique_ptr<LocalDbClinicRestore> restores;
};

TEST_F(OtherClinicBackup, ARestoreIsRefusedWithTheSentenceThatSaysWhoseBackupItIs)
{
    const QStringList before = records();
    const struct {
        const char* kind;
        QString path;
        bool fullArchive;
    } files[] = {
        {"a full backup", archive(), true},
        {"a passphrase backup", passphraseBackup(), false},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.kind);
        const ClinicBackupReport report = restore(f.path, f.fullArchive);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.message.value_or(QString()), ClinicBackupRestore::kOtherTenant);
        EXPECT_EQ(lineDifference(records(), before).toStdString(), "") << "refused";
        // A wrong passphrase is not told as another clinic's backup.
        const ClinicBackupReport wrong = restore(f.path, f.fullArchive, QStringLiteral("not the passphrase"));
        EXPECT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.message.value_or(QString()), ClinicBackupRestore::kRestoreFailed);
        EXPECT_EQ(lineDifference(records(), before).toStdString(), "") << "wrong passphrase";
    }
    EXPECT_EQ(other->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 12);
}

TEST_F(OtherClinicBackup, CheckingABackupWorksOnAnyDeviceThatHasItsPassphrase)
{
    LocalDbClinicBackup backups(other->db());
    const ClinicBackupReport full = backups.verifyClinicBackup(archive(), true, kPassphrase);
    EXPECT_TRUE(full.ok) << full.message.value_or(QString()).toStdString();
    EXPECT_EQ(full.message.value_or(QString()), LocalDbClinicBackup::kOtherClinic);
    EXPECT_EQ(full.mediaFileCount, 1);
    EXPECT_EQ(full.tableCounts.value(QStringLiteral("patients")), 8);

    const ClinicBackupReport plain = backups.verifyClinicBackup(passphraseBackup(), false, kPassphrase);
    EXPECT_TRUE(plain.ok) << plain.message.value_or(QString()).toStdString();
    EXPECT_EQ(plain.message.value_or(QString()), LocalDbClinicBackup::kOtherClinic);
    EXPECT_EQ(plain.tableCounts.value(QStringLiteral("patients")), 8);

    // Without the passphrase nothing is said to work.
    for (const bool fullArchive : {true, false}) {
        ClinicBackupReport wrong;
        try {
            wrong = backups.verifyClinicBackup(fullArchive ? archive() : passphraseBackup(), fullArchive,
                                               QStringLiteral("not the passphrase"));
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(wrong.ok) << fullArchive;
    }
}

}  // namespace
