/*
 * Removes an erased patient's data and keeps it out. apply() reads and checks first, records the
 * barrier, then scrubs the patient's rows, writes deleted states and queues files. For an event
 * that arrives later, blockingBarrier() finds the owner through ownerOf() and looks up a recorded
 * barrier; writeErasedForm() takes that Barrier and stores the entity in scrubbed form. Both paths
 * share scrubSet() for row content and writeErasedState() for the ledger, so a change there
 * reaches both. Refusals are thrown, and the caller's transaction has to undo earlier writes.
 */
#include "services/dental/core/dental_plan_pdf_journal_erasure.h"
#include "services/sync/sync_patient_erasure_barrier.h"

#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_tombstone.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/patient_number.h"
#include "services/sync/patient_erasure_fields.h"
#include "services/storage_path_manager.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/sync_apply_ledger.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_ratings_clear_barrier.h"
#include "storage/database.h"
#include "storage/sql_column_info.h"

#include <algorithm>

namespace {

using Type = SyncEntityType;
using W = SyncApplyDomainWriter;

// Marked noreturn, so functions that end in a refusal, such as patientIdForBarrier, need no return
// value after it.
[[noreturn]] void refuse(const char* code) { throw SyncApplyRefusal(QString::fromLatin1(code)); }

// Tells where a synced table keeps its patient and its entity id. The strings are spliced into SQL
// as identifiers, so they must stay constants. For patients and ratings the two columns are the
// same, because the patient number is the entity id.
struct BoundTable {
    const char* table;
    SyncEntityType type;
    const char* patientColumn;
    const char* entityIdColumn;
};

// A new table here also needs an entry in keptColumns, and it must have updated_at and deleted_at,
// which scrubSet writes without checking for them.
const BoundTable kBoundTables[] = {
    {"patients", Type::patient, "patient_number", "patient_number"},
    {"bills", Type::bill, "patientId", "id"},
    {"appointments", Type::appointment, "patient_id", "id"},
    {"local_documents", Type::document, "patient_id", "id"},
    {"star_ratings", Type::rating, "patient_id", "patient_id"},
};

// The columns a scrubbed row keeps: its ids, the patient column and the erasure times.
const QHash<QString, QStringList>& keptColumns()
{
    // The patient columns must survive: ownerOf, messagePatientIdForBarrier and the message query
    // in scrubPatientBoundRows read appointments.patient_id after a scrub to find whom a row
    // belongs to. updated_at and deleted_at are listed because scrubSet sets them itself;
    // unlisted, they would stand in the SET list twice. message_type is not kept for message_logs,
    // so a scrubbed message has lost its type, a case ownerOf provides for.
    static const QHash<QString, QStringList> kept = {
        {"patients", {"id", "patient_number", "display_number", "updated_at", "deleted_at"}},
        {"bills", {"id", "patientId", "updated_at", "deleted_at"}},
        {"appointments", {"id", "patient_id", "updated_at", "deleted_at"}},
        {"local_documents", {"id", "patient_id", "updated_at", "deleted_at"}},
        {"star_ratings", {"id", "patient_id", "updated_at", "deleted_at"}},
        {"message_logs", {"id", "sync_id", "target_id", "updated_at", "deleted_at"}},
    };
    return kept;
}

// "SET a = ?, ..." of the table's scrub: the erasure scrub values on the columns the table
// has, every other column but the kept ones back to its declared default (so that a row
// scrubbed here is the same whatever it held before), and updated_at and deleted_at at the
// erasure time. The arguments in the same order.
std::pair<QString, QList<SqlValue>> scrubSet(Database& tx, const QString& table, const QString& erasedAt)
{
    QHash<QString, SqlValue> scrubbed;
    for (const auto& [column, value] : PatientErasureFields::scrubValuesFor(table))
        scrubbed.insert(column, value);
    // An unknown table gives an empty list here, and then its id and patient columns would be
    // overwritten too.
    const QStringList kept = keptColumns().value(table);
    QStringList sets;
    QList<SqlValue> args;
    for (const SqlColumnInfo& c : tx.tableInfo(table)) {
        if (kept.contains(c.name))
            continue;
        const auto it = scrubbed.constFind(c.name);
        // Statement and arguments grow together: a mark is added along with its argument, while
        // NULL and defaults are written as SQL text. A caller must therefore bind these arguments
        // before those of its WHERE clause.
        if (it != scrubbed.constEnd()) {
            if (it->isNull()) {
                sets.append(c.name + QStringLiteral(" = NULL"));
            } else {
                sets.append(c.name + QStringLiteral(" = ?"));
                args.append(*it);
            }
        } else if (c.defaultValue.isNull()) {
            sets.append(c.name + QStringLiteral(" = NULL"));
        } else {
            // The default expression as the schema declares it (never outside input).
            sets.append(c.name + QStringLiteral(" = ") + c.defaultValue.toText());
        }
    }
    sets.append(QStringLiteral("updated_at = ?"));
    args.append(erasedAt);
    sets.append(QStringLiteral("deleted_at = ?"));
    args.append(erasedAt);
    return {sets.join(QStringLiteral(", ")), args};
}


bool isAllocation(const SyncStoredRow& row)
{
    // An allocation carries no patient id; it belongs to the patient of the appointment in its
    // scope_id. apply and writeErasedForm spell the same three conditions in SQL, so the places
    // have to change together.
    return W::textOf(row.value(QStringLiteral("module_id"))) == QLatin1String("dental.operations")
           && W::textOf(row.value(QStringLiteral("schema_name"))) == QLatin1String("dental.appointment_allocation.v1")
           && W::textOf(row.value(QStringLiteral("scope_type"))) == QLatin1String("appointment");
}


// A full-text delete only marks the entry deleted: its terms stay in the index's older segments
// until they are merged, readable in the file. An erasure merges both indexes at once so that
// nothing of the patient's names or numbers is left in them.
void mergeSearchIndexes(Database& tx)
{
    // The row inserted is an FTS5 command, written to the column named after the table, and not
    // content. It has to follow the deletes: terms deleted after the merge would again stay behind
    // in the segments.
    if (tx.tableExists(QStringLiteral("patients_search")))
        tx.execute(QStringLiteral("INSERT INTO patients_search(patients_search) VALUES ('optimize')"));
    if (tx.tableExists(QStringLiteral("clinical_search")))
        tx.execute(QStringLiteral("INSERT INTO clinical_search(clinical_search) VALUES ('optimize')"));
}

}  // namespace

SyncPatientErasureBarrier::SyncPatientErasureBarrier(QString primaryTenant, QSet<QString> acceptedTenants,
                                                     QList<ClinicalResourceSchemaMediaFields> mediaSchemas,
                                                     DriveIdentity driveIdentity, Locator locator,
                                                     std::function<QString(const QString& number)> patientDisplayNumber)
    : _primary(std::move(primaryTenant)), _accepted(std::move(acceptedTenants)), _mediaSchemas(std::move(mediaSchemas)),
      _driveIdentity(std::move(driveIdentity)), _locator(std::move(locator)),
      _patientDisplayNumber(std::move(patientDisplayNumber))
{
    // The primary tenant joins the accepted set whatever the caller passed, so the IN lists built
    // from _tenants are never empty. QSet gives no fixed order; sorting makes the bound values,
    // and the list handed to the other erasure helpers, the same from run to run.
    _accepted.insert(_primary);
    _tenants = QStringList(_accepted.begin(), _accepted.end());
    std::sort(_tenants.begin(), _tenants.end(), TextUtils::lessUtf16);
}

// Goes with tenantArgs(): both follow _tenants, so marks and values agree in number as long as a
// use of one is matched by the other.
QString SyncPatientErasureBarrier::tenantMarks() const { return W::marks(_tenants.size()); }

QList<SqlValue> SyncPatientErasureBarrier::tenantArgs() const { return W::textArgs(_tenants); }

bool SyncPatientErasureBarrier::isAppointmentTargetedMessageType(const QString& type)
{
    // Ignores case and outer spaces, so " Reminder " counts. scrubPatientBoundRows names the same
    // three types in its SQL; a type added in one place alone would be traced to its owner in two
    // different ways.
    const QString t = TextUtils::trim(type).toLower();
    return t == QLatin1String("next_appointment") || t == QLatin1String("reminder") || t == QLatin1String("reschedule");
}

void SyncPatientErasureBarrier::writeErasedState(Database& tx, SyncEntityType type, const QString& entityId,
                                                 const QString& barrierEventId, const QString& barrierPayloadHash,
                                                 const SyncVersion& barrierVersion)
{
    // Picks the highest of up to three deletions, so that a barrier does not set an entity's state
    // back. If the ledger already knows a delete that ranks above the barrier, that delete's event
    // id, hash and version are written again. With a tie the barrier stays, as the comparisons ask
    // for strictly greater.
    const SyncLogicalIdentity identity = SyncApplyLedger::logicalIdentity(type, entityId);
    SyncStoredState chosen{identity.canonicalId, barrierVersion, true, barrierEventId, barrierPayloadHash};
    if (auto newest = SyncApplyLedger::newestKnownDelete(tx, type, identity);
        newest && SyncApplyLedger::compareStoredState(*newest, chosen) > 0)
        chosen = std::move(*newest);
    // A rating's state also takes a newer ratings clear, as the clear takes a rating erased before it.
    if (type == SyncEntityType::rating)
        if (const auto clear = SyncRatingsClearBarrier::barrier(tx); clear && clear->lastEventId) {
            SyncStoredState cleared{identity.canonicalId, clear->version, true, clear->lastEventId, clear->payloadHash};
            if (SyncApplyLedger::compareStoredState(cleared, chosen) > 0)
                chosen = std::move(cleared);
        }
    SyncApplyLedger::writeState(tx, type, identity, true, *chosen.lastEventId, chosen.payloadHash.value_or(QString()),
                                chosen.version);
}

void SyncPatientErasureBarrier::tombstone(Database& tx, SyncEntityType type, const QString& entityId,
                                          const SyncValidatedEvent& event)
{
    writeErasedState(tx, type, entityId, event.record.id(), event.payloadHash, event.record.version());
}

// --- applying a barrier ----------------------------------------------------------------------

void SyncPatientErasureBarrier::apply(Database& tx, const SyncValidatedEvent& event,
                                      const QSet<QString>& acceptedStorageKeys, const QStringList& scopeTagsIn,
                                      bool queueMedia)
{
    // From here on patientId is the canonical number, used for what is written, and the aliases
    // are the spellings searched for in stored rows.
    const QString patientId = PatientNumber::canonical(event.storageValues.value(QStringLiteral("patient_id")).json());
    const QString erasedAt = W::textOf(event.storageValues.value(QStringLiteral("erased_at")));
    const QStringList aliases = PatientNumber::identifierAliases(patientId);
    QStringList scopeTags = scopeTagsIn;
    std::sort(scopeTags.begin(), scopeTags.end(), TextUtils::lessUtf16);

    // Everything that can refuse is read and decided before the first write.
    QList<SqlValue> args = tenantArgs();
    // Tenants first, then aliases: both queries below have their marks in that order and share
    // this list.
    args += W::textArgs(aliases);
    const bool hasResources = tx.tableExists(QStringLiteral("clinical_resources"));
    const QList<SyncStoredRow> resources = !hasResources ? QList<SyncStoredRow>() : W::rowsWhere(
        tx, QStringLiteral("clinical_resources"),
        QStringLiteral("tenant_namespace IN (") + tenantMarks() + QStringLiteral(") AND UPPER(TRIM(patient_id)) IN (")
            + W::marks(aliases.size()) + QStringLiteral(") ORDER BY id COLLATE BINARY ASC"),
        args);
    // dentalImageMedia can refuse, which is why it runs here and not next to its enqueue call.
    QList<Media> media = queueMedia ? dentalImageMedia(resources, acceptedStorageKeys, patientId) : QList<Media>();
    // These rows have a NULL patient_id, so the query above cannot have found them and no resource
    // is handled twice.
    const QList<SyncStoredRow> allocations = !hasResources ? QList<SyncStoredRow>() : W::rowsWhere(
        tx, QStringLiteral("clinical_resources"),
        QStringLiteral("tenant_namespace IN (") + tenantMarks()
            + QStringLiteral(") AND patient_id IS NULL AND module_id = 'dental.operations' AND schema_name = "
                             "'dental.appointment_allocation.v1' AND scope_type = 'appointment' AND EXISTS (SELECT 1 "
                             "FROM appointments a WHERE a.id = clinical_resources.scope_id AND "
                             "UPPER(TRIM(a.patient_id)) IN (")
            + W::marks(aliases.size()) + QStringLiteral(")) ORDER BY id COLLATE BINARY ASC"),
        args);
    // Has to run before the scrub, which overwrites profile_photo_path and with it the record of
    // where the photo is.
    const QList<Media> profile =
        queueMedia ? profileImageMedia(tx, acceptedStorageKeys, aliases, patientId) : QList<Media>();
    const std::optional<SyncDriveBindingIdentity> drive = _driveIdentity ? _driveIdentity() : std::nullopt;

    // Stored under the primary tenant, though blockingBarrier searches the other accepted ones as
    // well. The version is written in encoded form, which writeErasedForm reads back with
    // readVersion. This is the first write, so a refusal from here on relies on the transaction
    // being rolled back.
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO patient_erasure_barriers (tenant_namespace, patient_id, erased_at, "
                              "version, source_device_id, event_id) VALUES (?, ?, ?, ?, ?, ?)"),
               {_primary, patientId, erasedAt, event.record.version().encode(), event.record.sourceDeviceId(),
                event.record.id()});
    // The patient's media filing intents go (or are scrubbed) and their files are queued; a
    // refusal (no valid storage key for them) fails the barrier and rolls it back.
    if (tx.tableExists(QStringLiteral("clinical_media_filing_intents"))) {
        QStringList storageKeys(acceptedStorageKeys.begin(), acceptedStorageKeys.end());
        std::sort(storageKeys.begin(), storageKeys.end(), TextUtils::lessUtf16);
        SqliteClinicalMediaFilingIntentStore::scrubForErasure(
            tx, storageKeys, _tenants, event.record.id(),
            SyncLegacyTimestamp::parseUtc(JsonValue(erasedAt), SyncEpochUnit::rejectNumeric), aliases, patientId,
            _primary);
    }
    if (!scopeTags.isEmpty() && tx.tableExists(QStringLiteral("imaging_watched_folder_seen")))
        tx.execute(QStringLiteral("DELETE FROM imaging_watched_folder_seen WHERE patient_scope IN (")
                       + W::marks(scopeTags.size()) + u')',
                   W::textArgs(scopeTags));
    QList<Media> documents;
    scrubPatientBoundRows(tx, event, patientId, aliases, erasedAt, acceptedStorageKeys, documents);
    // With queueMedia off the rows are still scrubbed and just these lists stay empty; the filing
    // intents and the plan PDF journal are handled either way.
    if (!queueMedia)
        documents.clear();
    enqueue(tx, documents, patientId, erasedAt, event.record.id(), drive);
    enqueue(tx, media, patientId, erasedAt, event.record.id(), drive);
    enqueue(tx, profile, patientId, erasedAt, event.record.id(), drive);
    // The pending dental plan PDFs of the patient leave the journal, their files queued with the rest.
    DentalPlanPdfJournalErasure::scrub(tx, acceptedStorageKeys, _tenants, erasedAt, event.record.id(), aliases, drive,
                                       _primary);

    // A stored resource that fails its hash check is still reduced to a tombstone of its
    // identity (or removed when even that cannot be hashed): no erased patient's content stays.
    for (const QList<SyncStoredRow>* rows : {&resources, &allocations}) {
        for (const SyncStoredRow& row : *rows) {
            // The result says whether the row can stay as a tombstone or has to go. Its members
            // become the SET list, except id and tenant_namespace: those are the key and are bound
            // last, for the WHERE clause.
            const auto scrub = ClinicalResourceTombstone::scrubbedStorageForErasure(row, erasedAt);
            const QString id = W::textOf(row.value(QStringLiteral("id")));
            const QString tenant = W::textOf(row.value(QStringLiteral("tenant_namespace")));
            if (scrub.kind == ClinicalResourceTombstone::ErasureScrub::Kind::removeRow) {
                tx.execute(QStringLiteral("DELETE FROM clinical_resources WHERE id = ? AND tenant_namespace = ?"),
                           {id, tenant});
            } else {
                QStringList sets;
                QList<SqlValue> values;
                for (const auto& [k, v] : scrub.row.members()) {
                    if (k == QLatin1String("id") || k == QLatin1String("tenant_namespace"))
                        continue;
                    sets.append(k + QStringLiteral(" = ?"));
                    values.append(W::sqlOf(v));
                }
                values.append(id);
                values.append(tenant);
                tx.execute(QStringLiteral("UPDATE clinical_resources SET ") + sets.join(QStringLiteral(", "))
                               + QStringLiteral(" WHERE id = ? AND tenant_namespace = ?"),
                           values);
            }
            // Reached from both branches, so a removed row too leaves a deleted state behind for
            // later events to be compared with.
            tombstone(tx, Type::clinicalResource, id, event);
        }
    }
}

void SyncPatientErasureBarrier::scrubPatientBoundRows(Database& tx, const SyncValidatedEvent& event,
                                                      const QString& patientId, const QStringList& aliases,
                                                      const QString& erasedAt, const QSet<QString>& keys,
                                                      QList<Media>& documents)
{
    // For each table the rows are read, then updated, then given their states. The reading must
    // come first because the scrub overwrites file_path and doc_type, and because an empty result
    // skips the table.
    for (const BoundTable& t : kBoundTables) {
        const QString table = QString::fromLatin1(t.table);
        // The same condition serves the SELECT and the UPDATE, so the rows given a state are rows
        // that were scrubbed. It trims and upper-cases the stored number before comparing, so it
        // depends on identifierAliases giving trimmed, upper-case spellings.
        const QString where = QStringLiteral("UPPER(TRIM(") + QString::fromLatin1(t.patientColumn)
                              + QStringLiteral(")) IN (") + W::marks(aliases.size()) + u')';
        const QList<SyncStoredRow> rows = W::rowsWhere(tx, table, where, W::textArgs(aliases));
        if (rows.isEmpty())
            continue;
        if (t.type == Type::document) {
            for (const SyncStoredRow& row : rows) {
                const QString path = W::textOf(row.value(QStringLiteral("file_path")));
                // A blank path or text_payload names no file, so there is nothing to queue, though
                // the row is still scrubbed below.
                if (TextUtils::trim(path).isEmpty() || TextUtils::trim(path).toLower() == QLatin1String("text_payload"))
                    continue;
                const QString rowPatient = PatientNumber::canonical(row.value(QStringLiteral("patient_id")).json());
                const SyncStoredValue& dt = row.value(QStringLiteral("doc_type"));
                const QString docType = W::textOf(dt);
                // Metadata counts as complete when the type is non-empty without outer spaces and
                // the row's number is canonically this patient's. A type of "scan " with a
                // trailing space therefore gives docType unknown and the code
                // document_metadata_missing.
                const bool complete = !docType.isEmpty() && TextUtils::trim(docType) == docType && rowPatient == patientId;
                Media m{path, complete ? docType : QStringLiteral("unknown"), false, {}, QString()};
                const auto key = StoragePathManager::storageKeyFromManagedMediaPath(path);
                // Ownership takes three proofs: the path yields a storage key, the key is among
                // the accepted ones, and the path is this patient's own under that key. A file
                // that fails one is still listed, but enqueue marks it blocked.
                if (complete && key && keys.contains(*key)
                    && StoragePathManager::isOwnedDocumentFilePathForStorageKey(path, docType, *key, patientId)) {
                    m.owned = true;
                    m.storageKeys = {*key};
                } else {
                    m.errorCode = complete ? QStringLiteral("ownership_not_confirmed")
                                           : QStringLiteral("document_metadata_missing");
                }
                documents.append(m);
            }
        }
        const auto [set, setArgs] = scrubSet(tx, table, erasedAt);
        tx.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + set + QStringLiteral(" WHERE ") + where,
                   setArgs + W::textArgs(aliases));
        // The patient's names leave the search index with the scrub.
        if (t.type == Type::patient)
            for (const SyncStoredRow& row : rows)
                tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid = ?"),
                           {W::sqlOf(row.value(QStringLiteral("id")))});
        // Works on the rows as read before the scrub. A blank entity id cannot have a state, so
        // such a row is scrubbed and left without one.
        for (const SyncStoredRow& row : rows) {
            QString entityId = W::textOf(row.value(QString::fromLatin1(t.entityIdColumn)));
            if (TextUtils::trim(entityId).isEmpty())
                continue;
            // Stored numbers may be in another spelling; the state has to go under the canonical
            // one.
            if (t.type == Type::patient || t.type == Type::rating)
                entityId = PatientNumber::canonical(entityId);
            tombstone(tx, t.type, entityId, event);
        }
    }
    // Message logs: by target for ordinary types, by the target appointment's owner for the
    // appointment-targeted ones (only when no appointment of that id belongs to anyone else).
    const QString targeted = QStringLiteral("LOWER(TRIM(COALESCE(m.message_type, ''))) IN ('next_appointment', "
                                            "'reminder', 'reschedule')");
    const QString aliasMarks = W::marks(aliases.size());
    // COALESCE matters twice. A NULL message_type becomes '', so the message counts as not
    // targeted and goes by its target; a NULL patient_id on an appointment becomes '', so that
    // appointment counts as not this patient's. With a plain NULL both tests would yield NULL and
    // not hold. If a1 and A1 are appointments of two patients, a reminder for a1 is left alone.
    const QString messageWhere =
        QStringLiteral("(NOT ") + targeted + QStringLiteral(" AND UPPER(TRIM(m.target_id)) IN (") + aliasMarks
        + QStringLiteral(")) OR (") + targeted
        + QStringLiteral(" AND EXISTS (SELECT 1 FROM appointments a WHERE UPPER(TRIM(a.id)) = UPPER(TRIM(m.target_id)) "
                         "AND UPPER(TRIM(a.patient_id)) IN (")
        + aliasMarks
        + QStringLiteral(")) AND NOT EXISTS (SELECT 1 FROM appointments b WHERE UPPER(TRIM(b.id)) = "
                         "UPPER(TRIM(m.target_id)) AND UPPER(TRIM(COALESCE(b.patient_id, ''))) NOT IN (")
        + aliasMarks + QStringLiteral(")))");
    // aliasMarks stands three times in the condition, so the aliases are bound three times.
    const QList<SqlValue> messageArgs = W::textArgs(aliases) + W::textArgs(aliases) + W::textArgs(aliases);
    const QList<SqlRow> messages =
        tx.query(QStringLiteral("SELECT m.id, m.sync_id FROM message_logs m WHERE ") + messageWhere, messageArgs);
    if (!messages.isEmpty()) {
        QList<SqlValue> ids;
        for (const SqlRow& r : messages)
            ids.append(r.at(0));
        const auto [set, setArgs] = scrubSet(tx, QStringLiteral("message_logs"), erasedAt);
        tx.execute(QStringLiteral("UPDATE message_logs SET ") + set + QStringLiteral(" WHERE id IN (")
                       + W::marks(ids.size()) + u')',
                   setArgs + ids);
        for (const SqlRow& r : messages) {
            const QString syncId = r.at(1).toText();
            if (!TextUtils::trim(syncId).isEmpty())
                tombstone(tx, Type::messageLog, syncId, event);
        }
    }
    const QList<SqlValue> tenantAliasArgs = tenantArgs() + W::textArgs(aliases);
    for (const char* table : {"dental_appointment_link_repairs", "dental_specialty_link_repairs"})
        if (tx.tableExists(QString::fromLatin1(table)))
            tx.execute(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table)
                           + QStringLiteral(" WHERE tenant_namespace IN (") + tenantMarks()
                           + QStringLiteral(") AND UPPER(TRIM(patient_id)) IN (") + aliasMarks + u')',
                       tenantAliasArgs);
    for (const char* table : {"upload_queue", "clinical_search_index"})
        if (tx.tableExists(QString::fromLatin1(table)))
            tx.execute(QStringLiteral("DELETE FROM ") + QString::fromLatin1(table)
                           + QStringLiteral(" WHERE UPPER(TRIM(patient_id)) IN (") + aliasMarks + u')',
                       W::textArgs(aliases));
    // Comes after the deletes above, because the merge drops just the terms deleted before it.
    mergeSearchIndexes(tx);
}

QList<SyncPatientErasureBarrier::Media> SyncPatientErasureBarrier::dentalImageMedia(const QList<SyncStoredRow>& rows,
                                                                                     const QSet<QString>& keys,
                                                                                     const QString& patientId)
{
    QList<Media> out;
    for (const SyncStoredRow& row : rows) {
        // A refusal from the policy ends the barrier; apply calls this before its first write, so
        // it has changed nothing by then. A resource that names no image adds nothing.
        const ClinicalResourceErasureImage image =
            ClinicalResourceErasureMediaPolicy::dentalImage(row, _mediaSchemas, patientId, keys);
        if (!image.refusal.isEmpty())
            throw SyncApplyRefusal(image.refusal);
        if (!image.named)
            continue;
        const QString& path = image.path;
        const QString& docType = image.docType;
        Media m{path, docType, false, {}, QStringLiteral("ownership_not_confirmed")};
        if (image.ownedKey) {
            m.owned = true;
            m.storageKeys = {*image.ownedKey};
            m.errorCode.clear();
        }
        // Several resources may name one path, and the queue gets one entry for it. If they
        // disagree on the key, ownership is withdrawn for good: k1 against no key leaves an empty
        // list, and a third row with k1 again differs from that empty list.
        const auto seen = std::find_if(out.begin(), out.end(), [&](const Media& e) { return e.path == path; });
        if (seen != out.end()) {
            if (seen->docType != docType)
                refuse("dental_image_erasure_patient_mismatch");
            if (seen->storageKeys != m.storageKeys) {
                m.owned = false;
                m.storageKeys.clear();
                m.errorCode = QStringLiteral("ownership_not_confirmed");
            }
            *seen = m;
        } else {
            out.append(m);
        }
    }
    return out;
}

QList<SyncPatientErasureBarrier::Media> SyncPatientErasureBarrier::profileImageMedia(Database& tx,
                                                                                      const QSet<QString>& keys,
                                                                                      const QStringList& aliases,
                                                                                      const QString& patientId)
{
    // Besides the photo paths stored in the rows, a fixed file name is tried for each alias, so a
    // photo whose path is no longer in the row is listed too.
    QStringList paths;
    for (const SqlRow& r :
         tx.query(QStringLiteral("SELECT profile_photo_path FROM patients WHERE UPPER(TRIM(patient_number)) IN (")
                      + W::marks(aliases.size()) + u')',
                  W::textArgs(aliases)))
        if (r.at(0).type() == SqlValue::Type::Text && !r.at(0).text().isEmpty())
            paths.append(r.at(0).text());
    for (const QString& a : aliases)
        paths.append(QStringLiteral("patients/profile_photos/") + a + QStringLiteral(".jpg"));
    QList<Media> out;
    for (const QString& path : paths) {
        const auto key = StoragePathManager::storageKeyFromManagedMediaPath(path);
        // There are two ways to prove ownership: a managed path under an accepted key, or a legacy
        // path that carries this patient's number. The legacy way alone gives no storage key, so
        // enqueue finds no locator and records remote_locator_unavailable with the row still
        // pending.
        const bool current = key && keys.contains(*key)
                             && StoragePathManager::isOwnedPatientProfileImagePathForStorageKey(path, *key, patientId);
        const auto legacyPatient = StoragePathManager::patientIdFromLegacyProfilePhotoPath(path);
        const bool legacy = legacyPatient && PatientNumber::canonical(*legacyPatient) == patientId;
        Media m{path, QStringLiteral("patient_profile_image"), current || legacy,
                current ? QStringList{*key} : QStringList{}, QString()};
        const auto seen = std::find_if(out.begin(), out.end(), [&](const Media& e) { return e.path == path; });
        if (seen != out.end()) {
            // The same path can come from a row and from an alias; the entries are joined by
            // keeping what both agree on.
            QStringList both;
            for (const QString& k : m.storageKeys)
                if (seen->storageKeys.contains(k))
                    both.append(k);
            seen->storageKeys = both;
            seen->owned = seen->owned && m.owned;
        } else {
            out.append(m);
        }
    }
    for (Media& m : out)
        if (!m.owned)
            m.errorCode = QStringLiteral("ownership_not_confirmed");
    return out;
}

void SyncPatientErasureBarrier::enqueue(Database& tx, const QList<Media>& media, const QString& patientId,
                                        const QString& erasedAt, const QString& eventId,
                                        const std::optional<SyncDriveBindingIdentity>& drive)
{
    for (const Media& m : media) {
        SqlValue locator;
        QString error = m.errorCode;
        // An owned file becomes pending even when its remote copy cannot be named, and the error
        // code tells why; a file without proven ownership becomes blocked and keeps the code it
        // came with. A missing locator is reported ahead of a missing Drive identity.
        if (m.owned) {
            QStringList locators;
            for (const QString& key : m.storageKeys)
                if (const auto l = _locator ? _locator(m.path, key) : std::nullopt)
                    locators.append(*l);
            // Two keys with locators give one text with a line feed between them; with none the
            // column value stays NULL.
            if (!locators.isEmpty())
                locator = locators.join(u'\n');
            if (locators.isEmpty())
                error = QStringLiteral("remote_locator_unavailable");
            else if (!drive)
                error = QStringLiteral("remote_identity_unavailable");
        }
        // Every queue write goes through the queue's merge: a retried barrier queues nothing
        // twice, and a row the local erasure or another writer made is completed, never replaced.
        PatientErasureMediaQueue::Row row{
            {QStringLiteral("tenant_namespace"), _primary},
            {QStringLiteral("event_id"), eventId},
            {QStringLiteral("path"), m.path},
            {QStringLiteral("patient_id"), patientId},
            {QStringLiteral("doc_type"), m.docType},
            {QStringLiteral("remote_current_locator"), locator},
            {QStringLiteral("status"), m.owned ? QStringLiteral("pending") : QStringLiteral("blocked")},
            {QStringLiteral("attempt_count"), qint64(0)},
            {QStringLiteral("next_attempt_at"), erasedAt},
            {QStringLiteral("last_attempt_at"), m.owned ? SqlValue() : SqlValue(erasedAt)},
            {QStringLiteral("last_error_code"), error.isEmpty() ? SqlValue() : SqlValue(error)},
            {QStringLiteral("created_at"), erasedAt},
            {QStringLiteral("updated_at"), erasedAt},
        };
        // Without a known identity these columns are left out of the row altogether, not set to
        // NULL.
        if (drive) {
            row.insert(QStringLiteral("remote_google_issuer"), drive->issuer);
            row.insert(QStringLiteral("remote_google_subject"), drive->subject);
            row.insert(QStringLiteral("remote_google_binding_generation"), drive->generation);
        }
        PatientErasureMediaQueue::merge(tx, row);
    }
}

// --- late events -----------------------------------------------------------------------------

std::optional<QString> SyncPatientErasureBarrier::patientIdForBarrier(Database& tx, const SyncValidatedEvent& event)
{
    QString table, column;
    // Types other than these three get no owner; for these the method returns a number or refuses.
    // The refusals matter because blockingBarrier searches by the number returned: an event that
    // moved a bill to another patient would be checked against the wrong one.
    switch (event.record.entityType()) {
    case Type::bill: table = QStringLiteral("bills"), column = QStringLiteral("patientId"); break;
    case Type::appointment: table = QStringLiteral("appointments"), column = QStringLiteral("patient_id"); break;
    case Type::document: table = QStringLiteral("local_documents"), column = QStringLiteral("patient_id"); break;
    default: return std::nullopt;
    }
    const QList<SyncStoredRow> rows =
        W::rowsWhere(tx, table, QStringLiteral("id = ? LIMIT 2"), {event.record.entityId()});
    const auto stored = W::selectDeterministicRow(rows);
    // The merged row gives the owner as it would stand after the event; the stored and payload
    // owners are read apart from it so that a change can be told from an omission.
    const SyncStoredRow merged = W::mergedStoragePayload(event, stored);
    const SyncStoredValue storedOwner = stored ? stored->value(column) : SyncStoredValue();
    const SyncStoredValue& payloadOwner = event.storageValues.value(column);
    const auto isTextOrNull = [](const SyncStoredValue& v) { return v.isNull() || (!v.isBlob() && v.json().isString()); };
    if (!isTextOrNull(storedOwner) || !isTextOrNull(payloadOwner))
        refuse("patient_owner_unproven");
    const QString s = PatientNumber::canonical(storedOwner.json());
    const QString p = PatientNumber::canonical(payloadOwner.json());
    // Two different known owners mean that the event would rebind the row. With one of them empty
    // there is no conflict yet, and the merged row decides.
    if (!s.isEmpty() && !p.isEmpty() && s != p)
        refuse("patient_owner_rebind");
    const SyncStoredValue& mergedOwner = merged.value(column);
    if (!mergedOwner.isBlob() && mergedOwner.json().isString() && !TextUtils::trim(mergedOwner.json().toString()).isEmpty()) {
        const QString m = PatientNumber::canonical(mergedOwner.json());
        if (!m.isEmpty()) {
            if (!s.isEmpty() && s != m)
                refuse("patient_owner_rebind");
            return m;
        }
    }
    refuse("patient_owner_unproven");
}

QString SyncPatientErasureBarrier::messagePatientIdForBarrier(Database& tx, const SyncValidatedEvent& event)
{
    const QList<SyncStoredRow> rows =
        W::rowsWhere(tx, QStringLiteral("message_logs"), QStringLiteral("sync_id = ?"), {event.record.entityId()});
    const SyncStoredRow merged = W::mergedStoragePayload(event, W::selectDeterministicRow(rows));
    const SyncStoredValue& target = merged.value(QStringLiteral("target_id"));
    const SyncStoredValue& type = merged.value(QStringLiteral("message_type"));
    if (target.isBlob() || !target.json().isString() || TextUtils::trim(target.json().toString()).isEmpty()
        || type.isBlob() || !type.json().isString())
        refuse("message_log_appointment_owner_unproven");
    const QString targetId = TextUtils::trim(target.json().toString());
    const QString messageType = TextUtils::trim(type.json().toString());
    const bool targeted = isAppointmentTargetedMessageType(messageType);
    // For an ordinary type the target is the patient. A targeted type, and an empty one, goes
    // through the appointment first.
    if (!messageType.isEmpty() && !targeted)
        return targetId;
    // LIMIT 2 is enough to tell one match from several. Ids that differ in case or outer spaces
    // are the same here, and with two matches the owner would be a guess, so the message is
    // refused.
    const QList<SqlRow> appointments =
        tx.query(QStringLiteral("SELECT id, patient_id FROM appointments WHERE UPPER(TRIM(id)) = ? LIMIT 2"),
                 {targetId.toUpper()});
    if (appointments.size() == 2)
        refuse("message_log_appointment_owner_unproven");
    // With no appointment found a targeted message cannot be placed, while an empty type falls
    // back to reading the target as the patient.
    if (appointments.isEmpty()) {
        if (targeted)
            refuse("message_log_appointment_owner_unproven");
        return targetId;
    }
    const SqlValue& owner = appointments.first().at(1);
    if (owner.type() != SqlValue::Type::Text || TextUtils::trim(owner.text()).isEmpty())
        refuse("message_log_appointment_owner_unproven");
    return owner.text();
}

std::optional<QString> SyncPatientErasureBarrier::ownerOf(Database& tx, const SyncValidatedEvent& event)
{
    // For a delete an unknown owner is just an empty answer, looked for in stored rows. An upsert
    // of a bill, appointment, document or message has to prove its owner or is refused.
    const Type type = event.record.entityType();
    if (event.record.action() == SyncAction::delete_) {
        // A delete names no owner: the stored row does, when there is one.
        const auto storedOwner = [&](const char* table, const char* key, const char* column) -> std::optional<QString> {
            const QList<SqlRow> rows =
                tx.query(QStringLiteral("SELECT ") + QString::fromLatin1(column) + QStringLiteral(" FROM ")
                             + QString::fromLatin1(table) + QStringLiteral(" WHERE ") + QString::fromLatin1(key)
                             + QStringLiteral(" = ?"),
                         {event.record.entityId()});
            for (const SqlRow& r : rows)
                if (r.at(0).type() == SqlValue::Type::Text && !PatientNumber::canonical(r.at(0).text()).isEmpty())
                    return r.at(0).text();
            return std::nullopt;
        };
        switch (type) {
        case Type::patient:
        case Type::rating: return event.record.entityId();
        case Type::bill: return storedOwner("bills", "id", "patientId");
        case Type::appointment: return storedOwner("appointments", "id", "patient_id");
        case Type::document: return storedOwner("local_documents", "id", "patient_id");
        case Type::messageLog: {
            // As for an upsert: an appointment-targeted (or, once scrubbed, typeless) message
            // belongs to its appointment's patient.
            const QList<SqlRow> rows =
                tx.query(QStringLiteral("SELECT target_id, message_type FROM message_logs WHERE sync_id = ?"),
                         {event.record.entityId()});
            for (const SqlRow& r : rows) {
                if (r.at(0).type() != SqlValue::Type::Text)
                    continue;
                QString owner = TextUtils::trim(r.at(0).text());
                const QString messageType = TextUtils::trim(r.at(1).toText());
                if (messageType.isEmpty() || isAppointmentTargetedMessageType(messageType)) {
                    const QList<SqlRow> appointments = tx.query(
                        QStringLiteral("SELECT patient_id FROM appointments WHERE UPPER(TRIM(id)) = ? LIMIT 2"),
                        {owner.toUpper()});
                    // The target is the first guess. A single appointment with a text owner
                    // replaces it; with no appointment at all the target stands for a typeless
                    // message. In the other cases the row is passed over.
                    if (appointments.size() == 1 && appointments.first().at(0).type() == SqlValue::Type::Text)
                        owner = appointments.first().at(0).text();
                    else if (!appointments.isEmpty() || !messageType.isEmpty())
                        continue;
                }
                if (!PatientNumber::canonical(owner).isEmpty())
                    return owner;
            }
            return std::nullopt;
        }
        case Type::clinicalResource: return storedOwner("clinical_resources", "id", "patient_id");
        default: return std::nullopt;
        }
    }
    switch (type) {
    case Type::patient:
    case Type::rating: return event.record.entityId();
    case Type::bill:
    case Type::appointment:
    case Type::document: return patientIdForBarrier(tx, event);
    case Type::messageLog: return messagePatientIdForBarrier(tx, event);
    case Type::clinicalResource: {
        // A patient id in the payload settles it. Without one, an allocation leads to the stored
        // appointment of its scope; while that appointment is not stored there is no owner, and so
        // no barrier.
        const SyncStoredValue& pid = event.storageValues.value(QStringLiteral("patient_id"));
        if (!pid.isNull())
            return W::textOf(pid);
        if (isAllocation(event.storageValues)) {
            const QList<SqlRow> rows =
                tx.query(QStringLiteral("SELECT patient_id FROM appointments WHERE id = ? LIMIT 1"),
                         {W::sqlOf(event.storageValues.value(QStringLiteral("scope_id")))});
            if (!rows.isEmpty() && rows.first().at(0).type() == SqlValue::Type::Text)
                return rows.first().at(0).text();
        }
        return std::nullopt;
    }
    default: return std::nullopt;
    }
}

std::optional<SyncPatientErasureBarrier::Barrier> SyncPatientErasureBarrier::blockingBarrier(
    Database& tx, const SyncValidatedEvent& event)
{
    const std::optional<QString> owner = ownerOf(tx, event);
    if (!owner)
        return std::nullopt;
    const QString canonical = PatientNumber::canonical(*owner);
    if (canonical.isEmpty())
        return std::nullopt;
    const QStringList aliases = PatientNumber::identifierAliases(canonical);
    // The LEFT JOIN fetches the payload hash from the barrier event's own state and keeps the
    // barrier when there is no such state. Of several barriers the earliest is taken, with the
    // event id as tie-break, so the choice does not hang on row order. The arguments follow the
    // marks: entity type, tenants, aliases.
    const QList<SqlRow> rows = tx.query(
        QStringLiteral("SELECT b.patient_id, b.erased_at, b.event_id, b.version, s.payload_hash FROM "
                       "patient_erasure_barriers b LEFT JOIN sync_entity_state s ON s.entity_type = ? AND "
                       "s.last_event_id = b.event_id WHERE b.tenant_namespace IN (")
            + tenantMarks() + QStringLiteral(") AND UPPER(TRIM(b.patient_id)) IN (") + W::marks(aliases.size())
            + QStringLiteral(") ORDER BY b.erased_at ASC, b.event_id ASC LIMIT 1"),
        QList<SqlValue>{SyncEntityType(Type::patientErasureBarrier).entityType()} + tenantArgs() + W::textArgs(aliases));
    if (rows.isEmpty())
        return std::nullopt;
    const SqlRow& r = rows.first();
    // Carries the canonical number, not the spelling in the barrier row, since writeErasedForm
    // puts it into new rows.
    return Barrier{canonical, r.at(1).toText(), r.at(2).toText(), r.at(3).toText(), r.at(4).toText()};
}

void SyncPatientErasureBarrier::writeErasedForm(Database& tx, const SyncValidatedEvent& event, const Barrier& barrier)
{
    // The types with their own table share one pattern: insert a minimal row when none exists,
    // scrub it like a row that was there, then write the deleted state. The insert lets a device
    // that never held the entity end with a scrubbed row as well.
    const Type type = event.record.entityType();
    const QString& id = event.record.entityId();
    const SyncVersion barrierVersion = SyncApplyLedger::readVersion(barrier.version);
    const auto barrierTombstone = [&](SyncEntityType t, const QString& entityId) {
        writeErasedState(tx, t, entityId, barrier.eventId, barrier.payloadHash, barrierVersion);
    };
    const auto scrub = [&](const QString& table, const QString& where, const QList<SqlValue>& whereArgs) {
        const auto [set, setArgs] = scrubSet(tx, table, barrier.erasedAt);
        tx.execute(QStringLiteral("UPDATE ") + table + QStringLiteral(" SET ") + set + QStringLiteral(" WHERE ") + where,
                   setArgs + whereArgs);
    };
    // Thrown before the first write: a caller has to deal with deletes itself, since a delete
    // brings no content to scrub.
    if (event.record.action() == SyncAction::delete_)
        throw StateError(QStringLiteral("erased_form_of_delete"));
    switch (type) {
    case Type::patient: {
        const QString number = SyncApplyLedger::logicalIdentity(type, id).canonicalId;
        const QStringList aliases = SyncApplyLedger::logicalIdentity(type, id).aliases;
        const QString where = QStringLiteral("UPPER(TRIM(patient_number)) IN (") + W::marks(aliases.size()) + u')';
        if (W::rowsWhere(tx, QStringLiteral("patients"), where, W::textArgs(aliases)).isEmpty()) {
            SyncStoredRow row{{QStringLiteral("patient_number"), number}};
            // display_number is among the kept columns, so the scrub will not fill it; it has to
            // be set on insert.
            if (W::columnsOf(tx, QStringLiteral("patients")).contains(QStringLiteral("display_number")))
                row.insert(QStringLiteral("display_number"), _patientDisplayNumber(number));
            W::writeRow(tx, QStringLiteral("patients"), row, std::nullopt);
        }
        scrub(QStringLiteral("patients"), where, W::textArgs(aliases));
        // The rows are read again after the insert, so the index entry of one created just above
        // is removed as well.
        for (const SyncStoredRow& row : W::rowsWhere(tx, QStringLiteral("patients"), where, W::textArgs(aliases)))
            tx.execute(QStringLiteral("DELETE FROM patients_search WHERE rowid = ?"),
                       {W::sqlOf(row.value(QStringLiteral("id")))});
        mergeSearchIndexes(tx);
        barrierTombstone(type, number);
        break;
    }
    case Type::bill:
    case Type::appointment:
    case Type::document: {
        const QString table = type == Type::bill          ? QStringLiteral("bills")
                              : type == Type::appointment ? QStringLiteral("appointments")
                                                          : QStringLiteral("local_documents");
        const QString column = type == Type::bill ? QStringLiteral("patientId") : QStringLiteral("patient_id");
        if (type == Type::appointment && tx.tableExists(QStringLiteral("clinical_resources"))) {
            // The appointment's allocations are scrubbed first; a corrupt one refuses before any write.
            const QList<SyncStoredRow> allocations = W::rowsWhere(
                tx, QStringLiteral("clinical_resources"),
                QStringLiteral("tenant_namespace IN (") + tenantMarks()
                    + QStringLiteral(") AND patient_id IS NULL AND module_id = 'dental.operations' AND schema_name = "
                                     "'dental.appointment_allocation.v1' AND scope_type = 'appointment' AND scope_id = ? "
                                     "ORDER BY id COLLATE BINARY ASC"),
                tenantArgs() + QList<SqlValue>{id});
            // Run for its refusal alone; the result is dropped. A single loop would scrub the
            // first rows before reaching a corrupt later one.
            for (const SyncStoredRow& row : allocations)
                W::scrubbedClinicalResource(row, barrier.erasedAt);
            for (const SyncStoredRow& row : allocations) {
                W::scrubClinicalResourceRow(tx, row, barrier.erasedAt);
                barrierTombstone(Type::clinicalResource, W::textOf(row.value(QStringLiteral("id"))));
            }
        }
        const QList<SqlValue> key{id};
        if (W::rowsWhere(tx, table, QStringLiteral("id = ?"), key).isEmpty()) {
            SyncStoredRow row{{QStringLiteral("id"), id}, {column, barrier.patientId}};
            if (type == Type::bill) {
                // These columns are not among the kept ones, so the values last just until the
                // scrub that follows.
                for (const char* c : {"patientName", "description", "date", "status", "createdBy"})
                    row.insert(QString::fromLatin1(c), QString());
                row.insert(QStringLiteral("amount"), JsonValue(qint64(0)));
            } else if (type == Type::document) {
                for (const char* c : {"file_path", "file_name", "doc_type", "created_at"})
                    row.insert(QString::fromLatin1(c), QString());
            }
            W::writeRow(tx, table, row, std::nullopt);
        }
        scrub(table, QStringLiteral("id = ?"), key);
        barrierTombstone(type, id);
        break;
    }
    case Type::rating: {
        // The scrub goes by the aliases and the state by the canonical number, so a rating stored
        // under another spelling is covered.
        const SyncLogicalIdentity identity = SyncApplyLedger::logicalIdentity(type, id);
        if (W::ratingRows(tx, identity.aliases).isEmpty())
            W::writeRow(tx, QStringLiteral("star_ratings"), SyncStoredRow{{QStringLiteral("patient_id"), identity.canonicalId}},
                        std::nullopt);
        scrub(QStringLiteral("star_ratings"),
              QStringLiteral("UPPER(TRIM(patient_id)) IN (") + W::marks(identity.aliases.size()) + u')',
              W::textArgs(identity.aliases));
        barrierTombstone(type, identity.canonicalId);
        break;
    }
    case Type::messageLog: {
        const QList<SqlValue> key{id};
        if (W::rowsWhere(tx, QStringLiteral("message_logs"), QStringLiteral("sync_id = ?"), key).isEmpty()) {
            // target_id is kept by the scrub, so the new row must carry the real target: ownerOf
            // can find the patient through it when a delete arrives later. The type is left empty,
            // as in a scrubbed row.
            const QString target = TextUtils::trim(W::textOf(
                W::mergedStoragePayload(event, std::nullopt).value(QStringLiteral("target_id"))));
            W::writeRow(tx, QStringLiteral("message_logs"),
                        SyncStoredRow{{QStringLiteral("sync_id"), id},
                                      {QStringLiteral("target_id"), target},
                                      {QStringLiteral("message_type"), QString()}},
                        std::nullopt);
        }
        scrub(QStringLiteral("message_logs"), QStringLiteral("sync_id = ?"), key);
        barrierTombstone(type, id);
        break;
    }
    // Types without a case, clinical resources among them, get the deleted state and no row.
    default: barrierTombstone(type, id); break;
    }
    // Done for whatever type arrived, as these index rows are matched by patient and not by
    // entity.
    const QStringList aliases = PatientNumber::identifierAliases(barrier.patientId);
    if (tx.tableExists(QStringLiteral("clinical_search_index")))
        tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE UPPER(TRIM(patient_id)) IN (")
                       + W::marks(aliases.size()) + u')',
                   W::textArgs(aliases));
}
