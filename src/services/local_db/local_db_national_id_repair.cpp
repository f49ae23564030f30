#include "services/local_db/local_db_open_observer.h"
#include "services/local_db/local_db_national_id_repair.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_search/clinical_search.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema.h"
#include "services/local_db/local_db_service.h"
#include "services/patient_number.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_drive_outbox.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_schema.h"
#include "services/sync/sync_stored_row.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"
#include "utils/identifier_validators.h"

namespace {

const QString kPatient = QStringLiteral("patient");
const QString kBootstrapMarker = QStringLiteral("sync_state_bootstrap_v1");
const QString kPreflightMarker = QStringLiteral("sync_state_bootstrap_preflight_v1");
// Where older builds set aside, in full, the stored values that were no national ID.
const QString kLegacyNationalIdKeepAside = QStringLiteral("patient_national_id_quarantine");

bool isHex64(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

QString sha256Hex(const QByteArray& bytes) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes)); }

bool isBlankText(const SqlValue& v) { return v.type() == SqlValue::Type::Text && v.toText().trimmed().isEmpty(); }

bool isAsciiDigits(const QString& text, qsizetype length)
{
    return text.size() == length
           && std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; });
}

std::optional<JsonValue> parseJson(const QString& text)
{
    const auto result = JsonReader::read(text.toUtf8());
    if (!result.ok())
        return std::nullopt;
    return result.value;
}

QString placeholders(qsizetype count, int first)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks.append(u'?' + QString::number(first + i));
    return marks.join(QStringLiteral(", "));
}

QList<SqlValue> values(const QStringList& list)
{
    QList<SqlValue> out;
    for (const QString& s : list)
        out.append(s);
    return out;
}

void deleteDirtyMarkers(Database& tx, const QStringList& aliases)
{
    QList<SqlValue> args{kPatient};
    args.append(values(aliases));
    tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE entity_type = ?1 AND entity_id IN (")
                   + placeholders(aliases.size(), 2) + u')',
               args);
}

void deleteBootstrapMarkers(Database& tx)
{
    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key IN (?1, ?2)"), {kBootstrapMarker, kPreflightMarker});
}

std::optional<QString> settingRow(Database& tx, const QString& key)
{
    const auto rows = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"), {key});
    if (rows.isEmpty() || rows.first().at(0).isNull())
        return std::nullopt;
    return rows.first().at(0).toText();
}

// The patient's sync payload from its stored row.
JsonObject syncPayloadFor(const SyncStoredRow& row, const QString& patientNumber, SyncAction action)
{
    if (action == SyncAction::delete_) {
        const JsonValue& deletedAt = row.value(QStringLiteral("deleted_at")).json();
        if (!deletedAt.isString() || deletedAt.stringPtr()->trimmed().isEmpty())
            throw StateError(QStringLiteral("national_id_storage_scrub_delete_invalid"));
        return SyncPayloadContracts::encodeDelete(*deletedAt.stringPtr(), patientNumber, SyncEntityType::patient);
    }
    SyncStoredRow fields;
    for (const QString& field : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient)) {
        if (field == u"patient_number")
            fields.insert(field, SyncStoredValue(JsonValue(patientNumber)));
        else if (field == u"deleted_at")
            fields.insert(field, SyncStoredValue(JsonValue()));
        else if (const SyncStoredValue* v = row.find(field))
            fields.insert(field, *v);
    }
    return SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, fields);
}

// A completed pass leaves the schema's reduction marks with nothing pending: a trigger on every
// write of a patient row the pass would select (from this build, an older one, a peer's change
// being applied, an import) marks the pending table, and a later pass with nothing marked, and no
// keep-aside table of an older build, would find the rows it left. A file without the triggers
// (written by an older build, or whose patients table lost them) is always passed over.
void markReduced(Database& tx)
{
    LocalDbSchema::ensureNationalIdReductionMarks(tx);
    tx.execute(QStringLiteral("DELETE FROM ") + LocalDbSchema::kNationalIdReductionPendingTable);
}

bool reducedSinceLastPass(Database& db)
{
    return db.queryValue(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = "
                                        "'patients' AND name IN (?1, ?2)"),
                         {LocalDbSchema::kNationalIdUnreducedInsertTrigger, LocalDbSchema::kNationalIdUnreducedUpdateTrigger})
                   .toInteger()
               == 2
           && db.tableExists(LocalDbSchema::kNationalIdReductionPendingTable) && !db.tableExists(kLegacyNationalIdKeepAside)
           && db.queryValue(QStringLiteral("SELECT count(*) FROM ") + LocalDbSchema::kNationalIdReductionPendingTable)
                      .toInteger(-1)
                  == 0;
}

struct SelectedPatient {
    SqlValue id;
    QString patientNumber;
};

}  // namespace

LocalDbNationalIdRepair::LocalDbNationalIdRepair(LocalDbService& service) : _service(service) {}

void LocalDbNationalIdRepair::registerInstallers(LocalDbInstallerRegistry& registry)
{
    registry.install(LocalDbInstallerSlot::scrubLegacyPatientOutboxNationalIds, [](Database& tx, const auto&) {
        scrubLegacyPatientOutboxNationalIdsOnExecutor(tx, Clock::system().now());
    });
}

// ---------------------------------------------------------------------------------------------
// The reduction

LocalDbNationalIdRepair::FixedPoint LocalDbNationalIdRepair::fixedPointOf(const std::shared_ptr<Database>& db)
{
    FixedPoint p;
    p.database = db;
    p.totalChanges = db->queryValue(QStringLiteral("SELECT total_changes()")).toInteger(-1);
    p.dataVersion = db->queryValue(QStringLiteral("PRAGMA data_version")).toInteger(-1);
    p.schemaVersion = db->queryValue(QStringLiteral("PRAGMA schema_version")).toInteger(-1);
    return p;
}

bool LocalDbNationalIdRepair::atFixedPoint(const std::shared_ptr<Database>& db)
{
    FixedPoint kept;
    {
        std::lock_guard lock(_fixedPointMutex);
        kept = _fixedPoint;
    }
    if (kept.database.lock() != db || kept.totalChanges < 0)
        return false;
    const FixedPoint now = fixedPointOf(db);
    return now.totalChanges == kept.totalChanges && now.dataVersion == kept.dataVersion
           && now.schemaVersion == kept.schemaVersion;
}

namespace {

struct PatientColumns {
    bool flag = false;  // national_id_needs_replacement
    bool nationalId = false;
    bool deletedAt = false;
};

PatientColumns patientColumns(Database& db)
{
    PatientColumns c;
    for (const auto& column : db.tableInfo(QStringLiteral("patients"))) {
        c.flag = c.flag || column.name == u"national_id_needs_replacement";
        c.nationalId = c.nationalId || column.name == u"national_id";
        c.deletedAt = c.deletedAt || column.name == u"deleted_at";
    }
    return c;
}

// The rows whose stored national ID is more than its last four digits (or flagged with a value
// still there). A deleted row with a blank national ID holds none to reduce: it is what an
// erasure leaves (on this device and on every peer that applied it), and rewriting it would
// write a new event for the erased patient and make this device's row differ.
QString unreducedSelection(const PatientColumns& columns, bool stamped)
{
    const QString erasedBlank = columns.deletedAt
                                    ? QStringLiteral("NOT (deleted_at IS NOT NULL AND TRIM(national_id) = '') AND ")
                                    : QString();
    if (stamped)
        return QStringLiteral("SELECT id, patient_number, national_id FROM patients WHERE ")
               + LocalDbSchema::unreducedNationalIdCondition(QString());
    if (columns.flag)
        return QStringLiteral("SELECT id, patient_number, national_id FROM patients WHERE (national_id IS NOT NULL "
                              "AND %1(TRIM(national_id) = '' OR length(national_id) != 4 OR national_id GLOB "
                              "'*[^0-9]*')) OR (national_id_needs_replacement != 0 AND (national_id IS NULL OR "
                              "(length(national_id) = 4 AND national_id NOT GLOB '*[^0-9]*')))")
            .arg(erasedBlank);
    return QStringLiteral("SELECT id, patient_number, national_id FROM patients WHERE national_id IS NOT NULL "
                          "AND %1(TRIM(national_id) = '' OR length(national_id) != 4 OR national_id GLOB "
                          "'*[^0-9]*')")
        .arg(erasedBlank);
}

// Each row's new value. A value that is neither twelve nor four digits (group separators
// included) is not guessed at: it is cleared and the patient flagged for a replacement, and
// nothing of it is kept. A row already flagged for replacement whose value is gone keeps its
// flag: it is selected again at every open, and clearing the flag there would drop the request
// for a replacement on the second pass of the same start.
void reduceStoredValues(Database& tx, const QList<SqlRow>& selected, bool hasFlag, LocalDbOpenObserver& observer)
{
    const QString flagSet = hasFlag ? QStringLiteral(", national_id_needs_replacement = ?3") : QString();
    for (const SqlRow& r : selected) {
        const SqlValue& stored = r.at(2);
        if (stored.isNull())
            continue;
        std::optional<QString> reduced;
        bool flag = false;
        const QString text = stored.toText();
        if (isAsciiDigits(text, 12)) {
            reduced = text.right(4);
        } else if (isAsciiDigits(text, 4)) {
            reduced = text;
        } else if (text.count(u' ') == text.size()) {
            // Blank as the selection's SQL TRIM sees it: empty or spaces only. A tab, line break
            // or other space character is not blank: cleared and flagged.
            reduced = std::nullopt;
        } else {
            reduced = std::nullopt;
            flag = true;
        }
        QList<SqlValue> args{reduced ? SqlValue(*reduced) : SqlValue(), r.at(0)};
        if (hasFlag)
            args.append(qint64(flag ? 1 : 0));
        tx.execute(QStringLiteral("UPDATE patients SET national_id = ?1") + flagSet + QStringLiteral(" WHERE id = ?2"), args);
        observer.migrationStepDone(QStringLiteral("national_id_reduced"));
    }
}

// The patients' search entries are rebuilt from the rows once the pass commits; none built from a
// value the pass has just replaced outlives the transaction. The projection is marked not current
// with the delete, so that a start ended before the rebuild has the next open's ensure of the
// index build the entries again.
void dropPatientSearchEntries(Database& tx)
{
    if (!tx.tableExists(QStringLiteral("clinical_search_index")))
        return;
    tx.execute(QStringLiteral("DELETE FROM clinical_search_index WHERE entity_type = ?1"), {kPatient});
    ClinicalSearch::invalidateProjection(tx);
}

// What sync knows of one reduced patient: the state rows under its aliases and the versions of
// them that read back exactly.
struct PatientSyncState {
    QList<SqlValue> aliasArgs;  // kPatient, then the aliases
    QList<SqlRow> states;
    QList<SyncVersion> kept;
    std::optional<SyncVersion> soleVersion;  // the one state's version, when there is one state
};

PatientSyncState patientSyncState(Database& tx, const QStringList& aliases)
{
    PatientSyncState p;
    p.aliasArgs = QList<SqlValue>{kPatient};
    p.aliasArgs.append(values(aliases));
    p.states = tx.query(QStringLiteral("SELECT entity_id, version, is_tombstone, last_event_id, payload_hash FROM "
                                       "sync_entity_state WHERE entity_type = ?1 AND entity_id IN (")
                            + placeholders(aliases.size(), 2) + u')',
                        p.aliasArgs);
    for (const SqlRow& s : p.states) {
        if (s.at(1).type() != SqlValue::Type::Text)
            continue;
        try {
            const auto v = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(s.at(1).toText());
            const QString rejoined =
                QString::number(v.physicalMicros) + u'-' + QString::number(v.logical) + u'-' + v.sourceDeviceId;
            if (rejoined == s.at(1).toText() && !v.sourceDeviceId.isEmpty() && v.sourceDeviceId == v.sourceDeviceId.trimmed()) {
                p.kept.append(SyncVersion(v.physicalMicros, v.logical, v.sourceDeviceId));
                if (p.states.size() == 1)
                    p.soleVersion = p.kept.last();
            }
        } catch (const FormatError&) {
        }
    }
    return p;
}

// Whether the patient's one state already names an event of exactly this payload, in the outbox
// (the event may carry the field versions of a merged patient beside the record) or, for the
// same hash, in the Drive watermark: then no new event is needed.
bool alreadyRecorded(Database& tx, const PatientSyncState& sync, const QString& canonical, SyncAction action,
                     const QString& tenant, const QString& payloadText, const QString& payloadHash)
{
    const SqlRow& s = sync.states.first();
    const SyncVersion& version = *sync.soleVersion;
    const QString eventId = s.at(3).isNull() ? QString() : s.at(3).toText();
    const QString stateHash = s.at(4).toText();
    const bool matches = s.at(0).toText() == canonical
                         && s.at(2) == SqlValue(qint64(action == SyncAction::delete_ ? 1 : 0)) && !stateHash.isEmpty()
                         && !eventId.isEmpty()
                         && eventId
                                == SyncEventStore::eventIdFor(action, version.sourceDeviceId(), canonical,
                                                              SyncEntityType::patient, tenant, version);
    if (!matches)
        return false;
    const QString versionText = version.encode();
    const auto stored = tx.query(QStringLiteral("SELECT payload FROM drive_outbox WHERE id = ?1 AND action "
                                                "= ?2 AND entity_type = ?3 AND entity_id = ?4 AND version "
                                                "= ?5 AND source_device_id = ?6 AND payload_hash = ?7 AND "
                                                "status != 'bootstrap_pending'"),
                                 {eventId, action.action(), kPatient, canonical, versionText, version.sourceDeviceId(),
                                  stateHash});
    const bool recorded = stored.size() == 1 && stored.first().at(0).type() == SqlValue::Type::Text
                          && (stateHash == payloadHash
                                  ? stored.first().at(0).text() == payloadText
                                  : SyncFieldMerge::recordTextOf(stored.first().at(0).text()) == payloadText);
    if (recorded || stateHash != payloadHash || !tx.tableExists(QStringLiteral("sync_drive_watermark")))
        return recorded;
    return tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_drive_watermark WHERE "
                                        "entity_type = ?1 AND entity_id = ?2 AND version = ?3 "
                                        "AND payload_hash = ?4 AND event_id = ?5"),
                         {kPatient, canonical, versionText, payloadHash, eventId})
               .toInteger()
           > 0;
}

// What the pass's sync work needs: the clinic's event store (none before the clinic and device
// are known), this device, the time and the open's observer.
struct SyncScope {
    SyncEventStore* store;
    QString tenant;
    QString deviceId;
    Instant now;
    LocalDbOpenObserver& observer;
};

// A reduced patient's row goes out as a new event of this device (under its canonical number,
// its other aliases' states dropped), unless its state already names an event of exactly this
// payload. Without an event store its sync state is reset for the bootstrap to seed again; true
// then.
bool republishReducedPatient(Database& tx, const SqlRow& selected, const SyncScope& scope)
{
    if (selected.at(0).type() != SqlValue::Type::Integer)
        return false;
    const QString canonical = PatientNumber::canonical(selected.at(1).isNull() ? QString() : selected.at(1).toText());
    if (canonical.isEmpty())
        return false;
    const QStringList aliases = PatientNumber::identifierAliases(canonical);
    const auto reread = tx.query(QStringLiteral("SELECT * FROM patients WHERE id = ?1"), {selected.at(0)});
    if (reread.size() != 1)
        throw StateError(QStringLiteral("national_id_storage_scrub_row_missing"));
    const SyncStoredRow row = SyncStoredRow::fromSql(reread.first());
    const JsonValue& deletedAt = row.value(QStringLiteral("deleted_at")).json();
    const SyncAction action = deletedAt.isString() && !deletedAt.stringPtr()->trimmed().isEmpty()
                                  ? SyncAction(SyncAction::delete_)
                                  : SyncAction(SyncAction::upsert);
    const QString payloadText = SyncCanonicalJson::encode(syncPayloadFor(row, canonical, action));
    const QString payloadHash = sha256Hex(payloadText.toUtf8());
    const PatientSyncState sync = patientSyncState(tx, aliases);

    if (scope.store && sync.states.size() == 1 && sync.soleVersion
        && alreadyRecorded(tx, sync, canonical, action, scope.tenant, payloadText, payloadHash)) {
        deleteDirtyMarkers(tx, aliases);
        return false;
    }
    if (!scope.store) {
        tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE entity_type = ?1 AND entity_id IN (")
                       + placeholders(aliases.size(), 2) + u')',
                   sync.aliasArgs);
        deleteDirtyMarkers(tx, aliases);
        tx.execute(QStringLiteral("UPDATE patients SET updated_at = ?1 WHERE id = ?2"),
                   {scope.now.toIsoString(), selected.at(0)});
        scope.observer.migrationStepDone(QStringLiteral("national_id_state_reset"));
        return true;
    }
    for (const SyncVersion& v : sync.kept)
        SyncEventStore::observeIncomingVersion(tx, v, scope.deviceId);
    const SqlValue rowId = selected.at(0);
    scope.store->commitMutationWithEventsInTransaction<SyncStoredRow>(
        tx, action, canonical, SyncEntityType::patient,
        [&](const SyncStoredRow& written, const SyncVersion&) { return syncPayloadFor(written, canonical, action); },
        [&](Database& t, const SyncVersion& version) {
            const auto changed = t.execute(QStringLiteral("UPDATE patients SET updated_at = ?1 WHERE id = ?2"),
                                           {Instant::fromMicros(version.physicalMicros()).toIsoString(), rowId});
            const auto again = t.query(QStringLiteral("SELECT * FROM patients WHERE id = ?1"), {rowId});
            if (changed.changes != 1 || again.size() != 1)
                throw StateError(QStringLiteral("national_id_storage_scrub_row_missing"));
            return SyncStoredRow::fromSql(again.first());
        });
    if (aliases.size() >= 2) {
        QList<SqlValue> others{kPatient};
        others.append(values(aliases.mid(1)));
        tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE entity_type = ?1 AND entity_id IN (")
                       + placeholders(aliases.size() - 1, 2) + u')',
                   others);
    }
    deleteDirtyMarkers(tx, aliases);
    scope.observer.migrationStepDone(QStringLiteral("national_id_event"));
    return false;
}

}  // namespace

void LocalDbNationalIdRepair::reduceStoredNationalIds(bool ensureWorkflowColumns)
{
    auto db = _service.database();
    if (!db || !db->tableExists(QStringLiteral("patients")))
        return;
    if (ensureWorkflowColumns)
        LocalDbSchema::ensurePatientWorkflowColumns(*db);
    if (atFixedPoint(db))
        return;
    const FixedPoint before = fixedPointOf(db);
    const PatientColumns columns = patientColumns(*db);
    if (!columns.nationalId)
        return;
    const bool stamped = columns.flag && columns.deletedAt;
    if (stamped && reducedSinceLastPass(*db))
        return;

    const QString tenant =
        TextUtils::trim(_service.peekSettingWithoutMigration(QStringLiteral("local_data_tenant_namespace")).value_or(QString()));
    const QString deviceId =
        TextUtils::trim(_service.peekSettingWithoutMigration(QStringLiteral("device_id")).value_or(QString()));
    std::unique_ptr<SyncEventStore> store;
    if (IdentifierValidators::isCanonicalTenantNamespace(tenant) && !deviceId.isEmpty())
        store = std::make_unique<SyncEventStore>(db, deviceId, tenant,
                                                 std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {}));
    LocalDbOpenObserver& observer = _service.features().open;
    const SyncScope scope{store.get(), tenant, deviceId, _service.clock().now(), observer};

    qsizetype selectedCount = 0;
    try {
        db->transaction([&](Database& tx) {
            // The clinic keeps no more of a national ID than its last four digits: the full
            // values an older build kept aside (outside the patient row, so no erasure reached
            // them and every backup carried them) go, at every pass, with the pass's own changes.
            tx.execute(QStringLiteral("DROP TABLE IF EXISTS ") + kLegacyNationalIdKeepAside);
            const auto selected = tx.query(unreducedSelection(columns, stamped));
            selectedCount = selected.size();
            if (selected.isEmpty()) {
                if (stamped)
                    markReduced(tx);
                return;
            }
            reduceStoredValues(tx, selected, columns.flag, observer);
            dropPatientSearchEntries(tx);
            bool bootstrapReset = false;
            for (const SqlRow& r : selected)
                bootstrapReset = republishReducedPatient(tx, r, scope) || bootstrapReset;
            if (bootstrapReset)
                deleteBootstrapMarkers(tx);
            if (stamped)
                markReduced(tx);
        });
    } catch (const HalvyraError& error) {
        DebugLog::print(QStringLiteral("[DB] "), QStringLiteral("national ID reduction failed (")
                                                     + QString::fromLatin1(error.typeName()) + u')');
        throw StateError(QStringLiteral("national_id_storage_scrub_failed"));
    } catch (const std::exception&) {
        throw StateError(QStringLiteral("national_id_storage_scrub_failed"));
    }
    if (selectedCount == 0) {
        const FixedPoint after = fixedPointOf(db);
        if (after.totalChanges == before.totalChanges && after.dataVersion == before.dataVersion
            && after.schemaVersion == before.schemaVersion) {
            std::lock_guard lock(_fixedPointMutex);
            _fixedPoint = after;
        }
        return;
    }
    observer.migrationStepDone(QStringLiteral("national_id_committed"));
    DebugLog::print(QString(), QStringLiteral("Storage migration: scrubbed ") + QString::number(selectedCount)
                                   + QStringLiteral(" national ID rows."));
    // Also when no stored value changed (a flagged row whose value is gone is selected at every
    // open): the entries deleted above come back from the rows. A failure is ignored: the
    // projection stays marked not current, and every open's ensure of the index builds it again.
    try {
        ClinicalSearch::invalidateProjection(*db);
    } catch (...) {
    }
    LocalDbSchema::ensureClinicalSearchIndex(*db);
}

// ---------------------------------------------------------------------------------------------
// The outbox scrub

void LocalDbNationalIdRepair::scrubLegacyPatientOutboxNationalIds()
{
    auto db = _service.database();
    // The scrub reinstalls the sync schema's outbox guards: without that schema (an open whose
    // sync installers are not built in) there is nothing it may rewrite.
    if (!db || !db->tableExists(QStringLiteral("drive_outbox")) || !db->tableExists(QStringLiteral("sync_entity_state")))
        return;
    const Instant now = _service.clock().now();
    LocalDbOpenObserver& observer = _service.features().open;
    try {
        db->transaction([&](Database& tx) {
            SyncSchema::dropDriveOutboxPayloadImmutabilityTriggers(tx);
            observer.migrationStepDone(QStringLiteral("outbox_guards_dropped"));
            scrubLegacyPatientOutboxNationalIdsOnExecutor(tx, now);
            observer.migrationStepDone(QStringLiteral("outbox_scrubbed"));
            SyncSchema::installDriveOutboxIdGuards(tx);
            _service.schemaSteps().run(LocalDbSchemaSteps::Step::cryptoOutboxSchemaV28, tx, QString());
        });
        observer.migrationStepDone(QStringLiteral("outbox_scrub_committed"));
    } catch (const HalvyraError& error) {
        DebugLog::print(QStringLiteral("[DB] "), QStringLiteral("Drive outbox identity migration failed (")
                                                     + QString::fromLatin1(error.typeName()) + u')');
        throw StateError(QStringLiteral("Drive outbox identity migration failed."));
    } catch (const std::exception&) {
        throw StateError(QStringLiteral("Drive outbox identity migration failed."));
    }
}

void LocalDbNationalIdRepair::scrubLegacyPatientOutboxNationalIdsOnExecutor(Database& tx, Instant now)
{
    if (!tx.tableExists(QStringLiteral("drive_outbox")))
        return;
    const std::optional<QString> tenant = readQuarantineTenantNamespace(tx);
    const auto rows = tx.query(
        QStringLiteral("SELECT rowid, id, entity_id, payload, status, version, source_device_id, payload_hash FROM "
                       "drive_outbox WHERE entity_type = ?1"),
        {kPatient});
    int rewritten = 0;
    int quarantined = 0;
    for (const SqlRow& r : rows) {
        if (r.at(0).type() != SqlValue::Type::Integer)
            continue;
        const qint64 rowId = r.at(0).integer();
        const std::optional<QString> eventId = r.at(1).isNull() ? std::nullopt : std::optional<QString>(r.at(1).toText());
        const std::optional<QString> hash = r.at(7).isNull() ? std::nullopt : std::optional<QString>(r.at(7).toText());
        const QString payloadText = r.at(3).isNull() ? QString() : r.at(3).toText();
        const auto quarantine = [&](const QString& code, const std::optional<QString>& entity,
                                    const std::optional<QString>& ns) {
            quarantinePatientOutboxRow(tx, rowId, code, eventId, hash, payloadText, entity, ns, now);
            ++quarantined;
        };
        const auto parsed = parseJson(payloadText);
        if (!parsed || !parsed->isObject()) {
            quarantine(QStringLiteral("patient_payload_invalid"), std::nullopt, std::nullopt);
            continue;
        }
        JsonObject object = parsed->toObject();
        const bool snake = object.contains(QStringLiteral("national_id"));
        const bool camel = object.contains(QStringLiteral("nationalId"));
        if (!snake && !camel)
            continue;
        JsonValue normalised;
        try {
            SyncStoredRow fields;
            for (const auto& [key, value] : object)
                fields.insert(key, SyncStoredValue(value));
            normalised = SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, fields, 1).value(QStringLiteral("national_id"));
        } catch (const FormatError&) {
            quarantine(QStringLiteral("patient_national_id_invalid"), std::nullopt, std::nullopt);
            continue;
        }
        if (snake && !camel) {
            const JsonValue& current = object.value(QStringLiteral("national_id"));
            if (!current.isString() || current.stringPtr()->trimmed().isEmpty() || current == normalised)
                continue;
        }
        const auto boundText = [&](int column) { return r.at(column).type() == SqlValue::Type::Text && !isBlankText(r.at(column)); };
        if (boundText(5) || boundText(6) || boundText(7)) {
            quarantine(QStringLiteral("patient_national_id_hash_bound"),
                       r.at(2).isNull() ? std::nullopt : std::optional<QString>(r.at(2).toText()), tenant);
            continue;
        }
        object.remove(QStringLiteral("nationalId"));
        object.insert(QStringLiteral("national_id"), normalised);
        const auto changed = tx.execute(QStringLiteral("UPDATE drive_outbox SET payload = ?1 WHERE rowid = ?2"),
                                        {SyncCanonicalJson::encode(JsonValue(object)), rowId});
        if (changed.changes != 1)
            throw StateError(QStringLiteral("Drive outbox identity scrub made no progress."));
        ++rewritten;
    }
    if (rewritten > 0 || quarantined > 0)
        DebugLog::print(QStringLiteral("[DB] "), QStringLiteral("Drive outbox identity scrubbed: ") + QString::number(rewritten)
                                                     + QStringLiteral(" rewritten, ") + QString::number(quarantined)
                                                     + QStringLiteral(" quarantined."));
}

void LocalDbNationalIdRepair::quarantinePatientOutboxRow(Database& tx, qint64 rowId, const QString& errorCode,
                                                          const std::optional<QString>& eventId,
                                                          const std::optional<QString>& payloadHash,
                                                          const QString& payload,
                                                          const std::optional<QString>& patientEntityId,
                                                          const std::optional<QString>& tenantNamespace, Instant now)
{
    const QString eventText = eventId ? eventId->trimmed().toLower() : QString();
    const QString hashText = payloadHash ? payloadHash->trimmed().toLower() : QString();
    const SqlValue eventColumn = isHex64(eventText) ? SqlValue(eventText) : SqlValue();
    const QString hashColumn = isHex64(hashText) ? hashText : patientOutboxPayloadDigest(payload);
    std::optional<QString> subject;
    if (patientEntityId)
        subject = patientOutboxSubjectReference(*patientEntityId, tenantNamespace);
    const QString sourceRef = subject ? *subject : QStringLiteral("row:") + QString::number(rowId);
    retireQuarantinedPatientState(tx, eventId, now);
    const QString at = now.toIsoString();
    tx.execute(QStringLiteral("INSERT OR IGNORE INTO sync_quarantine (quarantine_id, event_id, transport, source_ref, "
                              "source_revision, scope, payload_hash, error_code, attempt_count, first_seen_at, "
                              "last_attempt_at, next_attempt_at, status) VALUES (?1, ?2, 'drive_outbox', ?3, 'legacy', "
                              "'element', ?4, ?5, 1, ?6, ?6, ?6, 'pending')"),
               {QStringLiteral("drive-outbox-national-id-") + QString::number(rowId), eventColumn, sourceRef, hashColumn,
                errorCode, at});
    if (tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE rowid = ?1"), {rowId}).changes != 1)
        throw StateError(QStringLiteral("Drive outbox quarantine made no safe progress."));
}

void LocalDbNationalIdRepair::retireQuarantinedPatientState(Database& tx, const std::optional<QString>& eventId,
                                                             Instant now)
{
    const QString event = eventId ? eventId->trimmed() : QString();
    if (event.isEmpty())
        return;
    const auto states = tx.query(
        QStringLiteral("SELECT entity_id, version FROM sync_entity_state WHERE entity_type = ?1 AND last_event_id = ?2"),
        {kPatient, event});
    if (states.isEmpty())
        return;
    const QString deviceId = TextUtils::trim(settingRow(tx, QStringLiteral("device_id")).value_or(QString()));
    const std::int64_t nowMicros = now.micros();
    for (const SqlRow& s : states) {
        // One state that cannot be retired is kept as it is and reported: failing here would
        // fail every start of the clinic for one row.
        const QString entityId = s.at(0).type() == SqlValue::Type::Text ? s.at(0).toText() : QString();
        const QString canonical = PatientNumber::canonical(entityId);
        std::optional<SyncLegacyTimestamp::LegacySyncVersion> version;
        if (!entityId.isEmpty() && !canonical.isEmpty() && s.at(1).type() == SqlValue::Type::Text) {
            try {
                version = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(s.at(1).toText());
            } catch (const FormatError&) {
            }
        }
        if (!version) {
            DebugLog::print(QStringLiteral("[DB] "), QStringLiteral("patient sync state kept: sync_entity_state_corrupt"));
            continue;
        }
        if (!deviceId.isEmpty())
            SyncEventStore::observeIncomingVersion(
                tx, SyncVersion(version->physicalMicros, version->logical, version->sourceDeviceId), deviceId);
        const Instant stamp =
            version->physicalMicros < nowMicros ? now : Instant::fromMicros(version->physicalMicros + 1);
        const QStringList aliases = PatientNumber::identifierAliases(canonical);
        QList<SqlValue> args{stamp.toIsoString()};
        args.append(values(aliases));
        const auto touched = tx.execute(
            QStringLiteral("UPDATE patients SET updated_at = ?1 WHERE UPPER(TRIM(patient_number)) IN (")
                + placeholders(aliases.size(), 2) + u')',
            args);
        if (touched.changes == 0) {
            // The patient is gone (an erasure): nothing is left to emit again, so its state
            // simply goes with the event.
            DebugLog::print(QStringLiteral("[DB] "),
                            QStringLiteral("patient sync state retired without its row: "
                                           "patient_national_id_state_subject_missing"));
        }
        tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE entity_type = ?1 AND entity_id = ?2 AND "
                                  "last_event_id = ?3"),
                   {kPatient, entityId, event});
        deleteDirtyMarkers(tx, aliases);
    }
    deleteBootstrapMarkers(tx);
}

std::optional<QString> LocalDbNationalIdRepair::patientOutboxSubjectReference(const QString& patientEntityId,
                                                                               const std::optional<QString>& tenantNamespace)
{
    return SyncDriveOutbox::patientSubjectReference(patientEntityId, tenantNamespace);
}

std::optional<QString> LocalDbNationalIdRepair::readQuarantineTenantNamespace(Database& tx)
{
    try {
        const QString ns = TextUtils::trim(settingRow(tx, QStringLiteral("local_data_tenant_namespace")).value_or(QString()));
        if (IdentifierValidators::isCanonicalTenantNamespace(ns))
            return ns;
    } catch (...) {
    }
    return std::nullopt;
}

QString LocalDbNationalIdRepair::patientOutboxPayloadDigest(const QString& payloadText)
{
    if (const auto parsed = parseJson(payloadText); parsed && parsed->isObject()) {
        try {
            return SyncCanonicalJson::sha256Hex(*parsed);
        } catch (...) {
        }
    }
    return sha256Hex(payloadText.toUtf8());
}
