#pragma once

#include <QList>
#include <QString>

class LocalDbService;

// This device's copy of the clinic's device list (table authorized_devices): the registry's
// roster as last read, so that the Devices section and the home figures have it while the
// registry cannot be reached and after a restart. Nothing is read or written while the
// database is closed.
class LocalDbAuthorizedDevices {
public:
    struct Device {
        QString deviceId;
        QString name;
        QString status;
        bool isAdmin = false;
        QString lastSeen;                // kept from the earlier row (local ISO time), else empty
        QString googleDriveAccountEmail;  // kept from the earlier row, else empty
    };

    explicit LocalDbAuthorizedDevices(LocalDbService& db);

    // Every row by device id (empty while closed).
    QList<Device> list() const;
    // Replaces every row with these in one transaction; a device listed before keeps its last
    // seen time and its Drive account. Rows without an id are dropped.
    void replaceAll(const QList<Device>& devices);
    // The device is listed "authorized" and as an administrator; false for a blank id.
    bool isDeviceAdminForSync(const QString& deviceId) const;

private:
    LocalDbService& _db;
};
