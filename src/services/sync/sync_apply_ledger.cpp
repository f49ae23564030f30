/*
 * Keeps the SQL record of sync events and ranks versions, so that the newest write to an entity
 * can be told from older ones. An entity id is first turned into a canonical id with its aliases,
 * and the state and event lookups then search by those aliases. State rows hold the current
 * winner, while the ledger and local event tables hold the individual events, read together when
 * the newest upsert or delete is wanted. The functions share no memory: what connects them is the
 * tables, reached through the transaction the caller passes in. Comparing and writing are separate
 * steps, so a caller compares before it writes a state.
 */
#include "services/sync/sync_apply_ledger.h"

#include "runtime/format_error.h"
#include "runtime/instant.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_patient_state_identity.h"
#include "services/sync/sync_validated_event.h"
#include "storage/database.h"

#include <algorithm>

namespace {

// Empty text is not a number, so a bare "P" gets no numeric alias. Only ASCII digits count, which
// leaves other Unicode digits as plain text.
bool allDigits(QStringView text)
{
    if (text.isEmpty())
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// These two types share one id spelling rule: trimmed, upper case, with "12" and "P12" meaning the
// same entity.
bool isPatientLike(SyncEntityType type) { return type == SyncEntityType::patient || type == SyncEntityType::rating; }

// The statement tail and arguments that select the state rows of the aliases.
std::pair<QString, QList<SqlValue>> selection(SyncEntityType type, const QStringList& aliases)
{
    if (type == SyncEntityType::patient) {
        // The predicate's arguments cover only its own condition, so the type goes in front to
        // match the first placeholder.
        auto [args, condition] = SyncPatientStateIdentity::predicate(aliases);
        args.prepend(type.entityType());
        return {QStringLiteral("entity_type = ? AND ") + condition, args};
    }
    QList<SqlValue> args{type.entityType()};
    for (const QString& a : aliases)
        args.append(a);
    // One placeholder per alias, bound in the same order: two aliases give "IN (?,?)" after the
    // type.
    QStringList marks(aliases.size(), QStringLiteral("?"));
    return {QStringLiteral("entity_type = ? AND entity_id IN (") + marks.join(u',') + u')', args};
}

// A missing text compares as an empty one, so the two tie and both rank below any non-empty id.
int cmpText(const std::optional<QString>& a, const std::optional<QString>& b)
{
    return TextUtils::compareUtf16(a.value_or(QString()), b.value_or(QString()));
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

QList<SqlValue> textArgs(const QStringList& values)
{
    QList<SqlValue> out;
    for (const QString& v : values)
        out.append(v);
    return out;
}

}  // namespace

namespace {

const QString kDeleteTimes = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_apply_delete_times (event_id TEXT NOT NULL PRIMARY KEY, deleted_at TEXT NOT NULL)");

}  // namespace

const QString& SyncApplyLedger::deleteTimesTable() { return kDeleteTimes; }

// Recording the same event again replaces its time, so the last call wins.
void SyncApplyLedger::recordDeleteTime(Database& tx, const QString& eventId, const QString& deletedAt)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_apply_delete_times (event_id, deleted_at) VALUES (?, ?)"),
               {eventId, deletedAt});
}

std::optional<QString> SyncApplyLedger::deleteTimeOf(Database& tx, const QString& eventId)
{
    const QList<SqlRow> rows =
        tx.query(QStringLiteral("SELECT deleted_at FROM sync_apply_delete_times WHERE event_id = ?"), {eventId});
    // A missing row and a value that is not text give the same answer: no known time.
    if (rows.isEmpty() || rows.first().at(0).type() != SqlValue::Type::Text)
        return std::nullopt;
    return rows.first().at(0).text();
}

namespace {

const QString kLocalEvents = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_local_events (event_id TEXT NOT NULL PRIMARY KEY, entity_type TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, action TEXT NOT NULL, version TEXT NOT NULL, payload_hash TEXT)");
// The indexed expression has to stay the same as the one knownEvents searches by for patients and
// ratings, because SQLite uses an expression index only for a matching expression.
const QString kLocalEventsIndex = QStringLiteral(
    "CREATE INDEX IF NOT EXISTS idx_sync_local_events_entity ON sync_local_events(entity_type, UPPER(TRIM(entity_id)))");

struct KnownEvent {
    QString eventId;
    SyncVersion version;
    std::optional<QString> payloadHash;
};

// Every event of one action of the entity that this device knows: the ledger's (applied or
// stale) and its own.
QList<KnownEvent> knownEvents(Database& tx, SyncEntityType type, const SyncLogicalIdentity& identity, SyncAction action)
{
    const bool patientLike = isPatientLike(type);
    // Event rows keep the entity id as the event spelled it, so patient and rating ids are folded
    // while searching: a stored " p12 " is found by the alias "P12". Other types must match
    // exactly.
    const QString column = patientLike ? QStringLiteral("UPPER(TRIM(entity_id))") : QStringLiteral("entity_id");
    const QString marks = QStringList(identity.aliases.size(), QStringLiteral("?")).join(u',');
    const QString tail = QStringLiteral(" WHERE entity_type = ? AND action = ? AND ") + column + QStringLiteral(" IN (")
                         + marks + u')';
    QList<SqlValue> one{type.entityType(), action.action()};
    one += textArgs(identity.aliases);
    // The tail occurs in both halves of the union, hence the doubled arguments: two aliases make
    // four per half, eight in all. UNION ALL may return an event twice when both tables hold it,
    // which doesn't matter to callers that look for a maximum.
    const QList<SqlRow> rows =
        tx.query(QStringLiteral("SELECT event_id, version, payload_hash FROM sync_applied_events") + tail
                     + QStringLiteral(" UNION ALL SELECT event_id, version, payload_hash FROM sync_local_events") + tail,
                 one + one);
    QList<KnownEvent> out;
    for (const SqlRow& row : rows) {
        if (row.at(0).type() != SqlValue::Type::Text || row.at(1).type() != SqlValue::Type::Text)
            throw StateError(QStringLiteral("sync_applied_event_metadata_corrupt"));
        // The zero version only fills the field until the stored text has been parsed; a row that
        // fails to parse is never returned.
        KnownEvent e{row.at(0).text(), SyncVersion(0, 0, QString()), std::nullopt};
        try {
            e.version = SyncApplyLedger::readVersion(row.at(1).text());
        } catch (const FormatError&) {
            throw StateError(QStringLiteral("sync_applied_event_metadata_corrupt"));
        }
        // A hash that is not text is treated as absent here, whereas effectiveState rejects such a
        // row.
        if (row.at(2).type() == SqlValue::Type::Text)
            e.payloadHash = row.at(2).text();
        out.append(std::move(e));
    }
    return out;
}

}  // namespace

const QString& SyncApplyLedger::localEventsTable() { return kLocalEvents; }

const QString& SyncApplyLedger::localEventsIndex() { return kLocalEventsIndex; }

void SyncApplyLedger::recordLocalEvent(Database& tx, const QString& eventId, SyncEntityType type,
                                       const QString& entityId, SyncAction action, const QString& version,
                                       const QString& payloadHash)
{
    // The first record of an event id stays; a repeat changes nothing.
    tx.execute(QStringLiteral("INSERT OR IGNORE INTO sync_local_events (event_id, entity_type, entity_id, action, "
                              "version, payload_hash) VALUES (?, ?, ?, ?, ?, ?)"),
               {eventId, type.entityType(), entityId, action.action(), version, payloadHash});
}

bool SyncApplyLedger::outranksKnownUpserts(Database& tx, const SyncEventRecord& event,
                                           const SyncLogicalIdentity& identity)
{
    for (const KnownEvent& seen : knownEvents(tx, event.entityType(), identity, SyncAction::upsert)) {
        // Equal version and equal id also answer false, so an event already recorded as an upsert
        // does not outrank itself. Ask before its row is inserted. With no known upserts the
        // answer is true.
        const int c = event.version().compareTo(seen.version);
        if (c < 0 || (c == 0 && TextUtils::compareUtf16(event.id(), seen.eventId) <= 0))
            return false;
    }
    return true;
}

std::optional<SyncVersion> SyncApplyLedger::newestKnownUpsert(Database& tx, SyncEntityType type,
                                                              const SyncLogicalIdentity& identity)
{
    std::optional<SyncVersion> best;
    // On equal versions the first one found stays, which gives the same result since only the
    // version is returned.
    for (const KnownEvent& e : knownEvents(tx, type, identity, SyncAction::upsert))
        if (!best || e.version.compareTo(*best) > 0)
            best = e.version;
    return best;
}

std::optional<SyncStoredState> SyncApplyLedger::newestKnownDelete(Database& tx, SyncEntityType type,
                                                                  const SyncLogicalIdentity& identity)
{
    std::optional<SyncStoredState> best;
    for (KnownEvent& e : knownEvents(tx, type, identity, SyncAction::delete_)) {
        // All candidates carry the canonical id and the tombstone flag, so compareStoredState
        // decides by version and then by event id.
        SyncStoredState s{identity.canonicalId, e.version, true, e.eventId, e.payloadHash};
        if (!best || compareStoredState(s, *best) > 0)
            best = std::move(s);
    }
    return best;
}

SyncLogicalIdentity SyncApplyLedger::logicalIdentity(SyncEntityType type, const QString& entityId)
{
    // Other types keep their id untouched, including case and surrounding spaces.
    if (!isPatientLike(type))
        return {entityId, {entityId}};
    const QString upper = TextUtils::trim(entityId).toUpper();
    SyncLogicalIdentity identity;
    // Both " p12 " and "12" end as canonical "P12" with aliases "12" and "P12". Leading zeros are
    // kept, so "007" becomes "P007" and stays apart from "P7". An id such as "AB1" has itself as
    // its only alias.
    if (allDigits(upper)) {
        identity.canonicalId = QStringLiteral("P") + upper;
        identity.aliases = {identity.canonicalId, upper};
    } else {
        identity.canonicalId = upper;
        identity.aliases = {upper};
        if (upper.size() > 1 && upper.startsWith(u'P') && allDigits(QStringView(upper).mid(1)))
            identity.aliases.append(upper.mid(1));
    }
    std::sort(identity.aliases.begin(), identity.aliases.end(), TextUtils::lessUtf16);
    return identity;
}

SyncVersion SyncApplyLedger::readVersion(const QString& text)
{
    const auto v = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(text);
    return SyncVersion(v.physicalMicros, v.logical, v.sourceDeviceId);
}

// More than one alias may have its own row, for example "12" and "P12", so all are read and the
// greatest is kept. One malformed row fails the whole read, even if another row would have won.
std::optional<SyncStoredState> SyncApplyLedger::effectiveState(Database& tx, SyncEntityType type,
                                                               const QStringList& aliases)
{
    const auto [where, args] = selection(type, aliases);
    const QList<SqlRow> rows = tx.query(
        QStringLiteral("SELECT entity_id, version, is_tombstone, last_event_id, payload_hash FROM sync_entity_state "
                       "WHERE ")
            + where,
        args);
    std::optional<SyncStoredState> best;
    const auto corrupt = [] { return StateError(QStringLiteral("sync_entity_state_corrupt")); };
    for (const SqlRow& row : rows) {
        const SqlValue& id = row.at(0);
        const SqlValue& version = row.at(1);
        const SqlValue& tomb = row.at(2);
        const SqlValue& last = row.at(3);
        const SqlValue& hash = row.at(4);
        // Types are tested before values, so the tombstone is read as an integer only once it is
        // known to be one; anything but 0 or 1 is corrupt.
        if (id.type() != SqlValue::Type::Text || version.type() != SqlValue::Type::Text
            || tomb.type() != SqlValue::Type::Integer || (tomb.integer() != 0 && tomb.integer() != 1)
            || (!last.isNull() && last.type() != SqlValue::Type::Text)
            || (!hash.isNull() && hash.type() != SqlValue::Type::Text))
            throw corrupt();
        SyncStoredState state{id.text(), SyncVersion(0, 0, QString()), tomb.integer() == 1, std::nullopt, std::nullopt};
        try {
            state.version = readVersion(version.text());
        } catch (const FormatError&) {
            throw corrupt();
        }
        if (!last.isNull())
            state.lastEventId = last.text();
        if (!hash.isNull())
            state.payloadHash = hash.text();
        if (!best || compareStoredState(state, *best) > 0)
            best = std::move(state);
    }
    return best;
}

// Ranks by version, then tombstone over live, then last event id. The entity id comes last so that
// the winner among alias rows does not depend on the order the query returns them.
int SyncApplyLedger::compareStoredState(const SyncStoredState& a, const SyncStoredState& b)
{
    if (const int c = a.version.compareTo(b.version))
        return sign(c);
    if (a.tombstone != b.tombstone)
        return a.tombstone ? 1 : -1;
    if (const int c = cmpText(a.lastEventId, b.lastEventId))
        return sign(c);
    return sign(TextUtils::compareUtf16(a.entityId, b.entityId));
}

// Follows the order of compareStoredState without the entity id. At equal versions an upsert "e2"
// loses to a tombstone left by "e1", because the tombstone rule comes before the ids. The event
// that wrote the state compares as 0, which is not a win.
int SyncApplyLedger::compareIncomingToState(const SyncEventRecord& event, const SyncStoredState& state)
{
    if (const int c = event.version().compareTo(state.version))
        return sign(c);
    const bool incomingDelete = event.action() == SyncAction::delete_;
    if (incomingDelete && !state.tombstone)
        return 1;
    if (!incomingDelete && state.tombstone)
        return -1;
    return sign(TextUtils::compareUtf16(event.id(), state.lastEventId.value_or(QString())));
}

void SyncApplyLedger::writeState(Database& tx, SyncEntityType type, const SyncLogicalIdentity& identity,
                                 bool tombstone, const QString& eventId, const QString& payloadHash,
                                 const SyncVersion& version)
{
    // Nothing is compared here: whatever state exists is replaced, so the caller must already have
    // decided that the new one wins. Removing all alias rows first leaves a single row for the
    // entity.
    const auto [where, args] = selection(type, identity.aliases);
    // A patient's states are matched by expression; without the hint SQLite walks every
    // patient state through the primary key's covering index for a DELETE.
    tx.execute(QStringLiteral("DELETE FROM sync_entity_state ")
                   + (type == SyncEntityType::patient ? QStringLiteral("INDEXED BY idx_sync_entity_state_canonical_id ")
                                                      : QString())
                   + QStringLiteral("WHERE ") + where,
               args);
    const QString entityId =
        type == SyncEntityType::patient ? SyncPatientStateIdentity::canonical(identity.canonicalId) : identity.canonicalId;
    // The update time comes from the version and not from a clock, so the same winning event
    // yields the same row wherever it is written.
    tx.execute(QStringLiteral("INSERT INTO sync_entity_state (entity_type, entity_id, version, is_tombstone, "
                              "last_event_id, payload_hash, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)"),
               {type.entityType(), entityId, version.encode(), qint64(tombstone ? 1 : 0), eventId, payloadHash,
                versionIso(version)});
}

// The entity id is stored as the event gave it, not in canonical form; knownEvents folds the
// spelling when it reads.
void SyncApplyLedger::insertLedger(Database& tx, const SyncValidatedEvent& event, SyncApplyOutcome outcome,
                                   const QString& nowIso)
{
    const SyncEventRecord& r = event.record;
    tx.execute(QStringLiteral("INSERT INTO sync_applied_events (event_id, entity_type, entity_id, version, outcome, "
                              "applied_at, action, payload_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
               {r.id(), r.entityType().entityType(), r.entityId(), r.version().encode(), outcome.name(), nowIso,
                r.action().action(), event.payloadHash});
}

// Only the physical part is used, so versions that differ just in logical counter or device give
// the same text.
QString SyncApplyLedger::versionIso(const SyncVersion& version)
{
    return Instant::fromMicros(version.physicalMicros()).toIsoString();
}
