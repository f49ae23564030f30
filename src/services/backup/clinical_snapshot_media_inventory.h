#pragma once

#include "services/backup/clinical_media_backup_descriptor.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class Database;

// The media files a database snapshot refers to, for the full backup, as one media
// descriptor per path. First the snapshot must say it is this clinic's: its device_settings
// rows name the tenant namespace, and the storage key is among the snapshot's media storage
// keys (without that setting, the key the caller derived from this device's clinic code, which
// never sits in the database, is the only one); the namespace's aliases are accepted as well.
// Then, in this order: patients' profile photos (ownership patient), local document files
// (ownership document; the "text_payload" marker and the document kinds whose content lives in
// the database are skipped), the media named in clinical resource payloads of accepted tenants
// (ownership clinicalResource; a provider profile's signature image is providerSignature) and
// the signature images of pending, unabandoned provider signature filings.
// Every reference must sit on a path of the clinic's storage key, in a kind folder that suits
// its owner, under the same patient as its row (a signature: of its provider, digesting its
// image); its file's content hash comes from the stored-media-hash callback (asked once per
// path) and must equal the hash the row records, when it records one. A path several rows
// name is kept once when their descriptors agree. Each descriptor is checked as a media
// manifest of one before it is kept. Reads in pages of 250 rows by rowid (64 filings by
// resource id); the result is in ascending order of the paths' UTF-8 bytes.
//
// Refusals are FormatErrors: "media_manifest_tenant_required", "media_manifest_live_tenant_missing",
// "media_manifest_storage_namespaces_invalid", "media_manifest_live_tenant_mismatch",
// "media_manifest_live_tenant_aliases_invalid", "media_manifest_patient_identity_missing",
// "media_manifest_document_schema_missing", "media_manifest_document_identity_missing",
// "media_manifest_resource_schema_missing", "media_manifest_resource_tenant_mismatch",
// "media_manifest_resource_payload_missing", "media_manifest_provider_profile_invalid",
// "media_manifest_provider_signature_unsupported", "media_manifest_signature_tenant_unaccepted",
// "media_manifest_signature_intent_missing", "media_manifest_signature_cancellation_invalid",
// "media_manifest_provider_owner_mismatch", "media_manifest_path_tenant_mismatch",
// "media_manifest_path_untrusted", "media_manifest_owner_mismatch", "media_manifest_legacy_owner_missing",
// "media_manifest_owner_kind_mismatch", "media_manifest_entry_limit", "media_manifest_hash_invalid",
// "media_manifest_required_media_missing", "media_manifest_hash_mismatch",
// "media_manifest_duplicate_conflict", the JSON preflight's and reader's codes, the filing
// journal's, and those of ClinicalMediaBackupManifest. A missing file is never skipped. An error
// of the callback is passed on.
class ClinicalSnapshotMediaInventory {
public:
    static constexpr int kMaximumEntries = 99'999;
    // The 64-hex SHA-256 of the stored file's plaintext, or nothing when the file is missing.
    using StoredMediaHash = std::function<std::optional<QString>(const QString& relativePath)>;

    // Where the descriptors go, one per path: the backup inventory (ClinicBackupV2Inventory),
    // or the list collect returns.
    class Inventory {
    public:
        virtual ~Inventory() = default;
        virtual int count() const = 0;
        virtual std::optional<ClinicalMediaBackupDescriptor> lookup(const QString& path) = 0;
        virtual void put(const ClinicalMediaBackupDescriptor& descriptor) = 0;
    };

    // The derivation into an inventory, which must be empty (StateError
    // "media_inventory_sink_not_empty"). A failure leaves it partly filled.
    static void deriveInto(Database& snapshot, Inventory& inventory, const QString& storageKey,
                           const QString& tenantNamespace, const StoredMediaHash& storedMediaHash);
    // The derivation into memory, as a list in UTF-8 byte order of the paths.
    static QList<ClinicalMediaBackupDescriptor> collect(Database& snapshot, const QString& storageKey,
                                                        const QString& tenantNamespace,
                                                        const StoredMediaHash& storedMediaHash);
};
