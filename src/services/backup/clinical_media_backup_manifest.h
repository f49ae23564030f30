#pragma once

#include "runtime/json_value.h"
#include "services/backup/clinical_media_backup_descriptor.h"

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// A set of media descriptors checked against one tenant namespace and one media storage
// key, sorted by relative path (UTF-16 code units). Every descriptor must belong to that
// clinic, sit on a managed path of the storage key (or the legacy profile-photo path, for a
// patient's photo with an owner binding), in a kind folder that suits its ownership, and
// carry well-formed digests; a provider signature must match the provider and digest its
// path names. The snapshot media list checks each descriptor as a manifest of one before it
// keeps it.
class ClinicalMediaBackupManifest {
public:
    static constexpr int kMaximumEntries = 4'096;
    static constexpr qint64 kMaximumDescriptorUnits = 4'194'304;

    // The manifest, or the code of the first rule broken: "media_manifest_tenant_invalid",
    // "media_manifest_entry_limit", "media_manifest_descriptor_limit" or "media_manifest_entry_invalid".
    struct Result;
    static Result tryCreate(const QList<ClinicalMediaBackupDescriptor>& descriptors, const QString& storageKey,
                            const QString& tenantNamespace);
    // As tryCreate; a refusal is a FormatError carrying its code.
    static ClinicalMediaBackupManifest create(const QList<ClinicalMediaBackupDescriptor>& descriptors,
                                              const QString& storageKey, const QString& tenantNamespace);

    // The trimmed key passed through the path-component rule; nothing for a blank key or
    // the placeholder of a device without a clinic code.
    static std::optional<QString> normalizeStorageLicenseKey(QStringView storageKey);
    // The trimmed text is a canonical tenant namespace (lower-case UUID or 64 lower-case hex).
    static bool isSafeTenantNamespace(QStringView tenantNamespace);
    // The kind folder of an owned media path (its fourth segment), nothing for any other path.
    static std::optional<QString> kindFolderOf(QStringView relativePath);
    // Whether a path with this kind folder (or the legacy profile-photo path) may hold media of
    // this ownership: patient "images" or the legacy photo; document "documents" or
    // "prescriptions"; clinical resource "images" or "imaging"; provider signature
    // "provider-signatures".
    static bool pathSupportsOwnership(const std::optional<QString>& kindFolder, bool legacyProfilePhoto,
                                      ClinicalMediaOwnership ownership);

    // {"version": 1, "tenant_namespace", "canonical_tenant_namespace", "storage_license_key",
    // "entries": [descriptor objects in entry order]}.
    JsonObject toJson() const;

    const QString& tenantNamespace() const { return _tenantNamespace; }
    const QString& storageLicenseKey() const { return _storageLicenseKey; }
    const QList<ClinicalMediaBackupDescriptor>& entries() const { return _entries; }

private:
    ClinicalMediaBackupManifest(QString tenant, QString storageKey, QList<ClinicalMediaBackupDescriptor> entries)
        : _tenantNamespace(std::move(tenant)), _storageLicenseKey(std::move(storageKey)), _entries(std::move(entries))
    {
    }

    static bool _isSafeTenant(QStringView tenant);
    static bool _isSafeManagedPath(QStringView path, QStringView storageKey);
    static bool _hasValidProviderBinding(const ClinicalMediaBackupDescriptor& descriptor);
    static bool _isEntryValid(const ClinicalMediaBackupDescriptor& d, const QString& tenant, const QString& storageKey);

    QString _tenantNamespace;
    QString _storageLicenseKey;
    QList<ClinicalMediaBackupDescriptor> _entries;
};

struct ClinicalMediaBackupManifest::Result {
    std::optional<ClinicalMediaBackupManifest> manifest;
    QString code;  // empty when built
    bool ok() const { return manifest.has_value(); }
};
