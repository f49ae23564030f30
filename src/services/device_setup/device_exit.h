#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class LocalDbService;

// Takes this installation out of its clinic setup: log out (the device keeps its identity and
// Drive sign-in, and must be approved again to come back) and forget the device (its identity
// goes too, so that the next setup makes a new device). Neither deletes a clinic record. The
// home menu's "Log out" and the Settings page's Danger zone use this one class.
//
// Synchronous; run it off the UI thread.
class DeviceExit {
public:
    // What the steps touch, handed in so that tests can make any of them fail.
    struct Port {
        std::function<std::optional<QString>(const QString& key)> getSetting;
        std::function<void(const QString& key, const QString& value)> saveSetting;
        std::function<void(const QString& key)> removeSetting;
        // The standing (false clears the sensitive in-memory caches) and the administrator
        // flag (false revokes outstanding privileged grants).
        std::function<void(bool)> setAuthorized;
        std::function<void(bool)> setAdmin;
        // The clinic's tenant binding record, taken before the clinic code is cleared (clearing
        // it removes the record) and put back when the log-out is undone. May be empty.
        std::function<std::function<void()>()> holdClinicBinding;
        // Stops local-network sync; may be empty.
        std::function<void()> stopLan;
        // Google Drive on this device; each may be empty.
        std::function<void()> disconnectDrive;
        std::function<void()> clearDriveToken;
        // The local forgetting, which also asks the registry to release this device (a request
        // signed with the device key); answers the warning sentence when the registry could not
        // be told.
        std::function<std::optional<QString>()> forgetLocalDeviceIdentity;
        // Then this installation's own record of its registry binding goes, so that the next
        // setup enrols anew instead of adopting the old registration (may be empty).
        std::function<void()> releaseLocalRegistryBinding;
    };

    explicit DeviceExit(Port port) : _port(std::move(port)) {}

    // The port over the clinic database service (no LAN, no Drive, no registry binding: the
    // caller adds what the build has).
    static Port portForLocalDb(LocalDbService& db);

    // First group, in order: standing false, administrator false, "is_authorized" "false",
    // clinic code "", "clinic_group_id" "". When one of them fails, those already written are
    // put back and the failure is rethrown: nothing about the connection changed. Then LAN sync
    // stops and "drive_rebind_pending" and "registry_account_moved_notice" are removed, each
    // on its own; those failures are only logged.
    void logOut();

    // Drive disconnected (failure ignored), its cached token cleared, LAN stopped, the local
    // identity forgotten (the registry told) and the local registry binding released. Answers the warning sentence of a
    // registry that could not be told; any other failure propagates.
    std::optional<QString> forgetDevice();

private:
    Port _port;
};
