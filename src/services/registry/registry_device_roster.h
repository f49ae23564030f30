#pragma once

#include <QList>
#include <QString>
#include <cstdint>

// The clinic's devices as the registry lists them ("registry_v2_list_devices").
struct RegistryDeviceRoster {
    struct Device {
        QString id;
        QString name;
        QString platform;
        QString status;  // "pending", "envelopePending", "authorized", "revoked", ...
        bool isAdmin = false;
    };
    QString clinicId;
    std::int64_t authorizedDeviceCount = 0;
    std::int64_t pendingDeviceCount = 0;
    QList<Device> devices;
};
