/*
 * Stores filing intents for clinical media in SQLite and guards them with a scope fixed at
 * construction: the accepted tenant namespaces and storage keys. Instance reads select one shared
 * column list, decode the row and then pass it through accepts(), so a row with a foreign storage
 * key raises an error instead of being returned. Writes repeat the values read earlier in their
 * WHERE clause and require exactly one changed row. The erasure step is static, takes its scope as
 * arguments and also removes rows that do not decode. ensureSchema() must have run before the
 * table is used.
 */
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_media_filing_conflict.h"
#include "services/erasure_media_queue_writer.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_stored_row.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"
#include "utils/identifier_validators.h"

namespace {

// Shared by the read, export and erasure queries. Erasure also looks columns up by name in these
// rows, so a column named in its delete condition must stay in this list.
const QString kColumns = QStringLiteral(
    "resource_id, tenant_namespace, patient_id, media_kind, replay_content_json, final_path, plaintext_sha256, "
    "plaintext_byte_length, identity_fingerprint, intent_generation, journal_revision, remote_current_locator, "
    "remote_google_issuer, remote_google_subject, remote_google_binding_generation, state, attempt_count, "
    "next_attempt_at, last_attempt_at, last_error_code, created_at, updated_at");

// Builds the inside of an IN list: 3 gives "?,?,?". Callers size it from the same list they bind
// through values(), which keeps marks and arguments in step.
QString placeholders(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks.append(QStringLiteral("?"));
    return marks.join(u',');
}

QList<SqlValue> values(const QStringList& texts)
{
    QList<SqlValue> out;
    for (const QString& t : texts)
        out.append(t);
    return out;
}

// Keeps the first occurrence of each string and its order, so {A, B, A} becomes {A, B} and the
// live tenant or current key stays at the front.
QStringList unique(const QStringList& list)
{
    QStringList out;
    for (const QString& v : list) {
        if (!out.contains(v))
            out.append(v);
    }
    return out;
}

// One invalid key rejects the whole set; nothing is dropped quietly, because a narrower scope
// would make valid rows look foreign.
QStringList acceptedKeys(const QString& current, const QStringList& others)
{
    QStringList keys{current};
    keys.append(others);
    for (const QString& key : keys) {
        if (!SqliteClinicalMediaFilingIntentStore::isValidStorageKey(key))
            throw FormatError(QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    }
    return unique(keys);
}

}  // namespace

void SqliteClinicalMediaFilingIntentStore::ensureSchema(Database& db)
{
    // The checks hold whatever code writes the row: digests are 64 lowercase hex characters, the
    // four remote columns are all null or all set, and a remote locator may exist only in state
    // filed or conflict. NOCASE with UNIQUE stops two intents from claiming paths that differ only
    // in ASCII letter case. IF NOT EXISTS leaves an existing table as it is, so editing this text
    // does not alter databases that already have it.
    db.execute(QStringLiteral(
        "CREATE TABLE IF NOT EXISTS clinical_media_filing_intents ("
        "resource_id TEXT NOT NULL PRIMARY KEY, "
        "tenant_namespace TEXT NOT NULL, "
        "patient_id TEXT NOT NULL, "
        "media_kind TEXT NOT NULL CHECK (media_kind IN ('dental_image', 'imaging_instance')), "
        "replay_content_json TEXT NOT NULL, "
        "final_path TEXT NOT NULL COLLATE NOCASE UNIQUE, "
        "plaintext_sha256 TEXT NOT NULL CHECK (length(plaintext_sha256) = 64 AND plaintext_sha256 NOT GLOB '*[^0-9a-f]*'), "
        "plaintext_byte_length INTEGER NOT NULL CHECK (plaintext_byte_length > 0), "
        "identity_fingerprint TEXT NOT NULL CHECK (length(identity_fingerprint) = 64 "
        "AND identity_fingerprint NOT GLOB '*[^0-9a-f]*'), "
        "intent_generation TEXT NOT NULL, "
        "journal_revision INTEGER NOT NULL DEFAULT 0 CHECK (journal_revision >= 0), "
        "remote_current_locator TEXT, "
        "remote_google_issuer TEXT, "
        "remote_google_subject TEXT, "
        "remote_google_binding_generation INTEGER, "
        "state TEXT NOT NULL CHECK (state IN ('prepared', 'sealing', 'sealed', 'metadata_unknown', 'filed', 'conflict')), "
        "attempt_count INTEGER NOT NULL DEFAULT 0 CHECK (attempt_count >= 0), "
        "next_attempt_at TEXT NOT NULL, "
        "last_attempt_at TEXT, "
        "last_error_code TEXT, "
        "created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL, "
        "CHECK ((remote_current_locator IS NULL AND remote_google_issuer IS NULL AND remote_google_subject IS NULL "
        "AND remote_google_binding_generation IS NULL) OR (remote_current_locator IS NOT NULL "
        "AND remote_google_issuer IS NOT NULL AND remote_google_subject IS NOT NULL "
        "AND remote_google_binding_generation IS NOT NULL AND remote_google_binding_generation >= 0)), "
        "CHECK (remote_current_locator IS NULL OR state IN ('filed', 'conflict')))"));
    db.execute(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_clinical_media_filing_intents_due ON clinical_media_filing_intents "
        "(tenant_namespace, state, next_attempt_at, created_at, resource_id)"));
}

bool SqliteClinicalMediaFilingIntentStore::isValidStorageKey(const QString& key)
{
    // Compares instead of repairing: a key that trimming or sanitising would change is refused, so
    // the string checked is the string later matched against paths.
    return !key.isEmpty() && TextUtils::trim(key) == key && key != StoragePathManager::kUnknownClinic
        && StoragePathManager::sanitizeComponent(key) == key;
}

SqliteClinicalMediaFilingIntentStore::SqliteClinicalMediaFilingIntentStore(
    DatabaseAccessor database, std::function<Instant()> clock, const QString& liveTenantNamespace,
    const QStringList& tenantAliases, const QString& currentStorageKey, const QStringList& clinicStorageKeys,
    CodecFactory codecs)
    : _database(std::move(database)), _clock(std::move(clock)), _live(liveTenantNamespace), _codecs(std::move(codecs))
{
    QStringList tenants{liveTenantNamespace};
    tenants.append(tenantAliases);
    // The live namespace is checked together with its aliases, and a throw here means that no
    // store with a partly valid scope ever exists.
    for (const QString& ns : tenants) {
        if (!IdentifierValidators::isCanonicalTenantNamespace(ns))
            throw FormatError(QStringLiteral("clinical_media_filing_tenant_scope_invalid"));
    }
    _tenants = unique(tenants);
    _keys = acceptedKeys(currentStorageKey, clinicStorageKeys);
}

ClinicalMediaFilingIntent SqliteClinicalMediaFilingIntentStore::decode(const SqlRow& row)
{
    return ClinicalMediaFilingIntent::fromRow(row);
}

// Both halves of the scope must match: the tenant namespace and the storage key that the intent
// itself yields.
bool SqliteClinicalMediaFilingIntentStore::accepts(const ClinicalMediaFilingIntent& intent) const
{
    if (!_tenants.contains(intent.tenantNamespace))
        return false;
    // An intent whose storage key cannot be derived counts as out of scope, so callers get false
    // here and choose their own error.
    try {
        return _keys.contains(intent.mediaStorageKey());
    } catch (const FormatError&) {
        return false;
    }
}

// The two kinds of mismatch end differently. A row under a tenant outside the scope is filtered
// out by the query and reads as absent, while a row under an accepted tenant with a foreign
// storage key throws.
std::optional<ClinicalMediaFilingIntent> SqliteClinicalMediaFilingIntentStore::read(const QString& resourceId)
{
    ClinicalMediaFilingIntent::requireIdentifier(resourceId, QStringLiteral("resource_id"));
    QList<SqlValue> args{resourceId};
    args.append(values(_tenants));
    const auto rows = _database().query(QStringLiteral("SELECT ") + kColumns
                                            + QStringLiteral(" FROM clinical_media_filing_intents WHERE resource_id = ? "
                                                             "AND tenant_namespace IN (%1) LIMIT 1")
                                                  .arg(placeholders(_tenants.size())),
                                        args);
    if (rows.isEmpty())
        return std::nullopt;
    ClinicalMediaFilingIntent intent = decode(rows.first());
    if (!accepts(intent))
        throw FormatError(QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    return intent;
}

// Returns absent only when no accepted tenant has the resource, and exact only when the resource
// renders to the intent's replay content. Everything else, including an intent outside the scope,
// is a conflict.
ClinicalMediaMetadataState SqliteClinicalMediaFilingIntentStore::inspectMetadata(const ClinicalMediaFilingIntent& intent)
{
    intent.validate();
    if (!accepts(intent))
        return ClinicalMediaMetadataState::conflict;
    QList<SqlValue> args{intent.resourceId};
    args.append(values(_tenants));
    const auto rows = _database().query(
        QStringLiteral("SELECT * FROM clinical_resources WHERE id = ? AND tenant_namespace IN (%1) LIMIT 1")
            .arg(placeholders(_tenants.size())),
        args);
    if (rows.isEmpty())
        return ClinicalMediaMetadataState::absent;
    // The query accepts any tenant in scope, so a resource found under an alias while the intent
    // names the live tenant arrives here and is a conflict, not absent.
    if (rows.first().value(QStringLiteral("tenant_namespace")).toText() != intent.tenantNamespace)
        return ClinicalMediaMetadataState::conflict;
    // A row that fails to decode proves nothing about a match, so the exception is swallowed and
    // control falls through to conflict.
    try {
        const ClinicalResourceDecodeResult decoded =
            _codecs(intent.tenantNamespace).decodeRow(SyncStoredRow::fromSql(rows.first()));
        // The comparison is on the rendered text, character for character, so both sides have to
        // come from the same rendering rules.
        if (decoded.isSupported()
            && ClinicalResourceStorageCodec::renderGeneratedCommitReplayContent(decoded.envelope())
                   == intent.replayContentJson)
            return ClinicalMediaMetadataState::exact;
    } catch (const std::exception&) {
    }
    return ClinicalMediaMetadataState::conflict;
}

// Moves one intent to the live tenant: it builds the rebound copy, checks that copy against the
// clinical resource, then writes it only if the stored row still equals the intent passed in.
ClinicalMediaFilingIntent SqliteClinicalMediaFilingIntentStore::rebindTenantForRestore(
    const ClinicalMediaFilingIntent& intent, const QString& target)
{
    intent.validate();
    if (!accepts(intent) || target != _live)
        throw ClinicalMediaFilingConflict();
    const Instant now = _clock();
    // The revision grows by one, for example from 4 to 5, so another writer still holding revision
    // 4 will no longer match the row.
    const ClinicalMediaFilingIntent rebound =
        intent.rebindTenantNamespace(target).copyWith(intent.journalRevision + 1, now);
    // It is the rebound copy that is inspected, so an existing clinical resource must already be
    // under the live tenant with matching content. An absent resource is allowed.
    if (inspectMetadata(rebound) == ClinicalMediaMetadataState::conflict)
        throw ClinicalMediaFilingConflict();
    // The SET values come from the rebound intent and the WHERE values from the original. Mixing
    // them up would make the update miss the stored row, which still has the old namespace,
    // fingerprint and revision.
    const SqlResult result = _database().execute(
        QStringLiteral("UPDATE clinical_media_filing_intents SET tenant_namespace = ?, replay_content_json = ?, "
                       "identity_fingerprint = ?, journal_revision = ?, updated_at = ? WHERE resource_id = ? "
                       "AND tenant_namespace = ? AND identity_fingerprint = ? AND intent_generation = ? "
                       "AND journal_revision = ? AND state = ? AND attempt_count = ?"),
        {rebound.tenantNamespace, rebound.replayContentJson, rebound.identityFingerprint, qint64(rebound.journalRevision),
         ClinicalMediaFilingIntent::timestampText(now), intent.resourceId, intent.tenantNamespace,
         intent.identityFingerprint, intent.intentGeneration, qint64(intent.journalRevision),
         ClinicalMediaFilingStates::storage(intent.state), qint64(intent.attemptCount)});
    // Zero changes means the row was removed or altered after the caller read it.
    if (result.changes != 1)
        throw ClinicalMediaFilingConflict();
    return rebound;
}

// Pages through pending intents by position, not by offset: rows are ordered by (created_at,
// resource_id) and each page starts after the last pair returned. Rows that leave the pending
// states between pages therefore do not shift the rest. created_at is compared as text, so its
// stored format must sort in time order.
ClinicalMediaFilingIntentExportPage SqliteClinicalMediaFilingIntentStore::pendingForExportPage(
    const std::optional<ClinicalMediaFilingIntentExportCursor>& cursor, int pageSize,
    const std::optional<QString>& patientId)
{
    if (pageSize < 1)
        pageSize = 1;
    QString where = QStringLiteral("tenant_namespace IN (%1) AND state IN ('prepared', 'sealing', 'sealed', "
                                   "'metadata_unknown')")
                        .arg(placeholders(_tenants.size()));
    QList<SqlValue> args = values(_tenants);
    if (patientId) {
        // The number is made canonical and expanded to its aliases, which are compared with the
        // trimmed, uppercased column, so stored spelling variants still match. No aliases means
        // that nothing can match, and the page is complete and empty.
        const QStringList aliases = PatientNumber::identifierAliases(PatientNumber::canonical(*patientId));
        if (aliases.isEmpty())
            return {{}, std::nullopt, true};
        where += QStringLiteral(" AND UPPER(TRIM(patient_id)) IN (%1)").arg(placeholders(aliases.size()));
        args.append(values(aliases));
    }
    // This is the pair comparison written out. After a cursor at (T1, "b"), the row (T1, "c")
    // qualifies through the second branch and (T1, "b") itself does not.
    if (cursor) {
        where += QStringLiteral(" AND (created_at > ? OR (created_at = ? AND resource_id > ?))");
        args.append({cursor->lastCreatedAt, cursor->lastCreatedAt, cursor->lastResourceId});
    }
    // The upper bound is fixed by the first page and carried in the cursor, so intents sorting
    // after it that are added during an export cannot keep the export running.
    QString boundCreated, boundResource;
    if (cursor && !cursor->boundCreatedAt.isEmpty()) {
        boundCreated = cursor->boundCreatedAt;
        boundResource = cursor->boundResourceId;
    } else {
        // Uses the conditions gathered so far, before the upper bound is added, to find the last
        // row this export will cover.
        const auto newest = _database().query(QStringLiteral("SELECT created_at, resource_id FROM "
                                                             "clinical_media_filing_intents WHERE ")
                                                  + where
                                                  + QStringLiteral(" ORDER BY created_at DESC, resource_id DESC LIMIT 1"),
                                              args);
        if (newest.isEmpty())
            return {{}, std::nullopt, true};
        boundCreated = newest.first().at(0).toText();
        boundResource = newest.first().at(1).toText();
    }
    where += QStringLiteral(" AND (created_at < ? OR (created_at = ? AND resource_id <= ?))");
    // Arguments are positional, so they must be appended in the order in which their conditions
    // joined the WHERE text, with the row limit last.
    args.append({boundCreated, boundCreated, boundResource});
    // One row beyond the page shows whether more follow: a page size of 128 asks for 129, and the
    // extra row is never returned.
    args.append(qint64(pageSize + 1));
    const auto rows = _database().query(QStringLiteral("SELECT ") + kColumns
                                            + QStringLiteral(" FROM clinical_media_filing_intents WHERE ") + where
                                            + QStringLiteral(" ORDER BY created_at ASC, resource_id ASC LIMIT ?"),
                                        args);
    ClinicalMediaFilingIntentExportPage page;
    const qsizetype kept = std::min<qsizetype>(rows.size(), pageSize);
    for (qsizetype i = 0; i < kept; ++i) {
        ClinicalMediaFilingIntent intent = decode(rows.at(i));
        // A single row outside the storage scope fails the export instead of being skipped, so a
        // finished export never hides an omission.
        if (!accepts(intent))
            throw FormatError(QStringLiteral("clinical_media_filing_storage_scope_invalid"));
        page.intents.append(std::move(intent));
    }
    if (rows.size() <= pageSize) {
        page.complete = true;
        return page;
    }
    // The cursor points at the last returned row, not at the extra one. With 129 rows fetched this
    // is index 127, and the next page begins with the row at index 128.
    const SqlRow& last = rows.at(kept - 1);
    page.next = ClinicalMediaFilingIntentExportCursor{last.value(QStringLiteral("created_at")).toText(),
                                                      last.value(QStringLiteral("resource_id")).toText(), boundCreated,
                                                      boundResource};
    return page;
}

// Validates the patient, reads the matching rows, validates the keys and only then writes, so a
// bad scope is reported before anything has been queued or deleted. For each row, the file entries
// are queued before the row that names the path is deleted.
int SqliteClinicalMediaFilingIntentStore::scrubForErasure(Database& tx, const QStringList& storageKeys,
                                                          const QStringList& tenantAliases, const QString& eventId,
                                                          Instant erasedAt, const QStringList& patientAliases,
                                                          const QString& patientId, const QString& tenantNamespace)
{
    QStringList tenants{tenantNamespace};
    tenants.append(tenantAliases);
    tenants = unique(tenants);
    const QString scope = QStringLiteral("clinical_media_filing_patient_scope_invalid");
    if (patientId != PatientNumber::canonical(patientId) || patientId.isEmpty())
        throw FormatError(scope);
    // The query below uses this derived list. The aliases supplied by the caller are only checked
    // against it, so they can cause a refusal but can neither widen nor narrow what is erased.
    const QStringList canonicalAliases = PatientNumber::identifierAliases(patientId);
    QStringList supplied{patientId};
    supplied.append(patientAliases);
    for (const QString& id : supplied) {
        if (id.isEmpty() || TextUtils::trim(id) != id || id.toUpper() != id || !canonicalAliases.contains(id))
            throw FormatError(scope);
    }

    QList<SqlValue> args = values(tenants);
    args.append(values(canonicalAliases));
    const auto rows = tx.query(QStringLiteral("SELECT ") + kColumns
                                   + QStringLiteral(" FROM clinical_media_filing_intents WHERE tenant_namespace IN (%1) "
                                                    "AND UPPER(TRIM(patient_id)) IN (%2)")
                                         .arg(placeholders(tenants.size()), placeholders(canonicalAliases.size())),
                               args);
    // With no matching rows the storage keys are not examined, so an empty key list is an error
    // only when there is something to erase.
    if (rows.isEmpty())
        return 0;
    if (storageKeys.isEmpty())
        throw FormatError(QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    for (const QString& key : storageKeys) {
        if (!isValidStorageKey(key))
            throw FormatError(QStringLiteral("clinical_media_filing_storage_scope_invalid"));
    }

    const QString at = ClinicalMediaFilingIntent::timestampText(erasedAt);
    // Entries are filed under the live namespace and this erasure event, even when the intent was
    // stored under an alias.
    auto queue = [&](const QString& path, const QString& docType,
                     const std::optional<ClinicalMediaFilingRemoteEvidence>& remote) {
        ErasureMediaQueueRow row;
        row.tenantNamespace = tenantNamespace;
        row.eventId = eventId;
        row.path = path;
        row.patientId = patientId;
        row.docType = docType;
        if (remote) {
            row.remoteCurrentLocator = remote->currentLocator;
            row.remoteGoogleIssuer = remote->binding.issuer;
            row.remoteGoogleSubject = remote->binding.subject;
            row.remoteGoogleBindingGeneration = remote->binding.bindingGeneration;
        }
        row.nextAttemptAt = row.createdAt = row.updatedAt = at;
        try {
            ErasureMediaQueueWriter::merge(tx, row);
        } catch (const std::exception&) {
            throw ClinicalMediaFilingConflict();
        }
        // The merge may meet an entry that already exists for this path, so the status is read
        // back. Unless it is pending, the step throws and the intent that names the file is not
        // deleted.
        if (ErasureMediaQueueWriter::statusOf(tx, tenantNamespace, eventId, path) != QStringLiteral("pending"))
            throw ClinicalMediaFilingConflict();
    };

    int removed = 0;
    for (const SqlRow& stored : rows) {
        std::optional<ClinicalMediaFilingIntent> intent;
        try {
            intent = decode(stored);
        } catch (const FormatError&) {
            // A row this build cannot read still belongs to the erased patient: it goes, and its
            // file is queued only where the path proves to be the patient's under one of the keys.
        }
        // Path and kind are taken from the raw row, because they are also needed when decoding has
        // failed.
        const QString finalPath = stored.value(QStringLiteral("final_path")).toText();
        const std::optional<ClinicalMediaFilingKind> kind =
            intent ? std::optional(intent->mediaKind)
                   : ClinicalMediaFilingKinds::fromStorage(stored.value(QStringLiteral("media_kind")).toText());
        // Ownership decides only whether files are queued. The row itself is deleted either way.
        bool owned = false;
        if (intent) {
            try {
                owned = storageKeys.contains(intent->mediaStorageKey());
            } catch (const FormatError&) {
            }
        } else if (kind && !finalPath.toLower().endsWith(QLatin1String(".partial"))) {
            // For a row that did not decode, the path has to prove ownership under one of the
            // keys. Paths already ending in .partial are excluded above, since the suffix is added
            // again when the partial file is queued.
            for (const QString& key : storageKeys)
                owned = owned || StoragePathManager::isOwnedPatientMediaPathForStorageKey(finalPath, key, patientId);
            // The folder found in the path must also agree with the stored media kind, so a path
            // under the other kind's folder is not queued.
            const auto identity = StoragePathManager::patientMediaIdentityFromPath(finalPath);
            owned = owned && identity && identity->kind == ClinicalMediaFilingKinds::mediaFolder(*kind);
        }
        if (owned) {
            // The dereference relies on owned being true only when kind is set: a decoded intent
            // supplies it, and the other branch tests it.
            const bool image = *kind == ClinicalMediaFilingKind::dentalImage;
            const bool remote = intent && intent->remote;
            // A decoded dental image with remote evidence is queued as dental_image, and one
            // without as dental_image_local. A row that did not decode carries no evidence and
            // takes the local type.
            queue(finalPath,
                  image ? (remote ? QStringLiteral("dental_image") : QStringLiteral("dental_image_local"))
                        : (remote ? QStringLiteral("imaging_original") : QStringLiteral("imaging_original_local")),
                  intent ? intent->remote : std::nullopt);
            // The partial file is queued without checking that it exists and never carries remote
            // evidence.
            queue(finalPath + QStringLiteral(".partial"),
                  image ? QStringLiteral("dental_image_partial") : QStringLiteral("imaging_original_partial"),
                  std::nullopt);
        }
        // The delete names every column this step read.
        const QStringList cas{QStringLiteral("resource_id"), QStringLiteral("identity_fingerprint"),
                              QStringLiteral("intent_generation"), QStringLiteral("journal_revision"),
                              QStringLiteral("tenant_namespace"), QStringLiteral("state"),
                              QStringLiteral("attempt_count"), QStringLiteral("final_path"),
                              QStringLiteral("patient_id")};
        QStringList conditions;
        QList<SqlValue> casArgs;
        // In SQL, "= NULL" matches nothing, so a null value becomes IS NULL and binds no argument.
        // With one null among the nine columns there are eight marks and eight arguments.
        for (const QString& name : cas) {
            const SqlValue& v = stored.value(name);
            conditions.append(v.isNull() ? name + QStringLiteral(" IS NULL") : name + QStringLiteral(" = ?"));
            if (!v.isNull())
                casArgs.append(v);
        }
        const SqlResult result = tx.execute(
            QStringLiteral("DELETE FROM clinical_media_filing_intents WHERE ") + conditions.join(QStringLiteral(" AND ")),
            casArgs);
        // resource_id is the primary key, so at most one row can match, and zero means that it
        // changed after the query above.
        if (result.changes != 1)
            throw ClinicalMediaFilingConflict();
        ++removed;
    }
    // Counts deleted intents, including those whose files were not queued.
    return removed;
}
