/*
 * Decides whether a file may be put at a media path, by reading which live records name it and
 * capturing the answer as callbacks. Provider signature paths take their own branch; for other
 * paths one patient is derived from the path and each owner row is checked against it. The
 * accepted rows are reduced to a signature text, and publishing reads them again in its own
 * transaction and goes ahead only if the text is the same. Exceptions in a capture or publish step
 * end as none or false.
 */
#include "services/media/media_restore_authorities.h"

#include "runtime/text_utils.h"
#include "services/media/local_media_publication.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/patient_erasure_barriers.h"
#include "services/media/provider_signature_path.h"
#include "services/media/sync_media_recovery_entry.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QSet>

namespace {

// A value of another storage type counts as absent, just like NULL. For the patient or event id
// that makes readCurrent refuse the whole path.
std::optional<QString> ownerOptionalText(const SqlValue& v)
{
    if (v.isNull() || v.type() != SqlValue::Type::Text)
        return std::nullopt;
    return v.toText();
}

// The entity id of a patient's sync state: the trimmed upper-case number, with "P" in front when
// it is digits only.
const char* kOwnerPatientEntityId =
    "CASE WHEN UPPER(TRIM(p.patient_number)) <> '' AND UPPER(TRIM(p.patient_number)) NOT GLOB '*[^0-9]*' "
    "THEN 'P' || UPPER(TRIM(p.patient_number)) ELSE UPPER(TRIM(p.patient_number)) END";

}  // namespace

MediaRestoreAuthorities::MediaRestoreAuthorities(MediaStoreContext context) : _context(std::move(context)) {}

QList<MediaOwnerRow> MediaRestoreAuthorities::acceptedMediaOwners(Database& executor, const QString& path,
                                                                  const QList<ClinicalResourceSchemaMediaFields>& schemas)
{
    // Each arm must add its bound values to args in the order of its own question marks, since the
    // joined statement binds by position. The first arm names the columns; later arms have to
    // match their count and order.
    QStringList arms;
    QList<SqlValue> args;
    arms.append(QStringLiteral(
                    "SELECT 'patient' AS owner_type, p.patient_number AS owner_id, 'profile_photo_path' AS owner_field, "
                    "p.patient_number AS patient_id, p.profile_photo_content_hash AS content_hash, "
                    "s.last_event_id AS event_id, s.is_tombstone AS is_tombstone, NULL AS owner_namespace "
                    "FROM patients p LEFT JOIN sync_entity_state s ON s.entity_type = 'patient' AND s.entity_id = %1 "
                    "WHERE p.profile_photo_path = ? AND p.deleted_at IS NULL")
                    .arg(QLatin1String(kOwnerPatientEntityId)));
    args.append(path);
    arms.append(QStringLiteral(
        "SELECT 'document', d.id, 'file_path', d.patient_id, d.media_content_hash, s.last_event_id, s.is_tombstone, NULL "
        "FROM local_documents d LEFT JOIN sync_entity_state s ON s.entity_type = 'document' AND s.entity_id = d.id "
        "WHERE d.file_path = ? AND d.deleted_at IS NULL"));
    args.append(path);
    for (const ClinicalResourceSchemaMediaFields& schema : schemas) {
        for (const QString& field : schema.mediaFieldNames) {
            arms.append(QStringLiteral(
                "SELECT 'clinical_resource', r.id, ?, r.patient_id, NULL, s.last_event_id, s.is_tombstone, "
                "r.tenant_namespace FROM clinical_resources r LEFT JOIN sync_entity_state s "
                "ON s.entity_type = 'clinical_resource' AND s.entity_id = r.id "
                "WHERE r.module_id = ? AND r.schema_name = ? AND r.deleted_at IS NULL AND json_valid(r.payload_json) "
                "AND json_extract(r.payload_json, '$.' || ?) = ?"));
            // Five values per field: the field name is bound twice, first as the selected
            // owner_field and later as the JSON key. A schema with two media fields thus adds two
            // arms and ten values, and one resource naming the path in both gives two rows.
            args << SqlValue(field) << SqlValue(schema.moduleId) << SqlValue(schema.schemaName) << SqlValue(field)
                 << SqlValue(path);
        }
    }
    // signatureOf depends on row order, so the fixed sort keeps unchanged owners from comparing as
    // different.
    const QString sql = arms.join(QStringLiteral(" UNION ALL ")) + QStringLiteral(" ORDER BY 1, 2, 3");
    QList<MediaOwnerRow> out;
    for (const SqlRow& r : executor.query(sql, args)) {
        MediaOwnerRow row;
        row.ownerType = r.at(0).toText();
        row.ownerId = r.at(1).isNull() ? QString() : r.at(1).toText();
        row.ownerField = r.at(2).toText();
        row.patientId = ownerOptionalText(r.at(3));
        row.contentHash = ownerOptionalText(r.at(4));
        row.eventId = ownerOptionalText(r.at(5));
        if (!r.at(6).isNull())
            row.isTombstone = r.at(6).toInteger();
        row.ownerNamespace = ownerOptionalText(r.at(7));
        out.append(row);
    }
    return out;
}

QString MediaRestoreAuthorities::signatureOf(const QList<MediaOwnerRow>& rows)
{
    // The length prefix keeps neighbouring values apart, and absent differs from empty: "ab" gives
    // "s2:ab;", an empty text gives "s0:;" and an absent value gives "n;".
    const auto put = [](QString& out, const std::optional<QString>& v) {
        out += v ? QStringLiteral("s%1:%2;").arg(v->size()).arg(*v) : QStringLiteral("n;");
    };
    QString out;
    for (const MediaOwnerRow& row : rows) {
        put(out, row.ownerType);
        put(out, row.ownerId);
        put(out, row.ownerField);
        put(out, row.patientId);
        put(out, row.contentHash);
        put(out, row.eventId);
        put(out, row.isTombstone ? std::optional<QString>(QString::number(*row.isTombstone)) : std::nullopt);
        put(out, row.ownerNamespace);
        out += u'|';
    }
    return out;
}

std::optional<MediaRestoreAuthority> MediaRestoreAuthorities::captureMediaRestoreAuthority(const QString& relativePath) const
{
    try {
        const auto snapshot = _context.capture ? _context.capture() : std::nullopt;
        if (!snapshot || !snapshot->database || !MediaPublicationDecisions::isPublishablePath(relativePath))
            return std::nullopt;
        const QStringList storageKeys = _context.acceptedMediaStorageKeys();
        if (ProviderSignaturePath::isManagedCandidate(relativePath))
            return captureProviderSignature(relativePath, *snapshot, storageKeys);

        // A set, so that two storage keys giving the same patient count once; two different
        // patients make the path ambiguous and refuse it.
        QSet<QString> patients;
        for (const QString& key : storageKeys)
            if (auto id = StoragePathManager::patientIdFromOwnedMediaPathForStorageKey(relativePath, key))
                patients.insert(*id);
        // The legacy form is tried only when no storage key matched. If it yields no patient
        // either, the size test below refuses the path.
        if (patients.isEmpty())
            if (auto legacy = StoragePathManager::patientIdFromLegacyProfilePhotoPath(relativePath))
                patients.insert(*legacy);
        if (patients.size() != 1)
            return std::nullopt;
        const QString pathPatient = *patients.begin();
        const QStringList aliasList = PatientNumber::identifierAliases(pathPatient);
        const QSet<QString> aliases(aliasList.begin(), aliasList.end());
        const auto schemas = _context.mediaSchemas ? _context.mediaSchemas() : QList<ClinicalResourceSchemaMediaFields>();
        // Copies, because the callbacks below are stored in the returned authority and may run
        // after this object is gone; the snapshot's shared pointer also keeps the database handle
        // alive until then.
        const MediaStoreContext context = _context;
        const MediaStoreContext::Snapshot snap = *snapshot;

        // The owners as they are now, or none when any of them may not receive a file.
        const auto readCurrent = [context, snap, relativePath, aliases, schemas, pathPatient](Database& tx)
            -> std::optional<QList<MediaOwnerRow>> {
            if (!context.current(snap))
                return std::nullopt;
            const QList<MediaOwnerRow> rows = acceptedMediaOwners(tx, relativePath, schemas);
            if (rows.isEmpty())
                return std::nullopt;
            for (const MediaOwnerRow& row : rows) {
                // An owner with no sync state row has no tombstone value; -1 stands in for it and
                // fails the test, so only an explicit 0 passes.
                if (row.isTombstone.value_or(-1) != 0 || !row.eventId)
                    return std::nullopt;
                if (row.ownerType == QLatin1String("clinical_resource")
                    && (!row.ownerNamespace || !snap.acceptedTenantNamespaces.contains(*row.ownerNamespace)))
                    return std::nullopt;
                if (row.contentHash && !SyncMediaRecoveryEntry::isCanonicalHash(*row.contentHash))
                    return std::nullopt;
                if (!row.patientId)
                    return std::nullopt;
                // One shared alias is enough, so a row may store the patient's number in another
                // form than the path does.
                bool same = false;
                for (const QString& a : PatientNumber::identifierAliases(*row.patientId))
                    same = same || aliases.contains(a);
                if (!same)
                    return std::nullopt;
                // Refuses by exception, not by return value; the catch blocks around both uses of
                // readCurrent turn it into none or false.
                PatientErasureBarriers::requireLivePatient(tx, snap.acceptedTenantNamespaces, pathPatient);
            }
            // Tested again after the reads, so a binding or lifecycle that changed while the rows
            // were being read makes the answer none.
            if (!context.current(snap))
                return std::nullopt;
            return rows;
        };

        const auto rows = snap.database->transaction([&](Database& tx) { return readCurrent(tx); });
        if (!rows)
            return std::nullopt;
        QSet<QString> hashes;
        bool nullHash = false;
        for (const MediaOwnerRow& row : *rows) {
            if (row.contentHash)
                hashes.insert(*row.contentHash);
            else
                nullHash = true;
        }
        // All owners must agree, and a missing hash counts as a value of its own. Two rows with
        // the same hash give 1 + 0 and pass; one row with a hash and one without give 1 + 1 and
        // are refused; rows that all lack a hash give 0 + 1 and pass with no expected hash.
        if (hashes.size() + (nullHash ? 1 : 0) != 1)
            return std::nullopt;
        const std::optional<QString> expected = nullHash ? std::nullopt : std::optional<QString>(*hashes.begin());
        const QString signature = signatureOf(*rows);

        MediaRestoreAuthority authority;
        authority.expectedContentHash = expected;
        authority.isCurrentInTransaction = [readCurrent, signature](Database& tx) {
            try {
                const auto now = readCurrent(tx);
                return now && signatureOf(*now) == signature;
            } catch (...) {
                return false;
            }
        };
        const auto isCurrent = authority.isCurrentInTransaction;
        authority.publishIfCurrent = [context, snap, isCurrent, expected, relativePath](const MediaRestorePublication& p) {
            try {
                return MediaPublicationDecisions::commitPublication(*snap.database, context, [&](Database& tx) {
                    if (!isCurrent(tx))
                        return false;
                    // Without a sealed hash nothing is recorded. With one, its value is passed on
                    // only when the owners expect a hash; otherwise record gets none for both
                    // hashes.
                    if (p.sealedHash)
                        LocalMediaPublication::record(tx, expected, relativePath, expected ? p.sealedHash : std::nullopt);
                    return true;
                }, p);
            } catch (...) {
                return false;
            }
        };
        // Several owners, or a clinical resource, leave owner unset; the authority can still
        // publish.
        if (rows->size() == 1
            && (rows->first().ownerType == QLatin1String("patient") || rows->first().ownerType == QLatin1String("document")))
            authority.owner = MediaRecoveryOwner{rows->first().ownerType, rows->first().ownerId,
                                                 rows->first().patientId.value_or(QString()), rows->first().eventId};
        return authority;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<MediaRestoreAuthority> MediaRestoreAuthorities::captureProviderSignature(
    const QString& relativePath, const MediaStoreContext::Snapshot& snapshot, const QStringList& storageKeys) const
{
    const QString code = TextUtils::trim(_context.clinicCode ? _context.clinicCode().value_or(QString()) : QString());
    const auto parsed = ProviderSignaturePath::tryParse(relativePath);
    if (code.isEmpty() || !parsed || !_context.recoverableProviderSignature)
        return std::nullopt;
    QStringList keys = storageKeys;
    if (!keys.contains(code))
        keys.append(code);
    const MediaStoreContext context = _context;
    const MediaStoreContext::Snapshot snap = snapshot;
    const auto publishSignature = [context, snap, keys, relativePath](const MediaRestorePublication& p) {
        try {
            return MediaPublicationDecisions::commitPublication(*snap.database, context, [&](Database& tx) {
                return context.current(snap)
                       && context.recoverableProviderSignature(tx, keys, snap.acceptedTenantNamespaces, relativePath)
                       && context.current(snap);
            }, p);
        } catch (...) {
            return false;
        }
    };
    // A trial run with an empty callback and no sealed hash: the authority is handed out only if
    // the publish step succeeds now. Later publishes run the same test again.
    if (!publishSignature(MediaRestorePublication{[] {}, std::nullopt, {}, {}}))
        return std::nullopt;
    // The expected hash comes from the path itself, not from a record. isCurrentInTransaction
    // stays empty here, so callers must test it before calling it.
    MediaRestoreAuthority authority;
    authority.expectedContentHash = parsed->contentHash();
    authority.publishIfCurrent = publishSignature;
    return authority;
}
