#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class LocalDbService;
struct RegistryAdministrationServices;

// The store side's device-list calls, each a thin call over the registry client:
//  - `registerOrTouchCurrentDeviceWithCloud`: with the registry, a refresh of this device's
//    registry session (its checked reply is the touch), answered as this device's row; without
//    it, this device's row of the local table (an administrator when the table is empty or its
//    own row says so);
//  - `fetchCloudAuthorizedDevices`: the registry's roster, cached in the local table;
//  - `setCloudAuthorizedDeviceStatus` / `setCloudAuthorizedDeviceAdmin`: with the registry the
//    sealed administrator actions (approval with key delivery, revocation, promotion), each
//    confirmed by the person; without it the local table;
//  - `updateCurrentDeviceGoogleDriveAccount`: this device's Drive account in its local row and
//    at the registry ("registry_v2_set_device_drive_account"), then the device list to LAN peers.
// No clinic code: nothing is asked. Registry failures are logged by type and answer none/false;
// nothing is ever authorised by an unauthenticated call. Synchronous (off the UI thread).
class RegistryCloudDevices {
public:
    struct Parts {
        LocalDbService* db = nullptr;
        // The build has the hosted registry's settings.
        bool hosted = false;
        // The registry's administration services (none while the runtime is not wired).
        std::function<std::shared_ptr<RegistryAdministrationServices>()> administration;
        // Offers a message to local-network peers (may be empty).
        std::function<void(const QString& type, const JsonObject& payload)> broadcast;
    };

    explicit RegistryCloudDevices(Parts parts);

    std::optional<JsonObject> registerOrTouchCurrentDeviceWithCloud(const QString& deviceName);
    // The clinic code is the stored one when none is given; a blank code gives none.
    std::optional<QList<JsonObject>> fetchCloudAuthorizedDevices(const std::optional<QString>& clinicCode = std::nullopt);
    // `status` is "authorized" or "denied".
    bool setCloudAuthorizedDeviceStatus(const QString& deviceId, const QString& status);
    bool setCloudAuthorizedDeviceAdmin(const QString& deviceId);
    bool updateCurrentDeviceGoogleDriveAccount(const QString& email);
    // Offers this device's copy of the clinic's device list to local-network peers
    // ("device_list_update"): after a device's standing changed here, they read the roster again.
    void offerDeviceList() const;

private:
    QString clinicCode() const;
    std::shared_ptr<RegistryAdministrationServices> administration() const;
    QList<JsonObject> localRows() const;
    void sendDeviceList(const QList<JsonObject>& rows) const;
    // This device's flags from the registry's roster after an action.
    void adoptOwnStanding(const QList<JsonObject>& rows, const QString& ownId) const;

    Parts _parts;
};
