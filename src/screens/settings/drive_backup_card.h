#pragma once

class QWidget;
class SettingsScreen;
struct SettingsTileContext;

// The Google Drive card of the Settings page's "Backup and sync" section: whether this device's
// Drive backup is connected and as which account, with "Connect Google Drive", "Disconnect" and,
// on an administrator device, "Change account". The page owns the Drive status (read apart from
// its other settings, so that a slow Google answer never holds the page) and the Drive busy flag.
class DriveBackupCard {
public:
    DriveBackupCard() = delete;

    static QWidget* build(const SettingsTileContext& context);
    static void connectDriveBackup(SettingsScreen* page);
    static void disconnectDriveBackup(SettingsScreen* page);
    static void changeDriveAccount(SettingsScreen* page);
};
