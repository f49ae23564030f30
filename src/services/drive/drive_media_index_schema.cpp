/*
 * Creates and upgrades the tables behind the Drive media index and the legacy media journal that
 * refers to it. The index step creates its table, adds absent epoch columns, rebuilds a table
 * whose key lacks the object id, then adds the paging index. The journal step creates its table,
 * its lookup index and the trigger that removes journal rows with their index row. Each step can
 * run again on a database that already has the current layout.
 */
#include "services/drive/drive_media_index_schema.h"

#include "services/local_db/local_db_installer_registry.h"
#include "storage/database.h"

#include <QStringList>

namespace {

// Goes straight after a column name, hence the leading space; both %1 marks take that name. Table
// creation and the later column additions share it, so new and upgraded tables get the same rule.
// Null must be allowed because existing rows receive null when the column is added.
const QString kEpochCheck = QStringLiteral(" INTEGER CHECK(%1 IS NULL OR %1 BETWEEN 1 AND 9007199254740991)");

// Takes the name as a parameter because the rebuild makes the same table under a temporary name.
// The separate UNIQUE on object_id is needed beside the composite key: the journal's foreign key
// must point at a column that is unique by itself. Lengths run from 1 byte to 15728640, which is
// 15 * 1024 * 1024.
QString createIndexTable(const QString& name)
{
    return QStringLiteral(
               "CREATE TABLE IF NOT EXISTS %1 ("
               "clinic_id TEXT NOT NULL, "
               "google_issuer TEXT NOT NULL, "
               "google_subject TEXT NOT NULL, "
               "binding_generation INTEGER NOT NULL CHECK(binding_generation > 0), "
               "relative_path TEXT NOT NULL, "
               "content_hash TEXT NOT NULL, "
               "byte_length INTEGER NOT NULL CHECK(byte_length BETWEEN 1 AND 15728640), "
               "object_id TEXT NOT NULL UNIQUE, "
               "verified_media_epoch%2, "
               "verified_descriptor_epoch%3, "
               "PRIMARY KEY (clinic_id, google_issuer, google_subject, binding_generation, relative_path, content_hash, "
               "object_id))")
        .arg(name, kEpochCheck.arg(QStringLiteral("verified_media_epoch")),
             kEpochCheck.arg(QStringLiteral("verified_descriptor_epoch")));
}

// The rebuild names these columns on both sides of its copy, so a table whose columns stand in
// another order, such as one with columns added at the end, is still copied correctly.
const QString kColumns = QStringLiteral(
    "clinic_id, google_issuer, google_subject, binding_generation, relative_path, content_hash, byte_length, object_id, "
    "verified_media_epoch, verified_descriptor_epoch");

}  // namespace

void DriveMediaIndexSchema::installDriveMediaIndexSchema(Database& db)
{
    const QString table = QStringLiteral("drive_media_index");
    db.execute(createIndexTable(table));
    // Read back from the actual table, since CREATE TABLE IF NOT EXISTS leaves an existing one
    // unchanged. A freshly created table has object_id in its key and needs no rebuild.
    bool objectIdInKey = false;
    QStringList present;
    for (const auto& column : db.tableInfo(table)) {
        present.append(column.name);
        if (column.name == QStringLiteral("object_id"))
            objectIdInKey = column.primaryKeyIndex != 0;
    }
    // Must come before the rebuild, whose copy selects both epoch columns and would fail on a
    // table without them.
    for (const QString& column : {QStringLiteral("verified_media_epoch"), QStringLiteral("verified_descriptor_epoch")})
        if (!present.contains(column))
            db.execute(QStringLiteral("ALTER TABLE drive_media_index ADD COLUMN ") + column + kEpochCheck.arg(column));
    if (!objectIdInKey) {
        // A table of the earlier layout: rebuilt under the current key, every row kept. The new
        // table is made beside it and takes its name only once the old one is gone: renaming the
        // old one first would repoint the journal's foreign key at it, and dropping it would
        // then cascade the journal's rows away and leave the key naming a table that no longer
        // exists. Dropping the old table still deletes its rows implicitly (with their cascades
        // when foreign keys are on), so the journal is kept aside and put back. A failure rolls
        // the savepoint back and leaves both tables as they were.
        db.savepoint([](Database& sp) {
            // The journal is created by a separate step, so it may not exist yet; then there is
            // nothing to keep aside.
            const bool journal = sp.tableExists(QStringLiteral("drive_legacy_media_journal"));
            if (journal) {
                // Temporary tables last as long as the connection, so one of this name could still
                // be there and would make the CREATE fail.
                sp.execute(QStringLiteral("DROP TABLE IF EXISTS temp.drive_legacy_media_journal_kept"));
                sp.execute(QStringLiteral(
                    "CREATE TEMP TABLE drive_legacy_media_journal_kept AS SELECT * FROM drive_legacy_media_journal"));
            }
            // The create statement accepts an existing table, so without this drop a leftover one
            // would be reused with whatever rows and layout it had.
            sp.execute(QStringLiteral("DROP TABLE IF EXISTS drive_media_index_next"));
            sp.execute(createIndexTable(QStringLiteral("drive_media_index_next")));
            sp.execute(QStringLiteral("INSERT INTO drive_media_index_next (") + kColumns + QStringLiteral(") SELECT ") +
                       kColumns + QStringLiteral(" FROM drive_media_index"));
            // SQLite removes a table's indexes and triggers along with it. The paging index is
            // therefore created after the rebuild, and the deletion trigger by the journal step.
            sp.execute(QStringLiteral("DROP TABLE drive_media_index"));
            sp.execute(QStringLiteral("ALTER TABLE drive_media_index_next RENAME TO drive_media_index"));
            if (journal) {
                // With foreign keys on, the cascade has already emptied the journal; with them
                // off, its rows are still there. Deleting first makes both cases alike, as putting
                // the rows back over existing ones would break the primary key.
                sp.execute(QStringLiteral("DELETE FROM drive_legacy_media_journal"));
                // SELECT * is enough here because the kept copy was made from this same table and
                // has its columns in the same order.
                sp.execute(QStringLiteral(
                    "INSERT INTO drive_legacy_media_journal SELECT * FROM temp.drive_legacy_media_journal_kept"));
                sp.execute(QStringLiteral("DROP TABLE temp.drive_legacy_media_journal_kept"));
            }
        });
    }
    // Fits the query in DriveMediaIndex::descriptorPage: four equal columns first, then object_id
    // for both the range and the order, so a page is read without sorting.
    db.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS drive_media_index_binding_page ON drive_media_index "
                              "(clinic_id, google_issuer, google_subject, binding_generation, object_id)"));
}

// Must run after installDriveMediaIndexSchema, because a trigger can be created only on a table
// that exists and a rebuild there drops it. The key allows one row per file version within a
// binding. The file id check strips "-" and "_" and then permits letters and digits only: "ab-c_1"
// passes, "ab.c" does not. A version is digits without a leading zero, so "17" passes and "017" is
// refused. The typeof checks are there because SQLite column types alone do not keep other types
// out.
void DriveMediaIndexSchema::installDriveLegacyMediaJournalSchema(Database& db)
{
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS drive_legacy_media_journal ("
        "clinic_id TEXT NOT NULL, "
        "google_issuer TEXT NOT NULL, "
        "google_subject TEXT NOT NULL, "
        "binding_generation INTEGER NOT NULL CHECK(binding_generation BETWEEN 1 AND 9007199254740991), "
        "provider_file_id TEXT NOT NULL CHECK(typeof(provider_file_id) = 'text' AND length(provider_file_id) BETWEEN 1 "
        "AND 256 AND replace(replace(provider_file_id, '-', ''), '_', '') NOT GLOB '*[^A-Za-z0-9]*'), "
        "provider_version TEXT NOT NULL CHECK(typeof(provider_version) = 'text' AND length(provider_version) BETWEEN 1 "
        "AND 20 AND provider_version NOT GLOB '*[^0-9]*' AND substr(provider_version, 1, 1) BETWEEN '1' AND '9'), "
        "source_md5 TEXT NOT NULL CHECK(typeof(source_md5) = 'text' AND length(source_md5) = 32 AND source_md5 NOT GLOB "
        "'*[^0-9a-f]*'), "
        "source_byte_length INTEGER NOT NULL CHECK(typeof(source_byte_length) = 'integer' AND source_byte_length "
        "BETWEEN 1 AND 22020096), "
        "relative_path TEXT NOT NULL CHECK(typeof(relative_path) = 'text' AND length(relative_path) BETWEEN 1 AND 4096), "
        "content_hash TEXT NOT NULL CHECK(typeof(content_hash) = 'text' AND length(content_hash) = 64 AND content_hash "
        "NOT GLOB '*[^0-9a-f]*'), "
        "byte_length INTEGER NOT NULL CHECK(typeof(byte_length) = 'integer' AND byte_length BETWEEN 1 AND 15728640), "
        "object_id TEXT NOT NULL REFERENCES drive_media_index(object_id) ON DELETE CASCADE, "
        "verified_media_epoch INTEGER CHECK(verified_media_epoch IS NULL OR verified_media_epoch BETWEEN 1 AND "
        "9007199254740991), "
        "verified_descriptor_epoch INTEGER CHECK(verified_descriptor_epoch IS NULL OR verified_descriptor_epoch BETWEEN "
        "1 AND 9007199254740991), "
        "PRIMARY KEY (clinic_id, google_issuer, google_subject, binding_generation, provider_file_id, provider_version))"));
    // object_id is not part of the journal's key, so without this index each deletion from the
    // media index would scan the whole journal.
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS drive_legacy_media_journal_object ON drive_legacy_media_journal(object_id)"));
    // Dropped and created again on every run, so an existing database gets the current definition.
    // The trigger also clears journal rows when foreign keys are off and ON DELETE CASCADE has no
    // effect.
    db.execute(QStringLiteral("DROP TRIGGER IF EXISTS drive_legacy_media_index_deleted"));
    db.execute(QStringLiteral("CREATE TRIGGER drive_legacy_media_index_deleted AFTER DELETE ON drive_media_index BEGIN "
                              "DELETE FROM drive_legacy_media_journal WHERE object_id = OLD.object_id; END"));
}

// Registers the two steps in separate slots and runs neither itself. The index slot has to be run
// before the journal slot, whose trigger is attached to the index table.
void DriveMediaIndexSchema::installInto(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::driveMediaIndexSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { installDriveMediaIndexSchema(db); });
    registry.install(LocalDbInstallerSlot::driveLegacyMediaJournalSchema,
                     [](Database& db, const LocalDbInstallerRegistry::Context&) { installDriveLegacyMediaJournalSchema(db); });
}
