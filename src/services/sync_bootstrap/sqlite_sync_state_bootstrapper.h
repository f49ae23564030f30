#pragma once

#include "services/sync/sync_bootstrap_source_coverage.h"
#include "services/sync/sync_version.h"
#include "services/sync_bootstrap/sync_bootstrap_record.h"
#include "services/sync_state_bootstrapper.h"

#include <QSet>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;
class SqlRow;
class SyncEventStore;

// The clock target of a finished preflight; none when the bootstrap was already complete.
struct SyncBootstrapClockPreflight {
    std::optional<SyncVersion> maxVersion;
};

// The one-time sync state bootstrap of one binding of database, tenant namespace and device.
//
// The preflight first installs its owner token (from then on the dirty-entity triggers mark
// every tracked change under it), reads every record's derived clock and the existing state's
// versions without staging anything, and raises the device's hybrid clock to the highest: the
// clock floor. Local writes wait for that floor only, so that every new local version lies above
// every staged one, and go ahead while the preflight stages every local record as a row of
// sync_bootstrap_manifest (deterministic version and event id, under an owner token of this
// bootstrapper alone). It then proves that every tracked source row changed meanwhile carries
// state of a local write above the floor (a change outside the event store refuses the run),
// records each other staged entity's current state event as its baseline, raises the clock to
// the staged maximum and writes the preflight marker.
//
// The completion seeds the manifest through SyncEventStore::seedMissingStateBatch in pages of
// 250 ("bootstrap_pending" outbox rows), then releases the seeded outbox rows backed by state
// ("pending") and deletes the others, 1,000 rows a transaction; then in one transaction it
// merges the legacy duplicate rows the loader grouped, withdraws the released events that a
// live write superseded meanwhile (their entities are marked dirty), and writes the completion
// marker; the manifest rows go after it, 1,000 a statement, so that the set-up never holds the
// database worker for the whole manifest or outbox at once (a run stopped before they are gone
// leaves them to the stranded-bootstrap repair, which the completion marker directs to its
// owner token). Before each of its calls the set-up gives way while other threads are using the
// database worker. Every step is a committed transaction of its own, so a run killed anywhere
// leaves only whole steps under its owner token; the store's
// stranded-bootstrap repair resolves them before the next bootstrapper, and seeding skips every
// entity that already has state, so a run after a kill ends with the tables of an uninterrupted
// one.
//
// Both phases run once per bootstrapper (later calls share the first outcome, failures too).
// Failures are SyncBootstrapIncomplete with the bootstrap's codes, the errors of the loader, the
// payload contracts and the event store, and database errors. With discardOnFailure, a failure
// first removes what this bootstrapper staged and seeded and restores the settings and clock row
// it changed, as long as they still hold what it wrote.
class SqliteSyncStateBootstrapper final : public SyncStateBootstrapper {
public:
    using RecordSource = std::function<void(Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit)>;

    static constexpr int pageSize = 250;
    static constexpr std::int64_t maxFutureSkewMicros = 86'400'000'000LL;

    // ArgumentError "bootstrapOwnerToken", "localDeviceId" or "tenantNamespace" ("A canonical
    // value is required.") for a text that is empty or not its own trim. nowMicros defaults to
    // the system's UTC clock.
    SqliteSyncStateBootstrapper(QString bootstrapOwnerToken, bool discardOnFailure, std::shared_ptr<Database> database,
                                std::shared_ptr<SyncEventStore> eventStore, std::function<bool()> isCurrent,
                                RecordSource loadRecords, QString localDeviceId, QString tenantNamespace,
                                std::function<std::int64_t()> nowMicros = {});

    // Told after each page staged or seeded; its failures are ignored. Set before the first run.
    void setProgressListener(ProgressListener listener) { _progress = std::move(listener); }
    // Told once the preflight has raised the clock above every version the staging can derive,
    // before it stages anything (local writes may go ahead from then on); its failures are
    // ignored. Set before the first run.
    void setClockFloorListener(std::function<void()> listener) { _clockFloorListener = std::move(listener); }
    // Reads the highest (physical, logical) any staged version can have without building the
    // records (see SqliteSyncBootstrapRecordLoader::clockCeiling): none when it cannot tell (the
    // records themselves are read for it then), an empty inner value when there is no record.
    // Given the future bound in microseconds. Set before the first run; none: the records are read.
    using ClockCeilingSource = std::function<std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>>(
        Database& executor, std::int64_t futureBoundMicros)>;
    void setClockCeilingSource(ClockCeilingSource source) { _clockCeiling = std::move(source); }

    const QString& ownerToken() const override { return _bootstrapOwnerToken; }
    void preflightClock() override { preflight(); }
    void ensureComplete() override;

    // The preflight's outcome (run on the first call).
    SyncBootstrapClockPreflight preflight();
    // Whether the preflight has ended (however it ended); any thread may ask.
    bool preflightEnded() const { return _preflightEnded.load(); }

    // Seeded outbox rows released per transaction; tests make it small. Set before the first run.
    static constexpr qint64 releaseSliceRows = 1000;
    void setReleaseSlice(qint64 rows) { _releaseSlice = std::max<qint64>(1, rows); }

    // Deletes the released ("pending") seeded events of ownerToken whose entity a live write
    // marked dirty and whose state no longer names them. Also run by the stranded-bootstrap
    // repair for an owner stopped before its completion.
    static void withdrawSupersededReleases(Database& tx, const QString& tenantNamespace, const QString& ownerToken);

    // Keys of the bootstrap settings in device_settings.
    static const QString kCompletionMarker;  // "sync_state_bootstrap_v1"
    static const QString kPreflightMarker;   // "sync_state_bootstrap_preflight_v1"
    static const QString kOwnerSetting;      // "sync_state_bootstrap_owner_v1"

private:
    struct Scan;
    struct ManifestRow;

    SyncBootstrapClockPreflight runPreflightGuarded();
    void runEnsureCompleteGuarded();
    void discardAfterFailure() noexcept;

    void requireCurrent() const;
    std::int64_t validatedNow() const;
    static std::int64_t futureBound(std::int64_t now);
    void requireWithinFutureBound(const SyncVersion& version, std::int64_t now) const;
    void captureRollbackSnapshot();
    void captureStagedEventIds();
    bool hasExactCompletionMarker();
    void beginStaging();
    std::optional<SyncVersion> raiseClockFloor(std::int64_t now);
    void requireDirtyAreLiveWrites(Database& tx) const;
    Scan stageManifest(std::int64_t now);
    void validateManifestSeed(const SyncSeedRecord& seed) const;
    std::int64_t readPreflightMarker();
    SyncSeedRecord seedFromManifest(const SqlRow& row) const;
    void verifyDirtySources(Database& tx) const;
    void completionTransaction(Database& tx, std::int64_t expectedCount, std::int64_t now, bool activationsSeen);
    void releaseSeededEvents();
    qint64 releaseSlice(Database& tx, qint64 rows) const;
    void releaseManifest() noexcept;
    void applyActivations(Database& tx, std::int64_t now);
    void compensate();
    QString eventIdOf(const SyncSeedRecord& seed) const;
    void reportProgress(Progress::Phase phase, std::int64_t done, std::int64_t total) const noexcept;

    QString _bootstrapOwnerToken;
    bool _discardOnFailure;
    std::shared_ptr<Database> _db;
    std::shared_ptr<SyncEventStore> _eventStore;
    std::function<bool()> _isCurrent;
    RecordSource _loadRecords;
    QString _localDeviceId;
    QString _tenantNamespace;
    std::function<std::int64_t()> _nowMicros;
    ProgressListener _progress;
    std::function<void()> _clockFloorListener;
    ClockCeilingSource _clockCeiling;
    qint64 _releaseSlice = releaseSliceRows;

    std::mutex _preflightMutex;
    bool _preflightRan = false;
    std::atomic<bool> _preflightEnded{false};
    SyncBootstrapClockPreflight _preflightResult;
    std::exception_ptr _preflightFailure;
    std::mutex _completionMutex;
    bool _completionRan = false;
    std::exception_ptr _completionFailure;

    QSet<QString> _stagedEventIds;
    QSet<QString> _preexistingStateEventIds;
    QSet<QString> _preexistingOutboxEventIds;
    bool _preexistingRowsCaptured = false;
    std::optional<QString> _priorPreflightMarker, _priorCompletionMarker, _priorOwnerToken;
    std::optional<QString> _writtenPreflightMarker, _writtenCompletionMarker, _writtenOwnerToken;
    std::optional<SyncVersion> _maxVersion;
    // The clock (physical, logical) raised before staging; local versions after it lie above.
    std::optional<std::pair<std::int64_t, std::int64_t>> _clockFloor;
    // Staged records whose clock lies above the floor: only entities a local write changed may.
    QList<std::pair<QString, QString>> _stagedAboveFloor;  // entity type, entity id
    std::optional<std::pair<std::int64_t, std::int64_t>> _priorClockRow;  // physical_micros, logical
    bool _rollbackSnapshotCaptured = false;
};
