#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

// One media file of a full backup: the clinic it belongs to (tenant namespace and media
// storage key), where it lives (its path relative to the clinical data root), what it
// holds (SHA-256 of the plaintext, 64 lower-case hex) and whose it is (an ownership and an
// owner binding digest). The rules a set of descriptors must meet live in
// ClinicalMediaBackupManifest; this type only carries and encodes them.
class ClinicalMediaBackupDescriptor {
public:
    QString tenantNamespace;
    QString storageLicenseKey;  // may be blank: the tenant namespace then names the path's clinic
    QString relativePath;
    QString contentHash;
    ClinicalMediaOwnership ownership = ClinicalMediaOwnership::patient;
    std::optional<QString> ownerBindingDigest;

    // The trimmed storage key, or the tenant namespace when the trimmed key is empty.
    QString pathNamespace() const;

    // {"tenant_namespace", "canonical_tenant_namespace", "storage_license_key" (the path
    // namespace), "relative_path", "content_hash", "ownership"[, "owner_binding_digest"]},
    // members in that order; the digest member is left out when there is none.
    JsonObject toJson() const;
    // The object above as compact JSON text: the form an inventory stores and compares.
    QByteArray toJsonText() const;

    // Reads the text toJsonText writes: exactly those members, every value a text (the
    // digest may also be null), "canonical_tenant_namespace" equal to "tenant_namespace" and a
    // known ownership name. Anything else is refused with "media_manifest_entry_invalid". The
    // manifest's rules are not applied here.
    struct Decoded;
    static Decoded fromJsonText(QByteArrayView text);

    // Lower-case hex SHA-256 of "clinical-media-owner-v2" NUL tenant NUL storage key NUL the
    // canonical patient number.
    static QString bindingDigest(const QString& patientId, const QString& storageKey, const QString& tenantNamespace);
    // Lower-case hex SHA-256 of "clinical-provider-media-owner-v1" NUL tenant NUL storage key NUL
    // the provider id.
    static QString providerBindingDigest(const QString& providerId, const QString& storageKey,
                                         const QString& tenantNamespace);

    bool operator==(const ClinicalMediaBackupDescriptor&) const = default;
};

struct ClinicalMediaBackupDescriptor::Decoded {
    std::optional<ClinicalMediaBackupDescriptor> descriptor;
    QString code;  // empty when decoded
    bool ok() const { return descriptor.has_value(); }
};
