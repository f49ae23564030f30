#pragma once

#include "services/backup/clinical_media_backup_descriptor.h"

#include <QList>
#include <QString>
#include <functional>
#include <optional>

class Database;

// The media files a database snapshot refers to, for the full backup, as one media
// descriptor per path: patients' profile photos (ownership patient) and local document
// files (ownership document; the "text_payload" marker and the document kinds whose content
// lives in the database are skipped). Every reference must sit on a path of the clinic's
// storage key, in a kind folder that suits its owner, under the same patient as its row;
// its file's content hash comes from the stored-media-hash callback (asked once per path)
// and must equal the hash the row records, when it records one. A path several rows name is
// kept once when their descriptors agree. Each descriptor is checked as a media manifest of
// one before it is kept. Reads in pages of 250 rows by rowid; the result is in ascending
// order of the paths' UTF-8 bytes.
//
// Refusals are FormatErrors: "media_manifest_tenant_required", "media_manifest_patient_identity_missing",
// "media_manifest_document_schema_missing", "media_manifest_document_identity_missing",
// "media_manifest_path_tenant_mismatch", "media_manifest_path_untrusted", "media_manifest_owner_mismatch",
// "media_manifest_legacy_owner_missing", "media_manifest_owner_kind_mismatch", "media_manifest_entry_limit",
// "media_manifest_hash_invalid", "media_manifest_required_media_missing", "media_manifest_hash_mismatch",
// "media_manifest_duplicate_conflict" and those of ClinicalMediaBackupManifest. A missing file is
// never skipped. An error of the callback is passed on.
class ClinicSnapshotMediaList {
public:
    static constexpr int kMaximumEntries = 99'999;
    // The 64-hex SHA-256 of the stored file's plaintext, or nothing when the file is missing.
    using StoredMediaHash = std::function<std::optional<QString>(const QString& relativePath)>;

    static QList<ClinicalMediaBackupDescriptor> collect(Database& snapshot, const QString& storageKey,
                                                        const QString& tenantNamespace,
                                                        const StoredMediaHash& storedMediaHash);
};
