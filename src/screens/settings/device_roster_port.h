#pragma once

#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

class LocalDbService;
struct RegistryAdministrationServices;

// What the Devices section of Settings needs of the registry: the roster, the last list it
// knew, and the four administrator actions. Every call runs off the UI thread and may throw; a
// build without a registry runtime leaves `registryRoster` and the actions empty.
struct DeviceRosterPort {
    struct Row {
        QString deviceId;
        QString name;
        QString platform;
        QString status;
        bool isAdmin = false;
        // The Google account the device uses for Drive (empty: none known).
        QString googleDriveAccountEmail;
    };

    // The registry's roster in its order (no Drive accounts: the registry does not hold them).
    std::function<QList<Row>()> registryRoster;
    // The last known list: the kept copy when it holds rows, else the last roster of this run.
    std::function<QList<Row>()> lastKnown;
    std::function<void(const QList<Row>&)> remember;
    std::function<void(const QString& deviceId)> approve;       // approval, then key delivery
    std::function<void(const QString& deviceId)> deliverKey;
    std::function<void(const QString& deviceId)> makeAdmin;
    std::function<void(const QString& deviceId)> revoke;
    // Answers a device that asked to join over the local network ("authorized" or "denied"),
    // after its approval or revocation succeeded (may be empty).
    std::function<void(const QString& deviceId, const QString& status)> sendAccessResponse;
    // After an action changed a device's standing (approved, key delivered, promoted, revoked),
    // off the UI thread: this device reads the clinic's device list again, so that its
    // transports admit (or stop admitting) that device now. None: nothing more is done.
    std::function<void()> standingChanged;
    // Rotates the clinic key from a freshly refreshed session's epoch ("admin_requested", a new
    // idempotency key each time); answers the new epoch.
    std::function<std::int64_t()> rotateClinicKey;
    // This device's registry id (empty when it has none).
    std::function<QString()> thisDeviceId;
    // Stores this device's administrator standing as the registry's roster shows it.
    std::function<void(bool admin)> storeAdmin;
    // The build carries the hosted registry's settings.
    bool registryCredentials = false;

    bool hasRegistry() const { return static_cast<bool>(registryRoster); }

    // Where the last roster is kept beyond the running program (this device's copy of the
    // clinic's device list); empty parts keep it in memory only.
    struct Store {
        std::function<QList<Row>()> load;
        std::function<void(const QList<Row>&)> save;
    };

    // Over the administration objects `administration` answers (none: the registry is not wired).
    static DeviceRosterPort forAdministration(std::function<std::shared_ptr<RegistryAdministrationServices>()> administration,
                                              bool registryCredentials, std::function<void(bool)> storeAdmin,
                                              Store store = {});
    // The kept copy in this device's database (table authorized_devices).
    static Store storeFor(LocalDbService& db);
};
