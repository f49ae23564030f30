#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "runtime/text_utils.h"
#include "services/perf/cooperative_pacer.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/sync/sync_legacy_timestamp.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_untrusted_json_text.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "storage/sql_batch.h"

#include <QElapsedTimer>

#include <chrono>
#include <limits>
#include <thread>

const QString SqliteSyncStateBootstrapper::kCompletionMarker = QStringLiteral("sync_state_bootstrap_v1");
const QString SqliteSyncStateBootstrapper::kPreflightMarker = QStringLiteral("sync_state_bootstrap_preflight_v1");
const QString SqliteSyncStateBootstrapper::kOwnerSetting = QStringLiteral("sync_state_bootstrap_owner_v1");

namespace {

constexpr int kIdChunk = 200;
constexpr int kIdPage = 2000;  // staged event ids read per statement
constexpr int kDeleteChunk = 500;  // ids per statement, well inside SQLite's parameter limit
constexpr int kReleaseSlice = 1000;  // manifest rows deleted per statement after the completion
const QString kScanStart = QStringLiteral("tessaro-bootstrap-source-v1");

[[noreturn]] void incomplete(const char* code) { throw SyncBootstrapIncomplete(QString::fromLatin1(code)); }

std::pair<std::int64_t, std::int64_t> clockOf(const SyncVersion& v) { return {v.physicalMicros(), v.logical()}; }

QString sha256Hex(const QString& text) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8())); }

QString marks(qsizetype count)
{
    QString out;
    for (qsizetype i = 0; i < count; ++i)
        out += i ? QStringLiteral(", ?") : QStringLiteral("?");
    return out;
}

std::optional<QString> settingIn(Database& executor, const QString& key)
{
    const auto rows = executor.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
    if (rows.isEmpty() || rows.first().at(0).type() != SqlValue::Type::Text)
        return rows.isEmpty() ? std::nullopt : std::optional<QString>(QString());
    return rows.first().at(0).text();
}

void putSetting(Database& tx, const QString& key, const QString& value)
{
    tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"), {key, value});
}

QString compact(const JsonObject& object) { return QString::fromUtf8(JsonWriter::write(JsonValue(object))); }

// Gives way to the screens. A foreground operation is several worker calls in a row (settings,
// the lifecycle pass, its transaction), and a set-up call posted between two of them made it wait
// once for each: a registration waited behind several slices. Before each of its calls the set-up
// therefore waits, when another thread has posted a call since its own last one, until no call
// has come for kQuiet, for at most kMaxWait at a time (a clinic kept busy still sees its set-up
// progress). Waiting costs the set-up time only while staff work.
class ForegroundGap {
public:
    static constexpr auto kQuiet = std::chrono::milliseconds(2);
    static constexpr auto kMaxWait = std::chrono::milliseconds(100);
    static constexpr auto kPoll = std::chrono::microseconds(500);

    explicit ForegroundGap(const DatabaseWorker& worker) : _worker(worker) {}

    // Right before one call of the set-up to the worker (a transaction or a read).
    void beforeCall()
    {
        // A local write under way holds the worker's foreground hold from its first call to its
        // last: the set-up waits for its end rather than slip in between.
        for (const auto start = std::chrono::steady_clock::now();
             _worker.foregroundHolds() > 0 && std::chrono::steady_clock::now() - start < kMaxWait;)
            std::this_thread::sleep_for(kPoll);
        if (_expected && _worker.postedCalls() != *_expected) {
            const auto start = std::chrono::steady_clock::now();
            for (std::uint64_t seen = _worker.postedCalls();;) {
                std::this_thread::sleep_for(kQuiet);
                const std::uint64_t now = _worker.postedCalls();
                if (now == seen || std::chrono::steady_clock::now() - start >= kMaxWait)
                    break;
                seen = now;
            }
        }
        _expected = _worker.postedCalls() + 1;
    }

private:
    const DatabaseWorker& _worker;
    std::optional<std::uint64_t> _expected;
};

// The size of the bootstrap's write transactions. The bootstrap runs while staff work, and every
// call of the screens goes through the same database worker: a transaction that holds it for
// long makes a registration wait behind it. Each page is therefore written in slices that hold
// the worker for about kSliceBudgetMicros; calls queued meanwhile run between two slices. The
// slice halves after a slow transaction and doubles after a quick one, between kMinSlice rows
// and the page: every commit has a cost of its own (the journal's sync), which smaller slices
// only multiply.
class WriteSlices {
public:
    static constexpr std::int64_t kSliceBudgetMicros = 8000;
    static constexpr qsizetype kMinSlice = 25;

    WriteSlices(qsizetype page, ForegroundGap& gap) : _page(page), _size(std::min<qsizetype>(page, 2 * kMinSlice)), _gap(gap) {}

    // Calls write(first, count) over [0, total) in slices (one transaction each); breathe()
    // after each.
    template <class F>
    void run(qsizetype total, F&& write)
    {
        for (qsizetype at = 0; at < total;) {
            const qsizetype n = std::min(_size, total - at);
            _gap.beforeCall();
            QElapsedTimer timer;
            timer.start();
            write(at, n);
            took(timer.nsecsElapsed() / 1000, n);
            at += n;
            _pacer.breathe();
        }
    }

private:
    void took(std::int64_t micros, qsizetype n)
    {
        if (micros > kSliceBudgetMicros)
            _size = std::min(_page, std::max(kMinSlice, n / 2));
        else if (micros * 2 < kSliceBudgetMicros && n == _size)
            _size = std::min(_page, _size * 2);
    }

    qsizetype _page;
    qsizetype _size;
    ForegroundGap& _gap;
    // The bootstrap's own thread gives the processor back every few milliseconds of work.
    CooperativePacer _pacer;
};

// The completion time's rendering: three fraction digits, six only when the microseconds within
// the millisecond are not zero, then "Z".
QString completedAtText(std::int64_t micros) { return SyncLegacyTimestamp::canonicalUtcRendering(Instant::fromMicros(micros)); }

}  // namespace

// The running scan of the staged records.
struct SqliteSyncStateBootstrapper::Scan {
    std::int64_t count = 0;
    QString digest = kScanStart;
    std::optional<SyncVersion> maxVersion;
    QMap<SyncEntityType::Value, std::int64_t> countsByType;

    void add(const SyncDerivedBootstrapRecord& derived)
    {
        ++count;
        const SyncSeedRecord& s = derived.seed;
        digest = sha256Hex(QStringList{digest, s.entityType.entityType(), s.entityId, s.action.action(),
                                       s.version.encode(), derived.payloadHash, derived.activationFingerprint}
                               .join(u'|'));
        if (!maxVersion || *maxVersion < s.version)
            maxVersion = s.version;
        countsByType[s.entityType.value()] += 1;
    }
};

SqliteSyncStateBootstrapper::SqliteSyncStateBootstrapper(QString bootstrapOwnerToken, bool discardOnFailure,
                                                         std::shared_ptr<Database> database,
                                                         std::shared_ptr<SyncEventStore> eventStore,
                                                         std::function<bool()> isCurrent, RecordSource loadRecords,
                                                         QString localDeviceId, QString tenantNamespace,
                                                         std::function<std::int64_t()> nowMicros)
    : _bootstrapOwnerToken(std::move(bootstrapOwnerToken)), _discardOnFailure(discardOnFailure),
      _db(std::move(database)), _eventStore(std::move(eventStore)), _isCurrent(std::move(isCurrent)),
      _loadRecords(std::move(loadRecords)), _localDeviceId(std::move(localDeviceId)),
      _tenantNamespace(std::move(tenantNamespace)), _nowMicros(std::move(nowMicros))
{
    const auto require = [](const QString& value, const char* name) {
        if (!TextUtils::isCanonical(value))
            throw ArgumentError(QString::fromLatin1(name), QStringLiteral("A canonical value is required."), value);
    };
    require(_tenantNamespace, "tenantNamespace");
    require(_localDeviceId, "localDeviceId");
    require(_bootstrapOwnerToken, "bootstrapOwnerToken");
    if (!_nowMicros)
        _nowMicros = [] { return SyncHybridClock::syncUtcNowMicros(); };
}

// ---------------------------------------------------------------------------------------------
// Shared rules

void SqliteSyncStateBootstrapper::requireCurrent() const
{
    if (!_isCurrent || !_isCurrent())
        incomplete("sync_bootstrap_stale");
}

std::int64_t SqliteSyncStateBootstrapper::validatedNow() const
{
    const std::int64_t now = _nowMicros();
    if (now < 0)
        throw StateError(QStringLiteral("The bootstrap clock cannot be negative."));
    return now;
}

std::int64_t SqliteSyncStateBootstrapper::futureBound(std::int64_t now)
{
    return now > std::numeric_limits<std::int64_t>::max() - maxFutureSkewMicros ? std::numeric_limits<std::int64_t>::max()
                                                                                : now + maxFutureSkewMicros;
}

void SqliteSyncStateBootstrapper::requireWithinFutureBound(const SyncVersion& version, std::int64_t now) const
{
    if (version.physicalMicros() > futureBound(now))
        incomplete("sync_bootstrap_future_version");
}

QString SqliteSyncStateBootstrapper::eventIdOf(const SyncSeedRecord& seed) const
{
    return SyncEventStore::eventIdFor(seed.action, seed.sourceDeviceId, seed.entityId, seed.entityType, _tenantNamespace,
                                      seed.version);
}

void SqliteSyncStateBootstrapper::reportProgress(Progress::Phase phase, std::int64_t done, std::int64_t total) const noexcept
{
    if (!_progress)
        return;
    try {
        _progress(Progress{phase, done, total});
    } catch (...) {
        // A progress display never stops the bootstrap.
    }
}

void SqliteSyncStateBootstrapper::captureRollbackSnapshot()
{
    if (_rollbackSnapshotCaptured)
        return;
    _rollbackSnapshotCaptured = true;
    for (const auto& row : _db->query(QStringLiteral("SELECT key, value FROM device_settings WHERE key IN (?1, ?2, ?3)"),
                                      {kPreflightMarker, kCompletionMarker, kOwnerSetting})) {
        if (row.at(1).type() != SqlValue::Type::Text)
            continue;
        const QString key = row.at(0).toText();
        (key == kPreflightMarker ? _priorPreflightMarker : key == kCompletionMarker ? _priorCompletionMarker : _priorOwnerToken) =
            row.at(1).text();
    }
    const auto clock = _db->query(QStringLiteral("SELECT physical_micros, logical FROM sync_clock WHERE device_id = ?1"),
                                  {_localDeviceId});
    if (!clock.isEmpty())
        _priorClockRow.emplace(clock.first().at(0).toInteger(), clock.first().at(1).toInteger());
}

void SqliteSyncStateBootstrapper::captureStagedEventIds()
{
    // Read in pages along the key: one statement over a large clinic's manifest held the
    // database worker for a second and more. An ordinal that is no whole number (never written
    // so) cannot be paged past: then every row is read at once.
    const auto keep = [&](const SqlValue& id) {
        if (id.type() == SqlValue::Type::Text && !id.text().isEmpty())
            _stagedEventIds.insert(id.text());
    };
    for (qint64 after = std::numeric_limits<qint64>::min();;) {
        const auto rows = _db->query(QStringLiteral("SELECT ordinal, event_id FROM sync_bootstrap_manifest WHERE "
                                                    "tenant_namespace = ?1 AND bootstrap_owner_token = ?2 AND ordinal > ?3 "
                                                    "ORDER BY ordinal LIMIT ?4"),
                                     {_tenantNamespace, _bootstrapOwnerToken, after, kIdPage});
        bool whole = true;
        for (const auto& row : rows) {
            whole = whole && row.at(0).type() == SqlValue::Type::Integer;
            after = row.at(0).toInteger();
            keep(row.at(1));
        }
        if (!whole) {
            for (const auto& row : _db->query(QStringLiteral("SELECT event_id FROM sync_bootstrap_manifest WHERE "
                                                             "tenant_namespace = ?1 AND bootstrap_owner_token = ?2"),
                                              {_tenantNamespace, _bootstrapOwnerToken}))
                keep(row.at(0));
            break;
        }
        if (rows.size() < kIdPage)
            break;
    }
    if (_preexistingRowsCaptured)
        return;
    _preexistingRowsCaptured = true;
    const QStringList ids(_stagedEventIds.begin(), _stagedEventIds.end());
    for (qsizetype start = 0; start < ids.size(); start += kIdChunk) {
        QList<SqlValue> args;
        for (qsizetype i = start; i < std::min<qsizetype>(ids.size(), start + kIdChunk); ++i)
            args.append(ids[i]);
        for (const auto& row : _db->query(
                 QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE last_event_id IN (%1)").arg(marks(args.size())),
                 args))
            _preexistingStateEventIds.insert(row.at(0).toText());
        for (const auto& row :
             _db->query(QStringLiteral("SELECT id FROM drive_outbox WHERE id IN (%1)").arg(marks(args.size())), args))
            _preexistingOutboxEventIds.insert(row.at(0).toText());
    }
}

void SqliteSyncStateBootstrapper::validateManifestSeed(const SyncSeedRecord& seed) const
{
    SyncPayloadContracts::checkForStorage(seed.action, seed.entityType, seed.payload);
    if (seed.payload.value(SyncPayloadContracts::canonicalIdField(seed.entityType)) != JsonValue(seed.entityId))
        throw FormatError(QStringLiteral("Bootstrap payload identity mismatch."));
    const JsonValue& deletedAt = seed.payload.value(QStringLiteral("deleted_at"));
    if (seed.action == SyncAction::upsert) {
        if (!deletedAt.isNull())
            throw FormatError(QStringLiteral("Bootstrap upsert is not live."));
        return;
    }
    const QString* text = deletedAt.stringPtr();
    if (!text || !TextUtils::isCanonical(*text))
        throw FormatError(QStringLiteral("Bootstrap delete timestamp is invalid."));
    const Instant instant = SyncLegacyTimestamp::parseUtc(deletedAt, SyncEpochUnit::rejectNumeric);
    if (!SyncLegacyTimestamp::isCanonicalUtcRendering(*text, instant))
        throw FormatError(QStringLiteral("Bootstrap delete timestamp is invalid."));
}

bool SqliteSyncStateBootstrapper::hasExactCompletionMarker()
{
    const auto rows = _db->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {kCompletionMarker});
    if (rows.isEmpty())
        return false;
    const SqlValue& value = rows.first().at(0);
    std::optional<JsonValue> decoded;
    if (value.type() == SqlValue::Type::Text)
        decoded = SyncUntrustedJsonText::read(value.text());
    const JsonObject* marker = decoded ? decoded->objectPtr() : nullptr;
    if (!marker || marker->size() != 3 || !marker->value(QStringLiteral("tenant_namespace")).isString()
        || marker->value(QStringLiteral("schema_version")) != JsonValue(1)
        || !marker->value(QStringLiteral("completed_at")).isString())
        incomplete("sync_state_bootstrap_marker_invalid");
    if (marker->value(QStringLiteral("tenant_namespace")).toString() != _tenantNamespace)
        return false;
    const JsonValue& completedAt = marker->value(QStringLiteral("completed_at"));
    try {
        const Instant at = SyncLegacyTimestamp::parseUtc(completedAt, SyncEpochUnit::rejectNumeric);
        if (completedAtText(at.micros()) != completedAt.toString())
            incomplete("sync_state_bootstrap_marker_invalid");
    } catch (const FormatError&) {
        incomplete("sync_state_bootstrap_marker_invalid");
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Preflight

SyncBootstrapClockPreflight SqliteSyncStateBootstrapper::preflight()
{
    std::lock_guard lock(_preflightMutex);
    if (!_preflightRan) {
        _preflightRan = true;
        try {
            _preflightResult = runPreflightGuarded();
        } catch (...) {
            _preflightFailure = std::current_exception();
            if (_discardOnFailure)
                discardAfterFailure();
        }
        _preflightEnded = true;
    }
    if (_preflightFailure)
        std::rethrow_exception(_preflightFailure);
    return _preflightResult;
}

SyncBootstrapClockPreflight SqliteSyncStateBootstrapper::runPreflightGuarded()
{
    captureRollbackSnapshot();
    requireCurrent();
    if (hasExactCompletionMarker())
        return {};
    const std::int64_t now = validatedNow();
    beginStaging();
    const std::optional<SyncVersion> existing = raiseClockFloor(now);
    const Scan scan = stageManifest(now);
    captureStagedEventIds();
    requireCurrent();

    // The state rows read for the floor are those that existed before local writes were let in;
    // the rows those writes added since lie above the floor and are not the bootstrap's.
    std::optional<SyncVersion> target = scan.maxVersion;
    if (existing && (!target || *target < *existing))
        target = existing;

    JsonObject coverage;
    for (SyncEntityType type : SyncEntityType::values()) {
        const std::int64_t n = scan.countsByType.value(type.value(), 0);
        coverage.insert(type.entityType(), JsonObject{{QStringLiteral("expected_candidate_count"), JsonValue(qint64(n))},
                                                      {QStringLiteral("scanned_candidate_count"), JsonValue(qint64(n))},
                                                      {QStringLiteral("emitted_record_count"), JsonValue(qint64(n))},
                                                      {QStringLiteral("status"), JsonValue(QStringLiteral("complete"))}});
    }
    const QString marker = compact(JsonObject{
        {QStringLiteral("tenant_namespace"), JsonValue(_tenantNamespace)},
        {QStringLiteral("schema_version"), JsonValue(1)},
        {QStringLiteral("max_version"), target ? JsonValue(target->encode()) : JsonValue()},
        {QStringLiteral("scanned_candidate_count"), JsonValue(qint64(scan.count))},
        {QStringLiteral("source_digest"), JsonValue(scan.digest)},
        {QStringLiteral("source_coverage"), JsonValue(coverage)},
    });
    _writtenPreflightMarker = marker;

    ForegroundGap gap(_db->worker());
    gap.beforeCall();
    _db->transaction([&](Database& tx) {
        requireCurrent();
        requireDirtyAreLiveWrites(tx);
        if (tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                                         "bootstrap_owner_token = ?2"),
                          {_tenantNamespace, _bootstrapOwnerToken})
                .toInteger()
            != scan.count)
            incomplete("sync_bootstrap_manifest_invalid");
        // Staged rows are written without a baseline: only those whose entity has state change,
        // so that a clinic without any state rewrites none of its manifest here.
        const QString state = QStringLiteral("FROM sync_entity_state s WHERE s.entity_type = sync_bootstrap_manifest.entity_type "
                                             "AND s.entity_id = sync_bootstrap_manifest.entity_id AND "
                                             "(s.bootstrap_tenant_namespace IS NULL OR s.bootstrap_tenant_namespace = ?1)");
        // An entity a local write changed during staging keeps no baseline: its state is that
        // write's own event, which the completion's check must not take for an unchanged one.
        tx.execute(QStringLiteral("UPDATE sync_bootstrap_manifest SET baseline_state_event_id = (SELECT s.last_event_id ") + state
                       + QStringLiteral(") WHERE tenant_namespace = ?1 AND bootstrap_owner_token = ?2 AND EXISTS (SELECT 1 ")
                       + state
                       + QStringLiteral(") AND NOT EXISTS (SELECT 1 FROM sync_bootstrap_dirty_entities d WHERE "
                                        "d.tenant_namespace = ?1 AND d.bootstrap_owner_token = ?2 AND "
                                        "d.entity_type = sync_bootstrap_manifest.entity_type AND "
                                        "d.entity_id = sync_bootstrap_manifest.entity_id)"),
                   {_tenantNamespace, _bootstrapOwnerToken});
        if (target)
            SyncEventStore::observeIncomingVersion(tx, *target, _localDeviceId);
        putSetting(tx, kPreflightMarker, marker);
        requireCurrent();
    });
    return SyncBootstrapClockPreflight{target};
}

struct SqliteSyncStateBootstrapper::ManifestRow {
    std::int64_t ordinal;
    SyncDerivedBootstrapRecord derived;
    QString payloadText;
    QString eventId;
};

void SqliteSyncStateBootstrapper::beginStaging()
{
    requireCurrent();
    _db->transaction([&](Database& tx) {
        requireCurrent();
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND bootstrap_owner_token = ?2"),
                   {_tenantNamespace, _bootstrapOwnerToken});
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                  "bootstrap_owner_token = ?2"),
                   {_tenantNamespace, _bootstrapOwnerToken});
        if (_priorOwnerToken)
            tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                      "(bootstrap_owner_token IS NULL OR bootstrap_owner_token = ?2)"),
                       {_tenantNamespace, *_priorOwnerToken});
        else
            tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                      "bootstrap_owner_token IS NULL"),
                       {_tenantNamespace});
        _writtenOwnerToken = _bootstrapOwnerToken;
        putSetting(tx, kOwnerSetting, _bootstrapOwnerToken);
        requireCurrent();
    });
}

std::optional<SyncVersion> SqliteSyncStateBootstrapper::raiseClockFloor(std::int64_t now)
{
    // Every version the staging can derive, read without staging anything: the records' clock
    // parts and the existing state's versions. Local writes wait for this pass only.
    requireCurrent();
    std::optional<std::pair<std::int64_t, std::int64_t>> floor;
    const auto raise = [&](std::pair<std::int64_t, std::int64_t> clock) {
        if (!floor || *floor < clock)
            floor = clock;
    };
    std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>> ceiling;
    if (_clockCeiling)
        ceiling = _clockCeiling(*_db, futureBound(now));
    if (ceiling) {
        if (*ceiling)
            raise(**ceiling);
    } else {
        _loadRecords(*_db, [&](const SyncBootstrapRecord& record) {
            requireCurrent();
            const auto clock = record.derivedClock();
            requireWithinFutureBound(SyncVersion(clock.first, clock.second, _localDeviceId), now);
            raise(clock);
        });
    }
    std::optional<SyncVersion> existing;
    for (const auto& row : _db->query(QStringLiteral("SELECT version FROM sync_entity_state"))) {
        if (row.at(0).type() != SqlValue::Type::Text)
            throw StateError(QStringLiteral("sync_entity_state_corrupt"));
        SyncLegacyTimestamp::LegacySyncVersion parts;
        try {
            parts = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(row.at(0).text());
        } catch (const FormatError&) {
            throw StateError(QStringLiteral("sync_entity_state_corrupt"));
        }
        const SyncVersion version(parts.physicalMicros, parts.logical, parts.sourceDeviceId);
        requireWithinFutureBound(version, now);
        if (!existing || *existing < version)
            existing = version;
    }
    if (existing)
        raise(clockOf(*existing));
    requireCurrent();
    if (floor) {
        const SyncVersion version(floor->first, floor->second, _localDeviceId);
        // The compensation sets the clock back only while it still stands at the floor, that is
        // while no local write has taken a version above it.
        _maxVersion = version;
        _db->transaction([&](Database& tx) {
            requireCurrent();
            SyncEventStore::observeIncomingVersion(tx, version, _localDeviceId);
            requireCurrent();
        });
    }
    _clockFloor = floor;
    if (_clockFloorListener) {
        try {
            _clockFloorListener();
        } catch (...) {
            // Letting the writes in never stops the bootstrap.
        }
    }
    return existing;
}

void SqliteSyncStateBootstrapper::requireDirtyAreLiveWrites(Database& tx) const
{
    // Whether a stored state version is a local write's made after the clock floor: it lies above
    // the floor, which no earlier state and no staged record reaches. Without a floor there was
    // neither a record nor state: any state is a local write's.
    const auto liveWrite = [&](const SqlValue& version) {
        if (version.type() != SqlValue::Type::Text)
            return false;
        try {
            const auto parts = SyncLegacyTimestamp::parseVersionForReadOnlyMigration(version.text());
            return !_clockFloor || *_clockFloor < std::pair<std::int64_t, std::int64_t>{parts.physicalMicros, parts.logical};
        } catch (const FormatError&) {
            return false;
        }
    };
    // Every entity changed since staging began must hold such state. A change outside the event
    // store leaves none.
    const auto rows = tx.query(QStringLiteral("SELECT d.entity_type, d.entity_id, s.version FROM "
                                              "sync_bootstrap_dirty_entities d LEFT JOIN sync_entity_state s ON "
                                              "s.entity_type = d.entity_type AND s.entity_id = d.entity_id AND "
                                              "(s.bootstrap_tenant_namespace IS NULL OR s.bootstrap_tenant_namespace = ?1) "
                                              "WHERE d.tenant_namespace = ?1 AND d.bootstrap_owner_token = ?2"),
                               {_tenantNamespace, _bootstrapOwnerToken});
    for (const SqlRow& row : rows)
        if (row.at(0).type() != SqlValue::Type::Text || row.at(1).type() != SqlValue::Type::Text || row.at(1).text().isEmpty()
            || !liveWrite(row.at(2)))
            incomplete("sync_bootstrap_sources_changed");
    // A staged record above the floor is one whose row a local write gave its time (the floor lies
    // above every other): its entity holds that write's state. Asked of the state, not of the
    // dirty markers: a write may take its own marker away in its transaction (a capability
    // receipt does), and its event is there all the same.
    for (const auto& [type, id] : _stagedAboveFloor) {
        bool live = false;
        for (const SqlRow& row : tx.query(QStringLiteral("SELECT version FROM sync_entity_state WHERE entity_type = ?1 AND "
                                                         "entity_id = ?2 AND (bootstrap_tenant_namespace IS NULL OR "
                                                         "bootstrap_tenant_namespace = ?3)"),
                                          {type, id, _tenantNamespace}))
            live = live || liveWrite(row.at(0));
        if (!live)
            incomplete("sync_bootstrap_sources_changed");
    }
}

SqliteSyncStateBootstrapper::Scan SqliteSyncStateBootstrapper::stageManifest(std::int64_t now)
{
    requireCurrent();
    Scan scan;
    QList<ManifestRow> pending;
    ForegroundGap gap(_db->worker());
    WriteSlices manifestSlices(pageSize, gap);
    const auto flush = [&] {
        if (pending.isEmpty())
            return;
        requireCurrent();
        manifestSlices.run(pending.size(), [&](qsizetype first, qsizetype count) {
            _db->transaction([&](Database& tx) {
                requireCurrent();
                SqlBatch batch;
                for (qsizetype i = first; i < first + count; ++i) {
                    const ManifestRow& m = pending[i];
                    const SyncSeedRecord& s = m.derived.seed;
                    batch.execute(QStringLiteral("INSERT INTO sync_bootstrap_manifest (tenant_namespace, ordinal, "
                                                 "entity_type, entity_id, action, payload, version, source_device_id, "
                                                 "event_id, activation_fingerprint, bootstrap_owner_token) VALUES (?1, ?2, "
                                                 "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
                                  {_tenantNamespace, qint64(m.ordinal), s.entityType.entityType(), s.entityId,
                                   s.action.action(), m.payloadText, s.version.encode(), s.sourceDeviceId, m.eventId,
                                   m.derived.activationFingerprint, _bootstrapOwnerToken});
                }
                tx.batch(batch);
                requireCurrent();
            });
        });
        pending.clear();
        reportProgress(Progress::Phase::staging, scan.count, 0);
    };
    _loadRecords(*_db, [&](const SyncBootstrapRecord& record) {
        requireCurrent();
        SyncDerivedBootstrapRecord derived = record.derive();
        requireWithinFutureBound(derived.seed.version, now);
        if (!_clockFloor || *_clockFloor < clockOf(derived.seed.version))
            _stagedAboveFloor.append({derived.seed.entityType.entityType(), derived.seed.entityId});
        scan.add(derived);
        validateManifestSeed(derived.seed);
        const QString eventId = eventIdOf(derived.seed);
        const QString payloadText = SyncCanonicalJson::encode(JsonValue(derived.seed.payload));
        pending.append(ManifestRow{scan.count - 1, std::move(derived), payloadText, eventId});
        if (pending.size() >= pageSize)
            flush();
    });
    flush();
    requireCurrent();
    return scan;
}

// ---------------------------------------------------------------------------------------------
// Completion

void SqliteSyncStateBootstrapper::ensureComplete()
{
    std::lock_guard lock(_completionMutex);
    if (!_completionRan) {
        _completionRan = true;
        try {
            runEnsureCompleteGuarded();
        } catch (...) {
            _completionFailure = std::current_exception();
            if (_discardOnFailure)
                discardAfterFailure();
        }
    }
    if (_completionFailure)
        std::rethrow_exception(_completionFailure);
}

void SqliteSyncStateBootstrapper::runEnsureCompleteGuarded()
{
    captureRollbackSnapshot();
    requireCurrent();
    if (hasExactCompletionMarker())
        return;
    preflight();
    requireCurrent();
    const std::int64_t expected = readPreflightMarker();
    _db->transaction([&](Database& tx) {
        requireCurrent();
        verifyDirtySources(tx);
        requireCurrent();
    });
    const std::int64_t now = validatedNow();

    std::int64_t next = 0;
    // Whether a page read below carried an activation. Only this bootstrapper writes the rows of
    // its owner token and staging has ended, so the pages read every row the completion would
    // otherwise look through again (inside its transaction, for nothing on most clinics).
    bool activations = false;
    ForegroundGap gap(_db->worker());
    WriteSlices seedSlices(pageSize, gap);
    for (;;) {
        if (!_isCurrent())
            incomplete("sync_bootstrap_stale");
        gap.beforeCall();
        const auto rows = _db->query(QStringLiteral("SELECT ordinal, entity_type, entity_id, action, payload, version, "
                                                    "source_device_id, event_id, activation_fingerprint <> '' FROM "
                                                    "sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                                                    "bootstrap_owner_token = ?2 AND ordinal >= ?3 ORDER BY ordinal ASC LIMIT ?4"),
                                     {_tenantNamespace, _bootstrapOwnerToken, qint64(next), pageSize});
        if (rows.isEmpty()) {
            if (next != expected)
                incomplete("sync_bootstrap_manifest_invalid");
            releaseSeededEvents();
            requireCurrent();
            gap.beforeCall();
            _db->transaction([&](Database& tx) { completionTransaction(tx, expected, now, activations); });
            requireCurrent();
            releaseManifest();
            return;
        }
        QList<SyncSeedRecord> seeds;
        for (const SqlRow& row : rows) {
            if (row.at(0).type() != SqlValue::Type::Integer || row.at(0).integer() != next)
                incomplete("sync_bootstrap_manifest_invalid");
            if (row.at(8).type() != SqlValue::Type::Integer || row.at(8).integer() != 0)
                activations = true;
            SyncSeedRecord seed = seedFromManifest(row);
            requireWithinFutureBound(seed.version, now);
            seeds.append(std::move(seed));
            ++next;
        }
        // Seeding skips every entity that already has state, so the page written in slices ends
        // with the rows of the page written at once.
        seedSlices.run(seeds.size(), [&](qsizetype first, qsizetype count) {
            _eventStore->seedMissingStateBatch(count == seeds.size() ? seeds : seeds.mid(first, count),
                                               _bootstrapOwnerToken, _tenantNamespace);
            if (!_isCurrent())
                incomplete("sync_bootstrap_stale");
        });
        reportProgress(Progress::Phase::seeding, next, expected);
    }
}

std::int64_t SqliteSyncStateBootstrapper::readPreflightMarker()
{
    const auto rows = _db->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {kPreflightMarker});
    if (rows.isEmpty())
        incomplete("sync_bootstrap_preflight_missing");
    const SqlValue& value = rows.first().at(0);
    std::optional<JsonValue> decoded;
    if (value.type() == SqlValue::Type::Text)
        decoded = SyncUntrustedJsonText::read(value.text());
    const JsonObject* marker = decoded ? decoded->objectPtr() : nullptr;
    if (!marker || marker->value(QStringLiteral("tenant_namespace")) != JsonValue(_tenantNamespace)
        || marker->value(QStringLiteral("schema_version")) != JsonValue(1)
        || !marker->value(QStringLiteral("scanned_candidate_count")).isInteger()
        || !marker->value(QStringLiteral("source_digest")).isString()
        || settingIn(*_db, kOwnerSetting) != std::optional<QString>(_bootstrapOwnerToken))
        incomplete("sync_bootstrap_preflight_invalid");
    // The coverage must have its stored shape; its counts are not used further.
    const JsonValue& coverage = marker->value(QStringLiteral("source_coverage"));
    if (!coverage.isNull()) {
        const JsonObject* members = coverage.objectPtr();
        if (!members)
            incomplete("sync_bootstrap_preflight_invalid");
        for (const auto& [name, entry] : members->members()) {
            try {
                SyncEntityType::parse(name);
            } catch (const FormatError&) {
                incomplete("sync_bootstrap_preflight_invalid");
            }
            const JsonObject* e = entry.objectPtr();
            const auto count = [&](const char* key) {
                const JsonValue& v = e->value(QString::fromLatin1(key));
                return v.isInteger() && v.toInteger() >= 0;
            };
            const JsonValue& status = e ? e->value(QStringLiteral("status")) : JsonValue();
            if (!e || !count("expected_candidate_count") || !count("scanned_candidate_count")
                || !count("emitted_record_count")
                || (status != JsonValue(QStringLiteral("complete")) && status != JsonValue(QStringLiteral("partial"))))
                incomplete("sync_bootstrap_preflight_invalid");
        }
    }
    return marker->value(QStringLiteral("scanned_candidate_count")).toInteger();
}

SyncSeedRecord SqliteSyncStateBootstrapper::seedFromManifest(const SqlRow& row) const
{
    for (int i = 1; i <= 7; ++i)
        if (row.at(i).type() != SqlValue::Type::Text)
            incomplete("sync_bootstrap_manifest_invalid");
    const QString entityId = row.at(2).text();
    const QString payloadText = row.at(4).text();
    const QString sourceDeviceId = row.at(6).text();
    try {
        const auto decoded = SyncUntrustedJsonText::read(payloadText);
        if (!decoded || !decoded->isObject() || SyncCanonicalJson::encode(*decoded) != payloadText)
            throw FormatError(QStringLiteral("sync_bootstrap_manifest_invalid"));
        const SyncEntityType type = SyncEntityType::parse(row.at(1).text());
        const SyncAction action = SyncAction::parse(row.at(3).text());
        const SyncVersion version = SyncVersion::parse(row.at(5).text());
        if (version.sourceDeviceId() != sourceDeviceId)
            throw FormatError(QStringLiteral("sync_bootstrap_manifest_invalid"));
        SyncSeedRecord seed{type, entityId, action, SyncCanonicalJson::snapshot(*decoded).toObject(), version, sourceDeviceId};
        if (eventIdOf(seed) != row.at(7).text())
            throw FormatError(QStringLiteral("sync_bootstrap_manifest_invalid"));
        validateManifestSeed(seed);
        return seed;
    } catch (const FormatError&) {
        incomplete("sync_bootstrap_manifest_invalid");
    } catch (const ArgumentError&) {
        // A non-canonical entity id in a stored row is a manifest that does not re-derive.
        incomplete("sync_bootstrap_manifest_invalid");
    }
}

void SqliteSyncStateBootstrapper::verifyDirtySources(Database& tx) const
{
    // Every entity a write touched since staging began must carry state that a live write gave
    // it: neither the staged event nor the baseline recorded at the preflight. One statement over
    // the dirty markers (a large clinic's set-up collects one per registration meanwhile, and a
    // look-up pair per marker held the database worker inside the completion transaction).
    if (tx.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM sync_bootstrap_dirty_entities d "
                                     "LEFT JOIN sync_entity_state s ON s.entity_type = d.entity_type AND "
                                     "s.entity_id = d.entity_id AND (s.bootstrap_tenant_namespace IS NULL OR "
                                     "s.bootstrap_tenant_namespace = ?1) "
                                     "LEFT JOIN sync_bootstrap_manifest m ON m.tenant_namespace = ?1 AND "
                                     "m.bootstrap_owner_token = ?2 AND m.entity_type = d.entity_type AND "
                                     "m.entity_id = d.entity_id "
                                     "WHERE d.tenant_namespace = ?1 AND d.bootstrap_owner_token = ?2 AND ("
                                     "typeof(d.entity_type) <> 'text' OR typeof(d.entity_id) <> 'text' OR d.entity_id = '' "
                                     "OR typeof(s.last_event_id) <> 'text' OR (m.event_id IS NOT NULL AND "
                                     "(m.event_id IS s.last_event_id OR m.baseline_state_event_id IS s.last_event_id))))"),
                      {_tenantNamespace, _bootstrapOwnerToken})
            .toInteger())
        incomplete("sync_bootstrap_sources_changed");
}

void SqliteSyncStateBootstrapper::completionTransaction(Database& tx, std::int64_t expectedCount, std::int64_t now,
                                                        bool activationsSeen)
{
    requireCurrent();
    const QList<SqlValue> mine{_tenantNamespace, _bootstrapOwnerToken};
    if (tx.queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                                     "bootstrap_owner_token = ?2"),
                      mine)
            .toInteger()
        != expectedCount)
        incomplete("sync_bootstrap_manifest_invalid");
    verifyDirtySources(tx);
    if (activationsSeen
        && tx.queryValue(QStringLiteral("SELECT EXISTS (SELECT 1 FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND "
                                        "bootstrap_owner_token = ?2 AND activation_fingerprint <> '')"),
                         mine)
               .toInteger())
        applyActivations(tx, now);
    requireCurrent();
    // The seeded events went out of "bootstrap_pending" in slices before this transaction; a
    // live write since then superseded some, and those go now. Rows still held back (none
    // after an undisturbed release) are released or discarded as the slices do.
    withdrawSupersededReleases(tx, _tenantNamespace, _bootstrapOwnerToken);
    releaseSlice(tx, std::numeric_limits<qint64>::max());
    requireCurrent();
    // The manifest rows (one per record, with its payload) are deleted after the marker, in
    // slices: deleting them here held the database worker for seconds on a large clinic.
    tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                              "bootstrap_owner_token = ?2"),
               mine);
    if (_writtenPreflightMarker && settingIn(tx, kPreflightMarker) == _writtenPreflightMarker)
        tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {kPreflightMarker});
    const QString marker = compact(JsonObject{{QStringLiteral("tenant_namespace"), JsonValue(_tenantNamespace)},
                                              {QStringLiteral("schema_version"), JsonValue(1)},
                                              {QStringLiteral("completed_at"), JsonValue(completedAtText(now))}});
    _writtenCompletionMarker = marker;
    putSetting(tx, kCompletionMarker, marker);
    requireCurrent();
}

namespace {

// An outbox row of the set-up still backed by the state it seeded: no live write replaced it.
const QString kBacked = QStringLiteral("EXISTS (SELECT 1 FROM sync_entity_state s WHERE s.last_event_id = drive_outbox.id AND "
                                       "s.bootstrap_tenant_namespace = ?1 AND s.bootstrap_owner_token = ?2)");

}  // namespace

qint64 SqliteSyncStateBootstrapper::releaseSlice(Database& tx, qint64 rows) const
{
    // The held-back rows of this owner are read from their own index in rowid order, so the
    // slice is a range of that index: its first rows up to the last one counted.
    const auto slice = tx.query(QStringLiteral("SELECT COUNT(*), MAX(r) FROM (SELECT rowid AS r FROM drive_outbox WHERE "
                                               "status = 'bootstrap_pending' AND v2_clinic_id = ?1 AND "
                                               "bootstrap_owner_token = ?2 ORDER BY rowid LIMIT ?3)"),
                                {_tenantNamespace, _bootstrapOwnerToken, rows});
    const qint64 count = slice.first().at(0).toInteger();
    if (count == 0)
        return 0;
    const QList<SqlValue> args{_tenantNamespace, _bootstrapOwnerToken, slice.first().at(1)};
    tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE status = 'bootstrap_pending' AND v2_clinic_id = ?1 AND "
                              "bootstrap_owner_token = ?2 AND rowid <= ?3 AND NOT ")
                   + kBacked,
               args);
    tx.execute(QStringLiteral("UPDATE drive_outbox SET status = 'pending' WHERE status = 'bootstrap_pending' AND "
                              "v2_clinic_id = ?1 AND bootstrap_owner_token = ?2 AND rowid <= ?3 AND ")
                   + kBacked,
               args);
    return count;
}

void SqliteSyncStateBootstrapper::releaseSeededEvents()
{
    // One statement over every seeded row held the database worker for seconds on a large
    // clinic. Each slice is its own short transaction and decides on its rows as the completion
    // would have: backed ones to "pending", the others deleted. A live write that supersedes a
    // released event before the completion marks its entity dirty, and the completion withdraws
    // that event (withdrawSupersededReleases). A run stopped between slices leaves rows of both
    // statuses under its owner token; the stranded-bootstrap repair finishes the release the
    // same way, and the completion's compensation deletes them by id whatever their status.
    CooperativePacer pacer;
    ForegroundGap gap(_db->worker());
    for (;;) {
        requireCurrent();
        gap.beforeCall();
        const qint64 released = _db->transaction([&](Database& tx) {
            requireCurrent();
            return releaseSlice(tx, _releaseSlice);
        });
        if (released < _releaseSlice)
            return;
        pacer.breathe();
    }
}

void SqliteSyncStateBootstrapper::withdrawSupersededReleases(Database& tx, const QString& tenantNamespace,
                                                             const QString& ownerToken)
{
    // The released event of each entity a live write touched during the set-up (its dirty
    // marker), when the entity's state no longer names it. The markers of a set-up are few and
    // lead (CROSS JOIN keeps them outside): one look-up by the manifest's entity key each, and
    // the outbox reached by id only (the unary plus keeps its status and owner indexes out).
    // Left to itself, SQLite walked every released row and the whole manifest.
    tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE id IN (SELECT m.event_id FROM sync_bootstrap_dirty_entities d "
                              "CROSS JOIN sync_bootstrap_manifest m ON m.tenant_namespace = d.tenant_namespace AND "
                              "m.bootstrap_owner_token = d.bootstrap_owner_token AND m.entity_type = d.entity_type AND "
                              "m.entity_id = d.entity_id WHERE d.tenant_namespace = ?1 AND d.bootstrap_owner_token = ?2) "
                              "AND +status = 'pending' AND +v2_clinic_id = ?1 AND +bootstrap_owner_token = ?2 AND NOT ")
                   + kBacked,
               {tenantNamespace, ownerToken});
}

void SqliteSyncStateBootstrapper::releaseManifest() noexcept
{
    // A finished set-up's manifest is of no further use; until it is gone, the stranded-set-up
    // repair passes over it while this bootstrapper is the live one and deletes it at the next
    // configuration (the completion marker names the last owner), so a run stopped here loses
    // nothing. A failure leaves the rest to that repair and never undoes the completion.
    //
    // A fixed number of rows per statement, each its own transaction: the time of a slice is
    // mostly its commit (the journal's sync), so a slice that shrank after a slow commit would
    // only add commits.
    try {
        CooperativePacer pacer;
        ForegroundGap gap(_db->worker());
        while (_isCurrent()) {
            gap.beforeCall();
            if (_db->execute(QStringLiteral("DELETE FROM sync_bootstrap_manifest WHERE rowid IN (SELECT rowid FROM "
                                            "sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND bootstrap_owner_token = ?2 "
                                            "ORDER BY ordinal LIMIT ?3)"),
                             {_tenantNamespace, _bootstrapOwnerToken, kReleaseSlice})
                    .changes
                < kReleaseSlice)
                return;
            pacer.breathe();
        }
    } catch (const std::exception&) {
        DebugLog::print(QStringLiteral("[SyncBootstrap] "), QStringLiteral("sync_bootstrap_manifest_release_failed"));
    }
}

void SqliteSyncStateBootstrapper::applyActivations(Database& tx, std::int64_t now)
{
    _loadRecords(tx, [&](const SyncBootstrapRecord& record) {
        requireCurrent();
        if (!record.activation())
            return;
        const SyncDerivedBootstrapRecord derived = record.derive();
        requireWithinFutureBound(derived.seed.version, now);
        const QString eventId = eventIdOf(derived.seed);
        // The seeded state may belong to an earlier run of this bootstrap that was interrupted
        // after seeding it (the stranded-bootstrap repair kept it): its event id is the staged
        // one, so it still describes exactly this content and the rows are merged all the same.
        const auto state = tx.query(QStringLiteral("SELECT last_event_id FROM sync_entity_state WHERE entity_type = ?1 AND "
                                                   "entity_id = ?2 AND bootstrap_tenant_namespace = ?3 LIMIT 1"),
                                    {derived.seed.entityType.entityType(), derived.seed.entityId, _tenantNamespace});
        if (state.isEmpty() || state.first().at(0) != SqlValue(eventId))
            return;
        record.activation()->apply(tx, derived.seed);
        requireCurrent();
    });
}

// ---------------------------------------------------------------------------------------------
// Compensation

void SqliteSyncStateBootstrapper::discardAfterFailure() noexcept
{
    try {
        compensate();
    } catch (...) {
        // The first failure is the one the caller sees.
    }
}

void SqliteSyncStateBootstrapper::compensate()
{
    captureRollbackSnapshot();
    captureStagedEventIds();
    QList<SqlValue> stateIds, outboxIds;
    for (const QString& id : _stagedEventIds) {
        if (!_preexistingStateEventIds.contains(id))
            stateIds.append(id);
        if (!_preexistingOutboxEventIds.contains(id))
            outboxIds.append(id);
    }
    _db->transaction([&](Database& tx) {
        const bool ownsSettings = settingIn(tx, kOwnerSetting) == std::optional<QString>(_bootstrapOwnerToken);
        for (qsizetype start = 0; start < stateIds.size(); start += kDeleteChunk) {
            QList<SqlValue> args{_tenantNamespace, _bootstrapOwnerToken};
            args += stateIds.mid(start, kDeleteChunk);
            tx.execute(QStringLiteral("DELETE FROM sync_entity_state WHERE bootstrap_tenant_namespace = ? AND "
                                      "bootstrap_owner_token = ? AND last_event_id IN (%1)")
                           .arg(marks(args.size() - 2)),
                       args);
        }
        for (qsizetype start = 0; start < outboxIds.size(); start += kDeleteChunk) {
            QList<SqlValue> args{_tenantNamespace, _bootstrapOwnerToken};
            args += outboxIds.mid(start, kDeleteChunk);
            tx.execute(QStringLiteral("DELETE FROM drive_outbox WHERE v2_clinic_id = ? AND bootstrap_owner_token = ? AND "
                                      "id IN (%1)")
                           .arg(marks(args.size() - 2)),
                       args);
        }
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_manifest WHERE tenant_namespace = ?1 AND bootstrap_owner_token = ?2"),
                   {_tenantNamespace, _bootstrapOwnerToken});
        tx.execute(QStringLiteral("DELETE FROM sync_bootstrap_dirty_entities WHERE tenant_namespace = ?1 AND "
                                  "bootstrap_owner_token = ?2"),
                   {_tenantNamespace, _bootstrapOwnerToken});
        if (!ownsSettings)
            return;
        const auto restore = [&](const QString& key, const std::optional<QString>& written,
                                 const std::optional<QString>& prior) {
            if (!written || settingIn(tx, key) != written)
                return;
            if (prior)
                putSetting(tx, key, *prior);
            else
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
        };
        restore(kPreflightMarker, _writtenPreflightMarker, _priorPreflightMarker);
        restore(kCompletionMarker, _writtenCompletionMarker, _priorCompletionMarker);
        restore(kOwnerSetting, _writtenOwnerToken, _priorOwnerToken);
        if (!_maxVersion)
            return;
        const auto clock = tx.query(QStringLiteral("SELECT physical_micros, logical FROM sync_clock WHERE device_id = ?1"),
                                    {_localDeviceId});
        if (clock.isEmpty() || clock.first().at(0) != SqlValue(qint64(_maxVersion->physicalMicros()))
            || clock.first().at(1) != SqlValue(qint64(_maxVersion->logical())))
            return;
        if (_priorClockRow)
            tx.execute(QStringLiteral("UPDATE sync_clock SET physical_micros = ?1, logical = ?2 WHERE device_id = ?3"),
                       {qint64(_priorClockRow->first), qint64(_priorClockRow->second), _localDeviceId});
        else
            tx.execute(QStringLiteral("DELETE FROM sync_clock WHERE device_id = ?1"), {_localDeviceId});
    });
}
