/*
 * Takes an inbound sync event through the apply engine into the local database, then announces
 * what changed. applySyncEvent leads through applyInbound, which puts erasure barriers in a
 * critical section, to applyLeased, which picks the direct engine path or a canonical writer. A
 * fresh delivery that ends quarantined is held beside its quarantine row, and a scheduler later
 * sends it down the same path with holding turned off. The cached engine is guarded by _mutex, the
 * retry driver and scheduler by _retryMutex. A read binding, when given, is checked before, during
 * and after the apply.
 */
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_write_binding_changed.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/clinical_resources/clinical_resource_handler_registry.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_media_recovery_work.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_domain_records.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/storage_path_manager.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_quarantine_retry_driver.h"
#include "services/sync/sync_shared_setting_keys.h"
#include "services/sync/sync_source_authority.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/patients/patient_records.h"
#include "storage/database.h"

#include <QFileInfo>
#include <QSet>

namespace {

using Type = SyncEntityType;


bool isDerivedLegacySource(const QString& source)
{
    // The first form matches by prefix and the second only as a whole: "legacy-v1:abc" and
    // "legacy-cloud" are derived, "legacy-cloud-2" is not.
    return source.startsWith(QLatin1String("legacy-v1:")) || source == QLatin1String("legacy-cloud");
}

// The roster's verdicts, with the sources that earlier-protocol normalisation derives admitted:
// their transport authenticated the delivery, and the derived id names no device of the roster.
class AdmittingLegacySources final : public SyncSourceAuthority {
public:
    // The roster may be null, and each method below allows for that: derived sources are then the
    // only ones admitted.
    explicit AdmittingLegacySources(std::shared_ptr<const SyncSourceAuthority> roster) : _roster(std::move(roster)) {}
    bool isAdmitted(const QString& source) const override
    {
        return isDerivedLegacySource(source) || (_roster && _roster->isAdmitted(source));
    }
    bool isAdministrator(const QString& source) const override
    {
        // The derived check comes first, so a derived id has no administrator rights even if the
        // roster were to list it as one.
        return !isDerivedLegacySource(source) && _roster && _roster->isAdministrator(source);
    }
    std::optional<SyncAuthorityEpoch> authorityEpoch() const override
    {
        return _roster ? _roster->authorityEpoch() : std::nullopt;
    }

private:
    std::shared_ptr<const SyncSourceAuthority> _roster;
};

// Counts one running inbound apply for its whole duration, released exactly once.
class ApplyLease {
public:
    explicit ApplyLease(std::atomic<int>& count) : _count(count) { ++_count; }
    ~ApplyLease() { --_count; }
    // A copy would run the destructor a second time for a single increment and leave the count too
    // low, so copying is ruled out.
    ApplyLease(const ApplyLease&) = delete;
    ApplyLease& operator=(const ApplyLease&) = delete;

private:
    std::atomic<int>& _count;
};

// Collects the media field names of each registered schema that has some. A HalvyraError from the
// registry is swallowed and the list gathered so far is returned, so an unavailable registry means
// no clinical media paths rather than a failed apply.
QList<ClinicalResourceSchemaMediaFields> processMediaSchemas()
{
    QList<ClinicalResourceSchemaMediaFields> schemas;
    try {
        const auto registry = ClinicalResourceHandlerRegistryHolder::process().current();
        for (const auto& entry : registry->resourceSchemas())
            if (!entry.mediaReferenceFields.isEmpty())
                schemas.append({entry.moduleId, entry.schemaName, entry.mediaReferenceFields});
    } catch (const HalvyraError&) {
    }
    return schemas;
}

// Holds the event for every open quarantine row this transaction's terminal write recorded for it.
void holdRecordedRefusal(Database& tx, const SyncEventRecord& record, SyncApplyPolicy policy)
{
    // The tables of the retry driver are put in place first, because this can be the first refusal
    // held in this database.
    SyncQuarantineRetryDriver::installSchema(tx);
    for (const SqlRow& row : tx.query(QStringLiteral("SELECT quarantine_id, transport, source_ref FROM sync_quarantine "
                                                     "WHERE event_id = ? AND status IN ('pending', 'needs_attention')"),
                                      {record.id()}))
        SyncQuarantineRetryDriver::hold(tx, row.at(0).toText(), record, row.at(1).toText(), row.at(2).toText(), policy);
}

}  // namespace

// Works before anything is configured: the null roster admits derived legacy sources only, and
// canonical writers come from the installed resolver until configureCanonicalWriterResolver
// replaces it.
LocalDbInboundApply::LocalDbInboundApply(LocalDbService& service)
    : _service(service), _admitting(std::make_shared<AdmittingLegacySources>(nullptr)),
      _writers(&ClinicalResourceInstallation::resolveCanonicalWriter)
{
}

// The retry driver's callbacks hold a bare pointer to this object, so the driver and its scheduler
// must be gone before the members are.
LocalDbInboundApply::~LocalDbInboundApply() { stopQuarantineRetries(); }

// Stores the factory for the next start. Retries already running were built with the earlier
// timer, so they are stopped and started again to pick up the new one; retries that are not
// running stay stopped.
void LocalDbInboundApply::configureRetryTimer(RetryTimerFactory factory)
{
    bool running = false;
    {
        std::lock_guard lock(_retryMutex);
        _retryTimer = std::move(factory);
        running = _retryScheduler != nullptr;
    }
    if (running) {
        stopQuarantineRetries();
        startQuarantineRetries();
    }
}

// May be called repeatedly, as each fresh delivery does: with the same database and a live
// scheduler it returns at once. A different database gets a new driver and scheduler, and no
// database at all leaves retries stopped.
void LocalDbInboundApply::startQuarantineRetries()
{
    std::lock_guard lock(_retryMutex);
    const auto db = _service.database();
    if (!db) {
        stopQuarantineRetries();
        return;
    }
    if (_retryScheduler && _retryDatabase == db)
        return;
    stopQuarantineRetries();
    // A retried event goes through applyInbound without a binding, so it runs under the lifecycle
    // current at that time. The false keeps a repeated refusal from being held anew and keeps the
    // retry from starting or rescheduling the scheduler that is running it.
    auto driver = std::make_unique<SyncQuarantineRetryDriver>(
        db,
        [this](const SyncEventRecord& record, SyncApplyPolicy policy, const TerminalWrite& terminal) {
            return applyInbound(record, terminal, std::nullopt, policy, false);
        },
        [this] { return lifecycleFor(std::nullopt)->tenantNamespace(); },
        std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {}));
    // The service owns its clock, so the shared pointer gets a deleter that does nothing.
    const auto clock = std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {});
    if (_retryTimer) {
        // The scheduler works on a reference to the driver. Moving the unique_ptr into its member
        // further down leaves the driver at the same address, so that reference stays good.
        _retryScheduler = std::make_unique<SyncQuarantineRetryScheduler>(*driver, clock, _retryTimer());
        _retryScheduler->reschedule();
    } else {
        _retryScheduler = SyncQuarantineRetryScheduler::withQtTimer(*driver, clock);
    }
    _retryDriver = std::move(driver);
    _retryDatabase = db;
}

void LocalDbInboundApply::stopQuarantineRetries()
{
    // Ownership moves into locals under the lock, so other threads at once see retries as stopped
    // while the actual teardown follows below. With nothing running the locals stay null and the
    // call has no effect.
    std::unique_ptr<SyncQuarantineRetryScheduler> scheduler;
    std::unique_ptr<SyncQuarantineRetryDriver> driver;
    {
        std::lock_guard lock(_retryMutex);
        scheduler = std::move(_retryScheduler);
        driver = std::move(_retryDriver);
        // Forgetting the database also releases this object's share in it.
        _retryDatabase.reset();
    }
    // Outside the lock: a shot running on another thread finishes first, and it may ask for the lock.
    scheduler.reset();
    // Goes after the scheduler, which still refers to it.
    driver.reset();
}

bool LocalDbInboundApply::quarantineRetriesRunning() const
{
    std::lock_guard lock(_retryMutex);
    return _retryScheduler != nullptr;
}

// Counts held events whatever their error code or status. The table is created when retries first
// need it, so a database without it counts as zero.
qint64 LocalDbInboundApply::heldForRetry()
{
    const auto db = _service.database();
    if (!db || !db->tableExists(QStringLiteral("sync_quarantine_held_events")))
        return 0;
    return db->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine_held_events")).toInteger();
}

// Makes held events refused for an unknown device due now, for use when the device may have become
// known. It applies nothing itself: it moves next_attempt_at to the current time and lets the
// scheduler do the work. Returns the number of rows moved; for example, three refusals of which
// two are held give 2.
int LocalDbInboundApply::retryAdmissionRefusals()
{
    const auto db = _service.database();
    if (!db || !db->tableExists(QStringLiteral("sync_quarantine_held_events")))
        return 0;
    const int due = int(db->execute(QStringLiteral("UPDATE sync_quarantine SET next_attempt_at = ? WHERE error_code = "
                                                   "'admission_unknown_device' AND status IN ('pending', "
                                                   "'needs_attention') AND quarantine_id IN (SELECT quarantine_id "
                                                   "FROM sync_quarantine_held_events)"),
                                    {_service.clock().now().toIsoString()})
                            .changes);
    if (due == 0)
        return 0;
    // Retries may not be running yet, or may belong to an earlier database. If they already run,
    // the start changes nothing, so the timer is then set again explicitly to notice the new due
    // times.
    startQuarantineRetries();
    std::lock_guard lock(_retryMutex);
    if (_retryScheduler)
        _retryScheduler->reschedule();
    return due;
}

// Counts the rows that retryAdmissionRefusals would make due, using the same error code and the
// same two open statuses; the join leaves out refusals with no held event.
qint64 LocalDbInboundApply::heldAdmissionRefusals()
{
    const auto db = _service.database();
    if (!db || !db->tableExists(QStringLiteral("sync_quarantine_held_events")))
        return 0;
    return db
        ->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine q JOIN sync_quarantine_held_events h ON "
                                    "h.quarantine_id = q.quarantine_id WHERE q.error_code = 'admission_unknown_device' "
                                    "AND q.status IN ('pending', 'needs_attention')"))
        .toInteger();
}

// Replaces the roster and drops the cached engine with its two keys, because the engine was built
// with the earlier authority in its environment. The next engineFor call builds one with the new
// authority. A null roster is accepted.
void LocalDbInboundApply::configureSourceAuthority(std::shared_ptr<const SyncSourceAuthority> authority)
{
    std::lock_guard lock(_mutex);
    _authority = std::move(authority);
    _admitting = std::make_shared<AdmittingLegacySources>(_authority);
    _engine.reset();
    _engineLifecycle.reset();
    _engineDatabase.reset();
}

void LocalDbInboundApply::configureMediaRecoveryQueue(MediaRecoveryQueue queue)
{
    std::lock_guard lock(_mutex);
    _mediaQueue = std::move(queue);
}

void LocalDbInboundApply::configureCanonicalWriterResolver(CanonicalWriterResolver resolver)
{
    std::lock_guard lock(_mutex);
    _writers = std::move(resolver);
}

// Without a binding the current lifecycle is used. With one, the binding is tested after its
// lifecycle has been obtained, so a database rebound during the lookup is noticed and the
// lifecycle is not handed out.
std::shared_ptr<const SyncBootstrapLifecycle> LocalDbInboundApply::lifecycleFor(
    const std::optional<LocalDbReadBinding>& binding)
{
    LocalDbSyncLifecycle& lifecycles = _service.syncLifecycle();
    if (!binding)
        return lifecycles.currentSyncBootstrapLifecycle(true);
    auto lifecycle = lifecycles.syncLifecycleForBinding(*binding);
    if (!_service.isReadBindingCurrent(*binding))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    return lifecycle;
}

// Returns the cached engine while both the lifecycle and the database are the ones it was built
// for, and otherwise builds a new one. Throws StateError when no database is open.
SyncApplyEngine& LocalDbInboundApply::engineFor(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle)
{
    std::lock_guard lock(_mutex);
    const auto db = _service.database();
    if (!db)
        throw StateError(QStringLiteral("The authenticated sync lifecycle changed."));
    // The cached lifecycle is held weakly: once it is destroyed, lock() yields null, which differs
    // from the requested one and forces a rebuild.
    if (_engine && _engineLifecycle.lock() == lifecycle && _engineDatabase == db)
        return *_engine;
    SyncApplyEnvironment env;
    env.domainRecords = LocalDbSyncDomainRecords::make();
    LocalDbService* service = &_service;
    env.currentMediaStorageKey = [service]() -> std::optional<QString> {
        return service->storagePaths().currentStorageKey();
    };
    env.acceptedMediaStorageKeys = [service] {
        const QStringList keys = service->getClinicalMediaStorageKeys();
        return QSet<QString>(keys.begin(), keys.end());
    };
    // A peer's patient number under this device's own origin tag means another holder of the
    // tag: the patient store renews it before the event is applied.
    env.inboundPatientIdentityObserver = [service](const QString& number) {
        service->patients().observeInboundPatientIdentity(number);
    };
    // A peer's erasure queues this device's owned copies as the local erasure does: with the
    // current Drive locator of each and the Drive binding of the transport lease in force. Both
    // come from the erasure seams when the barrier runs.
    env.mediaLocator = [service](const QString& path, const QString& storageKey) -> std::optional<QString> {
        const auto locatorFor = service->patientErasure().seams().locatorFor;
        return locatorFor ? locatorFor(path, storageKey) : std::nullopt;
    };
    env.driveIdentity = [service]() -> std::optional<SyncDriveBindingIdentity> {
        const auto leaseBinding = service->patientErasure().seams().leaseBinding;
        const std::optional<ClinicalDriveBindingIdentity> binding = leaseBinding ? leaseBinding() : std::nullopt;
        if (!binding)
            return std::nullopt;
        return SyncDriveBindingIdentity{binding->issuer, binding->subject, binding->bindingGeneration};
    };
    // Read once per engine, so schemas registered later reach the engine only when it is next
    // built; queueMedia reads them afresh for each event.
    env.mediaSchemas = processMediaSchemas();
    // The engine gets the wrapper and not the bare roster, or events from derived legacy sources
    // would be judged by a roster that does not name them.
    env.sourceAuthority = _admitting;
    env.isSharedSettingKey = &SyncSharedSettingKeys::isShared;
    env.isSafePath = &DefaultSyncInboundAdapter::isSafeRelativePath;
    env.supports = ClinicalResourceSupport::dentalSupportTable();
    env.admissionChain = &DentalClinicalResourceReaders::validateDecoded;
    env.clock = std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {});
    // The lifecycle's dental authority: an applied manifest clears and rebuilds the dental runtime.
    env.dentalModuleAuthorityResolver = lifecycle->authorityResolver();
    LocalDbService* owner = &_service;
    // Keeps an exception from the rebuild out of the engine, so a failed refresh does not turn
    // into a failed apply.
    env.dentalRuntimeRefresh = [owner] {
        try {
            if (owner->runtimeHooks().hasDentalRuntimeRebuilder())
                owner->runtimeHooks().dentalAuthorityChanged();
        } catch (...) {
        }
    };
    // The engine takes the current namespace separately, so the aliases are the other accepted
    // ones: with A and B accepted and B current, the set is just A.
    QSet<QString> aliases;
    for (const QString& ns : lifecycle->acceptedTenantNamespaces())
        if (ns != lifecycle->tenantNamespace())
            aliases.insert(ns);
    _engine = std::make_unique<SyncApplyEngine>(db, lifecycle->sourceDeviceId(), lifecycle->tenantNamespace(), aliases,
                                                std::move(env));
    _engineLifecycle = lifecycle;
    _engineDatabase = db;
    return *_engine;
}

// Tells whether an event must go through a canonical writer: its type has a table in the
// foundation dictionary. Erasures and settings are exempt whatever the dictionary says, and a type
// the dictionary does not list goes straight to the engine.
bool LocalDbInboundApply::requiresCanonicalWriter(SyncEntityType type) const
{
    static const QList<ClinicalCanonicalTypeDictionaryEntry> types =
        ClinicalResourceHandlerRegistry::foundationCanonicalTypes();
    const QString name = type.entityType();
    if (name == QLatin1String("patient_erasure") || name == QLatin1String("setting"))
        return false;
    for (const auto& entry : types)
        if (entry.entityType == name)
            return entry.tableName.has_value();
    return false;
}

// The entry point for fresh deliveries: the final true lets a refusal be held for retry, which the
// scheduler's own calls turn off.
SyncApplyResult LocalDbInboundApply::applySyncEvent(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                                    const std::optional<LocalDbReadBinding>& binding,
                                                    SyncApplyPolicy policy)
{
    return applyInbound(record, terminalWrite, binding, policy, true);
}

SyncApplyResult LocalDbInboundApply::applyInbound(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                                  const std::optional<LocalDbReadBinding>& binding,
                                                  SyncApplyPolicy policy, bool holdRefused)
{
    // An erasure barrier runs wholly inside the tenant binding critical section, its follow-up
    // work included; other events do without it.
    if (record.entityType() == Type::patientErasureBarrier)
        return _service.commitPath().runTenantBindingTransitionCriticalSection(
            [&] { return applyLeased(record, terminalWrite, binding, policy, holdRefused); });
    return applyLeased(record, terminalWrite, binding, policy, holdRefused);
}

// Applies one event while counted as active. Throws if a restore is running or awaiting recovery,
// or if the binding no longer holds; a refusal is returned as a quarantined result instead. The
// lease covers the media queueing and the notifications too.
SyncApplyResult LocalDbInboundApply::applyLeased(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                                 const std::optional<LocalDbReadBinding>& binding,
                                                 SyncApplyPolicy policy, bool holdRefused)
{
    if (_service.isRestoreInProgress() || _service.isRestoreRecoveryRequired())
        throw ClinicRestoreInProgressException();
    ApplyLease lease(_active);
    // A restore that began while the lease was being taken wins.
    if (_service.isRestoreInProgress())
        throw ClinicRestoreInProgressException();

    const auto lifecycle = lifecycleFor(binding);
    // A refusal the caller records is held for the retry scheduler.
    TerminalWrite passed = [this, binding, terminalWrite, &record, policy, holdRefused](Database& tx,
                                                                                       const SyncApplyResult& result) {
        // The binding is tested in the transaction before the caller's terminal write, so a stale
        // binding throws before that write is reached.
        if (binding && !_service.commitPath().isReadBindingCurrentInTransaction(*binding, tx))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
        if (terminalWrite)
            terminalWrite(tx, result);
        // Must follow the terminal write: holdRecordedRefusal looks for the quarantine rows that
        // write has just made, and finds none if it runs earlier. Sharing the transaction ties the
        // held event to its row.
        if (holdRefused && result.outcome() == SyncApplyOutcome::quarantined)
            holdRecordedRefusal(tx, record, policy);
    };

    // The key is read from secure storage here, ahead of the engine call, and only for an erasure
    // upsert; for other events the snapshot stays empty.
    std::optional<WatchedFolderIndexKeySnapshot> snapshot;
    if (record.entityType() == Type::patientErasureBarrier && record.action() == SyncAction::upsert)
        snapshot = captureWatchedFolderIndexKeySnapshot();

    SyncApplyEngine& engine = engineFor(lifecycle);
    // A retry runs on the scheduler's own shot: only a fresh delivery starts it.
    if (holdRefused)
        startQuarantineRetries();
    std::optional<SyncApplyResult> result;
    if (!requiresCanonicalWriter(record.entityType())) {
        // The event, when applied and now an entity's last event, stays in the outbox as the
        // history that reconciliation and the full seed hand on.
        result = engine.apply(record, policy, SyncExactHistory::retaining(record, passed), snapshot);
    } else {
        // The resolver is copied under the lock and called outside it, since the writer calls back
        // into this class and engineFor takes the same lock.
        CanonicalWriterResolver resolve;
        {
            std::lock_guard lock(_mutex);
            resolve = _writers;
        }
        const ClinicalCanonicalWriter writer = resolve ? resolve(record.entityType()) : ClinicalCanonicalWriter();
        if (writer) {
            // The writer decides when to call this and may bring a terminal write of its own. That
            // one runs first, then the shared one, both in the engine's transaction.
            const ClinicalCanonicalApply apply = [&](const SyncEventRecord& r, SyncApplyPolicy p,
                                                     const ClinicalCanonicalTerminalWrite& own) {
                return engine.apply(r, p, SyncExactHistory::retaining(r, [&](Database& tx, const SyncApplyResult& res) {
                                        if (own)
                                            own(tx);
                                        passed(tx, res);
                                    }));
            };
            result = writer(apply, record, policy, {});
        } else {
            // With no writer for the type the event is refused rather than applied directly. The
            // terminal write still runs, in a transaction of its own, so the caller can record the
            // refusal and it can be held. With no database open only the result is returned.
            result = SyncApplyResult::quarantined(QStringLiteral("canonical_writer_unavailable"));
            if (const auto db = _service.database())
                db->transaction([&](Database& tx) { passed(tx, *result); });
        }
    }

    if (holdRefused && result->outcome() == SyncApplyOutcome::quarantined) {
        // The event may be held now: the timer is set for the earliest held event.
        std::lock_guard lock(_retryMutex);
        if (_retryScheduler)
            _retryScheduler->reschedule();
    }
    // The apply has finished by now; throwing here keeps the media queue and the notifications
    // below from acting for a database that is no longer the caller's.
    if (binding && !_service.isReadBindingCurrent(*binding))
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);

    const SyncApplyOutcome outcome = result->outcome();
    // Duplicates count as well, so a redelivered event asks again for a file that is still absent
    // from this device.
    if (outcome == SyncApplyOutcome::applied || outcome == SyncApplyOutcome::duplicate)
        queueMedia(record);
    if (outcome == SyncApplyOutcome::applied && record.entityType() == Type::patientErasureBarrier
        && _service.patientErasure().configured()) {
        // Draining and arming are guarded separately: if the drain throws, the scheduler is still
        // armed to take up the queue later, and neither failure changes the result of the applied
        // erasure.
        try {
            (void)_service.patientErasure().drainPatientErasureMediaQueue();
        } catch (...) {
        }
        try {
            _service.patientErasure().armScheduler();
        } catch (...) {
        }
    }
    // Cleanup for privacy can change local data even when the event itself was not applied, so
    // listeners are told in that case too.
    if (outcome == SyncApplyOutcome::applied || result->privacyCleanupApplied())
        emitSyncEvent(record.entityType().entityType(), record.entityId());
    // Clinical resources have no row in emitSyncEvent's table and are announced here, without an
    // entity id.
    if ((outcome == SyncApplyOutcome::applied && record.entityType() == Type::clinicalResource)
        || result->privacyCleanupApplied()) {
        if (AppEventBus* bus = _service.eventBus())
            bus->emit(QStringLiteral("clinical_resource_changed"));
    }
    return *result;
}

// Reads the key without letting a failure escape: the snapshot carries either the key, which may
// be absent, or the exception, and the code that uses it decides what a failure means.
WatchedFolderIndexKeySnapshot LocalDbInboundApply::captureWatchedFolderIndexKeySnapshot()
{
    SecureSettingStorage& secure = _service.secureSettings();
    std::optional<QString> key;
    std::exception_ptr error;
    try {
        key = secure.readText(QStringLiteral("clinical_media_key_v1"));
    } catch (...) {
        error = std::current_exception();
    }
    // Once secure storage is marked unavailable, nothing read from it is trusted.
    if (secure.isUnavailable())
        return WatchedFolderIndexKeySnapshot::ofFailure(std::make_exception_ptr(SecureSettingPersistenceException()));
    if (error)
        return WatchedFolderIndexKeySnapshot::ofFailure(error);
    return WatchedFolderIndexKeySnapshot::ofKey(std::move(key));
}

// Asks for the event's media files that are not on this device. Files already present are skipped,
// and the sweep is requested once, only if at least one path was queued. No failure caught here
// reaches the apply, which is already done.
void LocalDbInboundApply::queueMedia(const SyncEventRecord& record)
{
    MediaRecoveryQueue queue;
    {
        std::lock_guard lock(_mutex);
        queue = _mediaQueue;
    }
    if (!queue)
        return;
    bool queued = false;
    for (const QString& path : mediaPathsForSyncEvent(record, processMediaSchemas())) {
        try {
            if (QFileInfo::exists(_service.toLocalPath(path)))
                continue;
            queue(record.id(), path);
            queued = true;
        } catch (const std::exception&) {
            // This path only: the others are still asked for.
        }
    }
    if (queued) {
        if (const auto media = _service.mediaRecoveryWork()) {
            try {
                media->sweepQueueSoon();
            } catch (...) {
            }
        }
    }
}

// Paths come from a peer's payload, so each must be non-empty, canonical and accepted by the path
// check, and must be neither the text payload marker nor a protected application path.
bool LocalDbInboundApply::isRecoverableMediaPath(const QString& path)
{
    return !path.isEmpty() && TextUtils::isCanonical(path) && StoragePathManager::isPathSafe(path)
           && path != StoragePathManager::kTextPayload && !StoragePathManager::isProtectedApplicationPath(path);
}

// Lists the media paths an upsert names: the photo of a patient, the file of a document, or the
// media fields of a clinical resource. Other actions and types give an empty list. Repeats are
// kept, so two fields with the same path yield it twice.
QStringList LocalDbInboundApply::mediaPathsForSyncEvent(const SyncEventRecord& record,
                                                         const QList<ClinicalResourceSchemaMediaFields>& schemas)
{
    if (record.action() != SyncAction::upsert)
        return {};
    const JsonObject& payload = record.payload();
    QStringList candidates;
    if (record.entityType() == Type::patient) {
        candidates.append(payload.value(QStringLiteral("profile_photo_path")).toString());
    } else if (record.entityType() == Type::document) {
        candidates.append(payload.value(QStringLiteral("file_path")).toString());
    } else if (record.entityType() == Type::clinicalResource) {
        // The presence of the key decides, not its value: a payload with deleted_at set to null
        // yields no media either.
        if (payload.contains(QStringLiteral("deleted_at")))
            return {};
        const JsonValue& module = payload.value(QStringLiteral("module_id"));
        const JsonValue& schema = payload.value(QStringLiteral("schema_name"));
        const JsonValue& text = payload.value(QStringLiteral("payload_json"));
        if (!module.isString() || !schema.isString() || !text.isString())
            return {};
        // Both module and schema name must match, because the schema tells which fields of the
        // payload hold paths. A resource whose schema is not registered here yields nothing.
        const ClinicalResourceSchemaMediaFields* entry = nullptr;
        for (const auto& s : schemas)
            if (s.moduleId == *module.stringPtr() && s.schemaName == *schema.stringPtr()) {
                entry = &s;
                break;
            }
        if (!entry || entry->mediaFieldNames.isEmpty())
            return {};
        // The resource body is JSON stored as a string inside the event payload, so it needs a
        // second parse; a body that is malformed or not an object gives no paths.
        const JsonReader::Result decoded = JsonReader::read(text.stringPtr()->toUtf8());
        if (!decoded.ok() || !decoded.value.isObject())
            return {};
        for (const QString& field : entry->mediaFieldNames)
            if (const QString* v = decoded.value.toObject().value(field).stringPtr(); v && !v->isEmpty())
                candidates.append(*v);
    }
    QStringList paths;
    for (const QString& c : candidates)
        if (isRecoverableMediaPath(c))
            paths.append(c);
    return paths;
}

// Publishes the app events that match the entity type, each with the entity id under the key its
// listeners expect. Does nothing without a bus.
void LocalDbInboundApply::emitSyncEvent(const QString& type, const QString& entityId)
{
    AppEventBus* bus = _service.eventBus();
    if (!bus)
        return;
    const struct {
        const char* part;
        const char* event;
        const char* key;
    } table[] = {
        {"patient", "patient_updated", "patient_id"},
        {"appointment", "appointment_added", "id"},
        {"bill", "bill_added", "id"},
        {"rating", "rating_added", "patient_id"},
        {"document", "document_added", "id"},
        {"message_log", "message_log_updated", "sync_id"},
        {"setting", "shared_setting_updated", "key"},
    };
    // Matching is by substring and the loop does not stop at the first hit: "patient_erasure"
    // contains "patient" and so publishes patient_updated. A listener that throws does not keep
    // later rows from being tried.
    for (const auto& row : table) {
        if (!type.contains(QLatin1String(row.part)))
            continue;
        try {
            bus->emit(QString::fromLatin1(row.event), JsonObject{{QString::fromLatin1(row.key), entityId}});
        } catch (...) {
        }
    }
}

// Records a refusal for an event that did not go through the apply path, and returns how often it
// was attempted and whether it needs attention. The event is identified only by id, hash and
// source reference; nothing is held for retry here.
LocalDbInboundApply::QuarantineOutcome LocalDbInboundApply::recordInboundQuarantine(
    const std::optional<QString>& errorCode, const std::optional<QString>& eventId,
    const std::optional<QString>& payloadHash, const QString& sourceReference, const QString& transport,
    const std::optional<LocalDbReadBinding>& binding)
{
    const auto lifecycle = lifecycleFor(binding);
    const std::shared_ptr<Database> db = binding ? binding->database() : _service.database();
    const QString changed = QStringLiteral("The authenticated sync lifecycle changed.");
    // The lifecycle obtained above must still be the current one, or the row would be filed under
    // a namespace that is no longer in force.
    if (!db || _service.syncLifecycle().current() != lifecycle)
        throw StateError(changed);
    return db->transaction([&](Database& tx) {
        if (binding && !_service.commitPath().isReadBindingCurrentInTransaction(*binding, tx))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
        const SyncInboundQuarantine::Record r =
            SyncInboundQuarantine::record(tx, errorCode, eventId, _service.clock().now(), payloadHash,
                                          lifecycle->tenantNamespace(), sourceReference, transport);
        // Tested a second time after the write, so a binding that changed while the row was being
        // recorded ends in an exception and not in a normal return.
        if (binding && !_service.commitPath().isReadBindingCurrentInTransaction(*binding, tx))
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
        return QuarantineOutcome{r.attemptCount, r.needsAttention};
    });
}

// Decides for a whole batch whether the peer's bills may be applied. An administrator may send any
// bill; another peer may only create new ones, so a single deletion, repeated id or existing bill
// refuses the batch. A batch without bills passes.
bool LocalDbInboundApply::canApplyCanonicalBillEventsFromPeer(const QList<SyncEventRecord>& events,
                                                              const QString& peerDeviceId)
{
    QList<const SyncEventRecord*> bills;
    for (const auto& e : events)
        if (e.entityType() == Type::bill)
            bills.append(&e);
    if (bills.isEmpty())
        return true;
    // The roster itself is asked, not the wrapper that admits legacy sources. Without a roster no
    // peer counts as administrator.
    std::shared_ptr<const SyncSourceAuthority> authority;
    {
        std::lock_guard lock(_mutex);
        authority = _authority;
    }
    if (authority && authority->isAdministrator(peerDeviceId))
        return true;
    const auto db = _service.database();
    QSet<QString> seen;
    for (const SyncEventRecord* e : bills) {
        // A repeated id would make the second event a change to a bill the first had just created:
        // upserts for b1 and b2, both new, pass, while b1 twice is refused at the second.
        if (e->action() != SyncAction::upsert || seen.contains(e->entityId()))
            return false;
        seen.insert(e->entityId());
        // Without a database it cannot be shown that the bill is new, so the answer is no.
        if (!db || !db->query(QStringLiteral("SELECT 1 FROM bills WHERE id = ?1 LIMIT 1"), {e->entityId()}).isEmpty())
            return false;
    }
    return true;
}
