/*
 * Decides what one inbound sync event does to the local database and records that decision.
 * `apply` validates and admits the event, then `applyInTransaction` passes it through a chain of
 * steps inside one transaction: a step returns an empty optional to hand the event on, or a result
 * that ends the chain. An `Apply` struct carries the event, its logical identity, the stored state
 * and the field merge along the chain, so later steps depend on what earlier ones filled in. A
 * refusal raised while writing a newer event becomes a quarantined result, while a StateError
 * leaves the transaction and reaches the caller.
 */
#include "services/sync/sync_apply_engine.h"

#include "runtime/argument_error.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_manifest_receipt_ledger.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync/inventory_migration_policy.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_row_sql.h"
#include "services/sync/sync_ratings_clear_barrier.h"
#include "services/sync/sync_source_authority.h"
#include "storage/database.h"

namespace {

using Type = SyncEntityType;

// Hands the value back unchanged so that it can stand in the constructor's initialiser list; the
// name ends up in the ArgumentError.
QString canonicalRequired(const QString& value, const char* name)
{
    if (!TextUtils::isCanonical(value))
        throw ArgumentError(QString::fromLatin1(name), QStringLiteral("A canonical value is required."));
    return value;
}

// A blob member keeps its key but gets a default-constructed JsonValue, so the inventory policy
// still sees that the column was present without receiving its bytes.
JsonObject jsonOf(const SyncStoredRow& row)
{
    JsonObject o;
    for (const auto& [k, v] : row.members())
        o.insert(k, v.isBlob() ? JsonValue() : v.json());
    return o;
}

const QString kProcedureCatalogKey = QStringLiteral("dental_procedure_catalog_v1");
const QString kProcedureCatalogDenied = QStringLiteral("dental_procedure_catalog_authority_denied");

// The admission authority moved while a procedure catalogue was being written: the whole
// transaction rolls back and the event is refused in a transaction of its own.
class DentalProcedureCatalogAuthorityRace final : public std::exception {
public:
    // Not a SyncApplyRefusal, so the handlers that turn refusals into results do not match it. It
    // leaves the transaction callback and is caught in `apply`.
    const char* what() const noexcept override { return "dental_procedure_catalog_authority_race"; }
};

}  // namespace

const QString SyncApplyEngine::kBootstrapMarkerKey = QStringLiteral("sync_state_bootstrap_v1");

// The clock callback given to `_writer` captures `this`, so the engine must stay at its address
// for as long as the writer exists. `_primary` and `_accepted` have to be filled before the
// validator, the writer and the erasure barrier are built from them.
SyncApplyEngine::SyncApplyEngine(std::shared_ptr<Database> db, const QString& localDeviceId,
                                 const QString& primaryTenantNamespace, const QSet<QString>& acceptedTenantAliases,
                                 SyncApplyEnvironment environment)
    : _db(std::move(db)), _localDeviceId(canonicalRequired(localDeviceId, "localDeviceId")),
      _primary(canonicalRequired(primaryTenantNamespace, "primaryTenantNamespace")), _env(std::move(environment))
{
    // The primary tenant is itself accepted, so an empty alias set still leaves one valid
    // namespace. An alias equal to the primary simply collapses in the set.
    _accepted.insert(_primary);
    for (const QString& alias : acceptedTenantAliases)
        _accepted.insert(canonicalRequired(alias, "acceptedTenantNamespace"));
    // The system clock is not owned here, hence the deleter that does nothing; the default one
    // would delete an object this pointer did not allocate.
    _clock = _env.clock ? _env.clock : std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    _validator = std::make_unique<SyncPayloadValidator>(
        _accepted, _env.supports,
        _env.isSafePath ? _env.isSafePath : [](const QString& p) { return StoragePathManager::isPathSafe(p); },
        _env.isSharedSettingKey, _primary, _clock, _env.admissionChain);
    // Checked before the rules are handed to the writer and the erasure barrier, so an incomplete
    // set fails at construction and not on some later event.
    if (!_env.domainRecords.complete())
        throw ArgumentError(QStringLiteral("domainRecords"), QStringLiteral("Every record family rule is required."));
    _writer = std::make_unique<SyncApplyDomainWriter>(_primary, _accepted, [this] { return nowIso(); },
                                                      _env.domainRecords);
    _writer->setRatingsClear(
        [](Database& tx, const SyncValidatedEvent& event) { SyncRatingsClearBarrier::applyClear(tx, event); });
    _erasure = std::make_unique<SyncPatientErasureBarrier>(_primary, _accepted, _env.mediaSchemas, _env.driveIdentity,
                                                           _env.mediaLocator, _env.domainRecords.patientDisplayNumber);
    // The ledger stays null without a resolver or with a primary tenant that is not a bounded
    // identifier. Manifest upserts then end as `dental_manifest_authority_denied`, and procedure
    // catalogue upserts are refused because there is no manifest head to grant them.
    if (_env.dentalModuleAuthorityResolver && DentalIdentifier::isBounded(_primary))
        _manifestLedger = std::make_shared<const DentalModuleManifestReceiptLedger>(
            _primary, _env.dentalModuleAuthorityResolver, _db, _clock);
}

// Takes the enum value as an int and casts it back. Codes without a case, which include
// `verified`, `accepted` and `idempotent`, fall to the authority denial, so callers must sort out
// the successful codes before asking for an error.
QString SyncApplyEngine::dentalManifestErrorCode(int acceptanceCode)
{
    using C = DentalModuleManifestAcceptanceCode;
    switch (static_cast<C>(acceptanceCode)) {
    case C::malformed: return QStringLiteral("dental_manifest_malformed");
    case C::tenantMismatch: return QStringLiteral("dental_manifest_tenant_mismatch");
    case C::genesisRequired: return QStringLiteral("dental_manifest_genesis_required");
    case C::revisionRollback: return QStringLiteral("dental_manifest_revision_rollback");
    case C::revisionSkipped: return QStringLiteral("dental_manifest_revision_skipped");
    case C::equivocation: return QStringLiteral("dental_manifest_equivocation");
    case C::predecessorMismatch: return QStringLiteral("dental_manifest_predecessor_mismatch");
    case C::ledgerCorrupt: return QStringLiteral("dental_manifest_ledger_corrupt");
    default: return QStringLiteral("dental_manifest_authority_denied");
    }
}

QString SyncApplyEngine::nowIso() const { return _clock->now().toIsoString(); }

// A decision reached before the main transaction is still handed to `terminalWrite`, in a
// transaction of its own, so the caller's record is written for early quarantines too. When an
// exception such as SyncBootstrapIncomplete escapes, `terminalWrite` has not been called and the
// caller must handle the undecided event.
SyncApplyResult SyncApplyEngine::apply(const SyncEventRecord& record, SyncApplyPolicy policy,
                                       const TerminalWrite& terminalWrite,
                                       const std::optional<WatchedFolderIndexKeySnapshot>&
                                           watchedFolderIndexKeySnapshot)
{
    std::optional<SyncApplyResult> early;
    std::optional<SyncValidatedEvent> validated;
    std::optional<DentalModuleManifestAcceptance> preparedManifest;
    try {
        validated = _validator->validate(record);
    } catch (const SyncValidationFailure& failure) {
        early = SyncApplyResult::quarantined(failure.code(), failure.payloadHash());
    }
    const Type type = record.entityType();
    if (!early) {
        const QString& hash = validated->payloadHash;
        const auto& authority = _env.sourceAuthority;
        // A missing authority counts as an unknown device. Passing this check also guarantees that
        // `_env.sourceAuthority` is set, which `refuseUnauthorisedBill` relies on when it
        // dereferences it without a test.
        if (!authority || !authority->isAdmitted(record.sourceDeviceId())) {
            early = SyncApplyResult::quarantined(QStringLiteral("admission_unknown_device"), hash);
        } else if (type == Type::document && record.action() == SyncAction::upsert
                   && StoragePathManager::isProtectedApplicationPath(
                       SyncApplyDomainWriter::textOf(validated->storageValues.value(QStringLiteral("file_path"))))) {
            // Stopped before the main transaction, so no document row is written that points into
            // the application's own protected storage.
            early = SyncApplyResult::quarantined(QStringLiteral("document_protected_application_path"), hash);
        } else if (type == Type::sharedSetting && record.entityId() == QLatin1String("dental_module_manifest_v2")) {
            // Verified (with a registry refresh) before any transaction; applied only through the ledger.
            const SyncStoredValue& value = validated->storageValues.value(QStringLiteral("value"));
            if (record.action() == SyncAction::delete_) {
                early = SyncApplyResult::quarantined(QStringLiteral("dental_manifest_delete_forbidden"));
            } else if (!_manifestLedger || value.isBlob() || !value.json().isString()) {
                early = SyncApplyResult::quarantined(QStringLiteral("dental_manifest_authority_denied"));
            } else {
                preparedManifest = _manifestLedger->prepareCanonical(value.json().toString());
                if (preparedManifest->code != DentalModuleManifestAcceptanceCode::verified)
                    early = SyncApplyResult::quarantined(dentalManifestErrorCode(int(preparedManifest->code)));
            }
        }
    }
    // The observer hears of the patient before the event is decided, so it may be told about one
    // that later ends stale or quarantined. Its exceptions are swallowed because a failing
    // observer must not stop the apply.
    if (!early && type == Type::patient && record.action() == SyncAction::upsert && _env.inboundPatientIdentityObserver) {
        try {
            _env.inboundPatientIdentityObserver(SyncApplyLedger::logicalIdentity(type, record.entityId()).canonicalId);
        } catch (...) {
        }
    }
    if (early) {
        if (terminalWrite)
            _db->transaction([&](Database& tx) { terminalWrite(tx, *early); });
        return *early;
    }
    QSet<QString> acceptedKeys;
    std::optional<QString> currentKey;
    // The storage keys are fetched for an erasure barrier alone, and before the transaction opens.
    // Without a provider `currentKey` stays empty, which `writeErasureBarrier` turns into a
    // StateError if the barrier gets as far as being written.
    if (type == Type::patientErasureBarrier && record.action() == SyncAction::upsert) {
        if (_env.currentMediaStorageKey)
            currentKey = _env.currentMediaStorageKey();
        if (_env.acceptedMediaStorageKeys)
            acceptedKeys = _env.acceptedMediaStorageKeys();
    }
    if (preparedManifest) {
        // The acceptance was prepared outside the transaction, so the ledger verifies it again
        // against the state seen inside. Both the prepared and the boundary result travel on to
        // `acceptRevision`.
        const SyncApplyResult result = _db->transaction([&](Database& tx) {
            const DentalModuleManifestAcceptance boundary =
                _manifestLedger->reverifyAtTransactionBoundary(tx, *preparedManifest);
            return applyInTransaction(tx, *validated, policy, terminalWrite, acceptedKeys, currentKey,
                                      watchedFolderIndexKeySnapshot, &*preparedManifest, &boundary);
        });
        // Runs after the transaction has returned, so the refresh reads committed data, and is
        // skipped when the manifest was a repeat or was refused.
        if (result.outcome() == SyncApplyOutcome::applied && _env.dentalRuntimeRefresh)
            _env.dentalRuntimeRefresh();
        return result;
    }
    // The race handler is needed on this path and not on the manifest one: an authority epoch is
    // taken only for the procedure catalogue's key, and a manifest event has a different entity
    // id.
    try {
        return _db->transaction([&](Database& tx) {
            return applyInTransaction(tx, *validated, policy, terminalWrite, acceptedKeys, currentKey,
                                      watchedFolderIndexKeySnapshot);
        });
    } catch (const DentalProcedureCatalogAuthorityRace&) {
        // Nothing of the apply was kept; the refusal is recorded on its own.
        const SyncApplyResult refused = SyncApplyResult::quarantined(kProcedureCatalogDenied, validated->payloadHash);
        if (terminalWrite)
            _db->transaction([&](Database& tx) { terminalWrite(tx, refused); });
        return refused;
    }
}

SyncAuthorityEpoch SyncApplyEngine::requireDentalProcedureCatalogAuthority(Database& tx,
                                                                           const SyncEventRecord& record) const
{
    // The epoch is read before the manifest head and compared again after it, so an authority
    // change in between is noticed. The caller keeps the returned epoch and compares it twice
    // more, after the domain write and after the terminal write.
    const std::optional<SyncAuthorityEpoch> epoch =
        _env.sourceAuthority ? _env.sourceAuthority->authorityEpoch() : std::nullopt;
    if (!epoch)
        throw SyncApplyRefusal(kProcedureCatalogDenied);
    const std::optional<VerifiedDentalModuleManifestSnapshot> head =
        _manifestLedger ? _manifestLedger->snapshotV2InTransaction(tx) : std::nullopt;
    bool granted = false;
    if (head) {
        const DentalModuleManifestClaimsV2& claims = head->receipt.claims;
        bool coreEnabled = false;
        for (const auto& [module, state] : claims.moduleStates)
            coreEnabled = coreEnabled
                          || (module.value == QLatin1String("dental.core") && state == DentalModuleState::enabled);
        // All four conditions must hold together: dental mode on, the manifest issued for this
        // primary tenant, the event sent by the very device that signed the manifest, and
        // `dental.core` enabled. An administrator device that did not sign the current manifest is
        // therefore denied.
        granted = claims.dentalModeEnabled && claims.tenantNamespace == _primary
                  && claims.signerDeviceId == record.sourceDeviceId() && coreEnabled;
    }
    if (!granted || !isCurrentEpoch(*epoch))
        throw SyncApplyRefusal(kProcedureCatalogDenied);
    return *epoch;
}

bool SyncApplyEngine::isCurrentEpoch(const SyncAuthorityEpoch& epoch) const
{
    // Compares an optional with a plain value, so an authority that no longer has an epoch
    // compares unequal and counts as moved.
    return _env.sourceAuthority && _env.sourceAuthority->authorityEpoch() == epoch;
}

// Throws instead of quarantining, so the transaction is abandoned and the event is left without a
// ledger row, to be delivered again once the bootstrap is complete.
void SyncApplyEngine::requireBootstrapMarker(Database& tx) const
{
    const auto value = SyncRowSql::setting(tx, kBootstrapMarkerKey);
    if (!value)
        throw SyncBootstrapIncomplete();
    const JsonReader::Result r = JsonReader::read(value->toUtf8());
    if (!r.ok() || !r.value.isObject())
        throw SyncBootstrapIncomplete();
    const JsonObject& o = r.value.toObject();
    // The member count is part of the check: a marker with the right three members and one extra
    // is rejected just like one with a member missing.
    if (o.size() != 3 || o.value(QStringLiteral("tenant_namespace")) != JsonValue(_primary)
        || !o.value(QStringLiteral("schema_version")).isInteger()
        || o.value(QStringLiteral("schema_version")).toInteger() != 1)
        throw SyncBootstrapIncomplete();
    const JsonValue& completed = o.value(QStringLiteral("completed_at"));
    if (!completed.isString())
        throw SyncBootstrapIncomplete();
    try {
        // The text must survive a round trip through parsing and formatting, so a valid instant
        // written in another notation is rejected too. Numeric times are refused by the parse
        // mode.
        if (SyncLegacyTimestamp::parseUtc(completed, SyncEpochUnit::rejectNumeric).toIsoString() != completed.toString())
            throw SyncBootstrapIncomplete();
    } catch (const FormatError&) {
        throw SyncBootstrapIncomplete();
    }
}

// Reached when an event ends applied, stale or duplicate, so an event that was quarantined earlier
// and now gets a final decision is closed. Rows already in a closing status keep it.
void SyncApplyEngine::resolveQuarantine(Database& tx, const QString& eventId)
{
    tx.execute(QStringLiteral("UPDATE sync_quarantine SET status = 'resolved' WHERE event_id = ? AND status NOT IN "
                              "('resolved', 'superseded')"),
               {eventId});
}

// Stale is a final decision: the ledger row written here makes a second delivery of the same event
// end in `decideByLedger` as a duplicate.
SyncApplyResult SyncApplyEngine::finishStale(Database& tx, const SyncValidatedEvent& event,
                                             const TerminalWrite& terminalWrite, bool privacyCleanupApplied)
{
    SyncEventStore::observeIncomingVersion(tx, event.record.version(), _localDeviceId);
    SyncApplyLedger::insertLedger(tx, event, SyncApplyOutcome::stale, nowIso());
    resolveQuarantine(tx, event.record.id());
    const SyncApplyResult result(SyncApplyOutcome::stale, std::nullopt, event.payloadHash, privacyCleanupApplied);
    if (terminalWrite)
        terminalWrite(tx, result);
    return result;
}

// Writes no ledger row and does not observe the version, so a quarantined event is decided afresh
// when it is delivered again.
SyncApplyResult SyncApplyEngine::finishQuarantined(Database& tx, const QString& code, const std::optional<QString>& hash,
                                                   const TerminalWrite& terminalWrite)
{
    const SyncApplyResult result = SyncApplyResult::quarantined(code, hash);
    if (terminalWrite)
        terminalWrite(tx, result);
    return result;
}

// Patients and visits merge field by field: the field versions an upsert brings, the record's
// stored ones, and the fields whose incoming version is the greater.
struct SyncApplyEngine::FieldMerge {
    SyncFieldMerge::Versions stored;
    SyncFieldMerge::Versions claims;
    QStringList winning;
    QStringList outside;
    std::optional<SyncVersion> newestUpsert;  // of the record's known upserts and this one
    // Read before any write of this event. Empty when the entity has no row yet, in which case
    // `merged` returns the event as it came and no conflict is recorded.
    std::optional<SyncStoredRow> row;
};

struct SyncApplyEngine::Apply {
    // Holds references into the arguments of `applyInTransaction` and must not outlive that call.
    // It is initialised by position up to `terminalWrite`, so a member added or moved among the
    // first seven changes the meaning of that initialiser.
    Database& tx;
    const SyncValidatedEvent& event;
    const SyncEventRecord& r;
    const Type type;
    const QString& hash;
    const SyncApplyPolicy policy;
    const TerminalWrite& terminalWrite;
    // Once set, the field merge, the version comparison and the domain write are skipped for this
    // event, while its state and ledger rows are still written.
    bool manifestWritten = false;
    SyncLogicalIdentity identity;
    std::optional<SyncStoredState> state;
    std::optional<FieldMerge> merge;
    bool ownerErased = false;  // a delete of rows an erasure wrote already

    // The event with the fields it does not win taken from the stored row.
    SyncValidatedEvent merged() const
    {
        // Suppose the stored versions are a=5 and b=2 and the event claims both at 3. `winning`
        // then holds only b, so a is copied from the stored row and b keeps the event's value.
        // Members of the payload that are not claimed fields pass through untouched.
        SyncValidatedEvent out = event;
        if (merge && merge->row)
            for (const auto& [field, version] : merge->claims)
                if (!merge->winning.contains(field))
                    out.storageValues.insert(field, merge->row->value(field));
        return out;
    }
    // The joined versions, with the fields whose version the record's last event does not carry.
    void keepFieldVersions(const QStringList& outside) const
    {
        // Does nothing without a merge, so steps that also handle other entity types may call it
        // unconditionally.
        if (merge)
            SyncFieldMerge::store(tx, type, identity.canonicalId, SyncFieldMerge::join(merge->stored, merge->claims),
                                  outside, merge->newestUpsert);
    }
    void keepConflicts(const SyncApplyEngine& engine) const
    {
        // May run after the upsert, because the old values come from `merge->row`, captured before
        // it. Without a stored row or a winning field nothing was overwritten, so there is nothing
        // to record.
        if (merge && merge->row && !merge->winning.isEmpty())
            SyncFieldMerge::recordConflicts(tx, r, identity, merge->stored, merge->claims, *merge->row,
                                            event.storageValues, engine.nowIso());
    }
};

SyncApplyResult SyncApplyEngine::quarantine(const Apply& a, const QString& code)
{
    return finishQuarantined(a.tx, code, a.hash, a.terminalWrite);
}

// The terminal write comes last and inside the same transaction, so an exception from it also
// undoes the domain write, the ledger row and the quarantine update.
SyncApplyResult SyncApplyEngine::finishApplied(const Apply& a)
{
    SyncEventStore::observeIncomingVersion(a.tx, a.r.version(), _localDeviceId);
    SyncApplyLedger::insertLedger(a.tx, a.event, SyncApplyOutcome::applied, nowIso());
    resolveQuarantine(a.tx, a.r.id());
    const SyncApplyResult result(SyncApplyOutcome::applied, std::nullopt, a.hash);
    if (a.terminalWrite)
        a.terminalWrite(a.tx, result);
    return result;
}

// Recognises an event id that was already decided. The same content ends as a duplicate and writes
// neither a domain row nor a second ledger row; the same id with, say, another payload hash ends
// as `event_id_collision`. An outcome other than applied or stale throws, since the ledger itself
// can then not be relied on.
std::optional<SyncApplyResult> SyncApplyEngine::decideByLedger(const Apply& a)
{
    const QList<SqlRow> ledger = a.tx.query(
        QStringLiteral("SELECT entity_type, entity_id, version, outcome, action, payload_hash FROM sync_applied_events "
                       "WHERE event_id = ? LIMIT 1"),
        {a.r.id()});
    if (ledger.isEmpty())
        return std::nullopt;
    const SqlRow& row = ledger.first();
    const QString outcome = row.at(3).toText();
    if (row.at(3).type() != SqlValue::Type::Text
        || (outcome != QLatin1String("applied") && outcome != QLatin1String("stale")))
        throw StateError(QStringLiteral("sync_applied_event_outcome_corrupt"));
    if (row.at(4).isNull() || row.at(5).isNull())
        return quarantine(a, QStringLiteral("legacy_ledger_metadata_missing"));
    const bool others = row.at(0).toText() == a.type.entityType() && row.at(1).toText() == a.r.entityId()
                        && row.at(4).toText() == a.r.action().action() && row.at(5).toText() == a.hash;
    const bool sameVersion = row.at(2).toText() == a.r.version().encode();
    // For these messages a differing version is tolerated: type, entity, action and hash must
    // still match, but the event counts as a duplicate even if it returns with a newly assigned
    // version.
    const bool legacyLanMessage = a.r.schemaVersion() == 1 && a.type == Type::messageLog
                                  && a.r.sourceDeviceId().startsWith(QLatin1String("legacy-v1:lan:"));
    if (others && (sameVersion || legacyLanMessage)) {
        resolveQuarantine(a.tx, a.r.id());
        const SyncApplyResult result(SyncApplyOutcome::duplicate, std::nullopt, a.hash);
        if (a.terminalWrite)
            a.terminalWrite(a.tx, result);
        return result;
    }
    return quarantine(a, QStringLiteral("event_id_collision"));
}

// A manifest: its order is the ledger's chain, never the version comparison, and it writes
// nothing but the setting (and the event's state and ledger rows).
std::optional<SyncApplyResult> SyncApplyEngine::acceptManifest(Apply& a, const DentalModuleManifestAcceptance& prepared,
                                                               const DentalModuleManifestAcceptance* boundaryManifest)
{
    const std::optional<DentalModuleManifestAcceptance> boundary =
        boundaryManifest ? std::optional<DentalModuleManifestAcceptance>(*boundaryManifest) : std::nullopt;
    const DentalModuleManifestAcceptance accepted = _manifestLedger->acceptRevision(a.tx, prepared, boundary, a.r.id());
    // A revision the ledger already holds ends stale without touching the setting.
    if (accepted.code == DentalModuleManifestAcceptanceCode::idempotent)
        return finishStale(a.tx, a.event, a.terminalWrite);
    if (accepted.code != DentalModuleManifestAcceptanceCode::accepted)
        return quarantine(a, dentalManifestErrorCode(int(accepted.code)));
    // Stores the canonical text that the preparation verified, not the value as it stood in the
    // event. The text is dereferenced without a test because `apply` lets only a `verified`
    // preparation come this far.
    SyncRowSql::putSetting(a.tx, a.r.entityId(), *prepared.canonicalText);
    a.manifestWritten = true;
    return std::nullopt;
}

// Bills: a device that is not an administrator may only create bills this device does not know
// yet, whatever transport carried the event.
std::optional<SyncApplyResult> SyncApplyEngine::refuseUnauthorisedBill(const Apply& a)
{
    if (a.type != Type::bill || _env.sourceAuthority->isAdministrator(a.r.sourceDeviceId()))
        return std::nullopt;
    // A bill counts as known through its sync state as well as its row, so a deleted bill stays
    // known after its row is gone. From a device that is not an administrator, a first upsert of
    // an unknown id passes, a later event for that id is refused, and a delete is refused even for
    // an unknown id.
    const bool known =
        a.state || !a.tx.query(QStringLiteral("SELECT 1 FROM bills WHERE id = ? LIMIT 1"), {a.r.entityId()}).isEmpty();
    if (a.r.action() == SyncAction::delete_ || known)
        return quarantine(a, QStringLiteral("bill_authority_denied"));
    return std::nullopt;
}

// Fills `a.merge` for upserts of the merging types. The steps below take its presence as the sign
// of a field merge, so deletes leave it empty and are decided by their version as a whole.
std::optional<SyncApplyResult> SyncApplyEngine::prepareFieldMerge(Apply& a)
{
    if (a.manifestWritten || a.r.action() != SyncAction::upsert || !SyncFieldMerge::merges(a.type))
        return std::nullopt;
    FieldMerge& merge = a.merge.emplace();
    try {
        merge.claims = SyncFieldMerge::claimsOf(a.r);
    } catch (const SyncApplyRefusal& refusal) {
        return quarantine(a, refusal.code());
    }
    // A payload claims only the fields it carries (a patch of the first protocol, a payload of an
    // earlier schema without the fields added since).
    std::erase_if(merge.claims, [&](const auto& claim) { return !a.event.storageValues.contains(claim.first); });
    merge.stored = SyncFieldMerge::current(a.tx, a.type, a.identity, a.state);
    merge.winning = SyncFieldMerge::winning(merge.stored, merge.claims);
    merge.outside = SyncFieldMerge::outsideFields(a.tx, a.type, a.identity.canonicalId);
    const auto newest = SyncApplyLedger::newestKnownUpsert(a.tx, a.type, a.identity);
    // The greater of the two versions: with a known upsert at 7 and this event at 5 it is 7, with
    // this event at 9 it is 9, and with none known it is this event's own.
    merge.newestUpsert = newest && newest->compareTo(a.r.version()) > 0 ? *newest : a.r.version();
    merge.row = SyncApplyDomainWriter::currentRow(a.tx, a.type, a.identity);
    return std::nullopt;
}

// An erased patient's upsert is held back and written in its erased form. A delete is never held
// back: it is decided as any other, but finds the rows it names erased already and leaves them
// as the erasure wrote them, so they end alike in any delivery order.
std::optional<SyncApplyResult> SyncApplyEngine::holdBackForErasure(Apply& a)
{
    try {
        const auto barrier = _erasure->blockingBarrier(a.tx, a.event);
        if (!barrier)
            return std::nullopt;
        if (a.r.action() == SyncAction::delete_) {
            a.ownerErased = true;
            return std::nullopt;
        }
        // The event ends stale although rows may have been written, because what was stored is its
        // erased form and not its content. The field versions are joined all the same, so they
        // count against later claims.
        _erasure->writeErasedForm(a.tx, a.event, *barrier);
        a.keepFieldVersions({});
        return finishStale(a.tx, a.event, a.terminalWrite, a.type == Type::appointment);
    } catch (const SyncApplyRefusal& refusal) {
        return quarantine(a, refusal.code());
    }
}

// A rating at or below the ratings' clear barrier is stale; the barrier's state is written when
// nothing newer than the clear holds the entity.
std::optional<SyncApplyResult> SyncApplyEngine::applyUnderRatingsClear(const Apply& a)
{
    if (a.type != Type::rating)
        return std::nullopt;
    const auto barrier = SyncRatingsClearBarrier::barrier(a.tx);
    if (!barrier || a.r.version().compareTo(barrier->version) > 0)
        return std::nullopt;
    // With the clear at 10 and a rating event at 8, a state that is missing or at most 10 gets the
    // barrier's state. A state at 12 is newer than the clear and stays; if it is a tombstone, the
    // upsert is kept under that delete. An event at 11 has already left this method and is decided
    // as usual.
    if (!a.state || a.state->version.compareTo(barrier->version) <= 0) {
        try {
            SyncRatingsClearBarrier::applyBarrierState(a.tx, a.event, a.identity, *barrier, *_writer);
        } catch (const SyncApplyRefusal& refusal) {
            return quarantine(a, refusal.code());
        }
    } else if (a.r.action() == SyncAction::upsert && a.state->tombstone) {
        // A delete newer than the clear beat it: kept under that delete, as an outranked upsert is.
        writeBeatenUpsert(a.tx, a.event, a.identity, *a.state);
    }
    return finishStale(a.tx, a.event, a.terminalWrite);
}

// Older than the record's last event, yet newer in the fields it wins: those are written (under
// the delete when the record is deleted), the rest stays.
SyncApplyResult SyncApplyEngine::settleOutrankedMerge(const Apply& a)
{
    const FieldMerge& merge = *a.merge;
    const SyncStoredState& state = *a.state;
    // Set only when fields were written to a live record; it decides between an applied and a
    // stale result. Either way the entity's state row is not rewritten, so the record's last event
    // remains the newer one.
    bool written = false;
    if (!merge.winning.isEmpty()) {
        try {
            a.tx.savepoint([&](Database& sp) {
                const SyncValidatedEvent values = a.merged();
                if (state.tombstone) {
                    // For a deleted record the winning values are written and the delete is
                    // applied again at its original time, so the row ends deleted with an
                    // unchanged deletion time. A tombstone without a recorded delete time gets no
                    // values; the `return` leaves just this callback.
                    const auto deletedAt =
                        state.lastEventId ? SyncApplyLedger::deleteTimeOf(sp, *state.lastEventId) : std::nullopt;
                    if (!deletedAt)
                        return;
                    _writer->upsert(sp, values, a.identity);
                    _writer->applyDeleteAt(sp, values, a.identity, *deletedAt);
                } else {
                    _writer->upsert(sp, values, a.identity);
                    a.keepConflicts(*this);
                    written = true;
                }
            });
        } catch (const SyncApplyRefusal&) {
            // Refused as a newer upsert would be: nothing of it is written.
            return finishStale(a.tx, a.event, a.terminalWrite);
        }
    }
    // The note is reconciled in a savepoint of its own, so a refusal here undoes the note and
    // leaves the fields written above in place.
    if (a.type == Type::appointment && !state.tombstone) {
        try {
            a.tx.savepoint([&](Database& sp) { _writer->mergeOutrankedEncounterNote(sp, a.event); });
        } catch (const SyncApplyRefusal&) {
        }
    }
    // The last event stays: a delete carries no field; an upsert does not carry what won here.
    a.keepFieldVersions(state.tombstone ? QStringList() : merge.outside + (written ? merge.winning : QStringList()));
    if (!written)
        return finishStale(a.tx, a.event, a.terminalWrite);
    return finishApplied(a);
}

// An event no newer than the entity's state: stale, with what an outranked event still brings.
std::optional<SyncApplyResult> SyncApplyEngine::settleOutranked(const Apply& a)
{
    // An equal version counts as outranked too, so an event must be strictly newer than the state
    // to replace it. Without a state there is nothing to outrank it and it goes on to be written.
    if (a.manifestWritten || !a.state || SyncApplyLedger::compareIncomingToState(a.r, *a.state) > 0)
        return std::nullopt;
    if (a.merge)
        return settleOutrankedMerge(a);
    if (a.r.action() == SyncAction::upsert && a.state->tombstone) {
        writeBeatenUpsert(a.tx, a.event, a.identity, *a.state);
    } else if (a.type == Type::sharedSetting && a.r.action() == SyncAction::upsert) {
        // Two devices' opt-outs made apart are both kept, whichever event is newer. An outranked
        // value that cannot be read brings nothing, as before.
        try {
            a.tx.savepoint([&](Database& sp) { _writer->mergeOutrankedSharedSetting(sp, a.event); });
        } catch (const SyncApplyRefusal&) {
        }
    } else if (a.type == Type::appointment && a.r.action() == SyncAction::upsert) {
        // Two devices that signed one visit apart: the one whose own event is newer still takes
        // in the signature made first, so that both end with the same note.
        try {
            a.tx.savepoint([&](Database& sp) { _writer->mergeOutrankedEncounterNote(sp, a.event); });
        } catch (const SyncApplyRefusal&) {
        }
    }
    // An outranked delete matches none of the branches and arrives here with nothing written.
    return finishStale(a.tx, a.event, a.terminalWrite);
}

// The erasure barrier's own write. The key is needed only here, where the barrier is written: a
// barrier decided before (duplicate, stale, refused) never raises the snapshot's failed read.
void SyncApplyEngine::writeErasureBarrier(const Apply& a, const QSet<QString>& acceptedKeys,
                                          const std::optional<QString>& currentKey,
                                          const std::optional<WatchedFolderIndexKeySnapshot>& snapshot)
{
    const std::optional<QString> indexKey = snapshot ? snapshot->read() : std::nullopt;
    // Raised as a StateError and not as a refusal, so the barrier is not quarantined: the
    // transaction is abandoned and the event stays undecided until a usable key is available.
    if (!currentKey || !acceptedKeys.contains(*currentKey))
        throw StateError(QStringLiteral("patient_erasure_storage_key_unavailable"));
    QStringList tags;
    if (_env.patientScopeTags) {
        // The tags are asked for under every alias of the patient's number, not just the canonical
        // one, so that entries filed under another spelling are covered. Without a resolver the
        // list stays empty and the erasure still runs.
        const QString patient = PatientNumber::canonical(a.event.storageValues.value(QStringLiteral("patient_id")).json());
        tags = _env.patientScopeTags(a.tx, PatientNumber::identifierAliases(patient), indexKey);
    }
    // All or nothing: a refusal part way rolls the whole barrier back.
    a.tx.savepoint([&](Database& sp) { _erasure->apply(sp, a.event, acceptedKeys, tags); });
}

// The newer event's domain write; a refusal quarantines it. The procedure catalogue's authority
// epoch, when it was asked for, comes back in `catalogEpoch`.
std::optional<SyncApplyResult> SyncApplyEngine::writeNewer(const Apply& a, const QSet<QString>& acceptedKeys,
                                                           const std::optional<QString>& currentKey,
                                                           const std::optional<WatchedFolderIndexKeySnapshot>& snapshot,
                                                           std::optional<SyncAuthorityEpoch>& catalogEpoch)
{
    try {
        if (!a.manifestWritten && a.type == Type::sharedSetting && a.r.action() == SyncAction::upsert
            && a.r.entityId() == kProcedureCatalogKey)
            catalogEpoch = requireDentalProcedureCatalogAuthority(a.tx, a.r);
        if (a.manifestWritten) {
            // The manifest is the only write of its event.
        } else if (a.r.action() == SyncAction::delete_) {
            // When an erasure already wrote these rows the delete leaves them alone, yet its state
            // and delete time are still recorded by the caller.
            if (!a.ownerErased)
                _writer->applyDelete(a.tx, a.event, a.identity);
        } else if (a.type == Type::patientErasureBarrier) {
            writeErasureBarrier(a, acceptedKeys, currentKey, snapshot);
        } else if (a.merge) {
            // The order matters for the versions: the merged row is written first, then the
            // conflicts, then the joined field versions. Fields whose joined version is not the
            // one this event claims are stored as outside, because the event about to become the
            // record's last does not account for them.
            _writer->upsert(a.tx, a.merged(), a.identity);
            a.keepConflicts(*this);
            a.keepFieldVersions(SyncFieldMerge::differing(SyncFieldMerge::join(a.merge->stored, a.merge->claims),
                                                          a.merge->claims));
        } else {
            _writer->upsert(a.tx, a.event, a.identity);
        }
    } catch (const SyncApplyRefusal& refusal) {
        // Returning a result lets the transaction commit, so whatever was written before the
        // refusal stays. This relies on the writer refusing before it writes; the erasure barrier,
        // which writes in several steps, has its savepoint for that reason.
        return quarantine(a, refusal.code());
    }
    return std::nullopt;
}

SyncApplyResult SyncApplyEngine::applyInTransaction(Database& tx, const SyncValidatedEvent& event,
                                                    SyncApplyPolicy policy, const TerminalWrite& terminalWrite,
                                                    const QSet<QString>& acceptedKeys,
                                                    const std::optional<QString>& currentKey,
                                                    const std::optional<WatchedFolderIndexKeySnapshot>&
                                                        watchedFolderIndexKeySnapshot,
                                                    const DentalModuleManifestAcceptance* preparedManifest,
                                                    const DentalModuleManifestAcceptance* boundaryManifest)
{
    Apply a{tx, event, event.record, event.record.entityType(), event.payloadHash, policy, terminalWrite};
    const SyncEventRecord& r = a.r;

    // The order of the checks is part of the behaviour. The marker comes first because nothing may
    // be decided without it; the inventory policy precedes the ledger, so it also refuses an event
    // that was applied before; the ledger precedes the authority checks, so a redelivery is not
    // judged a second time.
    requireBootstrapMarker(tx);
    if (const auto code = InventoryMigrationPolicy::rejectionFor(tx, r.entityId(), a.type, jsonOf(event.storageValues)))
        return quarantine(a, *code);
    if (auto decided = decideByLedger(a))
        return *decided;
    // Filling gaps is allowed only for shared setting upserts of schema version 1; any other event
    // under this policy is quarantined before it can write.
    if (policy == SyncApplyPolicy::fillMissingOnly
        && !(r.schemaVersion() == 1 && a.type == Type::sharedSetting && r.action() == SyncAction::upsert))
        return quarantine(a, QStringLiteral("invalid_apply_policy"));
    if (preparedManifest)
        if (auto decided = acceptManifest(a, *preparedManifest, boundaryManifest))
            return *decided;

    // The steps below read the identity and the state, so both are set here. The state is looked
    // up over all aliases, which lets an event that names the entity by another alias meet the
    // same state.
    a.identity = SyncApplyLedger::logicalIdentity(a.type, r.entityId());
    a.state = SyncApplyLedger::effectiveState(tx, a.type, a.identity.aliases);
    if (auto decided = refuseUnauthorisedBill(a))
        return *decided;
    // Must come before the erasure check, which stores the field versions, and before the version
    // comparison, which treats a merge differently.
    if (auto decided = prepareFieldMerge(a))
        return *decided;
    if (auto decided = holdBackForErasure(a))
        return *decided;
    // A deleted setting has a state as well, so a fill does not bring it back.
    if (policy == SyncApplyPolicy::fillMissingOnly && (a.state || SyncRowSql::setting(tx, r.entityId()).has_value()))
        return finishStale(tx, event, terminalWrite);
    if (auto decided = applyUnderRatingsClear(a))
        return *decided;
    if (auto decided = settleOutranked(a))
        return *decided;

    std::optional<SyncAuthorityEpoch> catalogEpoch;
    if (auto decided = writeNewer(a, acceptedKeys, currentKey, watchedFolderIndexKeySnapshot, catalogEpoch))
        return *decided;
    // The catalogue's authority is checked again after the writes and after the terminal write.
    if (catalogEpoch && !isCurrentEpoch(*catalogEpoch))
        throw DentalProcedureCatalogAuthorityRace();
    // A delete carries no field versions, so the outside list is cleared. The delete time is filed
    // under this event's id, which becomes the state's last event; `deleteTimeOf` finds it there
    // when a beaten upsert arrives later.
    if (r.action() == SyncAction::delete_) {
        SyncFieldMerge::clearOutside(tx, a.type, a.identity.canonicalId);
        SyncApplyLedger::recordDeleteTime(
            tx, r.id(), SyncApplyDomainWriter::textOf(event.storageValues.value(QStringLiteral("deleted_at"))));
    }
    // Reached only by events that passed every earlier step, so an outranked event cannot replace
    // the state.
    SyncApplyLedger::writeState(tx, a.type, a.identity, r.action() == SyncAction::delete_, r.id(), a.hash, r.version());
    const SyncApplyResult result = finishApplied(a);
    // Throwing here also rolls back the terminal write just made. `apply` then calls
    // `terminalWrite` again with the refusal, so the callback can run twice for one event and
    // should keep its effects inside the transaction it is given.
    if (catalogEpoch && !isCurrentEpoch(*catalogEpoch))
        throw DentalProcedureCatalogAuthorityRace();
    return result;
}

// Keeps the content of an upsert that lost to a delete, so the deleted row holds the same values
// whether the upsert arrived before or after the delete. Types outside the list keep nothing.
void SyncApplyEngine::writeBeatenUpsert(Database& tx, const SyncValidatedEvent& event,
                                        const SyncLogicalIdentity& identity, const SyncStoredState& tombstone)
{
    const Type type = event.record.entityType();
    if (type != Type::patient && type != Type::bill && type != Type::appointment && type != Type::document
        && type != Type::rating && type != Type::messageLog)
        return;
    // Only a tombstone of an applied delete (not of an erasure or a ratings clear, whose own
    // rules write their rows) and only the newest upsert of the entity seen so far.
    const auto deletedAt = tombstone.lastEventId ? SyncApplyLedger::deleteTimeOf(tx, *tombstone.lastEventId)
                                                 : std::nullopt;
    // With a delete at 9 and upserts arriving as 5, 7 and 6, the first two are written in turn and
    // the 6 is skipped, because the 7 is already known.
    if (!deletedAt || !SyncApplyLedger::outranksKnownUpserts(tx, event.record, identity))
        return;
    try {
        // The row is live only between these two calls. The savepoint joins them, so if the delete
        // is refused the upsert is undone with it and the row does not reappear.
        tx.savepoint([&](Database& sp) {
            _writer->upsert(sp, event, identity);
            _writer->applyDeleteAt(sp, event, identity, *deletedAt);
        });
    } catch (const SyncApplyRefusal&) {
        // Refused as it would have been before the delete: nothing of it is written.
    }
}
