#pragma once

#include "screens/account_deletion_help.h"
#include "screens/settings/settings_account_move.h"
#include "services/drive/google_drive_auth_status.h"
#include "services/security/device_key_custody.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class DeviceExit;

// What the Settings page and the doctor profile screen need of the services, handed in so that
// tests drive them over a database of their own. Every call runs off the UI thread and may
// throw; a call left empty is a service this build does not have.
struct SettingsEnvironment {
    std::function<std::optional<QString>(const QString& key)> getSetting;
    // Several settings in one read, in the keys' order (empty: getSetting for each).
    std::function<QList<std::optional<QString>>(const QStringList& keys)> getSettings;
    std::function<void(const QString& key, const QString& value)> saveSetting;
    std::function<QString()> deviceId;
    // Touches this device's registry entry with its name (the answer is not used).
    std::function<void(const QString& deviceName)> touchRegistryDevice;
    // The administrator flag ("is_admin" "true" and no administrator change in flight) and the
    // notifier that fires when a change of it starts and ends (on any thread).
    std::function<bool()> isAdmin;
    std::function<int(std::function<void()>)> subscribeAdminChanges;
    std::function<void(int)> unsubscribeAdminChanges;
    // The medicine catalogue's size (none when it cannot be read).
    std::function<std::optional<int>()> catalogueCount;
    std::function<DeviceKeyCustody()> keyCustody;
    // The application's version and build number; throws when they cannot be read.
    std::function<std::pair<QString, QString>()> versionInfo;
    // Whether the build has a registry runtime (the move and key-rotation tiles need one).
    bool registryRuntime = false;
    // The registry side of "Request account deletion", made when the button is (empty: no account).
    std::function<AccountDeletionHelp::Registry()> accountDeletion;
    // Log out and forget this device (the one log-out of the program).
    std::shared_ptr<DeviceExit> exit;
    // "Reset Google Drive setup": clears the Drive sign-in and setup mistakes on this device;
    // answers whether the registry could be told.
    std::function<bool()> resetDriveSetup;
    // This device's Google Drive connection: its status (may wait on Google), an interactive
    // connect (answers whether a usable token is held after it) with its failure sentence, and
    // the disconnect.
    std::function<GoogleDriveAuthStatus()> driveStatus;
    std::function<bool()> connectDrive;
    std::function<std::optional<QString>()> driveLastError;
    std::function<void()> disconnectDrive;
    // Drops the Drive client's cached token (after a disconnect that changes the account).
    std::function<void()> clearDriveToken;
    // The registry and Google calls of the clinic account move (null: not in this build).
    std::shared_ptr<SettingsAccountMove::Port> accountMove;
    // The doctor profile: read (an empty profile when missing), save (the store's own
    // administrator check), the clinical data root, paths, the LAN offer of the photo.
    std::function<QString()> readDoctorProfileJson;
    std::function<void(const QString& json)> saveDoctorProfileJson;
    std::function<QString()> clinicalDataRoot;
    std::function<QString(const QString& relative)> toLocalPath;
    std::function<QString(const QString& path)> toRelativePath;
    std::function<void(const QString& relative)> offerFileToPeers;
    // The doctor's signature image that prescriptions and certificates print above the
    // signature line: the one filed (none when none is), filing the picture in a file the
    // doctor chose for the doctor the saved profile names, and giving it up.
    std::function<std::optional<QImage>()> readDoctorSignature;
    std::function<void(const QString& imageFile)> fileDoctorSignature;
    std::function<void()> removeDoctorSignature;
    std::shared_ptr<const Clock> clock;
};
