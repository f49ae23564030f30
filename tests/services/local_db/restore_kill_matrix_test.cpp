#include "restore_test_clinic.h"

#include "runtime/state_error.h"
#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/media/local_media_publication.h"
#include "services/security/privileged_guard_rig.h"
#include "support/test_child_process.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <vector>

// A child process restores the clinic and is killed (SIGKILL) right after one durable step of
// the journal, of the swap, of the commit, or of the rollback itself (also the rollback a later
// open runs). A fresh process then opens the clinic: every table holds exactly what it held
// before the restore or exactly what a finished restore leaves, no pending record remains, and a
// second open changes nothing.
using namespace restoretest;
using Step = ClinicRestoreRecovery::Step;

namespace {
struct Target {
    bool fail = false;  // the restore fails after its projections (and rolls back)
    bool atOpen = false;  // the kill comes in the open's own rollback
    Step step = Step::pendingPublished;
    qint64 n = 0;
};

const std::pair<const char*, Step> kSteps[] = {
    {"originalChunk", Step::originalChunk},         {"originalKept", Step::originalKept},
    {"pendingPublished", Step::pendingPublished},   {"liveMovedAside", Step::liveMovedAside},
    {"replacementMovedIn", Step::replacementMovedIn}, {"merged", Step::merged},
    {"projectionsRebuilt", Step::projectionsRebuilt}, {"reopened", Step::reopened},
    {"committed", Step::committed},                 {"pendingRemoved", Step::pendingRemoved},
    {"rollbackVerifiedOriginals", Step::rollbackVerifiedOriginals}, {"rollbackCopied", Step::rollbackCopied},
    {"rollbackSideDeleted", Step::rollbackSideDeleted},
    {"mediaOriginalKept", Step::mediaOriginalKept}, {"mediaReplacementPrepared", Step::mediaReplacementPrepared},
    {"mediaInventoryPublished", Step::mediaInventoryPublished}, {"mediaCopyChunk", Step::mediaCopyChunk},
    {"mediaInstalled", Step::mediaInstalled},       {"mediaRolledBack", Step::mediaRolledBack},
    {"mediaPublicationRecorded", Step::mediaPublicationRecorded},
};

// The steps that come once per file (a kept copy, a renamed live file, a file put back).
const Step kPerFile[] = {Step::originalKept, Step::liveMovedAside, Step::rollbackCopied, Step::rollbackSideDeleted};

const char* nameOf(Step step)
{
    for (const auto& [text, s] : kSteps)
        if (s == step)
            return text;
    return "";
}

// "[fail+|open+]<step>[:n]"
Target parse(QString role)
{
    Target t;
    t.n = -1;
    if (role.startsWith(QLatin1String("fail+"))) {
        t.fail = true;
        role = role.mid(5);
    } else if (role.startsWith(QLatin1String("open+"))) {
        t.atOpen = true;
        role = role.mid(5);
    }
    const QString name = role.section(QLatin1Char(':'), 0, 0);
    for (const auto& [text, step] : kSteps)
        if (name == QLatin1String(text)) {
            t.step = step;
            t.n = role.section(QLatin1Char(':'), 1).toLongLong();
        }
    return t;
}

void runChild(const QString& base, const QString& role)
{
    // "complete" and "fail" run to their end and write down each per-file step they reach.
    const bool traced = role == QLatin1String("complete") || role == QLatin1String("fail");
    const Target target = parse(role == QLatin1String("fail") ? QStringLiteral("fail+none") : role);
    const QString trace = base + QStringLiteral("/steps-") + role + QStringLiteral(".txt");
    ClinicRestoreRecovery::setStepObserver([target, traced, trace](Step step, qint64 n) {
        if (traced) {
            if (std::find(std::begin(kPerFile), std::end(kPerFile), step) != std::end(kPerFile)) {
                QFile out(trace);
                if (out.open(QIODevice::Append))
                    out.write(QByteArray(nameOf(step)) + ':' + QByteArray::number(n) + '\n');
            }
            if (target.fail && step == Step::projectionsRebuilt)
                throw StateError(QStringLiteral("forced_failure"));
            return;
        }
        if (target.fail && step == Step::projectionsRebuilt)
            throw StateError(QStringLiteral("forced_failure"));
        if (step == target.step && n == target.n)
            TestChildProcess::killSelf();
    });
    RestoreTestClinic clinic(base + QStringLiteral("/device"));  // an open-time rollback runs here
    if (target.atOpen)
        return;
    const auto source = LocalDbRestoreSource::capture(base + QStringLiteral("/clinic.hvdb"));
    auto staged = source->stage();
    auto internal = staged->createInternalSnapshot();
    LocalDbClinicRestore restores(clinic.db(), clinic.roster);
    const ClinicBackupReport report = restores.restoreClinicFromPreparedSource(*internal, kPassphrase);
    ASSERT_EQ(report.ok, !target.fail) << report.message.value_or(QString()).toStdString();
}

QStringList stateOf(const QString& base)
{
    RestoreTestClinic clinic(base + QStringLiteral("/device"));
    return clinic.dump();
}

TestChildProcess::Result runRole(const QString& base, const QString& role)
{
    return TestChildProcess::run(QStringLiteral("RestoreKillMatrix.Child"), role,
                                 {{QStringLiteral("HALVYRA_RESTORE_KILL_DIR"), base}});
}
}  // namespace

TEST(RestoreKillMatrix, Child)
{
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the kill matrix";
    runChild(qEnvironmentVariable("HALVYRA_RESTORE_KILL_DIR"), TestChildProcess::role());
}

TEST(RestoreKillMatrix, AKillAtAnyDurableStepLeavesTheFormerOrTheRestoredClinic)
{
    QTemporaryDir dir;
    const QString tmpl = dir.path() + QStringLiteral("/template");
    {
        // Large enough that the kept copy of the database takes more than one chunk.
        RestoreTestClinic clinic(tmpl + QStringLiteral("/device"));
        clinic.addPatients(0, 1200, QString(1500, QLatin1Char('a')));
        ASSERT_TRUE(clinic.backupTo(tmpl + QStringLiteral("/clinic.hvdb")).ok);
        clinic.addPatients(1200, 40);
        ASSERT_GT(QFileInfo(clinic.livePath()).size(), 1 << 20);
    }
    const QStringList before = stateOf(tmpl);
    QStringList after;
    {
        const QString base = dir.path() + QStringLiteral("/complete");
        TestChildProcess::copyFolder(tmpl, base);
        const auto result = runRole(base, QStringLiteral("complete"));
        ASSERT_TRUE(result.passed()) << result.output.toStdString();
        after = stateOf(base);
    }
    ASSERT_NE(before, after);

    struct Row {
        QStringList roles;  // children run one after another on the same device
        bool restored;      // the state a fresh open must find
    };
    std::vector<Row> rows = {
        {{"originalChunk:1048576"}, false},
        {{"originalKept:0"}, false},
        {{"pendingPublished"}, false},
        {{"liveMovedAside:0"}, false},
        {{"replacementMovedIn"}, false},
        {{"merged"}, false},
        {{"projectionsRebuilt"}, false},
        {{"reopened"}, false},
        {{"committed"}, true},
        {{"pendingRemoved"}, true},
        {{"fail+rollbackVerifiedOriginals"}, false},
        {{"fail+rollbackCopied:0"}, false},
        {{"fail+pendingRemoved"}, false},
        {{"replacementMovedIn", "open+rollbackVerifiedOriginals"}, false},
        {{"merged", "open+rollbackCopied:0"}, false},
        {{"committed", "open+pendingRemoved"}, true},
    };
    // Every further file the runs keep, move aside, put back or delete (the live "-wal" and
    // "-shm" when they are there): read from a complete run and from a failing one.
    {
        const QString base = dir.path() + QStringLiteral("/failing");
        TestChildProcess::copyFolder(tmpl, base);
        ASSERT_TRUE(runRole(base, QStringLiteral("fail")).passed());
        EXPECT_EQ(stateOf(base), before);
        QStringList reached;
        for (const auto& [folder, role] : {std::pair{dir.path() + QStringLiteral("/complete"), QStringLiteral("complete")},
                                           std::pair{base, QStringLiteral("fail")}}) {
            QFile in(folder + QStringLiteral("/steps-") + role + QStringLiteral(".txt"));
            ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << role.toStdString();
            for (const QByteArray& line : in.readAll().split('\n'))
                if (!line.isEmpty())
                    reached.append((role == QLatin1String("fail") ? QStringLiteral("fail+") : QString()) + QString::fromLatin1(line));
        }
        ASSERT_TRUE(reached.contains(QStringLiteral("originalKept:0")));
        ASSERT_TRUE(reached.contains(QStringLiteral("fail+rollbackCopied:0")));
        for (const QString& role : reached) {
            const bool listed = std::any_of(rows.cbegin(), rows.cend(), [&](const Row& r) { return r.roles == QStringList{role}; });
            if (!listed && !role.startsWith(QLatin1String("fail+originalKept")) && !role.startsWith(QLatin1String("fail+liveMovedAside")))
                rows.push_back({{role}, false});
        }
    }
    int index = 0;
    for (const Row& row : rows) {
        const QString base = dir.path() + QStringLiteral("/row%1").arg(index++);
        TestChildProcess::copyFolder(tmpl, base);
        const QString name = row.roles.join(QStringLiteral(" then "));
        for (const QString& role : row.roles) {
            const auto result = runRole(base, role);
            EXPECT_FALSE(result.finished) << name.toStdString() << " was not killed: " << result.output.toStdString();
        }
        const QStringList first = stateOf(base);
        EXPECT_TRUE(first == (row.restored ? after : before)) << name.toStdString();
        EXPECT_FALSE(QFile::exists(base + QStringLiteral("/device/support/clinic_local.db.restore-pending")))
            << name.toStdString();
        EXPECT_EQ(stateOf(base), first) << name.toStdString();
    }
}

// The same over a full archive (database and media) through the store's own entry: the child is
// killed at each durable step of the journal, at each retained copy of a live media file, each
// prepared replacement, the inventory side file, during and after each copy over a target, at
// each publication row and in the rollback of a failing run. After the next open the database
// and the media are both as before the restore or both as it leaves them.
namespace {
// The per-file steps of a full archive restore, each a row of the matrix once reached.
const Step kArchivePerFile[] = {Step::originalKept,    Step::liveMovedAside,      Step::rollbackCopied,
                                Step::rollbackSideDeleted, Step::mediaOriginalKept, Step::mediaReplacementPrepared,
                                Step::mediaCopyChunk,  Step::mediaInstalled,      Step::mediaRolledBack,
                                Step::mediaPublicationRecorded};

void runArchiveChild(const QString& base, const QString& role)
{
    const bool traced = role == QLatin1String("complete") || role == QLatin1String("fail");
    const Target target = parse(role == QLatin1String("fail") ? QStringLiteral("fail+none") : role);
    const QString trace = base + QStringLiteral("/steps-") + role + QStringLiteral(".txt");
    auto seen = std::make_shared<std::set<std::pair<Step, qint64>>>();
    // A failing run fails once every file is installed and published, so that its rollback
    // puts back every side.
    ClinicRestoreRecovery::setStepObserver([target, traced, trace, seen](Step step, qint64 n) {
        if (traced) {
            const bool perFile =
                std::find(std::begin(kArchivePerFile), std::end(kArchivePerFile), step) != std::end(kArchivePerFile);
            if ((perFile || step == Step::committed) && seen->insert({step, n}).second) {
                QFile out(trace);
                if (out.open(QIODevice::Append))
                    out.write(QByteArray(nameOf(step)) + ':' + QByteArray::number(n) + '\n');
            }
        } else if (step == target.step && n == target.n) {
            TestChildProcess::killSelf();
        }
        if (target.fail && step == Step::reopened)
            throw StateError(QStringLiteral("forced_failure"));
    });
    RestoreTestClinic clinic(base + QStringLiteral("/device"));  // an open-time rollback runs here
    if (target.atOpen)
        return;
    guardtest::Rig rig;
    rig.arm();
    const QString archive = base + QStringLiteral("/clinic.hvbackup");
    const auto source = LocalDbRestoreSource::capture(archive);
    PrivilegedActionGrant grant = rig.guard.authorize(HighRiskActionKind::restoreSnapshot, source->authorizationDigest(),
                                                      QStringLiteral("file_restore"), QStringLiteral("clinic"));
    LocalDbRestoreAuthorization authorization =
        LocalDbRestoreAuthorization::fromGrant(archive, std::move(grant), source, rig.guard);
    LocalDbClinicRestore restores(clinic.db(), clinic.roster);
    const ClinicBackupReport report = restores.restoreClinicFromBackup(archive, authorization, kPassphrase, true);
    ASSERT_EQ(report.ok, !target.fail) << report.message.value_or(QString()).toStdString();
}

// The database dump, then one line per media file with its plaintext hash. A publication row's
// sealed hash differs from run to run (each sealing draws its own nonce): it is checked against
// the file it names and left out of the line.
QStringList archiveStateOf(const QString& base)
{
    RestoreTestClinic clinic(base + QStringLiteral("/device"));
    // Each open may start the sync-state set-up (a restore clears the copy's sync state), and the
    // tables are read while it runs: what it writes is left out, so that the comparison is of
    // the clinic's records and media alone, however far it has got.
    static const QStringList setUpRows{
        QStringLiteral("device_settings|key=sync_state_bootstrap_owner_v1|"),
        QStringLiteral("device_settings|key=sync_state_bootstrap_v1|"),
        QStringLiteral("device_settings|key=sync_state_bootstrap_preflight_v1|"),
        QStringLiteral("sync_bootstrap_manifest|"),
        QStringLiteral("sync_bootstrap_dirty_entities|"),
        QStringLiteral("sync_entity_state|"),
        QStringLiteral("sync_state_changes|"),  // the journal of the entity state above
        QStringLiteral("sync_clock|"),
        QStringLiteral("drive_outbox|"),
        QStringLiteral("clinical_search"),  // the search index and its own tables
        QStringLiteral("patients_search"),
    };
    QStringList out;
    for (QString line : clinic.dump()) {
        if (std::any_of(setUpRows.cbegin(), setUpRows.cend(), [&](const QString& p) { return line.startsWith(p); }))
            continue;
        // The set-up's seeding events, one for each record that had no sync state.
        if (line.startsWith(QLatin1String("sync_local_events|")) && line.contains(QLatin1String("-bootstrap-v1:")))
            continue;
        if (line.startsWith(QLatin1String("clinical_media_local_publications|")))
            line = line.section(QStringLiteral("|sealed_hash="), 0, 0);
        out.append(line);
    }
    for (const auto& [path, hash] : clinic.mediaSet()) {
        out.append(QStringLiteral("media|") + path + u'|' + hash);
        const std::optional<QString> sealed = ClinicBackupV2Staging::sealedHash(clinic.db().toLocalPath(path));
        if (LocalMediaPublication::matches(*clinic.db().database(), path, hash, sealed.value_or(QString())))
            out.append(QStringLiteral("published|") + path);
    }
    return out;
}

TestChildProcess::Result runArchiveRole(const QString& base, const QString& role)
{
    return TestChildProcess::run(QStringLiteral("RestoreKillMatrix.ArchiveChild"), role,
                                 {{QStringLiteral("HALVYRA_RESTORE_KILL_DIR"), base}});
}

}  // namespace

TEST(RestoreKillMatrix, ArchiveChild)
{
    if (TestChildProcess::role().isEmpty())
        GTEST_SKIP() << "run by the full archive kill matrix";
    runArchiveChild(qEnvironmentVariable("HALVYRA_RESTORE_KILL_DIR"), TestChildProcess::role());
}

TEST(RestoreKillMatrix, AKillAtAnyStepOfAFullArchiveRestoreLeavesBothSidesBeforeOrAfter)
{
    QTemporaryDir dir;
    const QString tmpl = dir.path() + QStringLiteral("/template");
    {
        RestoreTestClinic clinic(tmpl + QStringLiteral("/device"));
        clinic.addPatients(0, 40);
        // Four files in the archive: a photo larger than a copy chunk, two photos and a document.
        clinic.setPhoto(QStringLiteral("P-0"), QByteArray(2'500'000, 'a'));
        const QString edited = clinic.setPhoto(QStringLiteral("P-1"), QByteArray(5'000, 'b'));
        const QString removed = clinic.setPhoto(QStringLiteral("P-2"), QByteArray(6'000, 'c'));
        clinic.addDocument(QStringLiteral("P-3"), QStringLiteral("scan-3"), QStringLiteral("report"), QByteArray(9'000, 'd'));
        ASSERT_TRUE(clinic.exportArchive(tmpl + QStringLiteral("/clinic.hvbackup")).ok);
        // After the backup: one file edited, one deleted with its record's reference, and a
        // patient with a photo of its own.
        ClinicalMediaStore::writeFile(clinic.db().toLocalPath(edited), edited, QByteArray("edited after the backup"));
        QFile::remove(clinic.db().toLocalPath(removed));
        clinic.db().database()->execute(
            QStringLiteral("UPDATE patients SET profile_photo_path = NULL WHERE patient_number = 'P-2'"));
        clinic.addPatients(40, 3);
        clinic.setPhoto(QStringLiteral("P-41"), QByteArray("not in the archive"));
    }
    const QStringList before = archiveStateOf(tmpl);
    QStringList after;
    {
        const QString base = dir.path() + QStringLiteral("/complete");
        TestChildProcess::copyFolder(tmpl, base);
        const auto result = runArchiveRole(base, QStringLiteral("complete"));
        ASSERT_TRUE(result.passed()) << result.output.toStdString();
        after = archiveStateOf(base);
    }
    ASSERT_NE(before, after);
    {
        const QString base = dir.path() + QStringLiteral("/failing");
        TestChildProcess::copyFolder(tmpl, base);
        const auto result = runArchiveRole(base, QStringLiteral("fail"));
        ASSERT_TRUE(result.passed()) << result.output.toStdString();
        EXPECT_EQ(lineDifference(archiveStateOf(base), before).toStdString(), "");
    }

    struct Row {
        QStringList roles;  // children run one after another on the same device
        bool restored;      // the state a fresh open must find
    };
    std::vector<Row> rows = {
        {{"mediaInventoryPublished"}, false},
        {{"pendingPublished"}, false},
        {{"replacementMovedIn"}, false},
        {{"reopened"}, false},
        {{"committed"}, true},
        {{"fail+rollbackVerifiedOriginals"}, false},
        // The installs run a few files at a time, so a later file's step says nothing of the
        // first one's; the first file's own step leaves it installed for the open to put back.
        {{"mediaInstalled:0", "open+mediaRolledBack:0"}, false},
        {{"committed", "open+pendingRemoved"}, true},
    };
    // The per-file steps a complete and a failing run reach: by default the first of each
    // kind, every one with HALVYRA_RESTORE_ARCHIVE_KILLS=all (about 40 children).
    const bool every = qEnvironmentVariable("HALVYRA_RESTORE_ARCHIVE_KILLS") == QLatin1String("all");
    if (every)
        for (const char* role : {"merged", "projectionsRebuilt", "pendingRemoved", "fail+pendingRemoved"})
            rows.push_back({{QString::fromLatin1(role)}, QByteArray(role) == "pendingRemoved"});
    rows.push_back({{QStringLiteral("reopened"), QStringLiteral("open+rollbackCopied:0")}, false});
    QStringList reached;
    QStringList afterCommit;  // reached once the restore is committed: the restored state stands
    for (const QString& role : {QStringLiteral("complete"), QStringLiteral("fail")}) {
        const QString folder = dir.path() + (role == QLatin1String("fail") ? QStringLiteral("/failing") : QStringLiteral("/complete"));
        QFile in(folder + QStringLiteral("/steps-") + role + QStringLiteral(".txt"));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << role.toStdString();
        bool committed = false;
        for (const QByteArray& line : in.readAll().split('\n')) {
            if (line.startsWith("committed:")) {
                committed = true;
            } else if (!line.isEmpty()) {
                reached.append((role == QLatin1String("fail") ? QStringLiteral("fail+") : QString()) + QString::fromLatin1(line));
                if (committed)
                    afterCommit.append(reached.last());
            }
        }
    }
    // Four replacements prepared, copied, installed and published. The live files are in the clinic
    // id's folder and the archive's media are filed under their stored paths (the storage key's own
    // folder, read before the clinic id's until the next start moves them over): no live file is
    // overwritten, so none is kept aside.
    const auto countOf = [&](const char* prefix) {
        return std::count_if(reached.cbegin(), reached.cend(),
                             [&](const QString& r) { return r.startsWith(QString::fromLatin1(prefix) + u':'); });
    };
    const std::pair<const char*, long> perStep[] = {
        {"mediaOriginalKept", 0}, {"mediaReplacementPrepared", 4}, {"mediaCopyChunk", 4},
        {"mediaInstalled", 4},    {"mediaPublicationRecorded", 4}, {"fail+mediaRolledBack", 4},
    };
    for (const auto& [prefix, count] : perStep)
        EXPECT_EQ(countOf(prefix), count) << prefix << "\n" << reached.join(u' ').toStdString();
    std::set<QString> kinds;
    for (const QString& role : reached) {
        // A failing run repeats the complete run's steps up to its failure.
        if (role.startsWith(QLatin1String("fail+")) && reached.contains(role.mid(5)))
            continue;
        if (!every && !kinds.insert(role.section(u':', 0, 0)).second)
            continue;
        if (std::none_of(rows.cbegin(), rows.cend(), [&](const Row& r) { return r.roles == QStringList{role}; }))
            rows.push_back({{role}, afterCommit.contains(role)});
    }
    int index = 0;
    for (const Row& row : rows) {
        const QString base = dir.path() + QStringLiteral("/row%1").arg(index++);
        TestChildProcess::copyFolder(tmpl, base);
        const QString name = row.roles.join(QStringLiteral(" then "));
        for (const QString& role : row.roles) {
            const auto result = runArchiveRole(base, role);
            EXPECT_FALSE(result.finished) << name.toStdString() << " was not killed: " << result.output.toStdString();
        }
        const QStringList first = archiveStateOf(base);
        EXPECT_EQ(lineDifference(first, row.restored ? after : before).toStdString(), "") << name.toStdString();
        EXPECT_FALSE(QFile::exists(base + QStringLiteral("/device/support/clinic_local.db.restore-pending")))
            << name.toStdString();
        EXPECT_EQ(lineDifference(archiveStateOf(base), first).toStdString(), "") << name.toStdString();
        QDir(base).removeRecursively();
    }
}
