#pragma once

class Database;
class LocalDbInstallerRegistry;

// The device tables of the Drive media objects: drive_media_index (one row per authenticated
// media descriptor per clinic and Google account binding) and drive_legacy_media_journal (older
// Drive media object versions tied to an indexed object). Both are installed first by the sync
// schema's install, before the local media publication table.
class DriveMediaIndexSchema {
public:
    // Creates the index table, adds the two epoch columns when missing, rebuilds a table of the
    // earlier layout (object_id outside the primary key) inside a savepoint, then the page index.
    static void installDriveMediaIndexSchema(Database& db);
    // Creates the journal and its index; the trigger that follows index deletions is made anew.
    static void installDriveLegacyMediaJournalSchema(Database& db);

    // Fills the two Drive slots of the registry.
    static void installInto(LocalDbInstallerRegistry& registry);
};
