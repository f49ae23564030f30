/*
 * Cleans up bootstrap leftovers of one tenant namespace in one transaction and returns how many
 * outbox events it made ready to send. The namespace comes from the device settings or from a
 * staged value that the alias list must confirm. Control then runs through three steps: a sweep of
 * dirty markers without an owner, a pass over manifest rows with a blank owner token, and a walk
 * over the named owner tokens. The steps share no fields and pass nothing on except through the
 * tables, and the count comes from the last step alone.
 */
#include "services/local_db/local_db_stranded_outbox.h"

#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_version.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

namespace {

// The namespace this database is bound to; without a canonical value here the whole run does
// nothing, even when a staged namespace is given.
const QString kTenantKey = QStringLiteral("local_data_tenant_namespace");
const QString kAliasesKey = QStringLiteral("local_data_tenant_aliases_v1");
// The owner token and the completion marker are stored apart. The marker names a tenant but no
// owner, so ownerTokenPass needs both to tell that a given token belongs to the completed run.
const QString kLastOwnerKey = QStringLiteral("sync_state_bootstrap_owner_v1");
const QString kCompletionKey = QStringLiteral("sync_state_bootstrap_v1");
const QString kLegacyCode = QStringLiteral("legacy_bootstrap_owner_missing");

bool isText(const SqlValue& v) { return v.type() == SqlValue::Type::Text; }

// A missing row and a stored NULL both come back as nullopt, so callers handle one absent case.
std::optional<QString> setting(Database& tx, const QString& key)
{
    const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {key});
    if (rows.isEmpty() || rows.first().at(0).isNull())
        return std::nullopt;
    return rows.first().at(0).toText();
}

// Capitals are refused: 64 times 'a' passes, while 64 times 'A' or 63 times 'a' does not.
bool isHex64Lower(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// Anything short of a full match reads as not completed: no marker, broken JSON, another tenant,
// or a schema_version that is the text "1" instead of the integer 1. The content of completed_at
// is not parsed; it merely has to be a string.
bool completedFor(const std::optional<QString>& marker, const QString& target)
{
    if (!marker)
        return false;
    const auto parsed = JsonReader::read(marker->toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        return false;
    const JsonObject& o = parsed.value.toObject();
    const QString* ns = o.value(QStringLiteral("tenant_namespace")).stringPtr();
    const JsonValue& schema = o.value(QStringLiteral("schema_version"));
    return ns && *ns == target && schema.isInteger() && schema.toInteger() == 1
           && o.value(QStringLiteral("completed_at")).isString();
}

}  // namespace

// For example, 2000 values give lists of 900, 900 and 200; an empty input gives an empty list and
// not a list holding one empty list.
QList<QList<SqlValue>> LocalDbStrandedOutbox::chunked(const QList<SqlValue>& values)
{
    QList<QList<SqlValue>> out;
    for (qsizetype i = 0; i < values.size(); i += 900)
        out.append(values.mid(i, 900));
    return out;
}

// The two table checks come before the transaction, so a database without these tables answers 0
// without opening one. All later reads and deletes share the transaction, which keeps the evidence
// and the decisions based on it consistent.
int LocalDbStrandedOutbox::reconcile(Database& db, const std::optional<QString>& staged)
{
    if (!db.tableExists(QStringLiteral("sync_bootstrap_manifest")) || !db.tableExists(QStringLiteral("drive_outbox")))
        return 0;
    return db.transaction([&](Database& tx) { return reconcileInTransaction(tx, staged); });
}

int LocalDbStrandedOutbox::reconcileInTransaction(Database& tx, const std::optional<QString>& staged)
{
    const QString bound = TextUtils::trim(setting(tx, kTenantKey).value_or(QString()));
    if (bound.isEmpty() || !IdentifierValidators::isCanonicalTenantNamespace(bound))
        return 0;
    // The staged namespace wins over the bound one, but it must be canonical and, when it differs,
    // listed among the bound tenant's aliases. With A bound and B staged, the run works on B's
    // rows if the aliases contain B and otherwise returns 0.
    const QString target = staged ? TextUtils::trim(*staged) : bound;
    if (!IdentifierValidators::isCanonicalTenantNamespace(target))
        return 0;
    if (target != bound && !LocalDbService::decodeTenantAliases(setting(tx, kAliasesKey)).contains(target))
        return 0;

    // A marker survives if one of three things still refers to its entity: an entity state, a
    // manifest row with a blank token, or a pending outbox row without an owner. An outbox row
    // with no clinic id counts too, since it cannot be shown to belong to another tenant.
    tx.execute(QStringLiteral(
                   "DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND bootstrap_owner_token IS NULL "
                   "AND NOT EXISTS (SELECT 1 FROM sync_entity_state s WHERE s.entity_type = "
                   "sync_bootstrap_dirty_entities.entity_type AND s.entity_id = sync_bootstrap_dirty_entities.entity_id) "
                   "AND NOT EXISTS (SELECT 1 FROM sync_bootstrap_manifest m WHERE m.tenant_namespace = ?1 AND "
                   "TRIM(m.bootstrap_owner_token) = '' AND m.entity_type = sync_bootstrap_dirty_entities.entity_type AND "
                   "m.entity_id = sync_bootstrap_dirty_entities.entity_id) "
                   "AND NOT EXISTS (SELECT 1 FROM drive_outbox o WHERE o.status = 'bootstrap_pending' AND "
                   "o.bootstrap_owner_token IS NULL AND o.entity_type = sync_bootstrap_dirty_entities.entity_type AND "
                   "o.entity_id = sync_bootstrap_dirty_entities.entity_id AND (o.v2_clinic_id IS NULL OR o.v2_clinic_id = ?1))"),
               {target});
    legacyManifestPass(tx, bound, target);
    // Rows cleared by the legacy pass are not part of the result; the caller gets the number of
    // events released here.
    return ownerTokenPass(tx, target);
}

// Each row is recorded in quarantine first and then tested; a row that fails a test stays in place
// with its traces, and one that passes loses its state, dirty marker, manifest entry and outbox
// row together.
void LocalDbStrandedOutbox::legacyManifestPass(Database& tx, const QString& bound, const QString& target)
{
    const Instant now = _service.clock().now();
    // Pages by ordinal: rows that stay (no proof of identity, a baseline, a competing row) are
    // recorded again and passed over, so every later legacy row is reached in the same run.
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        // The outbox row joins only if it agrees with the manifest in every compared column and is
        // still pending without tenant or owner. A manifest row is also taken when no outbox row
        // has its event id. If one exists but differs, for example because it is already uploaded,
        // the manifest row is not selected at all.
        const auto rows = tx.query(
            QStringLiteral(
                "SELECT m.ordinal, m.event_id, m.action, m.entity_type, m.entity_id, m.payload, "
                "m.baseline_state_event_id, m.version, m.source_device_id, o.rowid, o.payload_hash "
                "FROM sync_bootstrap_manifest m LEFT JOIN drive_outbox o ON o.id = m.event_id AND o.action = m.action "
                "AND o.entity_type = m.entity_type AND o.entity_id = m.entity_id AND o.payload = m.payload "
                "AND o.version = m.version AND o.source_device_id = m.source_device_id AND o.status = 'bootstrap_pending' "
                "AND o.v2_clinic_id IS NULL AND o.bootstrap_tenant_namespace IS NULL AND o.bootstrap_owner_token IS NULL "
                "WHERE m.tenant_namespace = ?1 AND TRIM(m.bootstrap_owner_token) = '' AND m.ordinal > ?2 "
                "AND (o.rowid IS NOT NULL OR NOT EXISTS (SELECT 1 FROM drive_outbox x WHERE x.id = m.event_id)) "
                "ORDER BY m.ordinal LIMIT ?3"),
            {target, after, kLegacyBatch});
        // An empty page ends the pass, not a short one: 200 matching rows are read as 128, then
        // 72, then none.
        if (rows.isEmpty())
            return;
        for (const SqlRow& r : rows) {
            // The values are placed by position, so the SELECT list and the field order of
            // LegacyManifestRow have to change together.
            LegacyManifestRow row{r.at(0), r.at(1), r.at(2), r.at(3), r.at(4), r.at(5), r.at(6), r.at(7), r.at(8), r.at(9), r.at(10)};
            // The cursor moves before any of the skips below. Otherwise a page of rows that all
            // stay would be fetched again without end.
            after = r.at(0).toInteger();
            // A value that is not text becomes an empty string here so that the row can still be
            // recorded; the identity check below then keeps it from being cleared.
            const QString eventId = isText(row.eventId) ? row.eventId.toText() : QString();
            const QString payload = isText(row.payload) ? row.payload.toText() : QString();
            // The digest is computed from the manifest payload and not taken from the outbox row,
            // which may be absent. It also has to match the entity state's hash before that state
            // is deleted.
            const QString hash = LocalDbNationalIdRepair::patientOutboxPayloadDigest(payload);
            // The reference names the target namespace and the ordinal, as in
            // "bootstrap:<target>:42", while the record itself is filed under the bound namespace.
            // The two differ when an alias is being reconciled.
            const QString sourceRef = QStringLiteral("bootstrap:") + target + u':' + QString::number(after);
            // The shared writer keys the row by payload hash, tenant, source reference and transport
            // (as this pass always has), so a row stuck since before keeps counting its attempts.
            SyncInboundQuarantine::record(tx, kLegacyCode, eventId, now, hash, bound, sourceRef,
                                          QStringLiteral("drive_outbox"));

            // Past this test the action, type, entity, version and event id are known to be text,
            // which the reads and statements below rely on.
            if (!legacyBootstrapManifestIdentityIsValid(row, target) || !row.baselineStateEventId.isNull())
                continue;
            const QString type = row.entityType.toText();
            const QString entity = row.entityId.toText();
            const auto exists = [&](const QString& sql, const QList<SqlValue>& args) {
                return tx.queryValue(sql, args).toInteger() > 0;
            };
            // Another ownerless pending event for the same entity makes it unclear which one the
            // state and marker belong to, so nothing is removed. The row's own event is excluded
            // by its id.
            if (exists(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE status = 'bootstrap_pending' AND "
                                      "bootstrap_owner_token IS NULL AND entity_type = ?1 AND entity_id = ?2 AND id <> ?3 "
                                      "AND (v2_clinic_id IS NULL OR v2_clinic_id = ?4)"),
                       {type, entity, eventId, target}))
                continue;
            const bool tombstone = row.action.toText() == QStringLiteral("delete");
            // The state goes only if it is exactly what this event wrote: same version, tombstone
            // flag, event id and payload hash, with no tenant or owner. LOWER lets a hash stored
            // in capitals match a lower-case digest.
            const qint64 deleted =
                tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE entity_type = ?1 AND entity_id = ?2 AND "
                                          "version = ?3 AND is_tombstone = ?4 AND last_event_id = ?5 AND "
                                          "LOWER(payload_hash) = ?6 AND bootstrap_tenant_namespace IS NULL AND "
                                          "bootstrap_owner_token IS NULL"),
                           {type, entity, row.version, tombstone ? 1 : 0, eventId, hash})
                    .changes;
            // Counted after the delete, so it sees what is left. No state deleted and one
            // remaining means the entity's state came from something else, and the row stays; no
            // state deleted and none remaining means there was nothing to protect, and the
            // clearing goes on.
            const bool otherState = exists(
                QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = ?1 AND entity_id = ?2"), {type, entity});
            if (deleted == 0 && otherState)
                continue;
            if (deleted == 1 || !otherState)
                tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                          "bootstrap_owner_token IS NULL AND entity_type = ?2 AND entity_id = ?3"),
                           {target, type, entity});
            // Exactly one row must go. Any other count means the evidence is not the row that was
            // tested, and the exception leaves the transaction body before the outbox row is
            // touched.
            if (tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                                          "TRIM(bootstrap_owner_token) = '' AND ordinal = ?2 AND event_id = ?3"),
                           {target, row.ordinal, eventId})
                    .changes != 1)
                throw StateError(QStringLiteral("Legacy bootstrap quarantine lost its manifest evidence."));
            if (row.joined()
                && tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE rowid = ?1"), {row.outboxRowId}).changes != 1)
                throw StateError(QStringLiteral("Legacy bootstrap quarantine made no safe progress."));
        }
    }
}

// Treats each token by itself: the running owner is skipped, one without evidence has its
// leftovers discarded, and one with evidence has its state-backed events turned to pending.
// Released events no longer match 'bootstrap_pending', so a later run does not count them again.
int LocalDbStrandedOutbox::ownerTokenPass(Database& tx, const QString& target)
{
    std::optional<QString> active;
    // A lifecycle that stands for another namespace protects nothing here, because its token
    // cannot own rows of this target.
    if (const auto lifecycle = _service.syncLifecycle().current(); lifecycle && lifecycle->tenantNamespace() == target)
        active = lifecycle->bootstrapOwnerToken();
    const QString lastOwner = TextUtils::trim(setting(tx, kLastOwnerKey).value_or(QString()));
    const bool completed = completedFor(setting(tx, kCompletionKey), target);

    int released = 0;
    // Walks the tokens in ascending order, one at a time: adopted entity states keep their
    // token, so a fixed first page would hide every newer stranded owner for good. Each step
    // asks every table for its least token above the last one, which the owner-token indexes
    // answer without reading the rows: this pass runs before every local write, and the tokens
    // of a set-up clinic sit on every one of its entity states.
    QString after;
    for (;;) {
        // MIN over no rows is NULL, which ends the walk. With tokens a and c, the step after a
        // finds c, and the step after c finds NULL and returns the total.
        const SqlValue next = tx.queryValue(
            QStringLiteral("SELECT MIN(t) FROM (SELECT MIN(bootstrap_owner_token) AS t FROM drive_outbox WHERE status = "
                           "'bootstrap_pending' AND v2_clinic_id = ?1 AND bootstrap_owner_token > ?2 UNION ALL SELECT "
                           "MIN(bootstrap_owner_token) FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                           "bootstrap_owner_token > ?2 UNION ALL SELECT MIN(bootstrap_owner_token) FROM "
                           "sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND bootstrap_owner_token > ?2 "
                           "UNION ALL SELECT MIN(bootstrap_owner_token) FROM sync_entity_state WHERE "
                           "bootstrap_tenant_namespace = ?1 AND bootstrap_owner_token > ?2)"),
            {target, after});
        if (next.type() != SqlValue::Type::Text)
            return released;
        const QString token = next.toText();
        // Set before the skips, so that a blank or active token is passed once and not found
        // again.
        after = token;
        if (TextUtils::trim(token).isEmpty())  // a blank token names no owner
            continue;
        if (active && token == *active)
            continue;
        // Every statement below takes the same pair: ?1 is the namespace and ?2 the token.
        const QList<SqlValue> args{target, token};
        // One manifest row or one dirty marker is enough, for example 0 + 2 = 2. The last
        // completed owner counts even with neither, since a finished run may have nothing left in
        // these tables. This must be read before the deletes further down remove both kinds of
        // row.
        const bool evidence =
            tx.queryValue(QStringLiteral("SELECT (SELECT COUNT(*) FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 "
                                         "AND bootstrap_owner_token = ?2) + (SELECT COUNT(*) FROM "
                                         "sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                         "bootstrap_owner_token = ?2)"),
                          args)
                    .toInteger()
                > 0
            || (token == lastOwner && completed);
        if (!evidence) {
            tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE status = 'bootstrap_pending' AND v2_clinic_id = ?1 "
                                      "AND bootstrap_owner_token = ?2"),
                       args);
            // Runs after the pending events are gone. A state stays if its last event has already
            // moved on to pending, failed or uploaded; this is also what keeps the states of an
            // owner released in an earlier run, whose manifest and markers were deleted then.
            tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE bootstrap_tenant_namespace = ?1 AND "
                                      "bootstrap_owner_token = ?2 AND NOT EXISTS (SELECT 1 FROM drive_outbox o WHERE "
                                      "o.id = sync_entity_state.last_event_id AND o.bootstrap_owner_token = ?2 AND "
                                      "o.v2_clinic_id = ?1 AND o.status IN ('pending', 'failed', 'uploaded'))"),
                       args);
            continue;
        }
        // A set-up stopped before its completion may have released part of its events already;
        // those a live write superseded meanwhile go as the completion would have withdrawn them.
        // (A completed owner's dirty markers are live writes after its completion: its released
        // events stand.)
        if (!(token == lastOwner && completed))
            SqliteSyncStateBootstrapper::withdrawSupersededReleases(tx, target, token);
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND bootstrap_owner_token = ?2"),
                   args);
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                  "bootstrap_owner_token = ?2"),
                   args);
        // Has to precede the update below: an event that no state of this owner names as its last
        // one is dropped, or it would be released too. With three pending events and two of them
        // named by states, one is deleted and two are released.
        tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE status = 'bootstrap_pending' AND v2_clinic_id = ?1 AND "
                                  "bootstrap_owner_token = ?2 AND NOT EXISTS (SELECT 1 FROM sync_entity_state s WHERE "
                                  "s.last_event_id = drive_outbox.id AND s.bootstrap_owner_token = ?2 AND "
                                  "s.bootstrap_tenant_namespace = ?1)"),
                   args);
        released += int(tx.execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending' WHERE status = "
                                                  "'bootstrap_pending' AND v2_clinic_id = ?1 AND bootstrap_owner_token = ?2"),
                                   args)
                            .changes);
        // Removes states whose last event has no outbox row under this token. Unlike the branch
        // without evidence, a row of any status keeps the state.
        tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE bootstrap_tenant_namespace = ?1 AND "
                                  "bootstrap_owner_token = ?2 AND NOT EXISTS (SELECT 1 FROM drive_outbox o WHERE "
                                  "o.id = sync_entity_state.last_event_id AND o.bootstrap_owner_token = ?2 AND "
                                  "o.v2_clinic_id = ?1)"),
                   args);
    }
}

// Recomputes what the row claims instead of believing it: types first, then the canonical payload,
// the entity id, the deletion time, the version and last the event id. The parsers may throw on
// bad input, and the catch turns that into a plain refusal.
bool LocalDbStrandedOutbox::legacyBootstrapManifestIdentityIsValid(const LegacyManifestRow& row, const QString& target)
{
    try {
        if (!isText(row.action) || !isText(row.entityType) || !isText(row.payload) || !isText(row.version)
            || !isText(row.eventId) || !isText(row.entityId) || !isText(row.sourceDeviceId)
            || row.entityId.toText().isEmpty() || row.sourceDeviceId.toText().isEmpty())
            return false;
        // Only the form of the outbox hash is checked here, not its value. A row without an outbox
        // partner skips this test.
        if (row.joined() && !(isText(row.outboxPayloadHash) && isHex64Lower(row.outboxPayloadHash.toText())))
            return false;
        const SyncAction action = SyncAction::parse(row.action.toText());
        const SyncEntityType type = SyncEntityType::parse(row.entityType.toText());
        const SyncVersion version = SyncVersion::parse(row.version.toText());
        const QString payloadText = row.payload.toText();
        const auto parsed = JsonReader::read(payloadText.toUtf8());
        if (!parsed.ok() || !parsed.value.isObject())
            return false;
        // The stored text must be exactly what the encoder writes for the parsed value, so the
        // same content spelled differently is refused.
        if (SyncCanonicalJson::encode(parsed.value) != payloadText)
            return false;
        const JsonObject& payload = parsed.value.toObject();
        // Called for its checks alone: the result is dropped, and a payload it throws on ends in
        // the catch below.
        SyncPayloadContracts::decodeForStorage(action, type, payload);
        const QString* id = payload.value(SyncPayloadContracts::canonicalIdField(type)).stringPtr();
        if (!id || *id != row.entityId.toText())
            return false;
        const JsonValue& deletedAt = payload.value(QStringLiteral("deleted_at"));
        // Action and payload must agree: an upsert may carry no deletion time, and a delete must
        // carry one as text without surrounding blanks.
        if (action == SyncAction::upsert) {
            if (!deletedAt.isNull())
                return false;
        } else {
            const QString* text = deletedAt.stringPtr();
            if (!text || TextUtils::trim(*text) != *text)
                return false;
            const Instant at = SyncLegacyTimestamp::parseUtc(deletedAt, SyncEpochUnit::rejectNumeric);
            // Parsing and rendering again has to give the same text, so another spelling of the
            // same instant does not pass.
            if (SyncLegacyTimestamp::canonicalUtcRendering(at) != *text)
                return false;
        }
        // The version must survive the same round trip and name the device that the row gives as
        // its source.
        if (version.encode() != row.version.toText() || version.sourceDeviceId() != row.sourceDeviceId.toText())
            return false;
        // The namespace goes into the id as well, so a row whose event was made for another tenant
        // fails here even if all its other fields agree.
        return SyncEventStore::eventIdFor(action, row.sourceDeviceId.toText(), row.entityId.toText(), type, target, version)
               == row.eventId.toText();
    } catch (...) {
        return false;
    }
}
