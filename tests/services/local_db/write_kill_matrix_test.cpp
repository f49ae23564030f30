#include "restore_test_clinic.h"

#include "runtime/durable_write_hook.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/security/privileged_guard_rig.h"
#include "support/test_child_process.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

// A child process runs a restore (of a passphrase backup or of a full archive) or a full backup
// and is killed (SIGKILL) at its N-th durable write: a page or journal write or sync of the
// database layer, a chunk of a file copy, a folder flush. N is drawn from a seeded generator
// over the writes a complete run makes, so a kill falls anywhere, also inside an open
// transaction, and every failure names the N that reproduces it. A second child then starts the
// clinic as the program does: the clinic opens, passes integrity_check, holds exactly the state
// before or after the run, and nothing the run worked with is left anywhere, the folder the
// backup was written to included.
//
// HALVYRA_WRITE_KILLS sets the kills per run kind (default 6), HALVYRA_WRITE_KILL_SEED the seed;
// scripts/write-kill-matrix runs a long series.
using namespace restoretest;
using Step = ClinicRestoreRecovery::Step;

namespace {
std::atomic<qint64> gWrites{0};
std::atomic<qint64> gKillAt{-1};

void countWrite()
{
    const qint64 n = gWrites.fetch_add(1) + 1;
    if (n == gKillAt.load())
        TestChildProcess::killSelf();
}

QString fileOf(const QString& base, const char* name) { return base + QLatin1Char('/') + QLatin1String(name); }

void writeText(const QString& path, const QByteArray& text)
{
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text);
}

// Runs one kind of work on the device in base: "restore", "archive" (the full archive's
// restore) or "backup" (a full backup to base/usb/clinic.hvbackup).
void runWork(const QString& base, const QString& kind)
{
    RestoreTestClinic clinic(base + QStringLiteral("/device"));
    if (kind == QLatin1String("backup")) {
        ASSERT_TRUE(clinic.exportArchive(base + QStringLiteral("/usb/clinic.hvbackup")).ok);
        return;
    }
    const bool archive = kind == QLatin1String("archive");
    const QString file = base + (archive ? QStringLiteral("/clinic.hvbackup") : QStringLiteral("/clinic.hvdb"));
    guardtest::Rig rig;
    rig.arm();
    const auto source = LocalDbRestoreSource::capture(file);
    PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                      QStringLiteral("file_restore"), QStringLiteral("clinic"));
    LocalDbRestoreAuthorization authorization = LocalDbRestoreAuthorization::fromGrant(file, std::move(grant), source, rig.guard);
    LocalDbClinicRestore restores(clinic.db(), clinic.roster);
    const ClinicBackupReport report = restores.restoreClinicFromBackup(file, authorization, kPassphrase, archive);
    ASSERT_TRUE(report.ok) << report.message.value_or(QString()).toStdString();
}

// Roles: "<kind>:count" runs to the end and writes the number of writes the work made;
// "<kind>:<n>" is killed at the work's n-th write; "<kind>@<step>:<n>" at the n-th write after
// the restore step; "open" starts the clinic and writes its state.
void runChild(const QString& base, const QString& role)
{
    if (role == QLatin1String("open")) {
        RestoreTestClinic clinic(base + QStringLiteral("/device"));
        const QString integrity = clinic.db().database()->queryValue(QStringLiteral("PRAGMA integrity_check")).toText();
        QStringList lines = clinic.dump();
        for (const auto& [path, hash] : clinic.mediaSet())
            lines.append(QStringLiteral("media|") + path + u'|' + hash);
        writeText(fileOf(base, "integrity.txt"), integrity.toUtf8());
        writeText(fileOf(base, "state.txt"), lines.join(u'\n').toUtf8());
        return;
    }
    const QString kind = role.section(QRegularExpression(QStringLiteral("[:@]")), 0, 0);
    const QString count = role.section(u':', 1);
    if (role.contains(u'@')) {
        const QString step = role.section(u'@', 1).section(u':', 0, 0);
        const qint64 n = count.toLongLong();
        const Step at = step == QLatin1String("mediaReplacementPrepared") ? Step::mediaReplacementPrepared
                                                                           : Step::replacementMovedIn;
        ClinicRestoreRecovery::setStepObserver([at, n](Step s, qint64) {
            if (s == at && gKillAt.load() < 0)
                gKillAt.store(gWrites.load() + n);
        });
    } else if (count != QLatin1String("count")) {
        gKillAt.store(count.toLongLong());
    }
    DurableWriteHook::set(&countWrite);
    gWrites.store(0);
    runWork(base, kind);
    DurableWriteHook::set(nullptr);
    writeText(fileOf(base, "writes.txt"), QByteArray::number(gWrites.load()));
}

TestChildProcess::Result runRole(const QString& base, const QString& role)
{
    return TestChildProcess::run(QStringLiteral("WriteKillMatrix.Child"), role,
                                 {{QStringLiteral("HALVYRA_WRITE_KILL_DIR"), base}});
}

QByteArray readText(const QString& path)
{
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// The names under base that a run works with and must not leave behind once the clinic has
// started again. A committed restore keeps its journal and the set-aside clinic by design.
QStringList leftovers(const QString& base, bool restored)
{
    static const QRegularExpression working(QStringLiteral(
        "(\\.restoring-|\\.exporting-|\\.halvyra-|-journal$|-mj[0-9A-Fa-f]{9}$|\\.part$|\\.restore-pending$)"));
    static const QRegularExpression rolledBack(QStringLiteral("(\\.replaced-|\\.restore-original-|\\.restore-media-)"));
    QStringList out;
    QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (working.match(name).hasMatch() || (!restored && rolledBack.match(name).hasMatch()))
            out.append(QDir(base).relativeFilePath(path));
    }
    return out;
}

struct Outcome {
    bool opened = false;
    QString integrity;
    QStringList state;
};

Outcome openAgain(const QString& base)
{
    Outcome o;
    const auto result = runRole(base, QStringLiteral("open"));
    o.opened = result.passed();
    o.integrity = QString::fromUtf8(readText(fileOf(base, "integrity.txt")));
    o.state = QString::fromUtf8(readText(fileOf(base, "state.txt"))).split(u'\n');
    if (!o.opened)
        o.integrity = result.output.right(2000);
    return o;
}

// The state lines that differ between opens of one clinic whatever happened: what the start's
// own sync set-up writes, and the search index.
QStringList comparable(const QStringList& lines)
{
    static const QStringList skipped{
        QStringLiteral("device_settings|key=sync_state_bootstrap"), QStringLiteral("sync_bootstrap_"),
        QStringLiteral("sync_entity_state|"), QStringLiteral("sync_state_changes|"), QStringLiteral("sync_clock|"),
        QStringLiteral("drive_outbox|"), QStringLiteral("clinical_search"), QStringLiteral("patients_search"),
        QStringLiteral("clinical_media_local_publications|")};
    QStringList out;
    for (const QString& line : lines) {
        if (std::any_of(skipped.cbegin(), skipped.cend(), [&](const QString& p) { return line.startsWith(p); }))
            continue;
        if (line.startsWith(QLatin1String("sync_local_events|")) && line.contains(QLatin1String("-bootstrap-v1:")))
            continue;
        out.append(line);
    }
    return out;
}

int killsPerKind()
{
    bool ok = false;
    const int n = qEnvironmentVariable("HALVYRA_WRITE_KILLS").toInt(&ok);
    return ok && n > 0 ? n : 6;
}

std::uint32_t seed()
{
    bool ok = false;
    const uint s = qEnvironmentVariable("HALVYRA_WRITE_KILL_SEED").toUInt(&ok);
    return ok ? s : 20261231u;
}
}  // namespace

TEST(WriteKillMatrix, Child)
{
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the write kill matrix";
    runChild(qEnvironmentVariable("HALVYRA_WRITE_KILL_DIR"), TestChildProcess::role());
}

TEST(WriteKillMatrix, AKillAtAnyWriteLeavesAClinicThatOpensWithTheFormerOrTheNewStateAndNothingElse)
{
    QTemporaryDir dir;
    const QString tmpl = dir.path() + QStringLiteral("/template");
    {
        RestoreTestClinic clinic(tmpl + QStringLiteral("/device"));
        clinic.addPatients(0, 120, QString(400, QLatin1Char('n')));
        clinic.setPhoto(QStringLiteral("P-0"), QByteArray(300'000, 'a'));
        clinic.setPhoto(QStringLiteral("P-1"), QByteArray(7'000, 'b'));
        ASSERT_TRUE(clinic.backupTo(tmpl + QStringLiteral("/clinic.hvdb")).ok);
        ASSERT_TRUE(clinic.exportArchive(tmpl + QStringLiteral("/clinic.hvbackup")).ok);
        clinic.addPatients(120, 15);
        clinic.setPhoto(QStringLiteral("P-130"), QByteArray("after the backup"));
        QDir().mkpath(tmpl + QStringLiteral("/usb"));
    }
    const Outcome before = openAgain(tmpl);
    ASSERT_TRUE(before.opened) << before.integrity.toStdString();
    QFile::remove(fileOf(tmpl, "state.txt"));
    QFile::remove(fileOf(tmpl, "integrity.txt"));

    std::mt19937 random(seed());
    int index = 0;
    QStringList report;
    for (const QString kind : {QStringLiteral("restore"), QStringLiteral("archive"), QStringLiteral("backup")}) {
        const QString complete = dir.path() + QStringLiteral("/complete-") + kind;
        TestChildProcess::copyFolder(tmpl, complete);
        const auto counted = runRole(complete, kind + QStringLiteral(":count"));
        ASSERT_TRUE(counted.passed()) << counted.output.toStdString();
        const qint64 writes = readText(fileOf(complete, "writes.txt")).toLongLong();
        ASSERT_GT(writes, 10) << kind.toStdString();
        const Outcome after = openAgain(complete);
        ASSERT_TRUE(after.opened) << after.integrity.toStdString();
        const bool changesClinic = kind != QLatin1String("backup");
        if (changesClinic)
            ASSERT_NE(comparable(before.state), comparable(after.state));

        QStringList roles;
        std::uniform_int_distribution<qint64> at(1, writes);
        for (int i = 0; i < killsPerKind(); ++i)
            roles.append(kind + u':' + QString::number(at(random)));
        // Inside the first transaction over the restored database, where its rollback journal
        // is hot beside it.
        if (changesClinic)
            for (int n : {2, 5})
                roles.append(kind + QStringLiteral("@replacementMovedIn:") + QString::number(n));
        // While the working media inventory is being written.
        if (kind == QLatin1String("archive"))
            roles.append(kind + QStringLiteral("@mediaReplacementPrepared:1"));
        for (const QString& role : roles) {
            const QString base = dir.path() + QStringLiteral("/run%1").arg(index++);
            TestChildProcess::copyFolder(tmpl, base);
            const auto killed = runRole(base, role);
            const std::string name = role.toStdString() + " (seed " + std::to_string(seed()) + ")";
            // A run that makes fewer writes than the count run (the last few syncs vary with what
            // is already on the disk) ends before N: then it must have counted fewer.
            if (killed.finished)
                EXPECT_TRUE(killed.passed() && !role.contains(u'@')
                            && readText(fileOf(base, "writes.txt")).toLongLong() < role.section(u':', 1).toLongLong())
                    << name << " was not killed: " << killed.output.toStdString();
            const Outcome o = openAgain(base);
            ASSERT_TRUE(o.opened) << name << ": the clinic does not open: " << o.integrity.toStdString();
            EXPECT_EQ(o.integrity, QStringLiteral("ok")) << name;
            const bool isBefore = comparable(o.state) == comparable(before.state);
            const bool isAfter = comparable(o.state) == comparable(after.state);
            EXPECT_TRUE(isBefore || isAfter) << name << ": a mixed state\n"
                                             << lineDifference(comparable(o.state), comparable(before.state)).toStdString();
            EXPECT_EQ(leftovers(base, changesClinic && isAfter && !isBefore).join(u' ').toStdString(), "") << name;
            if (kind == QLatin1String("backup") && QFileInfo::exists(base + QStringLiteral("/usb/clinic.hvbackup"))) {
                // A backup that is there is whole.
                RestoreTestClinic clinic(base + QStringLiteral("/device"));
                SecureBuffer key = clinic.key();
                const ClinicBackupReport check = ClinicBackupArchiveCheck::verify(
                    base + QStringLiteral("/usb/clinic.hvbackup"), ClinicBackupFingerprint::acceptedFor(kNamespace, {}),
                    kPassphrase, clinic.folder + QStringLiteral("/support"), *clinic.factory, key.view(), clinic.livePath());
                EXPECT_TRUE(check.ok) << name;
            }
            report.append(role + (isAfter && !isBefore ? QStringLiteral("=after") : QStringLiteral("=before")));
            QDir(base).removeRecursively();
        }
    }
    RecordProperty("kills", report.join(u' ').toStdString());
}
