/*
 * Keeps events that could not be applied and tries them again later. receive and runDue both go
 * through attempt, which applies the record and passes along a terminal write: a quarantined
 * result stores the event beside its sync_quarantine row, a decided one settles the row and drops
 * the event. An exception from the apply is recorded in a transaction of its own. runDue picks its
 * work by joining the two tables on quarantine_id, so a held event without an open row there is
 * not tried.
 */
#include "services/sync/sync_quarantine_retry_driver.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_quarantine_schema.h"
#include "storage/database.h"

#include <algorithm>

namespace {

// quarantine_id is the key, so a quarantine row has at most one held event; the other columns hold
// what a retry needs to repeat the call.
const QString kHeld = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS sync_quarantine_held_events (quarantine_id TEXT NOT NULL PRIMARY KEY, "
    "transport TEXT NOT NULL, source_ref TEXT NOT NULL, policy TEXT NOT NULL, event_json TEXT NOT NULL)");

}  // namespace

// Both lambdas keep a reference to the engine, so it must outlive this driver.
SyncQuarantineRetryDriver::SyncQuarantineRetryDriver(std::shared_ptr<Database> db, SyncApplyEngine& engine,
                                                     std::shared_ptr<const Clock> clock)
    : SyncQuarantineRetryDriver(
          std::move(db),
          [&engine](const SyncEventRecord& record, SyncApplyPolicy policy, const SyncApplyEngine::TerminalWrite& terminal) {
              return engine.apply(record, policy, terminal);
          },
          [&engine] { return engine.primaryTenantNamespace(); }, std::move(clock))
{
}

SyncQuarantineRetryDriver::SyncQuarantineRetryDriver(std::shared_ptr<Database> db, Apply apply,
                                                     std::function<QString()> tenant, std::shared_ptr<const Clock> clock)
    : _db(std::move(db)), _apply(std::move(apply)), _tenant(std::move(tenant)), _clock(std::move(clock))
{
    // The empty deleter keeps the shared pointer from freeing the system clock, which the driver
    // does not own.
    if (!_clock)
        _clock = std::shared_ptr<const Clock>(&Clock::system(), [](const Clock*) {});
    installSchema(*_db);
}

void SyncQuarantineRetryDriver::installSchema(Database& db) { db.execute(kHeld); }

// Works in the caller's transaction, so the held event and its quarantine row are stored together
// or not at all. Replacing lets a retry write the same id again.
void SyncQuarantineRetryDriver::hold(Database& tx, const QString& quarantineId, const SyncEventRecord& record,
                                     const QString& transport, const QString& sourceRef, SyncApplyPolicy policy)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO sync_quarantine_held_events (quarantine_id, transport, "
                              "source_ref, policy, event_json) VALUES (?, ?, ?, ?, ?)"),
               {quarantineId, transport, sourceRef, policy.name(), encodeRecord(record)});
}

Instant SyncQuarantineRetryDriver::now() const { return _clock->now(); }

// Must keep the same keys as decodeRecord, which reads this text back for a retry. The policy is
// not part of it but has a column of its own.
QString SyncQuarantineRetryDriver::encodeRecord(const SyncEventRecord& r)
{
    return SyncCanonicalJson::encode(JsonValue(JsonObject{
        {QStringLiteral("id"), r.id()},
        {QStringLiteral("entity_type"), r.entityType().entityType()},
        {QStringLiteral("entity_id"), r.entityId()},
        {QStringLiteral("action"), r.action().action()},
        {QStringLiteral("version"), r.version().encode()},
        {QStringLiteral("source_device_id"), r.sourceDeviceId()},
        {QStringLiteral("schema_version"), JsonValue(qint64(r.schemaVersion()))},
        {QStringLiteral("payload"), r.payload()},
    }));
}

// Gives none for text that is not a JSON object and for a part refused with a FormatError; runDue
// then drops the event. Other exceptions pass through.
std::optional<SyncEventRecord> SyncQuarantineRetryDriver::decodeRecord(const QString& text)
{
    const JsonReader::Result parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        return std::nullopt;
    const JsonObject& o = parsed.value.toObject();
    try {
        const QString action = o.value(QStringLiteral("action")).toString();
        return SyncEventRecord(o.value(QStringLiteral("id")).toString(),
                               SyncEntityType::parse(o.value(QStringLiteral("entity_type")).toString()),
                               o.value(QStringLiteral("entity_id")).toString(),
                               action == QLatin1String("delete") ? SyncAction::delete_ : SyncAction::upsert,
                               SyncVersion::parse(o.value(QStringLiteral("version")).toString()),
                               o.value(QStringLiteral("source_device_id")).toString(),
                               o.value(QStringLiteral("schema_version")).toInteger(),
                               o.value(QStringLiteral("payload")));
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

SyncApplyResult SyncQuarantineRetryDriver::attempt(const SyncEventRecord& record, const QString& transport,
                                                   const QString& sourceRef, SyncApplyPolicy policy, bool& heldChanged)
{
    // Read once, so the quarantine row and the id computed when settling it use the same tenant
    // throughout the attempt.
    const QString tenant = _tenant();
    const auto hold = [&](Database& tx, const QString& quarantineId) {
        SyncQuarantineRetryDriver::hold(tx, quarantineId, record, transport, sourceRef, policy);
    };
    const SyncApplyEngine::TerminalWrite terminal = [&](Database& tx, const SyncApplyResult& result) {
        if (result.outcome() == SyncApplyOutcome::quarantined) {
            const auto r = SyncInboundQuarantine::record(tx, result.errorCode(), record.id(), now(),
                                                         result.payloadHash(), tenant, sourceRef, transport);
            hold(tx, r.quarantineId);
            heldChanged = true;
            return;
        }
        // Decided: the row of this item leaves the schedule with its held event, also when
        // the row carries no event id.
        if (!result.payloadHash())
            return;
        // The id is rebuilt from hash, tenant, source and transport instead of looked up, so these
        // must match what the row was recorded with. Without a hash it cannot be built, hence the
        // return above.
        const QString id = SyncQuarantineSchema::syncQuarantineIdFor(0, *result.payloadHash(), tenant, sourceRef,
                                                                     std::nullopt, transport);
        tx.execute(QStringLiteral("UPDATE sync_quarantine SET status = 'resolved' WHERE quarantine_id = ? AND status "
                                  "NOT IN ('resolved', 'superseded')"),
                   {id});
        // True only if a row was deleted: an event that applies at the first try was not held and
        // causes no notice.
        heldChanged =
            tx.execute(QStringLiteral("DELETE FROM sync_quarantine_held_events WHERE quarantine_id = ?"), {id}).changes > 0;
    };
    try {
        return _apply(record, policy, terminal);
    } catch (const std::exception&) {
        // The payload may be the very thing that cannot be hashed; the failure is then recorded
        // without a hash.
        std::optional<QString> hash;
        try {
            hash = SyncCanonicalJson::sha256Hex(JsonValue(record.payload()));
        } catch (const HalvyraError&) {
        }
        // Stored apart from the failed apply and before the rethrow, so the event is already held
        // when the caller sees the exception.
        _db->transaction([&](Database& tx) {
            const auto r = SyncInboundQuarantine::record(tx, QString::fromLatin1(kApplyFailedCode), record.id(), now(),
                                                         hash, tenant, sourceRef, transport);
            hold(tx, r.quarantineId);
        });
        heldChanged = true;
        throw;
    }
}

// The callback runs after attempt has ended, also when it threw, and not from inside the terminal
// write.
SyncApplyResult SyncQuarantineRetryDriver::receive(const SyncEventRecord& record, const QString& transport,
                                                   const QString& sourceRef, SyncApplyPolicy policy)
{
    bool heldChanged = false;
    const auto notify = [&] {
        if (heldChanged && _heldChanged)
            _heldChanged();
    };
    try {
        const SyncApplyResult result = attempt(record, transport, sourceRef, policy, heldChanged);
        notify();
        return result;
    } catch (...) {
        notify();
        throw;
    }
}

namespace {

struct Due {
    QString quarantineId;
    Instant at;
    QString transport;
    QString sourceRef;
    QString policy;
    QString eventJson;
};

QList<Due> dueRows(Database& db)
{
    QList<Due> out;
    for (const SqlRow& r : db.query(QStringLiteral(
             "SELECT q.quarantine_id, q.next_attempt_at, h.transport, h.source_ref, h.policy, h.event_json FROM "
             "sync_quarantine q JOIN sync_quarantine_held_events h ON h.quarantine_id = q.quarantine_id WHERE "
             "q.status IN ('pending', 'needs_attention')"))) {
        Instant at;
        try {
            at = SyncLegacyTimestamp::parseUtc(JsonValue(r.at(1).toText()), SyncEpochUnit::rejectNumeric);
        } catch (const FormatError&) {
            at = Instant::fromMicros(0);  // an unreadable time is due at once
        }
        out.append({r.at(0).toText(), at, r.at(2).toText(), r.at(3).toText(), r.at(4).toText(), r.at(5).toText()});
    }
    // Sorted by parsed time, not by the stored text; equal times fall back to the id, which gives
    // a fixed order.
    std::sort(out.begin(), out.end(), [](const Due& a, const Due& b) {
        return a.at != b.at ? a.at < b.at : a.quarantineId < b.quarantineId;
    });
    return out;
}

}  // namespace

int SyncQuarantineRetryDriver::runDue(int limit)
{
    const Instant at = now();
    int tried = 0;
    for (const Due& due : dueRows(*_db)) {
        // The rows come earliest first, so the first one in the future ends the loop. With times
        // 10, 20 and 90, now 50 and limit 5, two are tried; with limit 1, just the first.
        if (tried >= limit || due.at > at)
            break;
        ++tried;
        const auto record = decodeRecord(due.eventJson);
        if (!record) {
            // The quarantine row stays as it is; without the held event the join no longer finds
            // it. The row still counts as tried.
            _db->execute(QStringLiteral("DELETE FROM sync_quarantine_held_events WHERE quarantine_id = ?"),
                         {due.quarantineId});
            continue;
        }
        const SyncApplyPolicy policy = due.policy == QLatin1String("fillMissingOnly") ? SyncApplyPolicy::fillMissingOnly
                                                                                        : SyncApplyPolicy::versioned;
        // An exception ends this row's try, not the run; the rows after it still get their turn.
        try {
            bool heldChanged = false;
            attempt(*record, due.transport, due.sourceRef, policy, heldChanged);
        } catch (const std::exception&) {
            // Recorded by attempt(); tried again on the row's next attempt.
        }
        // A retry that lands under another payload row (it cannot: the record is the same)
        // or is decided leaves the old held row; drop it once its row is settled.
        _db->execute(QStringLiteral("DELETE FROM sync_quarantine_held_events WHERE quarantine_id = ? AND EXISTS "
                                    "(SELECT 1 FROM sync_quarantine q WHERE q.quarantine_id = ? AND q.status IN "
                                    "('resolved', 'superseded'))"),
                     {due.quarantineId, due.quarantineId});
    }
    return tried;
}

// May lie in the past when a row is already due, or at the epoch for an unreadable time.
std::optional<Instant> SyncQuarantineRetryDriver::nextDueAt()
{
    const QList<Due> rows = dueRows(*_db);
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first().at;
}

// Counts held events whatever their row's status, so it can exceed what runDue would pick up.
qint64 SyncQuarantineRetryDriver::heldCount()
{
    return _db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine_held_events")).toInteger();
}
