#include "services/sync/sync_event_store.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_apply_ledger.h"
#include "services/sync/default_sync_sequence_allocator.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_current_record_reader.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_field_merge.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_speculative_rollback_failure.h"
#include "services/sync/sync_untrusted_json_text.h"
#include "services/sync/sync_version.h"
#include "storage/database.h"

#include <QHash>
#include <QSet>
#include <limits>

namespace {

const QString kSavepoint = QStringLiteral("SAVEPOINT sync_event_speculative_write");
const QString kRollback = QStringLiteral("ROLLBACK TO SAVEPOINT sync_event_speculative_write");
const QString kRelease = QStringLiteral("RELEASE SAVEPOINT sync_event_speculative_write");
const QString kDeletedAt = QStringLiteral("deleted_at");
constexpr int kSeedChunk = 200;

// Rolls the savepoint back and releases it; a failure to do so leaves the transaction unusable.
void undoSavepoint(Database& tx)
{
    try {
        tx.execute(kRollback);
        tx.execute(kRelease);
    } catch (...) {
        throw SyncSpeculativeRollbackFailure();
    }
}

// Releases the savepoint, keeping its writes unless they are to be discarded.
void endSavepoint(Database& tx, bool discard)
{
    try {
        if (discard)
            tx.execute(kRollback);
        tx.execute(kRelease);
    } catch (...) {
        throw SyncSpeculativeRollbackFailure();
    }
}

[[noreturn]] void requireCanonicalEntityId()
{
    throw ArgumentError(QStringLiteral("entityId"), QStringLiteral("A nonempty, already-canonical entity ID is required."));
}

// The form receivers require of a delete's deleted_at: clinical resources carry the six-digit
// clinical form, every other entity the canonical UTC rendering (three fraction digits, three
// more only when the microseconds are not zero).
bool isReceivableDeletedAt(SyncEntityType type, const QString& text, Instant instant)
{
    QString rendering = SyncLegacyTimestamp::canonicalUtcRendering(instant);
    if (type == SyncEntityType::clinicalResource && rendering.size() >= 5 && rendering.at(rendering.size() - 5) == u'.')
        rendering.insert(rendering.size() - 1, QStringLiteral("000"));
    return text == rendering;
}

void validatePayloadIdentityAndAction(SyncAction action, SyncEntityType type, const QString& entityId,
                                      const JsonObject& payload)
{
    const QString field = SyncPayloadContracts::canonicalIdField(type);
    if (payload.value(field) != JsonValue(entityId))
        throw FormatError(QStringLiteral("Sync payload ") + field + QStringLiteral(" must exactly match the event entity ID."));
    const JsonValue& deletedAt = payload.value(kDeletedAt);
    if (action == SyncAction::upsert) {
        if (!deletedAt.isNull())
            throw FormatError(QStringLiteral("A sync upsert must describe a live entity."));
        return;
    }
    const QString* text = deletedAt.stringPtr();
    if (!text || !TextUtils::isCanonical(*text))
        throw FormatError(QStringLiteral("A sync delete requires a canonical deleted_at timestamp."));
    Instant instant;
    try {
        instant = SyncLegacyTimestamp::parseUtc(deletedAt, SyncEpochUnit::rejectNumeric);
    } catch (const FormatError&) {
        throw FormatError(QStringLiteral("A sync delete requires a valid UTC deleted_at timestamp."));
    }
    if (!SyncLegacyTimestamp::isCanonicalUtcRendering(*text, instant) || !isReceivableDeletedAt(type, *text, instant))
        throw FormatError(QStringLiteral("A sync delete requires a canonical UTC deleted_at timestamp."));
}

// The payload's canonical text as stored, and the hex SHA-256 of its UTF-8 bytes.
struct ReceivablePayload {
    QString text;
    QString hash;
};

// A local event is only written when a peer would accept it: its envelope is refused as the
// receiver's byte path would refuse it (wire preflight, strict reader, record checks, tenant
// proof). A lone surrogate in any text, for one, passes the canonical writer but not the
// preflight. The caller has run the payload contracts on this payload and derived the id under
// this tenant. The payload's text is the envelope's own, so written once.
ReceivablePayload requireReceivable(const SyncEventRecord& record, const QString& tenantNamespace)
{
    try {
        const SyncEventCodec::ReceivableEnvelope encoded =
            SyncEventCodec::encodeV2Receivable(record, tenantNamespace, {true, true});
        const QByteArrayView payload = encoded.payloadUtf8();
        return {QString::fromUtf8(payload), ByteCodecs::hexEncode(CryptoPrimitives::sha256(payload))};
    } catch (const FormatError& error) {
        throw FormatError(QStringLiteral("sync_event_refused_by_receivers:") + error.message());
    }
}

QString canonicalPatientStateId(const QString& id)
{
    const QString upper = TextUtils::trim(id).toUpper();
    const bool digits = !upper.isEmpty() && std::all_of(upper.begin(), upper.end(), [](QChar c) {
        return c.unicode() >= u'0' && c.unicode() <= u'9';
    });
    return digits ? QStringLiteral("P") + upper : upper;
}

QStringList patientAliases(const QString& canonical)
{
    QStringList out{canonical};
    const QString digits = canonical.mid(1);
    if (canonical.startsWith(u'P') && !digits.isEmpty()
        && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }))
        out.append(digits);
    return out;
}

QString placeholders(qsizetype count, int first)
{
    QStringList marks;
    for (qsizetype i = 0; i < count; ++i)
        marks.append(u'?' + QString::number(first + i));
    return marks.join(QStringLiteral(", "));
}

struct PreparedSeed {
    QString eventId;
    SyncEntityType entityType;
    QString entityId;
    QString stateEntityId;
    SyncAction action;
    QString sourceDeviceId;
    QString version;
    QString payload;
    QString payloadHash;
    QString createdAt;
};

// The device's sync_clock row, or none.
std::optional<SyncHybridClock::ClockRow> readClockRow(Database& tx, const QString& deviceId)
{
    const auto rows =
        tx.query(QStringLiteral("SELECT physical_micros, logical FROM sync_clock WHERE device_id = ?1"), {deviceId});
    if (rows.isEmpty())
        return std::nullopt;
    const SqlValue& p = rows.first().at(0);
    const SqlValue& l = rows.first().at(1);
    if (p.type() != SqlValue::Type::Integer || l.type() != SqlValue::Type::Integer)
        throw StateError(QStringLiteral("sync_clock_row_invalid"));
    return SyncHybridClock::ClockRow{p.integer(), l.integer()};
}

QString stateKey(SyncEntityType type, const QString& id) { return type.entityType() + QChar(u'\0') + id; }

// The highest (physical, logical) among this device's outbox rows whose version could be at or
// above physicalMicros, or none. Every writer stores a version's canonical text, whose physical
// part has no leading zeros: such a text at or above physicalMicros sorts at or after its digits
// unless its physical part is longer, and the rows with a physical part of another length are
// read too (judged here, not by their order). A text that does not read as a version cannot
// equal a version's canonical text.
std::optional<std::pair<std::int64_t, std::int64_t>> outboxCeiling(Database& tx, const QString& deviceId,
                                                                   std::int64_t physicalMicros)
{
    const QString digits = QString::number(physicalMicros);
    std::optional<std::pair<std::int64_t, std::int64_t>> ceiling;
    for (const auto& row : tx.query(QStringLiteral("SELECT version FROM drive_outbox WHERE source_device_id = ?1 AND "
                                                   "version IS NOT NULL AND (version >= ?2 OR instr(version, '-') <> ?3)"),
                                    {deviceId, digits, qint64(digits.size() + 1)})) {
        const SqlValue& text = row.at(0);
        if (text.type() != SqlValue::Type::Text)
            return std::pair<std::int64_t, std::int64_t>{std::numeric_limits<std::int64_t>::max(), 0};
        try {
            const SyncVersion v = SyncVersion::parse(text.text());
            const std::pair<std::int64_t, std::int64_t> at{v.physicalMicros(), v.logical()};
            if (!ceiling || *ceiling < at)
                ceiling = at;
        } catch (const FormatError&) {
        }
    }
    return ceiling;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

SyncEventStore::SyncEventStore(std::shared_ptr<Database> db, const QString& deviceId, const QString& tenantNamespace,
                               std::shared_ptr<const Clock> clock, std::shared_ptr<SyncSequenceAllocator> allocator)
    : _db(std::move(db)), _deviceId(TextUtils::trim(deviceId)), _tenantNamespace(TextUtils::trim(tenantNamespace)),
      _clock(std::move(clock)), _allocator(std::move(allocator))
{
    if (_tenantNamespace.isEmpty())
        throw ArgumentError(QStringLiteral("tenantNamespace"), QStringLiteral("A stable tenant namespace is required."));
    if (_deviceId.isEmpty())
        throw ArgumentError(QStringLiteral("deviceId"), QStringLiteral("A stable source device ID is required."));
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    if (!_allocator)
        _allocator = std::make_shared<DefaultSyncSequenceAllocator>();
    _defaultAllocator = dynamic_cast<DefaultSyncSequenceAllocator*>(_allocator.get()) != nullptr;
}

SyncEventStore::~SyncEventStore() = default;

bool SyncEventStore::isBoundTo(const std::shared_ptr<Database>& db, const QString& deviceId,
                               const QString& tenantNamespace) const
{
    return db == _db && deviceId == _deviceId && tenantNamespace == _tenantNamespace;
}

void SyncEventStore::runSpeculativeInTransaction(Database& tx,
                                                 const std::function<void(const std::function<void()>&)>& action)
{
    tx.execute(kSavepoint);
    bool discard = false;
    try {
        action([&discard] { discard = true; });
    } catch (...) {
        undoSavepoint(tx);
        throw;
    }
    endSavepoint(tx, discard);
}

namespace {

// Patients and visits: what the record held before a local write, so that the event names the
// version of every field it leaves unchanged (see SyncFieldMerge).
struct FieldsBefore {
    SyncLogicalIdentity identity;
    std::optional<JsonObject> payload;
    SyncFieldMerge::Versions versions;
    std::optional<SyncVersion> base;
};

std::optional<FieldsBefore> fieldsBefore(Database& tx, SyncAction action, SyncEntityType type, const QString& entityId)
{
    if (action != SyncAction::upsert || !SyncFieldMerge::merges(type))
        return std::nullopt;
    FieldsBefore before;
    before.identity = SyncApplyLedger::logicalIdentity(type, entityId);
    const auto state = SyncApplyLedger::effectiveState(tx, type, before.identity.aliases);
    if (state)
        before.base = state->version;
    const auto current = SyncCurrentRecordReader::read(tx, type, entityId);
    if (current && current->action == SyncAction::upsert)
        before.payload = current->payload;
    // A first registration has nothing to weigh (the common case of a bulk import).
    if (state || current)
        before.versions = SyncFieldMerge::current(tx, type, before.identity, state);
    return before;
}

// The payload's field-version member. The same version again (an exact duplicate, or a
// collision judged later): what the record held before it is gone, so the event keeps the
// member it was stored with (and `before` is dropped).
void addFieldMember(Database& tx, SyncEntityType type, const QString& eventId, const SyncVersion& version,
                    std::optional<FieldsBefore>& before, JsonObject& payload, SyncFieldMerge::Versions& claims)
{
    if (before && before->base && before->base->compareTo(version) >= 0) {
        const SqlValue stored = tx.queryValue(QStringLiteral("SELECT payload FROM drive_outbox WHERE id = ?"), {eventId});
        const auto decoded = stored.isNull() ? std::nullopt : SyncUntrustedJsonText::read(stored.toText());
        if (decoded && decoded->isObject())
            if (const JsonValue* member = decoded->toObject().find(SyncFieldMerge::kMember))
                payload.insert(SyncFieldMerge::kMember, *member);
        before.reset();
    } else if (before && !payload.contains(SyncFieldMerge::kMember)) {
        if (const auto member = SyncFieldMerge::memberFor(type, before->payload, payload, before->versions, before->base,
                                                          version, claims))
            payload.insert(SyncFieldMerge::kMember, *member);
    }
}

// The outbox rows with this event id or with this version and source: true for an exact
// duplicate of the id's row; any other collision is refused. The id collision is judged first.
bool isExactDuplicate(const QList<SqlRow>& existing, const QString& eventId, const QString& action,
                      const QString& entityType, const QString& entityId, const QString& payloadText,
                      const QString& versionText, const QString& deviceId, const QString& payloadHash)
{
    const SqlValue eventIdValue(eventId);
    bool duplicate = false;
    for (const SqlRow& r : existing) {
        if (r.at(0) != eventIdValue)
            continue;
        duplicate = r.at(1) == SqlValue(action) && r.at(2) == SqlValue(entityType) && r.at(3) == SqlValue(entityId)
                    && r.at(4) == SqlValue(payloadText) && r.at(5) == SqlValue(versionText)
                    && r.at(6) == SqlValue(deviceId) && r.at(7) == SqlValue(payloadHash);
        if (!duplicate)
            throw StateError(QStringLiteral("A deterministic sync event ID collided with different content."));
        break;
    }
    // Every other row here shares the version and source (only the id row can match the first term).
    for (const SqlRow& r : existing)
        if (r.at(0).toText() != eventId)
            throw StateError(QStringLiteral("A sync version/source pair cannot be reused by a different event."));
    return duplicate;
}

void refuseOwnDuplicate()
{
    throw StateError(QStringLiteral("A sync event duplicated an outbox row written by its own domain write."));
}

}  // namespace

// One append as it goes.
struct SyncEventStore::Append {
    Database& tx;
    const Mutation& m;
    HeldCounters* held;  // a whole-transaction batch's counters, or none
    // Cleared when the batch's outbox ceiling shows that no stored row can collide.
    bool readOutbox = true;
    std::optional<SyncEventRecord> written;
};

// 1. The device's hybrid clock, persisted in this transaction (or held by the batch).
SyncVersion SyncEventStore::allocateVersion(Append& a)
{
    if (HeldCounters* held = a.held) {
        if (!held->clockLoaded) {
            held->loadedClock = readClockRow(a.tx, _deviceId);
            held->clock = held->loadedClock;
            held->clockLoaded = true;
        }
        const SyncVersion version = SyncHybridClock::allocate(SyncHybridClock::syncUtcNowMicros(*_clock), held->clock, _deviceId);
        held->clock = SyncHybridClock::ClockRow{version.physicalMicros(), version.logical()};
        return version;
    }
    const std::optional<SyncHybridClock::ClockRow> stored = readClockRow(a.tx, _deviceId);
    const SyncVersion version = SyncHybridClock::allocate(SyncHybridClock::syncUtcNowMicros(*_clock), stored, _deviceId);
    a.tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_clock (device_id, physical_micros, logical) VALUES (?1, ?2, ?3)"),
                 {_deviceId, qint64(version.physicalMicros()), qint64(version.logical())});
    return version;
}

// 2. The per-clinic sequence (held by the batch with the default allocator).
std::int64_t SyncEventStore::allocateSequence(Append& a)
{
    if (a.held && _defaultAllocator) {
        if (!a.held->sequences) {
            a.held->loadedSequences = DefaultSyncSequenceAllocator::read(a.tx, _tenantNamespace, _deviceId);
            a.held->sequences = a.held->loadedSequences;
        }
        return DefaultSyncSequenceAllocator::step(*a.held->sequences).sequence;
    }
    return _allocator->next(a.tx, _tenantNamespace, _deviceId).sequence;
}

void SyncEventStore::writeEvent(Append& a, const SyncVersion& version, const std::function<void()>& discard)
{
    Database& tx = a.tx;
    const Mutation& m = a.m;
    // 2-4. Sequence, event id, created time.
    const std::int64_t sequence = allocateSequence(a);
    const QString eventId = eventIdFor(m.action, _deviceId, m.entityId, m.entityType, _tenantNamespace, version);
    const QString createdAt = SyncEventCodec::createdAtFor(version.physicalMicros());
    std::optional<FieldsBefore> before = fieldsBefore(tx, m.action, m.entityType, m.entityId);
    // 5-8. The domain write, its payload and the payload's checks.
    m.write(tx, version);
    JsonObject payload = m.payload(version);
    SyncFieldMerge::Versions claims;
    addFieldMember(tx, m.entityType, eventId, version, before, payload, claims);
    SyncPayloadContracts::checkForStorage(m.action, m.entityType, payload, SyncPayloadContracts::currentSchemaVersion);
    validatePayloadIdentityAndAction(m.action, m.entityType, m.entityId, payload);
    // 9. The record, and what a receiver would make of it.
    SyncEventRecord record(eventId, m.entityType, m.entityId, m.action, version, _deviceId,
                           SyncPayloadContracts::currentSchemaVersion, payload);
    const auto [payloadText, payloadHash] = requireReceivable(record, _tenantNamespace);
    const QString action = m.action.action();
    const QString entityType = m.entityType.entityType();
    const QString versionText = version.encode();
    // 10-11. Collisions with what the outbox already holds: the row with this event id, and the
    // rows with this version and source, in one read (the id's unique index and the
    // version/source index, merged by SQLite).
    const QList<SqlRow> existing =
        a.readOutbox ? tx.query(QStringLiteral("SELECT id, action, entity_type, entity_id, payload, version, "
                                               "source_device_id, payload_hash FROM drive_outbox WHERE id = ?1 OR "
                                               "(version = ?2 AND source_device_id = ?3)"),
                                {SqlValue(eventId), versionText, _deviceId})
                     : QList<SqlRow>{};
    // 12. An exact duplicate: nothing of this attempt stays.
    if (isExactDuplicate(existing, eventId, action, entityType, m.entityId, payloadText, versionText, _deviceId,
                         payloadHash)) {
        discard();
        return;
    }
    // 13. State row and outbox row, each behind the fence.
    const auto fence = [&] {
        if (m.fence && !m.fence(tx))
            throw StateError(QStringLiteral("sync_mutation_post_write_fence_denied"));
    };
    fence();
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                              "last_event_id, payload_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
               {entityType, m.entityId, versionText, m.action == SyncAction::delete_ ? 1 : 0, eventId, payloadHash,
                createdAt});
    // Kept for the rules below a delete or an erasure, which weigh every event of the entity this
    // device knows, its own included (the outbox row may be cleaned).
    SyncApplyLedger::recordLocalEvent(tx, eventId, m.entityType, m.entityId, m.action, versionText, payloadHash);
    // The local event carries every field's version: nothing is outside it.
    if (before)
        SyncFieldMerge::store(tx, m.entityType, before->identity.canonicalId,
                              SyncFieldMerge::join(before->versions, claims), {}, version);
    else if (m.action == SyncAction::delete_)
        SyncFieldMerge::clearOutside(tx, m.entityType, SyncApplyLedger::logicalIdentity(m.entityType, m.entityId).canonicalId);
    if (const JsonValue& deletedAt = payload.value(QStringLiteral("deleted_at"));
        m.action == SyncAction::delete_ && deletedAt.isString())
        SyncApplyLedger::recordDeleteTime(tx, eventId, deletedAt.toString());
    fence();
    tx.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, created_at, status, "
                              "version, source_device_id, payload_hash, v2_clinic_id, v2_sequence) VALUES (?1, ?2, ?3, "
                              "?4, ?5, ?6, 'pending', ?7, ?8, ?9, ?10, ?11)"),
               {eventId, action, entityType, m.entityId, payloadText, createdAt, versionText, _deviceId, payloadHash,
                _tenantNamespace, qint64(sequence)});
    fence();
    a.written.emplace(std::move(record));
}

// With held counters the clock step is in memory: nothing to undo in the database unless the
// attempt runs under the savepoint (an outbox row carries its event id), whose rollback also
// puts the held counters back.
void SyncEventStore::appendWithHeldCounters(Append& a)
{
    HeldCounters& held = *a.held;
    const HeldCounters before = held;
    std::optional<SyncVersion> version;
    bool savepointNeeded = false;
    try {
        version = allocateVersion(a);
        if (!held.outboxCeilingRead) {
            held.outboxCeiling = outboxCeiling(a.tx, _deviceId, version->physicalMicros());
            held.outboxCeilingRead = true;
        }
        // Versions only rise within the batch and an event id is derived from its version, so
        // above the ceiling neither the id nor the version/source pair can be stored.
        a.readOutbox = held.outboxCeiling
                       && std::pair<std::int64_t, std::int64_t>{version->physicalMicros(), version->logical()}
                              <= *held.outboxCeiling;
        if (a.readOutbox) {
            const QString eventId = eventIdFor(a.m.action, _deviceId, a.m.entityId, a.m.entityType, _tenantNamespace, *version);
            savepointNeeded =
                !a.tx.query(QStringLiteral("SELECT 1 FROM drive_outbox WHERE id = ?1 LIMIT 1"), {eventId}).isEmpty();
        }
    } catch (...) {
        held = before;
        throw;
    }
    if (!savepointNeeded) {
        writeEvent(a, *version, refuseOwnDuplicate);
        return;
    }
    a.tx.execute(kSavepoint);
    bool discard = false;
    try {
        writeEvent(a, *version, [&discard] { discard = true; });
    } catch (...) {
        held = before;
        undoSavepoint(a.tx);
        throw;
    }
    endSavepoint(a.tx, discard);
    if (discard)
        held = before;
}

// Every failure here rolls the whole transaction back, so the savepoint is only needed for the
// one outcome that keeps the transaction: an exact duplicate of an outbox row, whose writes are
// discarded. When no outbox row carries this attempt's event id (the id depends only on the
// version and the entity, both known before the write), no duplicate can arise and the
// savepoint, which copies every page the write touches, is released after the clock step (the
// clock step itself stays undoable until the check).
void SyncEventStore::appendInWholeTransaction(Append& a)
{
    bool savepointNeeded = false;
    std::optional<SyncVersion> version;
    a.tx.execute(kSavepoint);
    try {
        version = allocateVersion(a);
        const QString eventId = eventIdFor(a.m.action, _deviceId, a.m.entityId, a.m.entityType, _tenantNamespace, *version);
        savepointNeeded = !a.tx.query(QStringLiteral("SELECT 1 FROM drive_outbox WHERE id = ?1 LIMIT 1"), {eventId}).isEmpty();
    } catch (...) {
        undoSavepoint(a.tx);
        throw;
    }
    if (!savepointNeeded) {
        endSavepoint(a.tx, false);
        writeEvent(a, *version, refuseOwnDuplicate);
        return;
    }
    // An outbox row with this id exists: the whole attempt runs under the savepoint.
    bool discard = false;
    try {
        writeEvent(a, *version, [&discard] { discard = true; });
    } catch (...) {
        undoSavepoint(a.tx);
        throw;
    }
    endSavepoint(a.tx, discard);
}

std::optional<SyncEventRecord> SyncEventStore::appendMutation(Database& tx, const Mutation& m, AppendScope scope,
                                                              HeldCounters* held)
{
    if (!TextUtils::isCanonical(m.entityId))
        requireCanonicalEntityId();
    Append a{tx, m, scope == AppendScope::wholeTransaction ? held : nullptr};
    if (a.held)
        appendWithHeldCounters(a);
    else if (scope == AppendScope::wholeTransaction)
        appendInWholeTransaction(a);
    else
        runSpeculativeInTransaction(tx, [&](const std::function<void()>& discard) { writeEvent(a, allocateVersion(a), discard); });
    return std::move(a.written);
}

void SyncEventStore::observeIncomingVersion(Database& tx, const SyncVersion& version, const QString& localDeviceId)
{
    if (const auto next = SyncHybridClock::observe(readClockRow(tx, localDeviceId), version, localDeviceId))
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_clock (device_id, physical_micros, logical) VALUES (?1, ?2, ?3)"),
                   {localDeviceId, qint64(next->physicalMicros), qint64(next->logical)});
}

QList<SyncEventRecord> SyncEventStore::commitOne(const Mutation& mutation)
{
    if (!TextUtils::isCanonical(mutation.entityId))
        requireCanonicalEntityId();
    return _db->transaction([&](Database& tx) {
        QList<SyncEventRecord> events;
        if (auto record = appendMutation(tx, mutation, AppendScope::wholeTransaction))
            events.append(std::move(*record));
        return events;
    });
}

void SyncEventStore::writeHeldCounters(Database& tx, const HeldCounters& held)
{
    if (held.clock && held.clock != held.loadedClock)
        tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_clock (device_id, physical_micros, logical) VALUES (?1, ?2, ?3)"),
                   {_deviceId, qint64(held.clock->physicalMicros), qint64(held.clock->logical)});
    if (held.sequences && held.sequences != held.loadedSequences)
        DefaultSyncSequenceAllocator::write(tx, _tenantNamespace, _deviceId, *held.sequences);
}

void SyncMutationBatch::run(const SyncEventStore::Mutation& mutation)
{
    try {
        // The batch commits whole or not at all (its first failure fails it).
        auto record = _store.appendMutation(_tx, mutation, SyncEventStore::AppendScope::wholeTransaction,
                                            _held ? &*_held : nullptr);
        if (!record)
            ++_discarded;
        if (record && _collect)
            _records.append(std::move(*record));
    } catch (...) {
        if (!_firstFailure)
            _firstFailure = std::current_exception();
        throw;
    }
}

QList<SyncEventRecord> SyncEventStore::runBatch(bool collect, const std::function<void(SyncMutationBatch&)>& body)
{
    return _db->transaction([&](Database& tx) {
        SyncMutationBatch batch(*this, tx, collect);
        body(batch);  // a failure of the body rolls back and is rethrown as it is
        if (batch._firstFailure)
            std::rethrow_exception(batch._firstFailure);
        if (batch._held)
            writeHeldCounters(tx, *batch._held);
        return batch._records;
    });
}

// ---------------------------------------------------------------------------------------------
// Seeding

int SyncEventStore::seedMissingStateBatch(const QList<SyncSeedRecord>& records, const QString& bootstrapOwnerToken,
                                          const QString& tenantNamespace)
{
    // Every record is prepared before the transaction, so one bad record writes nothing.
    QList<PreparedSeed> prepared;
    prepared.reserve(records.size());
    for (const SyncSeedRecord& r : records) {
        if (!TextUtils::isCanonical(r.entityId))
            requireCanonicalEntityId();
        if (!TextUtils::isCanonical(r.sourceDeviceId) || r.sourceDeviceId != r.version.sourceDeviceId())
            throw FormatError(QStringLiteral("A seed source must be canonical and match its version device."));
        SyncPayloadContracts::checkForStorage(r.action, r.entityType, r.payload, SyncPayloadContracts::currentSchemaVersion);
        validatePayloadIdentityAndAction(r.action, r.entityType, r.entityId, r.payload);
        const QString eventId = eventIdFor(r.action, r.sourceDeviceId, r.entityId, r.entityType, _tenantNamespace, r.version);
        SyncEventRecord record(eventId, r.entityType, r.entityId, r.action, r.version, r.sourceDeviceId,
                               SyncPayloadContracts::currentSchemaVersion, r.payload);
        const QString payloadText = SyncCanonicalJson::encode(SyncCanonicalJson::snapshot(record.payload()));
        prepared.append(PreparedSeed{
            eventId, r.entityType, r.entityId,
            r.entityType == SyncEntityType::patient ? canonicalPatientStateId(r.entityId) : r.entityId, r.action,
            r.sourceDeviceId, r.version.encode(), payloadText,
            ByteCodecs::hexEncode(CryptoPrimitives::sha256(payloadText.toUtf8())),
            SyncEventCodec::createdAtFor(r.version.physicalMicros())});
    }

    return _db->transaction([&](Database& tx) {
        int seeded = 0;
        for (qsizetype start = 0; start < prepared.size(); start += kSeedChunk) {
            const qsizetype end = std::min<qsizetype>(prepared.size(), start + kSeedChunk);
            // 1. The chunk's entities that already have sync state.
            QHash<SyncEntityType::Value, QStringList> idsByType;
            for (qsizetype i = start; i < end; ++i) {
                const PreparedSeed& s = prepared[i];
                if (s.entityType == SyncEntityType::patient)
                    idsByType[s.entityType.value()] += patientAliases(s.stateEntityId);
                else
                    idsByType[s.entityType.value()].append(s.entityId);
            }
            QSet<QString> existing;
            for (auto it = idsByType.begin(); it != idsByType.end(); ++it) {
                const SyncEntityType type(it.key());
                QList<SqlValue> args{type.entityType()};
                for (const QString& id : it.value())
                    args.append(id);
                const bool patient = type == SyncEntityType::patient;
                const QString column = patient ? QStringLiteral("UPPER(TRIM(entity_id))") : QStringLiteral("entity_id");
                // Patient states are matched by expression; without the hint SQLite walks every
                // patient state through the primary key for each chunk, and the set-up of a large
                // clinic grows with the square of its patients.
                const auto rows = tx.query(QStringLiteral("SELECT entity_id FROM sync_entity_state ")
                                               + (patient ? QStringLiteral("INDEXED BY idx_sync_entity_state_canonical_id ")
                                                          : QString())
                                               + QStringLiteral("WHERE entity_type = ?1 AND ") + column + QStringLiteral(" IN (")
                                               + placeholders(it.value().size(), 2) + u')',
                                           args);
                for (const auto& row : rows) {
                    const QString id = row.at(0).toText();
                    existing.insert(stateKey(type, patient ? canonicalPatientStateId(id) : id));
                }
            }
            // 2. The first seed of each entity without state.
            QList<const PreparedSeed*> kept;
            for (qsizetype i = start; i < end; ++i) {
                const QString key = stateKey(prepared[i].entityType, prepared[i].stateEntityId);
                if (existing.contains(key))
                    continue;
                existing.insert(key);
                kept.append(&prepared[i]);
            }
            if (kept.isEmpty())
                continue;
            // 3. Outbox rows with the kept ids, or with the version and source of a kept seed (the
            //    only pairs looked up below). Asking for every row of the kept sources instead
            //    read the whole outbox of this device once per chunk.
            QList<SqlValue> args;
            for (const PreparedSeed* s : kept)
                args.append(s->eventId);
            QString pairs;
            QSet<QString> pairSet;
            for (const PreparedSeed* s : kept) {
                const QString pair = s->version + QChar(u'\0') + s->sourceDeviceId;
                if (pairSet.contains(pair))
                    continue;
                pairSet.insert(pair);
                const int at = int(args.size()) + 1;
                pairs += QStringLiteral(" OR (version = ?%1 AND source_device_id = ?%2)").arg(at).arg(at + 1);
                args.append(s->version);
                args.append(s->sourceDeviceId);
            }
            const auto rows = tx.query(
                QStringLiteral("SELECT id, action, entity_type, entity_id, payload, version, source_device_id, payload_hash "
                               "FROM drive_outbox WHERE id IN (")
                    + placeholders(kept.size(), 1) + u')' + pairs,
                args);
            QHash<QString, SqlRow> byId;
            QHash<QString, QSet<QString>> idsByPair;
            for (const auto& row : rows) {
                byId.insert(row.at(0).toText(), row);
                idsByPair[row.at(5).toText() + QChar(u'\0') + row.at(6).toText()].insert(row.at(0).toText());
            }
            // 4. Each kept seed.
            for (const PreparedSeed* s : kept) {
                bool queued = false;
                if (auto it = byId.find(s->eventId); it != byId.end()) {
                    const SqlRow& r = it.value();
                    queued = r.at(1) == SqlValue(s->action.action()) && r.at(2) == SqlValue(s->entityType.entityType())
                             && r.at(3) == SqlValue(s->entityId) && r.at(4) == SqlValue(s->payload)
                             && r.at(5) == SqlValue(s->version) && r.at(6) == SqlValue(s->sourceDeviceId)
                             && r.at(7) == SqlValue(s->payloadHash);
                    if (!queued)
                        throw StateError(QStringLiteral("A deterministic sync event ID collided with different content."));
                }
                QSet<QString>& users = idsByPair[s->version + QChar(u'\0') + s->sourceDeviceId];
                for (const QString& other : users)
                    if (other != s->eventId)
                        throw StateError(QStringLiteral("A sync version/source pair cannot be reused by a different event."));
                users.insert(s->eventId);
                tx.execute(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                                          "last_event_id, payload_hash, updated_at, bootstrap_tenant_namespace, "
                                          "bootstrap_owner_token) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
                           {s->entityType.entityType(), s->stateEntityId, s->version,
                            s->action == SyncAction::delete_ ? 1 : 0, s->eventId, s->payloadHash, s->createdAt,
                            tenantNamespace, bootstrapOwnerToken});
                SyncApplyLedger::recordLocalEvent(tx, s->eventId, s->entityType, s->entityId, s->action, s->version,
                                                  s->payloadHash);
                if (!queued)
                    tx.execute(QStringLiteral("INSERT INTO drive_outbox (id, action, entity_type, entity_id, payload, "
                                              "created_at, status, version, source_device_id, payload_hash, "
                                              "bootstrap_tenant_namespace, bootstrap_owner_token, v2_clinic_id) VALUES "
                                              "(?1, ?2, ?3, ?4, ?5, ?6, 'bootstrap_pending', ?7, ?8, ?9, ?10, ?11, ?12)"),
                               {s->eventId, s->action.action(), s->entityType.entityType(), s->entityId, s->payload,
                                s->createdAt, s->version, s->sourceDeviceId, s->payloadHash, tenantNamespace,
                                bootstrapOwnerToken, tenantNamespace});
                ++seeded;
            }
        }
        return seeded;
    });
}

// ---------------------------------------------------------------------------------------------

QString SyncEventStore::eventIdFor(SyncAction action, QStringView sourceDeviceId, QStringView entityId,
                                   SyncEntityType entityType, QStringView tenantNamespace, const SyncVersion& version)
{
    if (!TextUtils::isCanonical(entityId))
        throw ArgumentError(QStringLiteral("entityId"),
                            QStringLiteral("A nonempty, already-canonical entity ID is required."), entityId.toString());
    QString joined;
    joined.reserve(96 + tenantNamespace.size() + sourceDeviceId.size() + entityId.size());
    joined += u"tessaro-sync-event-v2|";
    joined += tenantNamespace;
    joined += u'|';
    joined += sourceDeviceId;
    joined += u'|';
    joined += entityType.entityType();
    joined += u'|';
    joined += entityId;
    joined += u'|';
    joined += action.action();
    joined += u'|';
    joined += version.encode();
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(joined.toUtf8()));
}
