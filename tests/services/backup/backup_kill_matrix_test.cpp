/*
 * Runs a backup export in a child process that kills itself at a named step, then judges from the
 * parent what is left on disk. The parent builds a clinic in a new folder, starts the Child test
 * by name with a role such as "full:frame-100", and passes the folder in an environment variable.
 * The child splits the role into kind and step and installs observers that compare the steps they
 * see with the wanted one. Afterwards the parent sweeps the working files and checks both folders
 * and the backup itself.
 */
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_composite_backup_file_output.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/clinic_working_file_sweep.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/test_child_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

// A child process exports and is killed (SIGKILL) right after one durable step; the parent
// then finds the destination absent or complete, an earlier backup unchanged, and, after the
// start-up clean-up, nothing temporary left (in the data root or beside the destination).
namespace {
const QByteArray kLiveKey("5e0a1c7d-3b2f-4a9e-8c6d-1f2e3d4c5b6a");
const QString kPassphrase = QStringLiteral("kill matrix passphrase");
const QString kTenant = QStringLiteral("ab").repeated(32);

QString folderOf(const QString& base, const char* name) { return base + QLatin1Char('/') + QLatin1String(name); }

// Lays out what both processes share: root holds the live database and the media, usb receives the
// backup. The database is closed at the end, before the child opens the same file.
void makeClinic(const QString& base)
{
    const QString root = folderOf(base, "root");
    QDir().mkpath(root + QStringLiteral("/media"));
    QDir().mkpath(folderOf(base, "usb"));
    DatabaseFactory factory;
    DatabaseOpenOptions o;
    o.key = SecureBuffer(kLiveKey);
    o.singleInstance = false;
    auto db = factory.open(root + QStringLiteral("/clinic_local.db"), std::move(o));
    db->executeScript(QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_number TEXT, profile_photo_path TEXT);"
                                     "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                     "INSERT INTO device_settings VALUES ('local_data_tenant_namespace', '%1');")
                          .arg(kTenant));
    db->transaction([&](Database& tx) {
        // The archive must run to at least 200 frames for the frame-200 row to kill its child, so
        // cutting the number of photos can break that row.
        for (int i = 0; i < 70; ++i) {
            // The first folder is the storage key that runChild gives the exporter; the two have
            // to agree for the media to be accepted.
            const QString photo = QStringLiteral("CLINIC42/P%1/2024-05-01/images/photo.jpg").arg(i);
            tx.execute(QStringLiteral("INSERT INTO patients (patient_number, profile_photo_path) VALUES (?, ?)"),
                       {QStringLiteral("P%1").arg(i), photo});
            const QString file = root + QStringLiteral("/media/") + photo;
            QDir().mkpath(QFileInfo(file).absolutePath());
            QFile f(file);
            f.open(QIODevice::WriteOnly);
            // Length and letter both follow the index, so no two photos have the same content:
            // photo 0 is 3000 times 'a', photo 27 is 3027 times 'b'.
            f.write(QByteArray(3'000 + i, char('a' + i % 26)));
        }
    });
    db->close();
}

// The child: one export of the kind and step its role names ("full:<step>" or "hvdb:<step>").
void runChild(const QString& base, const QString& role)
{
    const QString kind = role.section(QLatin1Char(':'), 0, 0);
    const QString at = role.section(QLatin1Char(':'), 1);
    const QString root = folderOf(base, "root");
    const QString live = root + QStringLiteral("/clinic_local.db");
    DatabaseFactory factory;
    // A full export makes its snapshot through this same observer, so "snapshot-copied" and
    // "rekeyed" can stop either kind of export.
    const auto snapshotObserver = [at](ClinicBackupService::Step step) {
        if ((step == ClinicBackupService::Step::snapshotCopied && at == QLatin1String("snapshot-copied"))
            || (step == ClinicBackupService::Step::rekeyed && at == QLatin1String("rekeyed"))
            || (step == ClinicBackupService::Step::published && at == QLatin1String("renamed")))
            TestChildProcess::killSelf();
    };
    if (kind == QLatin1String("hvdb")) {
        ClinicBackupService::exportClinic(folderOf(base, "usb") + QStringLiteral("/clinic.hvdb"), factory, kLiveKey,
                                          live, kPassphrase, snapshotObserver);
        return;
    }
    ClinicFullBackupExporter::Inputs in;
    in.destination = folderOf(base, "usb") + QStringLiteral("/clinic.hvbackup");
    in.factory = &factory;
    in.passphrase = kPassphrase;
    in.workRoot = root;
    in.storageKey = QStringLiteral("CLINIC42");
    in.tenantNamespace = kTenant;
    // The captures by reference hold because exportArchive runs to its end, or to the kill, before
    // this function returns.
    in.exportSnapshot = [&](const QString& path) {
        return ClinicBackupService::exportClinic(path, factory, kLiveKey, live, kPassphrase, snapshotObserver);
    };
    in.openMedia = [root](const QString& rel) -> ClinicBackupV2Source::ChunkSource {
        auto f = std::make_shared<QFile>(root + QStringLiteral("/media/") + rel);
        f->open(QIODevice::ReadOnly);
        return [f]() -> std::optional<QByteArray> {
            QByteArray c = f->read(65'536);
            // An empty read marks the end of the file, which the exporter expects as nullopt.
            return c.isEmpty() ? std::nullopt : std::optional<QByteArray>(c);
        };
    };
    // A step number of 99 matches "frame-100", so the kill comes with 100 frames written. The test
    // on the remainder saves building a string for the frames in between.
    in.onStep = [at](ClinicFullBackupExporter::Step step, quint64 n) {
        if (step == ClinicFullBackupExporter::Step::frameWritten && (n + 1) % 100 == 0
            && at == QStringLiteral("frame-%1").arg(n + 1))
            TestChildProcess::killSelf();
    };
    in.onOutputStep = [at](ClinicCompositeBackupFileOutput::Step step) {
        using S = ClinicCompositeBackupFileOutput::Step;
        if ((step == S::beforeLink && at == QLatin1String("before-link"))
            || (step == S::afterLink && at == QLatin1String("after-link"))
            || (step == S::beforeFolderSync && at == QLatin1String("before-folder-sync")))
            TestChildProcess::killSelf();
    };
    // The report is not looked at. Coming back from this call means the wanted step was not
    // reached; the child then ends normally and the parent fails the row.
    ClinicFullBackupExporter::exportArchive(in);
}

// Lists hidden names too, so that a hidden working file would show up, and sorts by name so that
// the result can be compared with a fixed list. Names that begin with "clinic_local.db-" are
// dropped, because SQLite's -wal and -shm files may stand beside the live database after a kill.
QStringList entries(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    names.removeIf([](const QString& n) { return n.startsWith(QLatin1String("clinic_local.db-")); });
    return names;
}
}  // namespace

TEST(BackupKillMatrix, Child)
{
    // In an ordinary run of the test program no role is set, and this test has nothing to do.
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the kill matrix";
    runChild(qEnvironmentVariable("HALVYRA_BACKUP_KILL_DIR"), TestChildProcess::role());
}

TEST(BackupKillMatrix, AKillAfterAnyDurableStepLeavesNoHalfWrittenFile)
{
    struct Row {
        const char* role;
        bool published;  // the step is after the destination got its name
    };
    // The full archive gets its name by a link, so before-link expects no archive and after-link a
    // whole one, even though the folder has not been synced yet. The hvdb file gets its name by a
    // rename, which is its one published row.
    const Row rows[] = {
        {"full:snapshot-copied", false}, {"full:rekeyed", false},       {"full:frame-100", false},
        {"full:frame-200", false},       {"full:before-link", false},   {"full:after-link", true},
        {"full:before-folder-sync", true}, {"hvdb:snapshot-copied", false}, {"hvdb:rekeyed", false},
        {"hvdb:renamed", true},
    };
    for (const Row& row : rows) {
        // A new folder for each row keeps the leftovers of one kill from hiding or causing those
        // of the next.
        QTemporaryDir dir;
        makeClinic(dir.path());
        const QString role = QString::fromLatin1(row.role);
        const bool full = role.startsWith(QLatin1String("full"));
        const QString usb = folderOf(dir.path(), "usb");
        const QString root = folderOf(dir.path(), "root");
        const QString dest = usb + (full ? QStringLiteral("/clinic.hvbackup") : QStringLiteral("/clinic.hvdb"));
        const QString earlier = usb + QStringLiteral("/earlier.hvbackup");
        // A full export refuses a destination that exists, so its earlier backup stands under
        // another name. The hvdb export replaces its destination, so there the earlier backup is
        // the destination.
        QFile e(full ? earlier : dest);
        ASSERT_TRUE(e.open(QIODevice::WriteOnly));
        e.write("an earlier backup");
        e.close();

        const auto result = TestChildProcess::run(QStringLiteral("BackupKillMatrix.Child"), role,
                                                  {{QStringLiteral("HALVYRA_BACKUP_KILL_DIR"), dir.path()}});
        EXPECT_FALSE(result.finished) << row.role << " was not killed: " << result.output.toStdString();

        // A working file of another destination in the same folder is no trace of this run.
        const QString other = usb + QStringLiteral("/other.hvdb.exporting-1-0b7c4c1e-3d52-4d7a-9b8e-2f6a1c9d0e11.tmp");
        QFile unrelated(other);
        ASSERT_TRUE(unrelated.open(QIODevice::WriteOnly));
        unrelated.close();
        // The next start removes what the export left, in the data root and in the folder the
        // backup was written to.
        ClinicWorkingFileSweep::sweep(root, QDateTime::currentMSecsSinceEpoch() + 1);
        // The removal succeeds only if the file outlived the sweep, so this is the check that the
        // sweep spared it. It also takes the file out of the folder listings compared below.
        ASSERT_TRUE(QFile::remove(other)) << row.role;
        EXPECT_EQ(entries(root), (QStringList{QStringLiteral("clinic_local.db"), QStringLiteral("media")})) << row.role;

        DatabaseFactory factory;
        if (full) {
            QFile kept(earlier);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), "an earlier backup") << row.role;
            if (row.published) {
                EXPECT_EQ(entries(usb), (QStringList{QStringLiteral("clinic.hvbackup"), QStringLiteral("earlier.hvbackup")}));
                // The check opens the archive with the passphrase and compares it with the live
                // clinic, so an archive that merely has the right name does not pass.
                const auto report = ClinicBackupArchiveCheck::verify(dest, ClinicBackupFingerprint::acceptedFor(kTenant, {}),
                                                                     kPassphrase, root, factory, kLiveKey,
                                                                     root + QStringLiteral("/clinic_local.db"));
                EXPECT_TRUE(report.ok) << row.role;
                // One media file for each of the 70 patients shows that the archive was finished
                // before it got its name.
                EXPECT_EQ(report.mediaFileCount, 70) << row.role;
            } else {
                EXPECT_EQ(entries(usb), QStringList{QStringLiteral("earlier.hvbackup")}) << row.role;
            }
        } else {
            QFile kept(dest);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            const QByteArray bytes = kept.readAll();
            if (row.published) {
                // After the rename the old bytes must be gone and a readable backup in their
                // place; before it, the old bytes must still be there.
                EXPECT_TRUE(ClinicBackupService::verifyBackup(dest, factory, kLiveKey,
                                                              root + QStringLiteral("/clinic_local.db"), kPassphrase)
                                .ok)
                    << row.role;
            } else {
                EXPECT_EQ(bytes, "an earlier backup") << row.role;
            }
            // The listing is the same for both outcomes, since the destination existed from the
            // start: one file, old or new, and no working file beside it.
            EXPECT_EQ(entries(usb), QStringList{QStringLiteral("clinic.hvdb")}) << row.role;
        }
    }
}
