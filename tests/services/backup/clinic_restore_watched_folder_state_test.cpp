/*
 * Exercises how a clinic database's watched-folder tables are carried through a restore and
 * emptied for a backup, using real database files in a temporary directory. For a restore, a
 * snapshot is taken from the live database, which is then closed, and the snapshot alone is
 * written into the copy. For a backup, the state is stripped in place. Both tests then query the
 * resulting tables, so they pin what ends up stored rather than how it gets there.
 */
#include "services/backup/clinic_restore_watched_folder_state.h"

#include "services/backup/clinic_backup_service.h"

#include "services/local_db/local_db_test_support.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_row.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// The watched folder's device state across a restore: the live rows replace the copy's, and
// seen rows that are not in the opaque digest form do not come along.
namespace {
// Two keys of the same shape, the prefix and 64 characters, but with different letters. A row that
// swapped its seen_key and patient_scope would therefore show up as the wrong key.
const QString kDigestA = QStringLiteral("v1:") + QString(64, u'a');
const QString kDigestB = QStringLiteral("v1:") + QString(64, u'b');
}  // namespace

TEST(ClinicRestoreWatchedFolderState, TheLiveStateReplacesTheCopysAndOnlyOpaqueSeenRowsStay)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    auto live = factory.open(dir.path() + QStringLiteral("/live.db"), local_db_test::plainOptions());
    // The CHECK on id allows a single row, so the folder configuration is either absent or exactly
    // one record.
    live->execute(QStringLiteral("CREATE TABLE imaging_watched_folder_config (id INTEGER PRIMARY KEY CHECK (id = 1), "
                                 "folder_path TEXT NOT NULL, recursive INTEGER NOT NULL DEFAULT 0)"));
    live->execute(QStringLiteral("CREATE TABLE imaging_watched_folder_seen (seen_key TEXT PRIMARY KEY, patient_scope TEXT "
                                 "NOT NULL, offered_at TEXT NOT NULL)"));
    live->execute(QStringLiteral("INSERT INTO imaging_watched_folder_config VALUES (1, '/scans/sensor', 1)"));
    // The one row meant to survive: both of its identifiers are in digest form and its time is
    // filled in. Each of the next two rows breaks one of these conditions, the first with a plain
    // file name as its key, the second with a blank offered_at.
    live->execute(QStringLiteral("INSERT INTO imaging_watched_folder_seen VALUES (?, ?, '2024-05-01T09:30:00.000Z')"),
                  {kDigestA, kDigestB});
    live->execute(QStringLiteral("INSERT INTO imaging_watched_folder_seen VALUES ('scan-17.dcm', ?, '2024-05-01')"),
                  {kDigestB});
    live->execute(QStringLiteral("INSERT INTO imaging_watched_folder_seen VALUES (?, ?, '  ')"), {kDigestB, kDigestA});
    // The state is a value that stays usable after the live database is closed, so the copy is
    // written without the live file being open.
    const ClinicRestoreWatchedFolderState::State state = ClinicRestoreWatchedFolderState::snapshot(*live);
    live->close();
    EXPECT_TRUE(state.present);
    // All three rows are in the snapshot, including the two that will not be restored. The
    // filtering shows only once replace has run.
    EXPECT_EQ(state.seen.size(), 3);

    auto copy = factory.open(dir.path() + QStringLiteral("/copy.db"), local_db_test::plainOptions());
    // An older copy's seen table, keyed by patient: dropped for the current layout.
    copy->execute(QStringLiteral("CREATE TABLE imaging_watched_folder_seen (seen_key TEXT PRIMARY KEY, patient_id TEXT)"));
    copy->execute(QStringLiteral("INSERT INTO imaging_watched_folder_seen VALUES ('old', 'P-7')"));
    // The copy has no configuration table and a seen table with other columns, so this call has to
    // create the first and rebuild the second before it can insert anything.
    ClinicRestoreWatchedFolderState::replace(*copy, state, {QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40")});
    // Joins both columns into one value, so the folder and its recursive flag are checked
    // together: '/scans/sensor' and 1 give "/scans/sensor|1".
    EXPECT_EQ(copy->queryValue(QStringLiteral("SELECT folder_path || '|' || recursive FROM imaging_watched_folder_config"))
                  .toText(),
              QStringLiteral("/scans/sensor|1"));
    const auto seen = copy->query(QStringLiteral("SELECT seen_key, patient_scope FROM imaging_watched_folder_seen"));
    // Stops the test here if the count is wrong, because first() below must not be called on an
    // empty list.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.first().at(0).toText(), kDigestA);

    // Neither side with a watched folder: nothing is created.
    auto bare = factory.open(dir.path() + QStringLiteral("/bare.db"), local_db_test::plainOptions());
    ClinicRestoreWatchedFolderState::replace(*bare, {}, {});
    EXPECT_FALSE(bare->tableExists(QStringLiteral("imaging_watched_folder_seen")));
    bare->close();
    copy->close();
}

// A backup's copy carries an empty watched-folder state: the tables are made where the clinic had
// none, and the device's folder and what it has seen are left behind.
TEST(ClinicRestoreWatchedFolderState, ABackupCopyGetsAnEmptyStateWithItsTables)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    // Both passes share one directory, so each needs its own file name; otherwise the second pass
    // would open the first one's database and its CREATE TABLE patients would fail.
    for (const bool withState : {false, true}) {
        auto copy = factory.open(dir.filePath(withState ? QStringLiteral("with.db") : QStringLiteral("without.db")),
                                 local_db_test::plainOptions());
        copy->execute(QStringLiteral("CREATE TABLE patients (id INTEGER PRIMARY KEY)"));
        if (withState) {
            // Only the configuration table is made here. The seen table is missing in both passes,
            // so the strip has to create it even when the clinic had a folder set up.
            copy->execute(QStringLiteral("CREATE TABLE imaging_watched_folder_config (id INTEGER PRIMARY KEY CHECK (id = 1), "
                                         "folder_path TEXT NOT NULL, recursive INTEGER NOT NULL DEFAULT 0)"));
            copy->execute(QStringLiteral("INSERT INTO imaging_watched_folder_config VALUES (1, '/scans/sensor', 1)"));
        }
        ClinicBackupService::stripDeviceState(*copy);
        for (const QString& table :
             {QStringLiteral("imaging_watched_folder_config"), QStringLiteral("imaging_watched_folder_seen")}) {
            EXPECT_TRUE(copy->tableExists(table)) << table.toStdString() << (withState ? " (with state)" : "");
            // In the second pass the configuration starts with one row, so a zero here means the
            // row was deleted and not merely that a new table is empty.
            EXPECT_EQ(copy->queryValue(QStringLiteral("SELECT COUNT(*) FROM ") + table).toInteger(), 0);
        }
        copy->close();
    }
}
