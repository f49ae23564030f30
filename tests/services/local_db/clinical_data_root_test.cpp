/*
 * Exercises the move of older clinic files from Documents into the support root: which entries
 * qualify, which stay behind, and what stops a run. The migration cases lay files out under
 * documentsRoot, call the migrate() helper, which runs migrateTree directly and gathers its log
 * lines, and compare names and bytes on both sides. Two clocks steer the time limits: one uses up
 * a budget by being read, the other blocks its reader. The remaining cases go through resolve()
 * and a complete service opening, where the move has to come before the database lookup.
 */
#include "local_db_test_fixture.h"

#include <QFileInfo>

#include <condition_variable>
#include <unistd.h>

using namespace local_db_service_test;

namespace {

// A steady clock that moves on by a fixed step every time it is read.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::int64_t step) : _step(step) {}
    Instant now() const override { return Instant(); }
    // fetch_add returns the value before the step, so a step of 1000 gives the readings 0, 1000,
    // 2000 and so on.
    std::int64_t monotonicMillis() const override { return _now.fetch_add(_step); }

private:
    std::int64_t _step;
    mutable std::atomic<std::int64_t> _now{0};
};

// A steady clock that holds whoever reads it until released.
class HeldClock final : public Clock {
public:
    Instant now() const override { return Instant(); }
    std::int64_t monotonicMillis() const override
    {
        std::unique_lock lock(_mutex);
        // The predicate is checked before sleeping, so a reader that arrives after release()
        // passes straight through. Later readings are all 0, so no time seems to pass on this
        // clock.
        _released.wait(lock, [&] { return _open; });
        return 0;
    }
    void release()
    {
        std::lock_guard lock(_mutex);
        _open = true;
        _released.notify_all();
    }

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _released;
    bool _open = false;
};

class ClinicalDataRootTest : public LocalDbFixture {
protected:
    void file(const QString& relative, const QByteArray& bytes = "x")
    {
        const QString path = documentsRoot + u'/' + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeBytes(path, bytes);
    }
    // Creates the support root before the run, so that an empty names(supportRoot) afterwards
    // means nothing was moved and not that the folder is missing. An exception from migrateTree
    // passes through to the test.
    QStringList migrate(ClinicalDataRoot::Options options)
    {
        ClinicalDataRoot root(std::move(options));
        QStringList lines;
        QDir().mkpath(supportRoot);
        root.migrateTree(documentsRoot, [&](const QString& line) { lines.append(line); }, supportRoot);
        return lines;
    }
    QStringList migrate() { return migrate(rootOptions()); }
    QStringList names(const QString& folder) const
    {
        // Hidden and System bring in dot files and links with a missing target, which would
        // otherwise go unnoticed. Capitals sort before small letters, so CLINIC_C precedes
        // Clinic_Local.db in the expected lists.
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    }
};

}  // namespace

TEST_F(ClinicalDataRootTest, OlderClinicMovesWithItsMediaAndFolders)
{
    file(QStringLiteral("clinic_local.db"), "db");
    file(QStringLiteral("clinic_local.db-wal"), "wal");
    file(QStringLiteral("drug_catalogue.json"));
    file(QStringLiteral("Prescriptions/rx.pdf"));
    file(QStringLiteral("CLINIC_A/P42/2024-03-05/Images/photo.jpg"));
    // Needs a file system that tells case apart; on another one this write would land in
    // clinic_local.db itself.
    file(QStringLiteral("Clinic_Local.db"));                               // differs in case: stays
    file(QStringLiteral("Holiday/2024-03-05/images/beach.jpg"));           // one level short: stays
    file(QStringLiteral("CLINIC_B/P1/2024-3-05/images/a.jpg"));            // one-digit month: stays
    QDir().mkpath(documentsRoot + QStringLiteral("/CLINIC_C/P1/2024-03-05/images"));  // empty kinds: stays
    file(QStringLiteral("notes.txt"));
    // The link's target is an existing folder, so it would pass for a directory if it were
    // followed.
    ASSERT_EQ(::symlink("/etc", QFile::encodeName(documentsRoot + QStringLiteral("/patients")).constData()), 0);

    const QStringList lines = migrate();
    // Images with a capital still counts as a media folder. The tree moves by its top folder, so
    // CLINIC_A is one entry here and one of the five log lines below.
    EXPECT_EQ(names(supportRoot), (QStringList{QStringLiteral("CLINIC_A"), QStringLiteral("Prescriptions"),
                                               QStringLiteral("clinic_local.db"), QStringLiteral("clinic_local.db-wal"),
                                               QStringLiteral("drug_catalogue.json")}));
    EXPECT_EQ(readBytes(supportRoot + QStringLiteral("/clinic_local.db-wal")), QByteArray("wal"));
    EXPECT_TRUE(QFileInfo::exists(supportRoot + QStringLiteral("/CLINIC_A/P42/2024-03-05/Images/photo.jpg")));
    EXPECT_EQ(names(documentsRoot), (QStringList{QStringLiteral("CLINIC_B"), QStringLiteral("CLINIC_C"),
                                                 QStringLiteral("Clinic_Local.db"), QStringLiteral("Holiday"),
                                                 QStringLiteral("notes.txt"), QStringLiteral("patients")}));
    EXPECT_TRUE(lines.contains(QStringLiteral("[DataRoot] migrated clinic_local.db out of Documents")));
    EXPECT_EQ(lines.size(), 5);
}

TEST_F(ClinicalDataRootTest, NothingMovesWithoutAnOlderDatabaseOrWhenTheRootIsInUse)
{
    file(QStringLiteral("patients/p1.jpg"));
    file(QStringLiteral("Clinic_Local.db"));
    EXPECT_TRUE(migrate().isEmpty());
    EXPECT_TRUE(names(supportRoot).isEmpty());

    file(QStringLiteral("clinic_local.db"), "older");
    // The first migrate() has already created the folder this write needs. From here both sides
    // hold a database, and neither may be changed.
    writeBytes(supportRoot + QStringLiteral("/clinic_local.db"), "current");
    EXPECT_TRUE(migrate().isEmpty());
    EXPECT_EQ(readBytes(documentsRoot + QStringLiteral("/clinic_local.db")), QByteArray("older"));
    EXPECT_EQ(readBytes(supportRoot + QStringLiteral("/clinic_local.db")), QByteArray("current"));

    // The same folder on both sides.
    ClinicalDataRoot root(rootOptions());
    QStringList lines;
    // Called directly because the helper passes supportRoot as the destination. The trailing /.
    // spells the same folder differently, so comparing the paths as text would not show them to be
    // equal.
    root.migrateTree(documentsRoot, [&](const QString& l) { lines.append(l); }, documentsRoot + QStringLiteral("/."));
    EXPECT_TRUE(lines.isEmpty());
}

TEST_F(ClinicalDataRootTest, AnEntryAlreadyInTheRootIsNeverReplaced)
{
    // A log file without its database is enough to start the move.
    file(QStringLiteral("clinic_local.db-wal"), "older log");
    file(QStringLiteral("drug_x"), "older drugs");
    QDir().mkpath(supportRoot);
    writeBytes(supportRoot + QStringLiteral("/drug_x"), "newer drugs");
    const QStringList lines = migrate();
    EXPECT_EQ(readBytes(supportRoot + QStringLiteral("/drug_x")), QByteArray("newer drugs"));
    EXPECT_EQ(readBytes(documentsRoot + QStringLiteral("/drug_x")), QByteArray("older drugs"));
    // The reason is the system's text for EEXIST. One refused entry does not undo the run: the log
    // file is moved all the same.
    EXPECT_TRUE(lines.contains(QStringLiteral("[DataRoot] could not migrate drug_x: File exists")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[DataRoot] migrated clinic_local.db-wal out of Documents")));
}

TEST_F(ClinicalDataRootTest, PendingRestoreInDocumentsFailsAndMovesNothing)
{
    file(QStringLiteral("clinic_local.db"));
    file(QStringLiteral("clinic_local.db.restore-pending"));
    try {
        migrate();
        FAIL();
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("legacy_database_restore_recovery_pending"));
    }
    EXPECT_TRUE(names(supportRoot).isEmpty());
}

TEST_F(ClinicalDataRootTest, WalkStopsAtItsOwnBudget)
{
    for (int i = 0; i < 6; ++i)
        file(QStringLiteral("drug_%1").arg(i));
    file(QStringLiteral("clinic_local.db"));
    auto options = rootOptions();
    // Reading number n gives (n - 1) * 1000, so 10000 comes with the eleventh reading and 5000
    // with the sixth, which still falls within the listing.
    options.clock = std::make_shared<SteppingClock>(1000);  // each reading is a second later
    options.walkBudgetMillis = 10000;
    const QStringList lines = migrate(options);
    // The listing reads the clock seven times and each entry twice more: time is up after one move.
    EXPECT_EQ(lines.last(), QStringLiteral("[DataRoot] Documents inspection ran out of time; the next startup retries."));
    EXPECT_EQ(names(supportRoot).size(), 1);
    EXPECT_EQ(names(documentsRoot).size(), 6);

    options.walkBudgetMillis = 5000;  // the listing itself runs out: nothing moves
    // The entry moved by the first run may be the database, which would mark the root as in use.
    // The copied options share the clock, so the second run's readings go on from where the first
    // stopped.
    QDir(supportRoot).removeRecursively();
    const QStringList second = migrate(options);
    EXPECT_EQ(second, QStringList{QStringLiteral("[DataRoot] Documents inspection ran out of time; the next startup retries.")});
    EXPECT_TRUE(names(supportRoot).isEmpty());
}

TEST_F(ClinicalDataRootTest, OpenStopsWaitingAfterItsBudgetAndRecordsTheNotice)
{
    file(QStringLiteral("clinic_local.db"));
    auto held = std::make_shared<HeldClock>();
    auto options = rootOptions();
    options.clock = held;
    // The held clock answers nobody before release(), so the call has to return after this wait
    // while the walk is still blocked on a reading.
    options.waitBudgetMillis = 50;
    ClinicalDataRoot root(options);
    root.migrateLegacyDocumentsRoot();
    const auto notices = ClinicalStartupNotices::notices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("documents-migration-timed-out"));
    EXPECT_EQ(notices[0].severity, ClinicalNoticeSeverity::serious);
    EXPECT_EQ(notices[0].title, QStringLiteral("Older records, if any, were not checked for"));
    EXPECT_FALSE(notices[0].detail.has_value());
    // The walk goes on in the background once the file system answers again.
    // (Polled without a deadline of its own: a walk that never ends is a hang, for ctest's limit.)
    held->release();
    while (!QFileInfo::exists(supportRoot + QStringLiteral("/clinic_local.db")))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(ClinicalDataRootTest, ResolveCreatesTheFolderOnceAndRemembersIt)
{
    ClinicalDataRoot root(rootOptions());
    EXPECT_FALSE(QFileInfo::exists(supportRoot));
    EXPECT_EQ(root.resolve(), supportRoot);
    EXPECT_TRUE(QFileInfo(supportRoot).isDir());
    // Removing the folder behind the object's back tells the two cases apart: a second call that
    // created it again would fail the last check.
    QDir(supportRoot).removeRecursively();
    EXPECT_EQ(root.resolve(), supportRoot);  // remembered, not looked up or created again
    EXPECT_FALSE(QFileInfo::exists(supportRoot));
}

TEST_F(ClinicalDataRootTest, OpenMovesAnOlderClinicBeforeLookingForTheDatabase)
{
    // The older build's database sits in Documents with its key in the preferences store.
    QDir().mkpath(supportRoot);
    auto& first = openService();
    first.saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("from-documents"));
    const auto key = storedKey();
    // Closing lets SQLite fold any log into the main file, so the one file renamed below holds the
    // saved setting.
    closeService();
    ASSERT_TRUE(QFile::rename(dbPath(), documentsRoot + QStringLiteral("/clinic_local.db")));
    secure->inner.remove(QStringLiteral("tessaro._sqlite_db_key"));
    prefs->setString(QStringLiteral("_sqlite_db_key"), *key);

    // If the database were looked up before the move, the setting would be missing. The moved file
    // also needs its key, which now lies in the preferences alone.
    auto& s = openService();
    EXPECT_EQ(s.getSetting(QStringLiteral("clinic_group_id")), QStringLiteral("from-documents"));
    EXPECT_FALSE(QFileInfo::exists(documentsRoot + QStringLiteral("/clinic_local.db")));
    EXPECT_TRUE(ClinicalStartupNotices::notices().isEmpty());
}
