/*
 * Builds the list of media files that a snapshot database refers to, with one checked descriptor
 * per path. Patient photos and local documents are read in rowid pages, and every row goes through
 * one shared Sink, which checks tenant, owner, ownership kind and content hash against the path
 * and the hash callback. The first row that fails throws a FormatError, so a caller gets a
 * complete list or none. The result is ordered by the UTF-8 bytes of the paths, independent of the
 * order in which rows were read.
 */
#include "services/backup/clinic_snapshot_media_list.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/backup/clinical_media_backup_manifest.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QHash>
#include <algorithm>
#include <vector>

namespace {
bool hasColumn(Database& db, const QString& table, const QString& column)
{
    for (const auto& info : db.tableInfo(table)) {
        if (info.name == column)
            return true;
    }
    return false;
}

// The SQL must take the cursor as its single parameter, select rowid as inventory_cursor, and
// order by rowid ascending with a limit. Starting at -1 includes rowid 0. Only an empty page ends
// the loop, so 600 rows in pages of 250 take four queries.
void pageThrough(Database& db, const QString& sql, const std::function<void(const SqlRow&)>& onRow)
{
    qint64 after = -1;
    for (;;) {
        const auto rows = db.query(sql, {after});
        if (rows.isEmpty())
            return;
        for (const auto& row : rows) {
            after = row.value(QStringLiteral("inventory_cursor")).toInteger();
            onRow(row);
        }
    }
}

[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// Capital hex digits are refused, so that hashes can later be compared as plain text.
bool isContentHash(QStringView text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// A recorded hash column: NULL is none; anything else must be a 64-hex text.
std::optional<QString> recordedHash(const SqlValue& value)
{
    if (value.isNull())
        return std::nullopt;
    // An empty or padded text is refused here and not taken as a missing hash.
    if (value.type() != SqlValue::Type::Text || !isContentHash(value.text()))
        refuse("media_manifest_hash_invalid");
    return value.toText();
}

bool isInlineDocumentType(const QString& docType)
{
    static const QStringList kInline{
        QStringLiteral("digital_prescription"), QStringLiteral("digital_prescription_v2"), QStringLiteral("consent"),
        QStringLiteral("condition"), QStringLiteral("lab_result"), QStringLiteral("lab_order"),
        QStringLiteral("waitlist"), QStringLiteral("stock_issue")};
    // Rows of these types contribute no media entry. The comparison ignores case and outer blanks,
    // so " Consent " matches; the empty default used for profile photos does not.
    return kInline.contains(TextUtils::trim(docType).toLower());
}

// What has been collected so far, one descriptor per path.
class Sink {
public:
    Sink(QString storageKey, QString tenant, const ClinicSnapshotMediaList::StoredMediaHash& hash)
        : _storageKey(std::move(storageKey)), _tenant(std::move(tenant)), _storedMediaHash(hash)
    {
    }

    // Checks run from path to owner to hash and throw at the first failure; the map changes only
    // in the last step, so a refused row leaves no entry behind.
    void add(const std::optional<QString>& expectedHash, ClinicalMediaOwnership ownership, const QString& path,
             const QString& patient, const QString& docType = QString())
    {
        if (path.isEmpty() || path == StoragePathManager::kTextPayload || isInlineDocumentType(docType))
            return;
        // The path read as an owned media path and as the legacy profile-photo path.
        std::optional<QString> ownedKey = StoragePathManager::storageKeyFromManagedMediaPath(path);
        std::optional<QString> ownedPatient =
            ownedKey ? StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(path, *ownedKey) : std::nullopt;
        // A key without a patient does not make an owned path. Clearing it leaves the path to be
        // judged by its legacy reading alone, instead of being reported as another tenant's.
        if (!ownedPatient)
            ownedKey.reset();
        const std::optional<QString> legacyPatient = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
        if (ownedKey && *ownedKey != _storageKey)
            refuse("media_manifest_path_tenant_mismatch");
        // Past this point at least one of the two readings holds a patient, which the dereference
        // below relies on.
        if (!ownedKey && !legacyPatient)
            refuse("media_manifest_path_untrusted");
        const QString pathPatient = ownedPatient ? *ownedPatient : *legacyPatient;
        const QString owner = PatientNumber::canonical(patient);
        // Both numbers are compared in canonical form, so a difference in spelling alone is not a
        // mismatch.
        if (!owner.isEmpty() && PatientNumber::canonical(pathPatient) != owner)
            refuse("media_manifest_owner_mismatch");
        // An owned path carries this tenant's storage key as well as its patient and may stand
        // without a recorded owner; a legacy path has no such key and may not.
        if (owner.isEmpty() && !ownedKey)
            refuse("media_manifest_legacy_owner_missing");
        // For an owned path the fourth segment is handed over as its kind ("d" in "a/b/c/d/e"), so
        // such a path needs at least four segments.
        if (!ClinicalMediaBackupManifest::pathSupportsOwnership(
                ownedKey ? std::optional<QString>(path.split(u'/')[3]) : std::nullopt, !ownedKey, ownership))
            refuse("media_manifest_owner_kind_mismatch");

        const auto existing = _byPath.constFind(path);
        // The limit counts distinct paths: with the map full, a repeated path still goes on to the
        // duplicate comparison.
        if (existing == _byPath.cend() && _byPath.size() >= ClinicSnapshotMediaList::kMaximumEntries)
            refuse("media_manifest_entry_limit");
        // A path already collected reuses its descriptor's hash, so the callback is not asked
        // again for it.
        const std::optional<QString> stored =
            existing != _byPath.cend() ? std::optional<QString>(existing->contentHash) : _storedMediaHash(path);
        std::optional<QString> expected;
        if (expectedHash) {
            expected = TextUtils::trim(*expectedHash);
            if (!isContentHash(*expected))
                refuse("media_manifest_hash_invalid");
        }
        // A recorded hash alone is not enough; the callback must also report one for the stored
        // media.
        if (!stored)
            refuse("media_manifest_required_media_missing");
        if (!isContentHash(*stored))
            refuse("media_manifest_hash_invalid");
        if (expected && *stored != *expected)
            refuse("media_manifest_hash_mismatch");

        ClinicalMediaBackupDescriptor d;
        d.tenantNamespace = _tenant;
        d.storageLicenseKey = _storageKey;
        d.relativePath = path;
        // When an expected hash exists it equals the stored one by now, so both choices give the
        // same value.
        d.contentHash = expected.value_or(*stored);
        d.ownership = ownership;
        // The digest is bound to the recorded owner, or to the patient named in the path if there
        // is none.
        const QString bound = owner.isEmpty() ? PatientNumber::canonical(pathPatient) : owner;
        if (!bound.isEmpty())
            d.ownerBindingDigest = ClinicalMediaBackupDescriptor::bindingDigest(bound, _storageKey, _tenant);
        if (existing != _byPath.cend()) {
            // Two document rows of one patient with the same path and hash collapse into one
            // entry. The same path used as both profile photo and document is refused, because the
            // ownership differs.
            if (existing->contentHash != d.contentHash || existing->ownership != d.ownership
                || existing->ownerBindingDigest != d.ownerBindingDigest)
                refuse("media_manifest_duplicate_conflict");
            return;
        }
        // The returned manifest is dropped; building it from this single descriptor lets anything
        // the builder throws surface before the entry is stored.
        ClinicalMediaBackupManifest::create({d}, _storageKey, _tenant);
        _byPath.insert(path, std::move(d));
    }

    QList<ClinicalMediaBackupDescriptor> sortedByUtf8()
    {
        std::vector<std::pair<QByteArray, const ClinicalMediaBackupDescriptor*>> keyed;
        keyed.reserve(size_t(_byPath.size()));
        for (auto it = _byPath.cbegin(); it != _byPath.cend(); ++it)
            keyed.emplace_back(it.key().toUtf8(), &it.value());
        // Hash order is not stable, and UTF-8 order can differ from QString order: U+FF61 sorts
        // before U+10000 as bytes but after it as UTF-16 units. The pointers stay valid because
        // the map is not changed meanwhile.
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        QList<ClinicalMediaBackupDescriptor> out;
        out.reserve(qsizetype(keyed.size()));
        for (const auto& [key, d] : keyed)
            out << *d;
        return out;
    }

private:
    QString _storageKey;
    QString _tenant;
    // Held by reference, so the callback must outlive the sink; in collect it is the caller's
    // argument and does.
    const ClinicSnapshotMediaList::StoredMediaHash& _storedMediaHash;
    QHash<QString, ClinicalMediaBackupDescriptor> _byPath;
};
}  // namespace

QList<ClinicalMediaBackupDescriptor> ClinicSnapshotMediaList::collect(Database& snapshot, const QString& storageKey,
                                                                      const QString& tenantNamespace,
                                                                      const StoredMediaHash& storedMediaHash)
{
    const std::optional<QString> normalizedKey = ClinicalMediaBackupManifest::normalizeStorageLicenseKey(storageKey);
    // The key must already be in its normalized form, since it is compared with the keys found in
    // paths and used unchanged in the owner digests.
    if (tenantNamespace.isEmpty() || TextUtils::trim(tenantNamespace) != tenantNamespace
        || !ClinicalMediaBackupManifest::isSafeTenantNamespace(tenantNamespace) || !normalizedKey
        || *normalizedKey != storageKey)
        refuse("media_manifest_tenant_required");
    Sink sink(storageKey, tenantNamespace, storedMediaHash);

    const QString patients = QStringLiteral("patients");
    if (snapshot.tableExists(patients) && hasColumn(snapshot, patients, QStringLiteral("profile_photo_path"))) {
        // A table without the photo column simply yields no photos, but photos without a patient
        // number column cannot be tied to an owner.
        if (!hasColumn(snapshot, patients, QStringLiteral("patient_number")))
            refuse("media_manifest_patient_identity_missing");
        // The optional column is put into the query only where it exists, as naming a missing one
        // would make the statement fail. Without it, the callback's hash is used alone.
        const bool hashed = hasColumn(snapshot, patients, QStringLiteral("profile_photo_content_hash"));
        pageThrough(snapshot,
                    QStringLiteral("SELECT rowid AS inventory_cursor, patient_number, profile_photo_path")
                        + (hashed ? QStringLiteral(", profile_photo_content_hash") : QString())
                        + QStringLiteral(" FROM patients WHERE rowid > ? AND profile_photo_path IS NOT NULL "
                                         "AND trim(profile_photo_path) != '' ORDER BY rowid LIMIT 250"),
                    [&](const SqlRow& row) {
                        const QString path = row.value(QStringLiteral("profile_photo_path")).toText();
                        if (path.isEmpty())
                            return;
                        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_number")).toText());
                        if (patient.isEmpty())
                            refuse("media_manifest_patient_identity_missing");
                        const std::optional<QString> hash =
                            hashed ? recordedHash(row.value(QStringLiteral("profile_photo_content_hash"))) : std::nullopt;
                        sink.add(hash, ClinicalMediaOwnership::patient, path, patient);
                    });
    }

    const QString documents = QStringLiteral("local_documents");
    if (snapshot.tableExists(documents)) {
        // Unlike the patients table, a documents table lacking either column is refused, even when
        // it holds no rows.
        if (!hasColumn(snapshot, documents, QStringLiteral("file_path"))
            || !hasColumn(snapshot, documents, QStringLiteral("patient_id")))
            refuse("media_manifest_document_schema_missing");
        const bool typed = hasColumn(snapshot, documents, QStringLiteral("doc_type"));
        const bool hashed = hasColumn(snapshot, documents, QStringLiteral("media_content_hash"));
        pageThrough(snapshot,
                    QStringLiteral("SELECT rowid AS inventory_cursor, patient_id, file_path")
                        + (typed ? QStringLiteral(", doc_type") : QString())
                        + (hashed ? QStringLiteral(", media_content_hash") : QString())
                        + QStringLiteral(" FROM local_documents WHERE rowid > ? AND file_path IS NOT NULL "
                                         "AND trim(file_path) != '' ORDER BY rowid LIMIT 250"),
                    [&](const SqlRow& row) {
                        const QString path = row.value(QStringLiteral("file_path")).toText();
                        // Text payload rows are passed over before the patient check and so need
                        // no patient. Inline document types are skipped only inside the sink, so
                        // their rows still need a valid patient and hash column.
                        if (path.isEmpty() || TextUtils::trim(path).toLower() == StoragePathManager::kTextPayload)
                            return;
                        const QString patient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")).toText());
                        if (patient.isEmpty())
                            refuse("media_manifest_document_identity_missing");
                        const std::optional<QString> hash =
                            hashed ? recordedHash(row.value(QStringLiteral("media_content_hash"))) : std::nullopt;
                        sink.add(hash, ClinicalMediaOwnership::document, path, patient,
                                 typed ? row.value(QStringLiteral("doc_type")).toText() : QString());
                    });
    }
    return sink.sortedByUtf8();
}
