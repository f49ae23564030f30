#pragma once

#include <QString>
#include <functional>
#include <optional>

// Which clinic this device's store is bound to: the clinic id (the store's primary tenant
// namespace, in registry mode the registry clinic's id) and the clinic's registry tenant id.
struct RegistryDentalAuthorityLocalBinding {
    QString clinicId;
    QString registryTenantId;

    // The registry tenant id, then the clinic's id: both must be canonical lower-case UUIDs, else
    // RegistrySessionInvalid "dental_authority_binding".
    static RegistryDentalAuthorityLocalBinding checked(QString registryTenantId, QString clinicId);
    static bool isCanonicalLowerUuid(const QString& text);
    // The store's binding from its settings: the primary tenant namespace
    // ("local_data_tenant_namespace") and the registry tenant ("license_id", else
    // "registry_tenant_id", where this store keeps it), both trimmed. Nothing while either is
    // missing; ArgumentError when one is not a canonical lower-case UUID.
    static std::optional<RegistryDentalAuthorityLocalBinding> fromSettings(
        const std::function<std::optional<QString>(const QString& key)>& setting);
};
