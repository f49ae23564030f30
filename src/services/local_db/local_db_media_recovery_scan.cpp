/*
 * Builds one UNION query over patients, local documents and the given clinical-resource schemas,
 * then narrows its rows in C++ to files that are missing or do not match. Each row carries the
 * last event id of a live sync entity, a path and, where the table stores one, an expected content
 * hash. mediaPathNeedsRecovery makes the final decision against the disk. Rows that cannot be
 * judged are dropped, not reported.
 */
#include "services/local_db/local_db_media_recovery_scan.h"

#include "runtime/halvyra_error.h"
#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/local_db/local_db_service.h"
#include "services/media/local_media_reads.h"
#include "services/media/sync_media_recovery_entry.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QFileInfo>
#include <QSet>

namespace {

// Entries must be lower case, because loadCandidates lower-cases the last path segment before the
// lookup.
const QSet<QString>& scanDatabaseNames()
{
    static const QSet<QString> names{QStringLiteral("clinic_local.db"), QStringLiteral("clinic_local.db-journal"),
                                     QStringLiteral("clinic_local.db-shm"), QStringLiteral("clinic_local.db-wal"),
                                     QStringLiteral("clinic_web.db")};
    return names;
}

}  // namespace

// A HalvyraError ends the walk quietly and the schemas gathered up to then are returned, possibly
// none; with an empty list loadCandidates still scans patients and documents.
QList<ClinicalResourceSchemaMediaFields> LocalDbMediaRecoveryScan::processMediaSchemas()
{
    QList<ClinicalResourceSchemaMediaFields> schemas;
    try {
        const auto registry = ClinicalResourceHandlerRegistryHolder::process().current();
        for (const auto& entry : registry->resourceSchemas())
            if (!entry.mediaReferenceFields.isEmpty())
                schemas.append({entry.moduleId, entry.schemaName, entry.mediaReferenceFields});
    } catch (const HalvyraError&) {
    }
    return schemas;
}

bool LocalDbMediaRecoveryScan::mediaPathNeedsRecovery(const QString& path,
                                                      const std::optional<QString>& expectedContentHash) const
{
    if (StoragePathManager::isTextPayloadSentinel(path) || !StoragePathManager::isPathSafe(path)
        || StoragePathManager::isProtectedApplicationPath(path))
        return false;
    const QString local = _service.toLocalPath(path);
    if (!expectedContentHash)
        return !QFileInfo::exists(local);
    return !LocalMediaReads::has(local, path, expectedContentHash);
}

QList<SyncMediaRecoveryCandidate> LocalDbMediaRecoveryScan::loadCandidates(
    Database& db, const QList<ClinicalResourceSchemaMediaFields>& schemas) const
{
    QStringList arms;
    QList<SqlValue> args;
    // The CASE rebuilds the entity id from the patient number: trimmed, upper-cased, and with a P
    // in front when it is all digits. So ' 123 ' joins on P123 and 'p12' on P12. If this rule
    // departs from the ids in sync_entity_state, the join silently loses those patients.
    arms.append(QStringLiteral(
        "SELECT s.last_event_id, p.profile_photo_path, p.profile_photo_content_hash FROM patients p "
        "JOIN sync_entity_state s ON s.entity_type = 'patient' AND s.entity_id = "
        "CASE WHEN UPPER(TRIM(p.patient_number)) <> '' AND UPPER(TRIM(p.patient_number)) NOT GLOB '*[^0-9]*' "
        "THEN 'P' || UPPER(TRIM(p.patient_number)) ELSE UPPER(TRIM(p.patient_number)) END "
        "WHERE p.deleted_at IS NULL AND TRIM(COALESCE(p.profile_photo_path, '')) <> '' AND s.is_tombstone = 0 "
        "AND s.last_event_id IS NOT NULL"));
    arms.append(QStringLiteral(
        "SELECT s.last_event_id, d.file_path, d.media_content_hash FROM local_documents d "
        "JOIN sync_entity_state s ON s.entity_type = 'document' AND s.entity_id = d.id "
        "WHERE d.deleted_at IS NULL AND TRIM(COALESCE(d.file_path, '')) <> '' AND s.is_tombstone = 0 "
        "AND s.last_event_id IS NOT NULL"));
    for (const ClinicalResourceSchemaMediaFields& schema : schemas) {
        for (const QString& field : schema.mediaFieldNames) {
            // One arm per schema and media field. The field name is bound twice, so the arguments
            // have to follow the placeholders: field, module, schema, field. The NULL in the hash
            // column means these files are checked for existence only.
            arms.append(QStringLiteral(
                "SELECT s.last_event_id, json_extract(r.payload_json, '$.' || ?), NULL FROM clinical_resources r "
                "JOIN sync_entity_state s ON s.entity_type = 'clinical_resource' AND s.entity_id = r.id "
                "WHERE r.module_id = ? AND r.schema_name = ? AND r.deleted_at IS NULL AND json_valid(r.payload_json) "
                "AND TRIM(COALESCE(json_extract(r.payload_json, '$.' || ?), '')) <> '' AND s.is_tombstone = 0 "
                "AND s.last_event_id IS NOT NULL"));
            args << SqlValue(field) << SqlValue(schema.moduleId) << SqlValue(schema.schemaName) << SqlValue(field);
        }
    }
    QList<SyncMediaRecoveryCandidate> out;
    // UNION, unlike UNION ALL, folds rows with the same event, path and hash into one candidate.
    for (const SqlRow& r : db.query(arms.join(QStringLiteral(" UNION ")), args)) {
        if (r.at(0).type() != SqlValue::Type::Text || r.at(1).type() != SqlValue::Type::Text)
            continue;
        const QString path = r.at(1).toText();
        std::optional<QString> hash;
        // A NULL hash means no expectation; one that is present but not canonical drops the row
        // instead of falling back to the existence check.
        if (!r.at(2).isNull()) {
            if (r.at(2).type() != SqlValue::Type::Text || !SyncMediaRecoveryEntry::isCanonicalHash(r.at(2).toText()))
                continue;
            hash = r.at(2).toText();
        }
        if (!StoragePathManager::isPathSafe(path) || path.trimmed().toLower() == QLatin1String("text_payload"))
            continue;
        // Separators are unified first, so 'media\Clinic_Local.DB' is reduced to 'clinic_local.db'
        // and caught by the name list.
        QString last = path;
        last.replace(QLatin1Char('\\'), QLatin1Char('/'));
        last = last.section(QLatin1Char('/'), -1).trimmed().toLower();
        if (scanDatabaseNames().contains(last))
            continue;
        // A check that throws skips this row alone; the scan goes on with the next.
        try {
            if (!mediaPathNeedsRecovery(path, hash))
                continue;
        } catch (...) {
            continue;
        }
        out.append({r.at(0).toText(), path, hash});
    }
    return out;
}
