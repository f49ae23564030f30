/*
 * Exercises the conversion of a plaintext SQLite clinic into an encrypted one, both through the
 * service's own start and by direct calls to DesktopDatabaseEncryption. The service tests first
 * lay files at the database path and put the key in secure storage, then call openService(), and
 * afterwards check the live file, the kept copy and the single startup notice. The direct tests
 * cover the outcome values, the comparison of row counts, the proof that a file is really
 * encrypted, and the characters a key may hold. Files are opened with or without a key through the
 * two option helpers, and each helper connection is closed before the next step uses the file.
 */
#include "local_db_test_fixture.h"

#include "services/database_not_encrypted.h"
#include "services/desktop_database_encryption.h"

#include <QFileInfo>

using namespace local_db_service_test;

namespace {

// Leaves the key unset, which is how these tests create and read a plaintext file.
DatabaseOpenOptions plainOptions()
{
    DatabaseOpenOptions o;
    o.singleInstance = false;
    return o;
}

DatabaseOpenOptions keyedOptions(const QByteArray& key)
{
    DatabaseOpenOptions o;
    o.key = SecureBuffer(QByteArrayView(key));
    o.singleInstance = false;
    return o;
}

class PlaintextMigrationTest : public LocalDbFixture {
protected:
    static constexpr const char* kKey = "5d0c8a4e-1b7f-4c2a-9e3d-6f8b2a1c0d94";

    // An older build's plaintext clinic at the database path: some rows in the main file, more
    // in a write-ahead log that was never checkpointed, a full-text table, and a table whose
    // name holds a double quote.
    void makePlaintextClinicWithWal()
    {
        QDir().mkpath(supportRoot);
        const QString staging = dir.path() + QStringLiteral("/staging.db");
        // The clinic is built under a staging name, so that its files can be copied to the
        // database path while this connection is still open.
        auto db = factory->open(staging, plainOptions());
        db->executeScript(QStringLiteral(
            "CREATE TABLE device_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
            "CREATE TABLE patients (id INTEGER PRIMARY KEY, patient_name TEXT);"
            "INSERT INTO patients (patient_name) VALUES ('Aarav Sharma'), ('Priya Nair'), ('Imran Qureshi');"));
        // The switch to WAL comes after the first script, so the first three patients are already
        // in the main file and everything written from here on goes to the log.
        db->query(QStringLiteral("PRAGMA journal_mode = WAL"));
        // Zero turns automatic checkpoints off. Otherwise SQLite could move the log's pages into
        // the main file, and the copy would no longer depend on its log.
        db->query(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
        // Inside a quoted identifier a doubled quote stands for one, so the table's real name is
        // odd"name, the key looked up in the counts later.
        db->executeScript(QStringLiteral(
            "CREATE TABLE \"odd\"\"name\" (x INTEGER);"
            "INSERT INTO \"odd\"\"name\" VALUES (1), (2);"
            "CREATE VIRTUAL TABLE notes_fts USING fts5(body);"
            "INSERT INTO notes_fts (body) VALUES ('fever three days'), ('follow-up in a week');"
            "INSERT INTO patients (patient_name) VALUES ('Lakshmi Iyer');"
            "INSERT INTO device_settings VALUES ('clinic_group_id', 'group-9');"));
        // Proves the log has content; with an empty one the conversion could pass without ever
        // reading a pending row.
        ASSERT_GT(QFileInfo(staging + QStringLiteral("-wal")).size(), 0);
        // The files as a crash would leave them: the log holds rows the main file lacks.
        ASSERT_TRUE(QFile::copy(staging, dbPath()));
        // Both copies must precede close(): when the last connection closes, SQLite checkpoints
        // the log and deletes it. The "-shm" file is not needed, as SQLite rebuilds it from the
        // log.
        ASSERT_TRUE(QFile::copy(staging + QStringLiteral("-wal"), dbPath() + QStringLiteral("-wal")));
        db->close();
    }

    std::map<QString, qint64> countsOf(const QString& path, const QByteArray& key)
    {
        // An empty key selects a plaintext open, so the same helper counts the encrypted clinic
        // and the kept plaintext file.
        auto db = factory->open(path, key.isEmpty() ? plainOptions() : keyedOptions(key));
        auto counts = DesktopDatabaseEncryption::rowCounts(*db);
        db->close();
        return counts;
    }
};

}  // namespace

TEST_F(PlaintextMigrationTest, PlaintextClinicWithPendingLogIsConvertedWithMatchingCounts)
{
    makePlaintextClinicWithWal();
    // Stored before openService(), because countsOf() later opens the converted file with this
    // very key.
    secure->put(QStringLiteral("tessaro._sqlite_db_key"), QString::fromLatin1(kKey));

    auto& s = openService();
    EXPECT_FALSE(DesktopDatabaseEncryption::isPlaintextDatabase(dbPath()));
    EXPECT_EQ(s.getSetting(QStringLiteral("clinic_group_id")), QStringLiteral("group-9"));
    // The older file's write-ahead log does not carry over: the clinic runs the rollback journal.
    EXPECT_EQ(s.database()->queryValue(QStringLiteral("PRAGMA journal_mode")).toText(), QStringLiteral("delete"));
    EXPECT_FALSE(QFileInfo::exists(dbPath() + QStringLiteral("-wal")));
    const auto counts = countsOf(dbPath(), kKey);
    EXPECT_EQ(counts.at(QStringLiteral("patients")), 4);  // three in the file, one only in the log
    EXPECT_EQ(counts.at(QStringLiteral("odd\"name")), 2);
    EXPECT_EQ(counts.at(QStringLiteral("notes_fts")), 2);
    EXPECT_TRUE(counts.count(QStringLiteral("notes_fts_data")));  // shadow tables are counted too

    const QString kept = dbPath() + QStringLiteral(".pre-encryption-1717000000123.bak");
    EXPECT_TRUE(DesktopDatabaseEncryption::isPlaintextDatabase(kept));
    // The kept file is the plaintext clinic as it was, its log folded in.
    auto keptCounts = countsOf(kept, {});
    EXPECT_EQ(keptCounts.at(QStringLiteral("patients")), 4);
    EXPECT_FALSE(QFileInfo::exists(dbPath() + QStringLiteral(".encrypting-1717000000123.tmp")));

    // The notice counts the rows verified in the encrypted copy, which are the kept file's.
    qint64 total = 0;
    const auto notices = ClinicalStartupNotices::notices();
    // Fatal on purpose, since the lines below index the first notice.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("plaintext-database-migrated"));
    EXPECT_EQ(notices[0].severity, ClinicalNoticeSeverity::informational);
    EXPECT_EQ(notices[0].title, QStringLiteral("Your clinic database is now encrypted"));
    // The sum is computed, not written out: the four tables filled above give 4 + 2 + 2 + 1 = 9
    // rows, and the full-text shadow tables add more. The kept file is used because the live one
    // can gain rows once the service runs.
    for (const auto& [table, count] : keptCounts)
        total += count;
    EXPECT_EQ(notices[0].body,
              QStringLiteral("This device was upgraded from an older build that stored records unencrypted. All ")
                  + QString::number(total)
                  + QStringLiteral(" rows were moved across and counted. A copy of the old file has been kept \u2014 "
                                   "delete it once you are satisfied."));
    EXPECT_EQ(notices[0].detail, kept);
}

TEST_F(PlaintextMigrationTest, ConversionThatFailsSetsThePlaintextFileAside)
{
    QDir().mkpath(supportRoot);
    // A plain header over a damaged body: it cannot be read, so it cannot be converted.
    QByteArray damaged("SQLite format 3\0", 16);
    // Brings the file to 16 + 4080 = 4096 bytes, so it passes for plaintext by its header while
    // the rest of the header fields and the page are nonsense.
    damaged.append(QByteArray(4080, '\x5a'));
    writeBytes(dbPath(), damaged);
    writeBytes(dbPath() + QStringLiteral("-shm"), QByteArray("shm"));
    secure->put(QStringLiteral("tessaro._sqlite_db_key"), QString::fromLatin1(kKey));

    auto& s = openService();
    EXPECT_TRUE(s.isReady());
    const QString suffix = QStringLiteral(".pre-encryption-1717000000123.bak");
    EXPECT_EQ(readBytes(dbPath() + suffix), damaged);
    // A side file is set aside along with the main one, with the suffix added after its own "-shm"
    // ending.
    EXPECT_EQ(readBytes(dbPath() + QStringLiteral("-shm") + suffix), QByteArray("shm"));
    EXPECT_FALSE(DesktopDatabaseEncryption::isPlaintextDatabase(dbPath()));
    const auto notices = ClinicalStartupNotices::notices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("plaintext-database-set-aside"));
    EXPECT_EQ(notices[0].title, QStringLiteral("Your records are safe, but this clinic will look empty"));
    // Only the start and end of the body are compared, as the text between the parentheses is the
    // reason for the failure.
    EXPECT_TRUE(notices[0].body.startsWith(
        QStringLiteral("An older unencrypted database was found and could not be converted (")));
    EXPECT_TRUE(notices[0].body.endsWith(QStringLiteral(
        "). Nothing was deleted: the file has been set aside and a new empty clinic opened. Contact support before "
        "entering new records.")));
    // The detail here is a pattern with a literal asterisk, unlike the notice of a successful
    // conversion, which names the exact kept file.
    EXPECT_EQ(notices[0].detail, dbPath() + QStringLiteral(".pre-encryption-*.bak"));
    EXPECT_EQ(rootEntries().filter(QStringLiteral(".tmp")), QStringList());
}

// Calls the migration three times on one path, each call building on the state the last one left:
// no file, then a plaintext file, then the encrypted file that the second call produced.
TEST_F(PlaintextMigrationTest, ConversionReportsEachOutcome)
{
    // No service has run to create the folder, and SQLite does not create missing directories.
    QDir().mkpath(supportRoot);
    const SecureBuffer key{QByteArrayView(kKey)};
    // No file: nothing to do.
    auto none = DesktopDatabaseEncryption::migrateIfPlaintext(*factory, key, dbPath(), *clock);
    EXPECT_EQ(none.outcome, PlaintextMigrationOutcome::nothingToDo);
    EXPECT_TRUE(none.rowCounts.empty());

    // Empty tables convert with nothing counted.
    {
        auto db = factory->open(dbPath(), plainOptions());
        db->executeScript(QStringLiteral("CREATE TABLE a (x); CREATE TABLE b (y);"));
        db->close();
    }
    auto empty = DesktopDatabaseEncryption::migrateIfPlaintext(*factory, key, dbPath(), *clock);
    // Zero rows still counts as a migration: both tables appear in the map with a count of 0, so
    // the total is 0 while the map's size is 2.
    EXPECT_EQ(empty.outcome, PlaintextMigrationOutcome::migrated);
    EXPECT_EQ(empty.totalRowsMigrated(), 0);
    EXPECT_EQ(empty.rowCounts.size(), 2u);
    EXPECT_NO_THROW(DesktopDatabaseEncryption::assertEncrypted(*factory, key, dbPath()));

    // An encrypted file is left alone.
    auto again = DesktopDatabaseEncryption::migrateIfPlaintext(*factory, key, dbPath(), *clock);
    EXPECT_EQ(again.outcome, PlaintextMigrationOutcome::nothingToDo);
}

TEST_F(PlaintextMigrationTest, MismatchNamesTheFirstDifference)
{
    using Counts = std::map<QString, qint64>;
    struct Case {
        Counts before, after;
        std::optional<QString> expected;
    };
    // Each case gives the counts before, the counts after and the expected text, with nullopt for
    // a match. A table found only afterwards is no mismatch, but one that vanished is reported
    // even if it held no rows. Absent tables are listed in the map's sorted order, so b and a come
    // out as "a, b".
    const std::vector<Case> cases = {
        {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}, std::nullopt},
        {{{"a", 1}}, {{"a", 1}, {"extra", 5}}, std::nullopt},
        {{{"b", 1}, {"a", 1}, {"c", 0}}, {{"c", 0}}, QStringLiteral("tables absent after export: a, b")},
        {{{"a", 3}, {"b", 2}}, {{"a", 3}, {"b", 1}}, QStringLiteral("b: 2 rows before, 1 after")},
        {{{"a", 0}}, {}, QStringLiteral("tables absent after export: a")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopDatabaseEncryption::describeMismatch(c.before, c.after), c.expected);
}

TEST_F(PlaintextMigrationTest, EncryptionProofRefusesPlaintextAndUnenforcedKeys)
{
    QDir().mkpath(supportRoot);
    const SecureBuffer key{QByteArrayView(kKey)};
    // With no file there is nothing to refuse, so the proof passes without throwing.
    EXPECT_NO_THROW(DesktopDatabaseEncryption::assertEncrypted(*factory, key, dbPath()));  // absent

    {
        auto db = factory->open(dbPath(), plainOptions());
        db->execute(QStringLiteral("CREATE TABLE t (x)"));
        db->close();
    }
    try {
        DesktopDatabaseEncryption::assertEncrypted(*factory, key, dbPath());
        FAIL() << "plaintext accepted";
    } catch (const DatabaseNotEncrypted& e) {
        EXPECT_EQ(e.message(), QStringLiteral("DatabaseNotEncrypted: The clinical database at ") + dbPath()
                                   + QStringLiteral(" is a plaintext SQLite file. Refusing to continue: every patient "
                                                    "record written from here would be stored unencrypted."));
    }
    // Clears the plaintext file away so that the keyed open below creates a new database instead
    // of meeting an unencrypted one.
    QFile::remove(dbPath());

    // A file keyed with the first probe's key opens under the probe: the proof refuses it for
    // any other clinic key, and switches to the second probe when the clinic key is the first.
    const QByteArray& probe = DesktopDatabaseEncryption::kFirstProbeKey;
    EXPECT_EQ(probe.size(), 29);
    EXPECT_EQ(DesktopDatabaseEncryption::kSecondProbeKey.size(), 29);
    // The probes have 29 bytes each and agree in the first 28, so only the last byte can tell them
    // apart.
    EXPECT_EQ(probe.left(28), DesktopDatabaseEncryption::kSecondProbeKey.left(28));
    {
        // Creates the file under the cipher key derived from the first probe, which makes the
        // probe's own open succeed in the check below.
        auto db = factory->open(dbPath(), keyedOptions(DesktopDatabaseEncryption::probeCipherKey(probe)));
        db->execute(QStringLiteral("CREATE TABLE t (x)"));
        db->close();
    }
    try {
        DesktopDatabaseEncryption::assertEncrypted(*factory, key, dbPath());
        FAIL() << "unenforced key accepted";
    } catch (const DatabaseNotEncrypted& e) {
        EXPECT_TRUE(e.message().endsWith(QStringLiteral(
            " opened and read its schema under a key it was not created with, so the key is not being enforced.")));
    }
    // Here the clinic key is the first probe itself. Probing with it again would open the file and
    // look like an unenforced key; the second probe does not open it, so the proof passes.
    EXPECT_NO_THROW(DesktopDatabaseEncryption::assertEncrypted(*factory, SecureBuffer(QByteArrayView(probe)), dbPath()));
}

// Letters, digits and hyphens are accepted. An empty key, quotes, spaces, underscores, semicolons
// and bytes outside ASCII are refused, and a failure prints the key concerned.
TEST_F(PlaintextMigrationTest, PragmaSafeKeys)
{
    for (const char* good : {"abc", "ABC-123", "5d0c8a4e-1b7f-4c2a-9e3d-6f8b2a1c0d94"})
        EXPECT_TRUE(DesktopDatabaseEncryption::isPragmaSafeKey(good)) << good;
    for (const char* bad : {"", "a'b", "a b", "a_b", "a;b", "caf\xc3\xa9", "x'00'"})
        EXPECT_FALSE(DesktopDatabaseEncryption::isPragmaSafeKey(bad)) << bad;
}
