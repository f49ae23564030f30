#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_write_binding_changed.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_media_recovery_scan.h"
#include "services/local_db/managed_sync_post_commit_effects.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_media_filing.h"
#include "services/local_db/local_db_media_recovery_work.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_sync_bootstrap_factory.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/local_db/local_db_service.h"
#include "services/clinical_startup_notices.h"
#include "services/serial_task_queue.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_hybrid_clock.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/sync_state_bootstrapper.h"
#include "storage/database.h"
#include "storage/database_worker.h"
#include "storage/database.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QLocale>
#include <QSet>

#include <chrono>
#include <future>
#include <mutex>
#include <utility>

namespace {

// The writer on this thread that runs its lifecycle pass's repair in its own transaction.
thread_local LocalDbSyncLifecycle::DeferredRepair* gDeferredRepair = nullptr;

const QString kSetupNoticeId = QStringLiteral("sync-state-setup");

QString grouped(std::int64_t n) { return QLocale(QLocale::English, QLocale::India).toString(qlonglong(n)); }

// The notice staff see while the one-time sync set-up runs: what it does, how far it is, and
// that the clinic can be used meanwhile. A set-up that ends within a second shows none; a
// longer one refreshes it at most once a second.
SyncStateBootstrapper::ProgressListener setupNotice()
{
    auto shown = std::make_shared<QElapsedTimer>();
    return [shown](const SyncStateBootstrapper::Progress& p) {
        if (!shown->isValid()) {
            shown->start();
            return;
        }
        if (shown->elapsed() < 1000)
            return;
        shown->start();
        ClinicalStartupNotice notice;
        notice.id = kSetupNoticeId;
        notice.severity = ClinicalNoticeSeverity::informational;
        notice.title = QStringLiteral("Preparing records for sync");
        const QString meanwhile = QStringLiteral(" The clinic can be used as usual meanwhile.");
        if (p.phase == SyncStateBootstrapper::Progress::Phase::staging || p.total <= 0)
            notice.body = QStringLiteral("Reading the clinic's records: ") + grouped(p.done) + QStringLiteral(" so far.")
                          + meanwhile;
        else
            notice.body = QStringLiteral("Preparing sync state: ") + grouped(p.done) + QStringLiteral(" of ")
                          + grouped(p.total) + QStringLiteral(" records (") + QString::number(p.done * 100 / p.total)
                          + QStringLiteral("%).") + meanwhile;
        ClinicalStartupNotices::record(notice);
    };
}

// What local writes wait for: the bootstrapper's word that the clock stands above every
// version its staging can derive, or, from one that gives none, the end of its preflight.
// Settled once; a preflight that fails after the writes were let in fails only the completion.
class WriteAdmission {
public:
    std::shared_future<void> future() { return _promise.get_future().share(); }
    void admit()
    {
        std::lock_guard lock(_mutex);
        if (!std::exchange(_settled, true))
            _promise.set_value();
    }
    void refuse(std::exception_ptr failure)
    {
        std::lock_guard lock(_mutex);
        if (!std::exchange(_settled, true))
            _promise.set_exception(std::move(failure));
    }

private:
    std::mutex _mutex;
    bool _settled = false;
    std::promise<void> _promise;
};

void swallow(const std::function<void()>& step)
{
    try {
        if (step)
            step();
    } catch (...) {
        DebugLog::print(QStringLiteral("[SyncBootstrap] "), QStringLiteral("after-bootstrap step failed"));
    }
}

// Media recovery's drainer goes with the lifecycle it drained for (nothing when none is attached).
void dropMediaDrainer(const LocalDbService& service)
{
    swallow([&] {
        if (const auto media = service.mediaRecoveryWork())
            media->dropDrainer();
    });
}

// A failed bootstrap, as its type and code, and whether its lifecycle was still the current one
// (dropped) or had already been replaced. Only a code (lower-case words joined by underscores)
// is written out: a message of any other shape may quote stored values.
void logBootstrapFailure(const std::shared_future<void>& completion, bool dropped)
{
    QString what = QStringLiteral("unsettled");
    if (completion.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
            completion.get();
        } catch (const HalvyraError& error) {
            static const QRegularExpression kCode(QStringLiteral("^[a-z][a-z0-9]*(_[a-z0-9]+)+$"));
            what = QString::fromLatin1(error.typeName());
            if (kCode.match(error.code()).hasMatch())
                what += QStringLiteral(": ") + error.code();
        } catch (...) {
            what = HalvyraError::typeNameOf(std::current_exception());
        }
    }
    DebugLog::print(QStringLiteral("[SyncBootstrap] "),
                    QStringLiteral("bootstrap failed (") + what
                        + (dropped ? QStringLiteral("), lifecycle dropped") : QStringLiteral("), lifecycle already replaced")));
}

// The bootstrap, queued on the activation chain: the clock's preflight admits the waiting writes
// (or refuses them with its failure), then the bootstrap runs to its end. The set-up's notice goes
// once the bootstrap has ended, however it ended.
void postBootstrap(SerialTaskQueue& activation, const std::shared_ptr<SyncStateBootstrapper>& bootstrapper,
                   const std::shared_ptr<WriteAdmission>& admission,
                   const std::shared_ptr<std::promise<void>>& completionPromise)
{
    activation.post([bootstrapper, admission, completionPromise] {
        struct DismissNotice {
            ~DismissNotice() { ClinicalStartupNotices::dismiss(kSetupNoticeId); }
        } dismiss;
        try {
            bootstrapper->preflightClock();
        } catch (...) {
            admission->refuse(std::current_exception());
            completionPromise->set_exception(std::current_exception());
            return;
        }
        admission->admit();
        try {
            bootstrapper->ensureComplete();
        } catch (...) {
            completionPromise->set_exception(std::current_exception());
            return;
        }
        completionPromise->set_value();
    });
}

}  // namespace

struct LocalDbSyncLifecycle::Noted {
    std::shared_ptr<Database> handle;
    std::uint64_t handleGeneration = 0;
    bool allowDuringTransition = false;
};

LocalDbSyncLifecycle::LocalDbSyncLifecycle(LocalDbService& service)
    : _service(service), _activation(std::make_unique<SerialTaskQueue>())
{
}

LocalDbSyncLifecycle::~LocalDbSyncLifecycle()
{
    // The activation chain's tasks read the state below: they finish first.
    _activation.reset();
}

void LocalDbSyncLifecycle::stopActivation() { _activation->stop(); }

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbSyncLifecycle::current() const
{
    std::lock_guard lock(_mutex);
    return _current;
}

LocalDbSyncLifecycle::DeferredRepair::DeferredRepair(LocalDbService& service) : _service(service), _outer(gDeferredRepair)
{
    gDeferredRepair = this;
}

LocalDbSyncLifecycle::DeferredRepair::~DeferredRepair() { gDeferredRepair = _outer; }

void LocalDbSyncLifecycle::DeferredRepair::runIn(Database& tx)
{
    for (const QString& ns : _namespaces)
        _service._reconcileStrandedBootstrapOutbox(tx, ns);
}

std::uint64_t LocalDbSyncLifecycle::serial() const
{
    std::lock_guard lock(_mutex);
    return _serial;
}

bool LocalDbSyncLifecycle::replaceCurrent(const std::shared_ptr<const SyncBootstrapLifecycle>& expected,
                                          std::shared_ptr<const SyncBootstrapLifecycle> next, bool anyExpected)
{
    {
        std::lock_guard lock(_mutex);
        if (!anyExpected && _current != expected)
            return false;
        if (_current == next)
            return false;
        _current = std::move(next);
        ++_serial;
    }
    _service.notifyReadBindingChanged();
    return true;
}

bool LocalDbSyncLifecycle::drop()
{
    const bool held = current() != nullptr;
    if (held)
        replaceCurrent(nullptr, nullptr, true);
    dropMediaDrainer(_service);
    return held;
}

bool LocalDbSyncLifecycle::isCurrent(const Noted& noted) const
{
    if (_service.commitPath().tenantBindingTransitionActive() && !noted.allowDuringTransition)
        return false;
    return noted.handle && _service.database() == noted.handle
           && _service.commitPath().readHandleBindingGeneration() == noted.handleGeneration;
}

bool LocalDbSyncLifecycle::configureSyncBootstrapIfBound(const ConfigureOptions& options)
{
    return configured(options) != nullptr;
}

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbSyncLifecycle::configured(const ConfigureOptions& options)
{
    Noted noted{_service.database(), _service.commitPath().readHandleBindingGeneration(),
                options.allowDuringTenantBindingTransition};
    if (_service.commitPath().tenantBindingTransitionActive() && !options.allowDuringTenantBindingTransition)
        return nullptr;
    return _configurations.run([&]() -> std::shared_ptr<const SyncBootstrapLifecycle> {
        if (!isCurrent(noted))
            return nullptr;
        return configure(noted, options);
    });
}

// What the configuration found of the database's binding.
struct LocalDbSyncLifecycle::BoundIdentity {
    enum class Outcome { stale, unbound, deferredToWriter, repaired };
    Outcome outcome = Outcome::stale;
    QString tenant;
    QString deviceId;
    QStringList accepted;
    std::shared_ptr<const SyncBootstrapLifecycle> held;  // the standing lifecycle the writer's repair is left for
};

// The identity, the accepted namespaces and the stranded-outbox repair are read and run in one
// call on the database's worker: each is a worker call of its own otherwise, and every local write
// pays this pass (and each of its hops) before its commit. The steps, their order and their checks
// are those of separate calls; the handle cannot be rebound while the call runs (a rebinding needs
// the worker too).
LocalDbSyncLifecycle::BoundIdentity LocalDbSyncLifecycle::readBoundIdentity(const Noted& noted,
                                                                          const ConfigureOptions& options,
                                                                          DeferredRepair* deferred)
{
    using Outcome = BoundIdentity::Outcome;
    BoundIdentity bound;
    bound.outcome = noted.handle->worker().run([&] {
        bound.tenant = TextUtils::trim(
            _service.peekSettingWithoutMigration(QStringLiteral("local_data_tenant_namespace")).value_or(QString()));
        bound.deviceId =
            TextUtils::trim(_service.peekSettingWithoutMigration(QStringLiteral("device_id")).value_or(QString()));
        if (!isCurrent(noted))
            return Outcome::stale;
        if (bound.tenant.isEmpty() || bound.deviceId.isEmpty())
            return Outcome::unbound;
        bound.accepted = _service.getDriveTenantNamespaces();
        if (!isCurrent(noted))
            return Outcome::stale;
        if (!bound.accepted.contains(bound.tenant))
            throw StateError(QStringLiteral("The bound sync tenant identity is inconsistent."));
        bound.accepted = QSet<QString>(bound.accepted.begin(), bound.accepted.end()).values();
        std::sort(bound.accepted.begin(), bound.accepted.end());
        if (deferred)
            deferred->_handle.reset();
        if (deferred && !options.force) {
            // The writer asking runs the repair first in its own transaction when nothing is built.
            if (const auto standing = current();
                standing && standing->eventStore().isBoundTo(noted.handle, bound.deviceId, bound.tenant)
                && standing->acceptedTenantNamespaces() == bound.accepted) {
                bound.held = standing;
                return Outcome::deferredToWriter;
            }
        }
        for (const QString& ns : bound.accepted) {
            _service._reconcileStrandedBootstrapOutbox(*noted.handle, ns);
            if (!isCurrent(noted))
                return Outcome::stale;
        }
        return Outcome::repaired;
    });
    return bound;
}

// The lifecycle's post-commit effects. The LAN sink and the wait refer to the lifecycle they
// belong to, which exists only once it is built: they hold a weak reference (`self`) filled in
// afterwards.
std::shared_ptr<ManagedSyncPostCommitEffects> LocalDbSyncLifecycle::makePostCommitEffects(
    const Noted& noted, const std::shared_future<void>& completion,
    const std::shared_ptr<std::weak_ptr<const SyncBootstrapLifecycle>>& self)
{
    ManagedSyncPostCommitEffects::Dependencies effectDeps;
    effectDeps.waitForBootstrap = [completion] { completion.get(); };
    effectDeps.lanSink = [this, self](const QList<SyncEventRecord>& events) {
        const auto mine = self->lock();
        if (mine && current() == mine)
            _service.deliverCommittedEvents(events);
    };
    effectDeps.database = noted.handle;
    // Whole milliseconds: the queue compares its time stamps as texts. A clock before the epoch
    // would write stamps that sort wrongly, so no stamp is made from it.
    const auto queueNow = [this] {
        const Instant now = _service.clock().now();
        if (now.micros() < 0)
            throw StateError(QStringLiteral("Post-commit clock cannot be negative."));
        return Instant::fromMillis(now.millis());
    };
    effectDeps.nowIso = [queueNow] { return queueNow().toIsoString(); };
    effectDeps.nowPlusMinutesIso = [queueNow](int minutes) {
        return queueNow().plusSeconds(std::int64_t(minutes) * 60).toIsoString();
    };
    effectDeps.emitChanged = [this] {
        if (AppEventBus* bus = _service.eventBus())
            bus->emit(QStringLiteral("media_recovery_changed"));
    };
    std::weak_ptr<Database> handle = noted.handle;
    effectDeps.loadRecoveryCandidates = [this, handle] {
        const auto db = handle.lock();
        if (!db)
            return QList<SyncMediaRecoveryCandidate>();
        return LocalDbMediaRecoveryScan(_service).loadCandidates(*db, LocalDbMediaRecoveryScan::processMediaSchemas());
    };
    return std::make_shared<ManagedSyncPostCommitEffects>(*_activation, std::move(effectDeps));
}

// Once the bootstrap has ended: drop a failed lifecycle, or start the work that waits for a
// completed one. Queued behind the bootstrap on the same chain.
void LocalDbSyncLifecycle::finishOnceBootstrapped(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle)
{
    std::weak_ptr<const SyncBootstrapLifecycle> weak = lifecycle;
    _activation->post([this, weak] {
        const auto mine = weak.lock();
        if (!mine)
            return;
        if (mine->isComplete()) {
            runAfterBootstrapWork(mine);
            return;
        }
        const bool dropped = replaceCurrent(mine, nullptr, false);
        logBootstrapFailure(mine->completion(), dropped);
        if (dropped)
            dropMediaDrainer(_service);
    });
}

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbSyncLifecycle::configure(const Noted& noted,
                                                                             const ConfigureOptions& options)
{
    using Outcome = BoundIdentity::Outcome;
    // The writer on this thread, if any (read here: the pass below runs on the worker, and this
    // thread waits for it).
    DeferredRepair* deferred = gDeferredRepair && gDeferredRepair->_open ? gDeferredRepair : nullptr;
    const BoundIdentity bound = readBoundIdentity(noted, options, deferred);
    const QString& tenant = bound.tenant;
    const QString& deviceId = bound.deviceId;
    const QStringList& accepted = bound.accepted;
    if (bound.outcome == Outcome::stale)
        return nullptr;
    if (bound.outcome == Outcome::unbound) {
        _service.features().mediaFiling.unbindFilingIntentDrainer();
        if (isCurrent(noted))
            drop();
        return nullptr;
    }
    if (bound.outcome == Outcome::deferredToWriter) {
        deferred->_handle = noted.handle;
        deferred->_namespaces = accepted;
        return bound.held;
    }
    if (!options.force) {
        if (const auto standing = current(); standing && standing->eventStore().isBoundTo(noted.handle, deviceId, tenant)
                                             && standing->acceptedTenantNamespaces() == accepted)
            return standing;
    }
    if (!isCurrent(noted))
        return nullptr;
    _service.features().mediaFiling.unbindFilingIntentDrainer();
    if (!isCurrent(noted))
        return nullptr;

    const std::shared_ptr<const DentalModuleAuthorityResolver> resolver =
        options.authorityResolverOverride ? *options.authorityResolverOverride : _service.runtimeHooks().authorityResolver();
    auto eventStore = std::make_shared<SyncEventStore>(noted.handle, deviceId, tenant,
                                                       std::shared_ptr<const Clock>(&_service.clock(), [](const Clock*) {}));
    SyncStateBootstrapper::Parameters parameters;
    parameters.ownerToken = SecureRandom::uuidV4();
    parameters.database = noted.handle;
    parameters.eventStore = eventStore;
    parameters.isCurrent = [this, noted] { return isCurrent(noted); };
    parameters.deviceId = deviceId;
    parameters.tenantNamespace = tenant;
    parameters.acceptedTenantNamespaces = accepted;
    parameters.nowMicros = [this] { return SyncHybridClock::syncUtcNowMicros(_service.clock()); };
    parameters.progress = setupNotice();
    auto admission = std::make_shared<WriteAdmission>();
    parameters.clockFloorRaised = [admission] { admission->admit(); };
    parameters.dentalModuleAuthorityResolver = resolver;
    std::shared_ptr<SyncStateBootstrapper> bootstrapper = _service.features().syncBootstrap.makeBootstrapper(parameters);

    auto completionPromise = std::make_shared<std::promise<void>>();
    std::shared_future<void> preflight = admission->future();
    std::shared_future<void> completion = completionPromise->get_future().share();
    auto self = std::make_shared<std::weak_ptr<const SyncBootstrapLifecycle>>();
    auto effects = makePostCommitEffects(noted, completion, self);

    if (!isCurrent(noted))
        return nullptr;
    postBootstrap(*_activation, bootstrapper, admission, completionPromise);

    auto lifecycle = std::make_shared<const SyncBootstrapLifecycle>(tenant, accepted, deviceId, bootstrapper, eventStore,
                                                                    effects, preflight, completion, resolver);
    *self = lifecycle;

    if (!isCurrent(noted))
        return nullptr;
    dropMediaDrainer(_service);
    if (!isCurrent(noted))
        return nullptr;
    replaceCurrent(nullptr, lifecycle, true);
    if (!isCurrent(noted)) {
        replaceCurrent(lifecycle, nullptr, false);
        return nullptr;
    }
    finishOnceBootstrapped(lifecycle);
    return lifecycle;
}

void LocalDbSyncLifecycle::runAfterBootstrapWork(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle)
{
    LocalDbPatientErasure& erasure = _service.patientErasure();
    if (erasure.configured()) {
        swallow([&] { (void)erasure.drainPatientErasureMediaQueue(); });
        swallow([&] { erasure.armScheduler(); });
    }
    swallow([&] { _service.features().mediaFiling.reconcileConsentPdfs(); });
    // What a crash left of an incoming media file first, then the scan for missing media.
    const std::shared_ptr<LocalDbMediaRecoveryWork> media = _service.mediaRecoveryWork();
    if (media)
        swallow([&] { media->settleIncomingLeftovers(); });
    swallow([&] { lifecycle->postCommitEffects().reconcileMissingMediaOnStartup(); });
    if (media)
        swallow([&] { media->sweepQueueSoon(); });
}

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbSyncLifecycle::currentSyncBootstrapLifecycle(bool waitForCompletion)
{
    LocalDbCommitPath& path = _service.commitPath();
    if (path.tenantBindingTransitionActive())
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::bindingTransition);
    // On the database worker (a transaction body asking again which lifecycle it writes under) a
    // standing lifecycle is used as it is: a configuration under way on another thread holds the
    // section while it waits for this very worker, so entering the section here would wait for
    // good. Nothing can rebind the handle meanwhile: that too needs the worker.
    const std::shared_ptr<Database> handle = _service.database();
    const bool onWorker = handle && handle->worker().isWorkerThread();
    for (;;) {
        std::shared_ptr<const SyncBootstrapLifecycle> configuredOne;
        if (!onWorker || !current())
            configuredOne = configured({});
        if (const auto after = afterConfigurationStep())
            after();
        if (path.tenantBindingTransitionActive())
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::bindingTransition);
        // The lifecycle the configuration put in place may be gone already: its bootstrap failed
        // and the completion handler dropped it in between. It is waited for all the same, so that
        // the write sees what a moment earlier would have shown it: the failure of the step it
        // waits for, or (that step passed) a new configuration in the next round. Taken for "no
        // lifecycle", a bound clinic's write failed with the sentence for an unbound one.
        auto lifecycle = current();
        if (!lifecycle)
            lifecycle = std::move(configuredOne);
        if (!lifecycle)
            throw StateError(QStringLiteral("Sync bootstrap requires a bound tenant and stable device identity."));
        if (_activation->isQueueThread())
            throw StateError(QStringLiteral("sync_bootstrap_wait_on_activation_chain"));
        const std::shared_future<void>& step = waitForCompletion ? lifecycle->completion() : lifecycle->preflight();
        if (step.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // The bootstrap gives way to held foreground work: a write waiting for it lets go.
            DatabaseWorker::ForegroundHold::Released released;
            step.wait();
        }
        step.get();
        if (path.tenantBindingTransitionActive())
            throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::bindingTransition);
        if (current() == lifecycle)
            return lifecycle;
    }
}

std::shared_ptr<const SyncBootstrapLifecycle> LocalDbSyncLifecycle::syncLifecycleForBinding(const LocalDbReadBinding& binding)
{
    LocalDbCommitPath& path = _service.commitPath();
    if (path.tenantBindingTransitionActive())
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::bindingTransition);
    const auto lifecycle = currentSyncBootstrapLifecycle(true);
    if (path.tenantBindingTransitionActive() || _service.database() != binding.database()
        || path.readBindingGeneration() != binding.generation() || lifecycle->tenantNamespace() != binding.tenantNamespace()
        || current() != lifecycle)
        throw LocalWriteBindingChanged(LocalWriteBindingChanged::Reason::databaseRebound);
    return lifecycle;
}

void LocalDbSyncLifecycle::setAfterConfigurationStep(std::function<void()> step)
{
    std::lock_guard lock(_mutex);
    _afterConfiguration = std::move(step);
}

std::function<void()> LocalDbSyncLifecycle::afterConfigurationStep() const
{
    std::lock_guard lock(_mutex);
    return _afterConfiguration;
}

void LocalDbSyncLifecycle::waitForSyncStateBootstrap() { currentSyncBootstrapLifecycle(true); }
