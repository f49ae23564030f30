/*
 * Converts media paths between absolute and stored relative form, and decides whether a relative
 * path belongs to a live record and may therefore be synced. The decision tries the cheap sources
 * first: the path's form, the doctor's photo, patient photos and documents, and last the dental
 * image records, which must be decoded to be believed. The dental search also needs the database
 * and lifecycle to stay the same from start to end, and answers no if either was replaced.
 */
#include "services/media/media_path_conversions.h"

#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QDir>
#include <algorithm>

namespace {

constexpr int kDentalPage = 32;
const QString kDentalModule = QStringLiteral("dental.core");
const QString kImageSchema = QStringLiteral("dental.image_metadata.v1");

// A prefix test that covers both http and https; it is case-sensitive.
bool isRemote(const QString& path) { return path.startsWith(QStringLiteral("http")); }

}  // namespace

MediaPathConversions::MediaPathConversions(Dependencies deps) : _deps(std::move(deps)) {}

QString MediaPathConversions::toLocalPath(const QString& relativePath) const
{
    return _deps.paths->resolveToAbsolutePath(relativePath);
}

// Without a cached root the path comes back unchanged, still relative, so a caller cannot take the
// result as absolute.
QString MediaPathConversions::toLocalPathSync(const QString& relativePath) const
{
    if (relativePath.isEmpty() || !_deps.cachedRoot || !_deps.cachedRoot())
        return relativePath;
    return _deps.paths->resolveToAbsolutePath(relativePath);
}

QString MediaPathConversions::toRelativePath(const QString& path) const
{
    if (path.isEmpty())
        return path;
    return toRelativePath(path, _deps.resolveRoot());
}

QString MediaPathConversions::toRelativePath(const QString& path, const QString& dataRoot) const
{
    if (path.isEmpty())
        return path;
    const QString p = QDir::cleanPath(QString(path).replace(u'\\', u'/'));
    const QString root = QDir::cleanPath(QString(dataRoot).replace(u'\\', u'/'));
    if (p == root)
        return QString();
    // The closing slash keeps siblings out: with root "/data", "/data/a/b.jpg" is inside but
    // "/data2/b.jpg" is not. A root of "/" already ends in one and gets no second.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    // A file in the clinic id's folder is stored under its storage key.
    if (p.startsWith(prefix))
        return _deps.paths ? _deps.paths->storedFormOf(p.mid(prefix.size())) : p.mid(prefix.size());
    // A path outside the root is returned as it was given, not in the cleaned form used for
    // comparing.
    return path;
}

QString MediaPathConversions::documentMediaHash(QByteArrayView bytes) { return clinicalMediaContentHash(bytes); }

// The path must match the stored text exactly once its slashes are turned and its ends trimmed. A
// failed patient or document query throws to the caller, whereas failures in the dental search
// count as unknown.
bool MediaPathConversions::isKnownSyncFilePath(const QString& path) const
{
    const QString normalized = TextUtils::trim(QString(path).replace(u'\\', u'/'));
    if (normalized.isEmpty() || isRemote(normalized) || !StoragePathManager::isPathSafe(normalized)
        || StoragePathManager::isProtectedApplicationPath(normalized))
        return false;
    try {
        if (_deps.doctorPhotoPath && QString(_deps.doctorPhotoPath()).replace(u'\\', u'/') == normalized)
            return true;
    } catch (const std::exception&) {
        // An unreadable profile proves nothing either way.
    }
    // The doctor's photo has been answered by now, so it is recognised even with no open database.
    const std::shared_ptr<Database> db = _deps.database ? _deps.database() : nullptr;
    if (!db || !db->isOpen())
        return false;
    if (!db->query(QStringLiteral("SELECT 1 FROM patients WHERE profile_photo_path = ? "
                                  "AND (deleted_at IS NULL OR deleted_at = '') LIMIT 1"),
                   {normalized})
             .isEmpty())
        return true;
    // This path form carries the patient id itself, so a live patient is enough without a stored
    // photo path. If the patient is not live, the search goes on to the documents.
    if (const auto legacy = StoragePathManager::patientIdFromLegacyProfilePhotoPath(normalized)) {
        if (PatientErasureBarriers::hasLivePatient(*db, *legacy))
            return true;
    }
    const auto documents = db->query(QStringLiteral("SELECT patient_id, doc_type FROM local_documents WHERE file_path = ? "
                                                    "AND (deleted_at IS NULL OR deleted_at = '') LIMIT 1"),
                                     {normalized});
    // A live document row settles the answer either way: if the path is not owned by that row's
    // patient, type and the current storage key, the dental records are not consulted.
    if (!documents.isEmpty()) {
        const SqlRow& row = documents.first();
        try {
            return StoragePathManager::isOwnedDocumentFilePathForStorageKey(
                normalized, row.value(QStringLiteral("doc_type")).toText(), _deps.currentStorageKey(),
                row.value(QStringLiteral("patient_id")).toText());
        } catch (const std::exception&) {
            return false;
        }
    }
    return isKnownDentalImageSyncFilePath(normalized);
}

bool MediaPathConversions::isKnownDentalImageSyncFilePath(const QString& path) const
{
    try {
        // The expected shape is five segments with "images" fourth, as in "a/b/c/images/d". The
        // second is taken as the patient id for a first ownership test, which spares the database
        // search for foreign paths.
        const QStringList segments = path.split(u'/');
        if (segments.size() != 5 || segments.at(3) != QStringLiteral("images"))
            return false;
        const std::shared_ptr<const LocalMutationLifecycle> lifecycle = _deps.lifecycle();
        const std::shared_ptr<Database> db = _deps.database();
        // The lifecycle is read again after the database, so a rebind between the two reads cannot
        // pair one binding's records with another's.
        if (!lifecycle || !db || !db->isOpen() || _deps.lifecycle() != lifecycle)
            return false;
        const std::optional<QString> key = StoragePathManager::storageKeyFromManagedMediaPath(path);
        if (!key || !_deps.acceptedMediaStorageKeys().contains(*key)
            || !StoragePathManager::isOwnedDentalImagePathForStorageKey(path, *key, segments.at(1)))
            return false;
        QStringList namespaces = lifecycle->acceptedTenantNamespaces;
        std::sort(namespaces.begin(), namespaces.end(),
                  [](const QString& a, const QString& b) { return TextUtils::lessUtf16(a, b); });
        if (namespaces.isEmpty())
            return false;
        // Each namespace gets its own codec, since a row has to be decoded under the namespace it
        // was stored in.
        QHash<QString, ClinicalResourceStorageCodec> codecs;
        for (const QString& ns : namespaces)
            codecs.insert(ns, ClinicalResourceStorageCodec(
                                  ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), ns)));

        // One transaction covers the paging, the patient lookup and the erasure check, so they all
        // judge the same state of the database.
        const bool known = db->transaction([&](Database& tx) {
            std::optional<QString> after;
            for (;;) {
                QList<SqlValue> args;
                for (const QString& ns : namespaces)
                    args.append(ns);
                args.append(kDentalModule);
                args.append(kImageSchema);
                args.append(path);
                // The SQL only narrows the candidates; the decoded record is checked again below.
                // json_valid stands ahead of json_extract, which raises an error on malformed
                // JSON.
                QString sql = QStringLiteral(
                                  "SELECT * FROM clinical_resources WHERE tenant_namespace IN (%1) AND module_id = ? "
                                  "AND schema_name = ? AND event_kind = 'filed' AND scope_type = 'patient' "
                                  "AND deleted_at IS NULL AND length(payload_json) <= 262144 AND json_valid(payload_json) "
                                  "AND json_extract(payload_json, '$.media_relative_reference') = ?")
                                  .arg(PatientErasureBarriers::placeholders(namespaces.size()));
                // Paging resumes after the last id seen. The comparison and the ordering both use
                // binary collation; if they differed, rows could be skipped or read twice.
                if (after) {
                    sql += QStringLiteral(" AND id > ? COLLATE BINARY");
                    args.append(*after);
                }
                sql += QStringLiteral(" ORDER BY id COLLATE BINARY LIMIT ") + QString::number(kDentalPage);
                const auto rows = tx.query(sql, args);
                for (const SqlRow& sqlRow : rows) {
                    const SyncStoredRow row = SyncStoredRow::fromSql(sqlRow);
                    const QString ns = sqlRow.value(QStringLiteral("tenant_namespace")).toText();
                    const auto codec = codecs.constFind(ns);
                    if (codec == codecs.constEnd())
                        continue;
                    // Only a record the dental readers would admit can vouch for its file: the
                    // storage codec checks the envelope, the admission chain the image metadata.
                    const ClinicalResourceDecodeResult decoded = codec->decodeRow(row);
                    if (!decoded.isSupported() || DentalClinicalResourceReaders::validateDecoded(decoded))
                        continue;
                    const ClinicalResourceEnvelope& e = decoded.envelope();
                    if (!e.patientId || e.moduleId != kDentalModule || e.schemaName != kImageSchema || e.schemaVersion != 1
                        || e.scope.type != ClinicalResourceScopeType::patient || e.scope.id != *e.patientId
                        || e.eventKind != QStringLiteral("filed") || e.deletedAt)
                        continue;
                    // The path is compared with the decoded payload, and ownership is tested again
                    // with the record's own patient id instead of the one read from the path.
                    const QString* reference = e.payload.value(QStringLiteral("media_relative_reference")).stringPtr();
                    if (!reference || *reference != path
                        || !StoragePathManager::isOwnedDentalImagePathForStorageKey(path, *key, *e.patientId))
                        continue;
                    if (tx.query(QStringLiteral("SELECT 1 FROM patients WHERE patient_number = ? AND deleted_at IS NULL "
                                                "LIMIT 1"),
                                 {*e.patientId})
                            .isEmpty())
                        continue;
                    // A patient named by an erasure barrier cannot vouch for the file, but a later
                    // row still may, so the loop goes on.
                    if (!PatientErasureBarriers::names(tx, namespaces, *e.patientId))
                        return true;
                }
                // A short page is the last one. With 40 candidates and none accepted, the pages
                // hold 32 and 8 rows and the second ends the search; with exactly 32, an empty
                // second page does.
                if (rows.size() < kDentalPage)
                    return false;
                after = rows.last().value(QStringLiteral("id")).toText();
            }
        });
        // A match counts only if the database and lifecycle are still those the search began with.
        return known && _deps.database() == db && _deps.lifecycle() == lifecycle;
    } catch (const std::exception&) {
        return false;
    }
}
