#pragma once

#include <memory>

class SettingsTileRegistry;
struct BackupScreensEnvironment;

// Fills the Settings page's three file tiles of "Backup and sync" ("Back up this clinic to a
// file", "Check a backup file", "Restore this clinic from a file") with tiles that run the
// backup actions over the page and `environment` (none: an empty one, whose actions report
// that they cannot run). While one of them runs the three wait, and the backup tile shows
// "Working".
class BackupSettingsTiles {
public:
    BackupSettingsTiles() = delete;
    static void install(SettingsTileRegistry& tiles, std::shared_ptr<const BackupScreensEnvironment> environment);
};
