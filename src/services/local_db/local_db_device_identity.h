#pragma once

#include "services/lan_device_identity.h"

#include <QString>
#include <QStringList>
#include <optional>

class LocalDbService;

// Who this device is (its local id, minted once and kept, and the registry's id), which tenant
// namespaces sync data may name (the bound namespace and its accepted aliases), which media
// storage-key folders are this clinic's, and the resets that undo the answers when a device
// leaves the clinic or its Drive set-up is cleared.
class LocalDbDeviceIdentity {
public:
    explicit LocalDbDeviceIdentity(LocalDbService& service);

    QString getDeviceId();
    QString registryDeviceId();
    LanDeviceIdentity currentDeviceIdentity();
    QStringList getDriveTenantNamespaces();
    static QStringList decodeTenantAliases(const std::optional<QString>& text);
    QStringList getClinicalMediaStorageKeys();
    static std::optional<QStringList> decodeClinicalMediaStorageKeys(const std::optional<QString>& storedList,
                                                                       const std::optional<QString>& clinicCode);
    std::optional<QString> forgetLocalDeviceIdentity();
    bool resetHumanSetupErrorState();

private:
    void configureSyncBootstrap();
    LocalDbService& _service;
};
