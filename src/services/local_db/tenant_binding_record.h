#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// The record written when the tenant namespace is bound to this clinic database: the clinic
// code, the tenant namespace, the earlier namespaces still accepted (a JSON array text) and the
// accepted media storage keys (a JSON array text). The settings store answers the four keys
// below from it before any other backend.
//
// Stored form: one JSON object (written by JsonWriter, members in this order)
//   {"version":1,"clinic_code":…,"local_data_tenant_namespace":…,
//    "local_data_tenant_aliases_v1":…,"clinical_media_storage_keys_v1":…}
// where each value is a text or null (no value).
struct TenantBindingRecord {
    static const QString kClinicCode;                // "clinic_code"
    static const QString kTenantNamespace;           // "local_data_tenant_namespace"
    static const QString kTenantAliases;             // "local_data_tenant_aliases_v1"
    static const QString kMediaStorageKeys;          // "clinical_media_storage_keys_v1"

    std::optional<QString> clinicCode;
    std::optional<QString> tenantNamespace;
    std::optional<QString> tenantAliases;
    std::optional<QString> mediaStorageKeys;

    static bool isTenantBindingKey(const QString& key);
    // The record's value for one of the four keys (none for any other key).
    std::optional<QString> valueFor(const QString& key) const;

    QByteArray encode() const;
    // Nothing when the bytes are not a record of this form.
    static std::optional<TenantBindingRecord> decode(QByteArrayView bytes);

    bool operator==(const TenantBindingRecord&) const = default;
};
