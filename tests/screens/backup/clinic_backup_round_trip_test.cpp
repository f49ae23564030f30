#include "screens/backup/backup_screens_wiring.h"
#include "services/local_db/restore_test_clinic.h"
#include "services/privacy/erasable_patient.h"
#include "services/security/privileged_guard_rig.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

// A clinic backed up to a full archive, checked and restored over itself through the program's
// wiring of the backup actions: every clinical row comes back as it was, and the counts the three
// reports give differ only by the tables a restore hands back to this device (sync bookkeeping
// that the bootstrap rebuilds, the search indexes it rebuilds, this device's own settings).
using namespace restoretest;

namespace {
// Tables whose rows belong to this device or are rebuilt from the others after a restore.
bool rebuiltOrDevices(const QString& table)
{
    static const QStringList prefixes{
        QStringLiteral("clinical_search"), QStringLiteral("patients_search"), QStringLiteral("drive_"),
        QStringLiteral("sync_entity_state"), QStringLiteral("sync_applied_events"), QStringLiteral("sync_bootstrap_"),
        QStringLiteral("sync_drive_"), QStringLiteral("sync_quarantine"), QStringLiteral("sync_media_recovery_queue"),
        QStringLiteral("sync_queue"), QStringLiteral("upload_queue"), QStringLiteral("clinical_media_local_publications"),
        QStringLiteral("device_settings")};
    return std::any_of(prefixes.cbegin(), prefixes.cend(), [&](const QString& p) { return table.startsWith(p); });
}

QStringList clinicalRows(RestoreTestClinic& clinic)
{
    QStringList out;
    for (const QString& line : clinic.dump())
        if (!rebuiltOrDevices(line.section(u'|', 0, 0)))
            out.append(line);
    return out;
}
}  // namespace

TEST(ClinicBackupRoundTrip, ARestoredArchiveHoldsEveryClinicalRowAndItsCountsDifferOnlyByDeviceBookkeeping)
{
    QTemporaryDir dir;
    guardtest::Rig rig;
    guardtest::ProcessGuard guard(rig);
    auto clinic = std::make_unique<RestoreTestClinic>(dir.path() + QStringLiteral("/device"));
    LocalDbService& db = clinic->db();
    DatabaseFactory::installShared(clinic->factory);
    db.saveSetting(QStringLiteral("is_admin"), QStringLiteral("true"));
    db.saveSetting(QStringLiteral("clinic_name"), QStringLiteral("Mylapore Dental"));
    // Patients with a visit, a bill, a text document, a rating and a message each, through the
    // stores (each row with its sync event), and three scanned documents with their files.
    QStringList numbers;
    for (int i = 0; i < 4; ++i)
        numbers.append(erasable_patient::file(db, QStringLiteral("Revathi Subramanian %1").arg(i)));
    for (int i = 0; i < 3; ++i)
        clinic->addDocument(numbers[i], QStringLiteral("scan-%1").arg(i), QStringLiteral("report"),
                            QByteArray(5000 + i, char('a' + i)));
    db.waitForSyncStateBootstrap();
    const QStringList before = clinicalRows(*clinic);
    const qint64 syncedBefore = clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state"));
    for (const char* table : {"patients", "appointments", "bills", "local_documents", "message_logs", "star_ratings"})
        ASSERT_GT(clinic->count(QStringLiteral("SELECT COUNT(*) FROM ") + QString::fromLatin1(table)), 0) << table;

    BackupScreensEnvironment env = BackupScreensWiring::forLocalDb(db, clinic->roster);
    const QString archive = dir.path() + QStringLiteral("/clinic.hvbackup");
    const auto authorization = env.requestAuthorization();
    const ClinicBackupReport made = env.exportFull(archive, *authorization, kPassphrase);
    ASSERT_TRUE(made.ok) << made.message.value_or(QString()).toStdString();
    const ClinicBackupReport checked = env.check(archive, env.isFullArchive(archive), kPassphrase);
    ASSERT_TRUE(checked.ok) << checked.message.value_or(QString()).toStdString();
    const auto request = env.captureRestore(archive);
    env.authorizeRestore(*request);
    const ClinicBackupReport restored = env.restore(*request, kPassphrase, true);
    ASSERT_TRUE(restored.ok) << restored.message.value_or(QString()).toStdString();

    // The check counts the archive's database as the backup did; all three name the same files.
    EXPECT_EQ(checked.tableCounts, made.tableCounts);
    EXPECT_EQ(made.mediaFileCount, 3);
    EXPECT_EQ(checked.mediaFileCount, 3);
    EXPECT_EQ(restored.mediaFileCount, 3);
    // The restore counts the clinic after it has handed the sync bookkeeping back to the
    // bootstrap and rebuilt the search indexes: fewer rows in those tables, the same elsewhere.
    EXPECT_LT(restored.totalRows(), made.totalRows());
    QStringList differing;
    for (auto it = made.tableCounts.cbegin(); it != made.tableCounts.cend(); ++it)
        if (restored.tableCounts.value(it.key(), -1) != it.value())
            differing.append(it.key());
    for (const QString& table : differing)
        EXPECT_TRUE(rebuiltOrDevices(table)) << table.toStdString() << ": " << made.tableCounts.value(table) << " backed up, "
                                             << restored.tableCounts.value(table, -1) << " restored";
    EXPECT_TRUE(differing.contains(QStringLiteral("sync_entity_state")));

    // Every clinical row is back as it was, and the bootstrap hands every record to sync again.
    EXPECT_EQ(clinicalRows(*clinic), before) << lineDifference(clinicalRows(*clinic), before).toStdString();
    db.waitForSyncStateBootstrap();
    EXPECT_GE(clinic->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state")), syncedBefore);

    QThreadPool::globalInstance()->waitForDone();
    DatabaseFactory::installShared(nullptr);
    clinic.reset();
}
