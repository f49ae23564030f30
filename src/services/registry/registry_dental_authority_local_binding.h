#pragma once

#include <QString>

// Which clinic this device's store is bound to: the clinic id (the store's primary tenant
// namespace, in registry mode the registry clinic's id) and the clinic's registry tenant id.
struct RegistryDentalAuthorityLocalBinding {
    QString clinicId;
    QString registryTenantId;

    // Both must be canonical lower-case UUIDs, else ArgumentError.
    static RegistryDentalAuthorityLocalBinding checked(QString clinicId, QString registryTenantId);
    static bool isCanonicalLowerUuid(const QString& text);
};
