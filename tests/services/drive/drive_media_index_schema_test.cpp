// The Drive media tables on the device: created as the sync schema's first step, an index table
// of the earlier layout rebuilt with every row, and the journal following deletions of the index.

#include "services/drive/drive_media_index_schema.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "storage/sql_error.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Opens a real SQLite file for each test and runs the two installers on it, either on an empty
// database or over an index table of the earlier layout created by hand. indexRow and journalRow
// then write plain SQL, so the refusals come from the tables' own rules and not from C++ checks.
class DriveMediaIndexSchemaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("device.db")), std::move(options));
        // SQLite enforces foreign keys per connection and leaves them off by default. Without this
        // the inserts with an unknown object id would pass.
        db->execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    }
    // The index comes first because the journal's foreign key refers to its object_id column.
    void install()
    {
        DriveMediaIndexSchema::installDriveMediaIndexSchema(*db);
        DriveMediaIndexSchema::installDriveLegacyMediaJournalSchema(*db);
    }
    // The whole schema as one sorted text, so two installs can be compared with a single equality.
    // The indexes SQLite makes for itself have a NULL sql column, which is written as an empty
    // string.
    QString master()
    {
        QStringList out;
        for (const auto& r : db->query(QStringLiteral("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")))
            out.append(r.at(0).toText() + u' ' + r.at(1).toText() + u' ' + (r.at(2).isNull() ? QString() : r.at(2).toText()));
        return out.join(u'\n');
    }
    // Rows differ in object_id alone. Two of them can stand side by side only where object_id
    // belongs to the primary key; in the earlier layout the second insert would collide with the
    // first.
    void indexRow(const QString& objectId)
    {
        db->execute(QStringLiteral("INSERT INTO drive_media_index (clinic_id, google_issuer, google_subject, "
                                   "binding_generation, relative_path, content_hash, byte_length, object_id) VALUES "
                                   "('c1', 'https://accounts.google.com', 's1', 1, 'K/P1/a.jpg', ?1, 10, ?2)"),
                    {QString(64, u'a'), objectId});
    }
    // The version is passed as text so that a test can give an ill-formed one. The provider file
    // id is fixed, so callers give each row a version of its own.
    void journalRow(const QString& objectId, const QString& version)
    {
        db->execute(QStringLiteral("INSERT INTO drive_legacy_media_journal (clinic_id, google_issuer, google_subject, "
                                   "binding_generation, provider_file_id, provider_version, source_md5, "
                                   "source_byte_length, relative_path, content_hash, byte_length, object_id) VALUES "
                                   "('c1', 'https://accounts.google.com', 's1', 1, 'file_A-1', ?1, ?2, 10, 'K/P1/a.jpg', "
                                   "?3, 10, ?4)"),
                    {version, QString(32, u'b'), QString(64, u'a'), objectId});
    }

    // Declared before the factory and the database, so the directory is removed after they are
    // gone.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
};

// The second install must leave the schema text exactly as it was. The rest shows that the journal
// depends on the index: its rows go when their index row goes, and they cannot be added without
// one.
TEST_F(DriveMediaIndexSchemaTest, InstallIsIdempotentAndTheJournalFollowsTheIndex)
{
    install();
    const QString first = master();
    install();
    EXPECT_EQ(master(), first);
    for (const char* name : {"drive_media_index", "drive_media_index_binding_page", "drive_legacy_media_journal",
                             "drive_legacy_media_journal_object", "drive_legacy_media_index_deleted"})
        EXPECT_TRUE(first.contains(QLatin1String(name))) << name;

    indexRow(QStringLiteral("obj-1"));
    indexRow(QStringLiteral("obj-2"));
    journalRow(QStringLiteral("obj-1"), QStringLiteral("3"));
    journalRow(QStringLiteral("obj-2"), QStringLiteral("4"));
    // Nothing deletes from the journal here. The row for obj-1 disappears through the schema
    // alone, and the row for obj-2 must stay.
    db->execute(QStringLiteral("DELETE FROM drive_media_index WHERE object_id = 'obj-1'"));
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT group_concat(object_id) FROM drive_legacy_media_journal")).toText(),
              QStringLiteral("obj-2"));

    // The journal's rules refuse what no Drive object version can be.
    EXPECT_THROW(journalRow(QStringLiteral("obj-2"), QStringLiteral("07")), SqlError);
    // The version is well formed this time. What is refused is an object id that has no row in the
    // index.
    EXPECT_THROW(journalRow(QStringLiteral("missing"), QStringLiteral("9")), SqlError);
}

// The table made here has object_id as a UNIQUE column outside the primary key and has no epoch
// columns. Installing over it must change the layout and still keep the stored row.
TEST_F(DriveMediaIndexSchemaTest, AnEarlierLayoutIsRebuiltWithEveryRowAndBothEpochColumns)
{
    db->execute(QStringLiteral(
        "CREATE TABLE drive_media_index (clinic_id TEXT NOT NULL, google_issuer TEXT NOT NULL, google_subject TEXT NOT "
        "NULL, binding_generation INTEGER NOT NULL, relative_path TEXT NOT NULL, content_hash TEXT NOT NULL, byte_length "
        "INTEGER NOT NULL, object_id TEXT NOT NULL UNIQUE, PRIMARY KEY (clinic_id, google_issuer, google_subject, "
        "binding_generation, relative_path, content_hash))"));
    indexRow(QStringLiteral("obj-old"));

    install();

    // Zero means the column is not part of the primary key, which is what the earlier layout would
    // give for object_id. A positive value is its place in the key and shows that the table was
    // rebuilt.
    int objectIdKey = 0;
    QStringList columns;
    for (const auto& c : db->tableInfo(QStringLiteral("drive_media_index"))) {
        columns.append(c.name);
        if (c.name == QStringLiteral("object_id"))
            objectIdKey = c.primaryKeyIndex;
    }
    EXPECT_GT(objectIdKey, 0);
    EXPECT_TRUE(columns.contains(QStringLiteral("verified_media_epoch")));
    EXPECT_TRUE(columns.contains(QStringLiteral("verified_descriptor_epoch")));
    // The row was written with object id obj-old and 10 bytes, so the joined text is obj-old:10. A
    // second or missing row would point to a faulty copy.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT object_id || ':' || byte_length FROM drive_media_index")).toText(),
              QStringLiteral("obj-old:10"));
    EXPECT_FALSE(db->tableExists(QStringLiteral("drive_media_index_previous")));
    // The rebuilt table has the current rules.
    EXPECT_THROW(db->execute(QStringLiteral("UPDATE drive_media_index SET verified_media_epoch = 0")), SqlError);
}

// The rebuild used to rename the old table first, which moved the journal's foreign key onto it;
// dropping it then cascaded the journal away and left the key naming a table that was gone.
TEST_F(DriveMediaIndexSchemaTest, TheRebuildKeepsTheJournalAndItsForeignKey)
{
    db->execute(QStringLiteral(
        "CREATE TABLE drive_media_index (clinic_id TEXT NOT NULL, google_issuer TEXT NOT NULL, google_subject TEXT NOT "
        "NULL, binding_generation INTEGER NOT NULL, relative_path TEXT NOT NULL, content_hash TEXT NOT NULL, byte_length "
        "INTEGER NOT NULL, object_id TEXT NOT NULL UNIQUE, PRIMARY KEY (clinic_id, google_issuer, google_subject, "
        "binding_generation, relative_path, content_hash))"));
    // Installed while the index still has the earlier layout, so its foreign key refers to the
    // table that the rebuild is about to replace. The UNIQUE on object_id makes that column a
    // permitted target.
    DriveMediaIndexSchema::installDriveLegacyMediaJournalSchema(*db);
    indexRow(QStringLiteral("obj-1"));
    // Moves obj-1 to another path first. The earlier primary key holds path and hash but not
    // object_id, so inserting obj-2 with the same path and hash would otherwise fail.
    db->execute(QStringLiteral("UPDATE drive_media_index SET relative_path = 'K/P1/b.jpg'"));
    indexRow(QStringLiteral("obj-2"));
    journalRow(QStringLiteral("obj-1"), QStringLiteral("3"));
    journalRow(QStringLiteral("obj-2"), QStringLiteral("4"));

    install();

    // Sorted in the inner query, because group_concat has no order of its own to rely on. Both
    // journal rows must have outlived the replacement of their parent table.
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT group_concat(object_id) FROM (SELECT object_id FROM "
                                            "drive_legacy_media_journal ORDER BY object_id)"))
                  .toText(),
              QStringLiteral("obj-1,obj-2"));
    // Reads the stored CREATE statement itself. Renaming a table in SQLite can rewrite the
    // references of other tables, and a wrong target would show in this text.
    const QString journalSql =
        db->queryValue(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'drive_legacy_media_journal'")).toText();
    EXPECT_TRUE(journalSql.contains(QStringLiteral("REFERENCES drive_media_index(object_id)"))) << journalSql.toStdString();
    EXPECT_FALSE(journalSql.contains(QStringLiteral("_previous")));
    EXPECT_FALSE(db->tableExists(QStringLiteral("drive_media_index_next")));
    EXPECT_TRUE(db->query(QStringLiteral("PRAGMA foreign_key_check")).isEmpty());
    // The key and the cascade still hold against the rebuilt table.
    EXPECT_THROW(journalRow(QStringLiteral("missing"), QStringLiteral("9")), SqlError);
    db->execute(QStringLiteral("DELETE FROM drive_media_index WHERE object_id = 'obj-1'"));
    EXPECT_EQ(db->queryValue(QStringLiteral("SELECT group_concat(object_id) FROM drive_legacy_media_journal")).toText(),
              QStringLiteral("obj-2"));
    // The positive side of the key: a further version for an object that is still indexed is
    // accepted after the rebuild.
    journalRow(QStringLiteral("obj-2"), QStringLiteral("5"));
}

}  // namespace
