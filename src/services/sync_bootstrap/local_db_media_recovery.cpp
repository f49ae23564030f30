/*
 * Wires the media backup, signaling and recovery services to the local database and keeps a queue
 * of media files still to be recovered or backed up. Enqueued rows start a timer, the timer posts
 * a sweep to a serial worker, and the sweep drains the queue through a drainer built for the
 * current sync lifecycle. While rows stay pending the sweep re-arms itself with a growing delay.
 * The mutex guards the timer, the delay and the cached drainer, and is not held while a drain
 * runs.
 */
#include "services/sync_bootstrap/local_db_media_recovery.h"

#include "services/storage_path_manager.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_media_recovery_scan.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/managed_sync_post_commit_effects.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/encrypted_media_backup_service.h"
#include "services/media/incoming_media_file.h"
#include "services/media/local_media_publication.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_recovery_enqueue_denied.h"
#include "services/media/media_restore_authorities.h"
#include "services/media/staged_media_restore.h"
#include "services/serial_task_queue.h"
#include "services/sync_bootstrap/media_recovery_drainer.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"

#include <QElapsedTimer>
#include <future>

namespace {

void recoveryLog(const QString& line)
{
    HV_DEBUG("", line);
}

QString recoveryNowIso(const Clock& clock) { return Instant::fromMillis(clock.now().millis()).toIsoString(); }

}  // namespace

MediaStoreContext LocalDbMediaRecovery::contextFor(LocalDbService& db)
{
    MediaStoreContext c;
    LocalDbService* service = &db;
    // There is no snapshot unless the database is open and a lifecycle is current, so callers must
    // handle an empty result.
    c.capture = [service]() -> std::optional<MediaStoreContext::Snapshot> {
        const auto handle = service->database();
        const auto lifecycle = service->syncLifecycle().current();
        if (!handle || !handle->isOpen() || !lifecycle)
            return std::nullopt;
        MediaStoreContext::Snapshot s;
        s.database = handle;
        s.lifecycle = lifecycle;
        s.acceptedTenantNamespaces = lifecycle->acceptedTenantNamespaces();
        s.generation = service->readBindingGeneration();
        return s;
    };
    // Compares object identity, not content: a reopened database or a new lifecycle makes the
    // snapshot outdated even for the same clinic. The snapshot shares ownership of its lifecycle,
    // so a new one cannot appear at the same address. During a tenant binding transition no
    // snapshot counts as current.
    c.isCurrent = [service](const MediaStoreContext::Snapshot& s) {
        return !service->commitPath().tenantBindingTransitionActive() && service->database() == s.database
               && std::shared_ptr<const void>(service->syncLifecycle().current()) == s.lifecycle
               && service->readBindingGeneration() == s.generation;
    };
    c.acceptedMediaStorageKeys = [service] { return service->getClinicalMediaStorageKeys(); };
    c.clinicCode = [service]() -> std::optional<QString> {
        const auto record = service->tenantBindingRecords().read();
        return record ? record->clinicCode : std::nullopt;
    };
    c.mediaSchemas = [] { return LocalDbMediaRecoveryScan::processMediaSchemas(); };
    c.nowIso = [service] { return recoveryNowIso(service->clock()); };
    return c;
}

LocalDbMediaRecovery::LocalDbMediaRecovery(LocalDbService& db, Parts parts)
    : _db(db), _parts(std::move(parts)), _worker(std::make_unique<SerialTaskQueue>())
{
    // contextFor leaves the sweep and fault hooks unset because it has no recovery object to refer
    // to. They must be set before the context is copied into the services below.
    MediaStoreContext context = contextFor(db);
    context.restartSweep = [this] { restartMediaRecoverySweep(); };
    context.faultPoint = _parts.faultPoint;
    // The backup and signaling services receive raw pointers to these two objects, so both have to
    // exist first and live as long as their users.
    _decisions = std::make_unique<MediaPublicationDecisions>(context);
    _authorities = std::make_unique<MediaRestoreAuthorities>(context);

    LocalDbService* service = &db;
    EncryptedMediaBackupService::Dependencies backup;
    backup.toLocalPath = [service](const QString& path) { return service->toLocalPath(path); };
    backup.authorization = _parts.authorization;
    backup.decisions = _decisions.get();
    backup.authorities = _authorities.get();
    backup.remote = _parts.remote;
    backup.enqueueForPath = [this](const QString& path, const QString& hash) {
        return enqueueMediaRecoveryForPath(path, hash);
    };
    // The backup worker is the service's own (one wake task at a time); it drains through the
    // recovery queue on this serial worker.
    backup.drainQueue = [this](int limit) { return drainMediaRecoveryQueue(limit); };
    // Backup tasks and recovery sweeps share this one worker, so they run one after another and
    // not side by side.
    backup.runWorker = [this](std::function<void()> task) { _worker->post(std::move(task)); };
    backup.emit = [service](const QString& type, const QString& path) {
        if (AppEventBus* bus = service->eventBus())
            bus->emit(type, JsonObject{{QStringLiteral("path"), JsonValue(path)}});
    };
    _backup = std::make_unique<EncryptedMediaBackupService>(std::move(backup));

    MediaSignalingService::Dependencies signaling;
    signaling.context = context;
    signaling.decisions = _decisions.get();
    signaling.authorities = _authorities.get();
    signaling.backup = _backup.get();
    signaling.toLocalPath = [service](const QString& path) { return service->toLocalPath(path); };
    signaling.isKnownSyncFilePath = [service](const QString& path) { return service->isKnownSyncFilePath(path); };
    signaling.peers = _parts.peers;
    signaling.steadySeconds = [service] { return service->clock().monotonicMillis() / 1000; };
    signaling.emit = [service](const QString& type, const QString& path) {
        if (AppEventBus* bus = service->eventBus())
            bus->emit(type, JsonObject{{QStringLiteral("path"), JsonValue(path)}});
    };
    signaling.log = recoveryLog;
    _signaling = std::make_unique<MediaSignalingService>(std::move(signaling));

    // The factory in the parts can supply another timer, or none, in which case scheduling a sweep
    // does nothing.
    _timer = _parts.sweepTimer ? _parts.sweepTimer() : SyncQuarantineRetryScheduler::qtTimer();
}

LocalDbMediaRecovery::~LocalDbMediaRecovery()
{
    {
        // The timer is stopped first so that it posts no further sweep to the worker.
        std::lock_guard lock(_mutex);
        if (_timer)
            _timer->stop();
    }
    // The worker goes before the members its tasks use. It is reset outside the lock because a
    // running sweep takes the same mutex, and waiting for it while holding that mutex would
    // deadlock.
    _worker.reset();
}

std::shared_ptr<ManagedSyncPostCommitEffects> LocalDbMediaRecovery::currentQueue() const
{
    const auto lifecycle = _db.syncLifecycle().current();
    if (!lifecycle)
        return nullptr;
    // Gives null when the lifecycle's post-commit effects are of another type, which callers treat
    // like having no queue.
    return std::dynamic_pointer_cast<ManagedSyncPostCommitEffects>(lifecycle->sharedPostCommitEffects());
}

bool LocalDbMediaRecovery::enqueueMediaRecoveryForPath(const QString& path, const std::optional<QString>& contentHash,
                                                       const std::function<bool()>& isAuthorized,
                                                       const std::function<void(Database& tx)>& requireLivePatient)
{
    const auto lifecycle = _db.syncLifecycle().current();
    const auto handle = _db.database();
    if (!lifecycle || !handle)
        return false;
    const auto queue = std::dynamic_pointer_cast<ManagedSyncPostCommitEffects>(lifecycle->sharedPostCommitEffects());
    if (!queue)
        return false;
    // Passes only while the lifecycle and database captured above are still the current ones. A
    // missing callback counts as permission, and a callback that throws counts as a refusal.
    const auto authorised = [&] {
        if (_db.syncLifecycle().current() != lifecycle || _db.database() != handle)
            return false;
        if (!isAuthorized)
            return true;
        try {
            return isAuthorized();
        } catch (...) {
            return false;
        }
    };
    if (!authorised())
        return false;
    // A missing hash is accepted, but one that is given must be in canonical form.
    if (contentHash && !SyncMediaRecoveryEntry::isCanonicalHash(*contentHash))
        return false;
    // The random part gives two backups of the same content separate event ids. Without a hash the
    // id is fixed, so such rows differ by path alone.
    const QString eventId = contentHash
                                ? QStringLiteral("local-backup:") + *contentHash + u':' + SecureRandom::uuidV4().toLower()
                                : QStringLiteral("local-backup-failure");
    // A format error or a denied enqueue becomes false; any other exception reaches the caller.
    try {
        // The checks are handed to the queue so that they can also be applied during the enqueue,
        // not just around it. The hash travels in the event id, so the expected-hash argument
        // stays empty.
        if (isAuthorized || requireLivePatient)
            queue->enqueueMediaRecovery(eventId, path, std::nullopt, authorised, requireLivePatient);
        else
            queue->enqueueMediaRecovery(eventId, path);
        // The binding may have changed while the row was being written. False therefore means the
        // request is not confirmed, not that no row was stored.
        if (!authorised())
            return false;
        // Success is reported from the stored row itself, looked up by the same event id and path.
        const bool present = queue->database()
                                 ->queryValue(QStringLiteral("SELECT COUNT(*) FROM sync_media_recovery_queue "
                                                             "WHERE event_id = ?1 AND path = ?2"),
                                              {eventId, path})
                                 .toInteger()
                             > 0;
        if (!present || !authorised())
            return false;
    } catch (const FormatError&) {
        return false;
    } catch (const MediaRecoveryEnqueueDenied&) {
        return false;
    }
    // New work brings the delay back to its shortest, even if earlier sweeps had stretched it.
    restartMediaRecoverySweep();
    return true;
}

void LocalDbMediaRecovery::queueInboundMedia(const QString& eventId, const QString& path)
{
    const auto queue = currentQueue();
    if (!queue)
        return;
    // The expected hash comes from the restore authority captured for the path. Without one, the
    // row is still queued, with no hash to expect.
    std::optional<QString> expected;
    if (const auto authority = _authorities->captureMediaRestoreAuthority(path))
        expected = authority->expectedContentHash;
    queue->enqueueMediaRecovery(eventId, path, expected);
}

QMap<QString, qint64> LocalDbMediaRecovery::mediaRecoveryStatusCounts()
{
    const auto queue = currentQueue();
    if (!queue)
        return {};
    return queue->mediaRecoveryStatusCounts();
}

bool LocalDbMediaRecovery::hasPendingMediaRecovery()
{
    try {
        return mediaRecoveryStatusCounts().value(QStringLiteral("pending")) > 0;
    } catch (...) {
        // A failed count reads as nothing pending, so a sweep does not re-arm itself on it.
        return false;
    }
}

std::shared_ptr<MediaRecoveryDrainer> LocalDbMediaRecovery::drainerFor(
    const std::shared_ptr<const void>& lifecycle, const std::shared_ptr<ManagedSyncPostCommitEffects>& queue)
{
    std::lock_guard lock(_mutex);
    // The cached drainer is reused only for the lifecycle it was built for. The lifecycle passed
    // in must not be null, since an expired cache entry also locks to null and would match.
    if (_drainer && _drainerLifecycle.lock() == lifecycle)
        return _drainer;
    MediaRecoveryDrainer::Dependencies d;
    d.queue = queue;
    // These raw pointers are captured by the drainer's callbacks, so a drainer must not be used
    // after this object is gone.
    const MediaPublicationDecisions* decisions = _decisions.get();
    EncryptedMediaBackupService* backup = _backup.get();
    MediaSignalingService* signaling = _signaling.get();
    ClinicalTransportAuthorization* authorization = _parts.authorization;
    LocalDbService* service = &_db;
    d.publicationDecision = [decisions](const QString& path) { return decisions->mediaPublicationDecision(path); };
    d.requestFromPeers = [signaling](const QString& path) { signaling->requestMedia(path); };
    d.retire = [queue](const QString& eventId, const QString& path) { queue->retire(eventId, path); };
    d.hasLocalMedia = [backup](const QString& path) { return backup->hasLocalMedia(path); };
    d.readLocalMedia = [backup](const QString& path) { return backup->readLocalMedia(path); };
    d.restoreFromDrive = [backup](const QString& path) { return backup->restoreMediaOutcome(path); };
    d.restoreExpectedFromDrive = [backup, decisions, queue](const SyncMediaRecoveryEntry& entry) {
        EncryptedMediaBackupService::RestoreOptions options;
        options.expectedContentHash = entry.expectedContentHash();
        // A row from a local backup carries the hash of this device's own content, so it is not
        // presented as an accepted version and gets no publish callback. Other rows are published
        // through the decisions object, which completes the row on the transaction it passes in.
        options.expectedHashIsAcceptedVersion = !entry.isLocalBackup();
        if (!entry.isLocalBackup())
            options.publishIfCurrent = [decisions, queue, entry](const MediaRestorePublication& p) {
                return decisions->publishAcceptedMediaRecovery(
                    entry, p, [&queue, &entry](Database& tx) { queue->completeMediaRecoveryIn(tx, entry); });
            };
        return backup->restoreMediaOutcome(entry.path, options);
    };
    d.stageExpectedFromDrive = [backup](const SyncMediaRecoveryEntry& entry)
        -> std::variant<MediaRestoreOutcome, std::shared_ptr<StagedMediaRestore>> {
        // Staging needs a hash to ask for, so a row without one is reported as unavailable.
        const std::optional<QString> hash = entry.expectedContentHash();
        if (!hash)
            return MediaRestoreOutcome::unavailable;
        return backup->stageRestore(entry.path, *hash);
    };
    d.publishStaged = [backup, decisions, queue](const QList<SyncMediaRecoveryEntry>& entries,
                                                 const std::vector<std::shared_ptr<StagedMediaRestore>>& staged) {
        return backup->publishStagedRestores(
            staged, [&](const std::vector<MediaRestorePublication>& publications, const std::vector<std::size_t>& which,
                        const std::function<void(const std::vector<std::size_t>&)>& placeAccepted) {
                std::vector<MediaPublicationDecisions::AcceptedRecovery> rows;
                for (std::size_t j = 0; j < publications.size(); ++j) {
                    // The publications may be a subset of the entries, and which maps them back:
                    // with which = {0, 2}, publications[1] belongs to entries[2]. The entry is
                    // copied because the completion callback outlives this loop step.
                    const SyncMediaRecoveryEntry entry = entries.at(qsizetype(which[j]));
                    rows.push_back({entry, publications[j],
                                    [&queue, entry](Database& tx) { queue->completeMediaRecoveryIn(tx, entry); }});
                }
                return decisions->publishAcceptedMediaRecoveries(rows, placeAccepted);
            });
    };
    d.backupToDrive = [backup](const QString& path, QByteArrayView bytes) { return backup->backupMedia(path, bytes); };
    d.transportAuthorized = [authorization] { return authorization && authorization->isAuthorized(); };
    // Without an authorization object the lease is 0 and ensureLease accepts it, but
    // transportAuthorized is false in that case.
    d.requireLease = [authorization] { return authorization ? authorization->requireCurrent() : std::uint64_t(0); };
    d.ensureLease = [authorization](std::uint64_t generation) {
        if (authorization)
            authorization->ensureCurrent(generation);
    };
    // A weak pointer keeps the drainer from holding a replaced lifecycle alive. The null test
    // below matters because an expired pointer would otherwise equal a missing current lifecycle.
    std::weak_ptr<const void> weak = lifecycle;
    d.lifecycleCurrent = [service, weak] {
        const auto mine = weak.lock();
        return mine && std::shared_ptr<const void>(service->syncLifecycle().current()) == mine;
    };
    d.driveConnected = [backup] { return backup->driveConnected(); };
    d.contentHash = [](QByteArrayView bytes) { return clinicalMediaContentHash(bytes); };
    d.log = recoveryLog;
    d.restoreCompletesRow = true;
    _drainer = std::make_shared<MediaRecoveryDrainer>(std::move(d));
    _drainerLifecycle = lifecycle;
    return _drainer;
}

MediaRecoveryDrainReport LocalDbMediaRecovery::drainMediaRecoveryQueue(int limit)
{
    const auto lifecycle = _db.syncLifecycle().current();
    if (!lifecycle)
        return {};
    // Taken from the lifecycle captured above, not through currentQueue, so that the queue and the
    // drainer belong to the same lifecycle even if it changes meanwhile.
    const auto queue = std::dynamic_pointer_cast<ManagedSyncPostCommitEffects>(lifecycle->sharedPostCommitEffects());
    if (!queue)
        return {};
    installMediaBackupFailureHook();
    return drainerFor(lifecycle, queue)->drain(limit);
}

void LocalDbMediaRecovery::installMediaBackupFailureHook()
{
    if (_backup->hasBackupFailureHook())
        return;
    // A failed backup comes back as a row without a hash, which also restarts the sweep.
    _backup->setBackupFailureHook([this](const QString& path) { (void)enqueueMediaRecoveryForPath(path); });
}

void LocalDbMediaRecovery::dropMediaRecoveryDrainer()
{
    std::lock_guard lock(_mutex);
    // A drain already under way holds its own shared pointer and finishes on the old drainer; the
    // next one builds a new drainer.
    _drainer.reset();
    _drainerLifecycle.reset();
}

std::chrono::milliseconds LocalDbMediaRecovery::sweepBackoff() const
{
    std::lock_guard lock(_mutex);
    return _backoff;
}

void LocalDbMediaRecovery::restartMediaRecoverySweep()
{
    {
        std::lock_guard lock(_mutex);
        // The lock ends with this block because scheduleMediaRecoverySweep takes the same mutex.
        _backoff = kFirstSweepDelay;
    }
    scheduleMediaRecoverySweep();
}

void LocalDbMediaRecovery::scheduleMediaRecoverySweep()
{
    std::lock_guard lock(_mutex);
    if (!_timer)
        return;
    // Replaces a pending sweep, so repeated restarts do not pile up timers.
    _timer->stop();
    const std::chrono::milliseconds delay = _backoff;
    // The current delay is used first, then doubled up to the cap: a first delay of 10 and a cap
    // of 35 would give 10, 20, 35, 35.
    _backoff = _backoff * 2 <= kLongestSweepDelay ? _backoff * 2 : kLongestSweepDelay;
    _armed = true;
    _timer->start(delay, [this] { sweepSoon(); });
}

void LocalDbMediaRecovery::sweepSoon()
{
    // The timer callback only posts, so the drain runs on the worker and not on the timer's
    // thread.
    _worker->post([this] { sweepMediaRecoveryQueue(); });
}

void LocalDbMediaRecovery::sweepMediaRecoveryQueue()
{
    {
        std::lock_guard lock(_mutex);
        // A timer armed again before this sweep began is cancelled, since this run covers its work
        // and re-arms below if rows remain.
        if (_timer && _armed)
            _timer->stop();
        _armed = false;
    }
    if (!_db.syncLifecycle().current())
        return;
    installMediaBackupFailureHook();
    // Without authorization nothing is drained, yet pending rows still re-arm the timer, with a
    // longer delay after each sweep until the cap.
    if (_parts.authorization && _parts.authorization->isAuthorized()) {
        // A failed drain is swallowed so that the re-arming below still happens.
        try {
            const MediaRecoveryDrainReport report = drainMediaRecoveryQueue(kDefaultDrainLimit);
            // An attempt brings the delay back to the shortest; a drain that attempted nothing
            // lets it keep growing.
            if (report.attempted >= 1) {
                std::lock_guard lock(_mutex);
                _backoff = kFirstSweepDelay;
            }
        } catch (...) {
        }
    }
    if (hasPendingMediaRecovery())
        scheduleMediaRecoverySweep();
}

int LocalDbMediaRecovery::resolveIncomingLeftovers()
{
    const auto root = _db.dataRootPath();
    if (!root)
        return 0;
    const auto handle = _db.database();
    // The callback tells whether a final file is the one the database records; without a database
    // handle the answer is no.
    return IncomingMediaFile::resolveLeftovers(*root, [this, handle, &root](const QString& finalFile) {
        if (!handle)
            return false;
        // Assumes the file lies under the root: root /data and file /data/media/a.bin give
        // media/a.bin once the leading slash is removed.
        QString relative = finalFile.mid(root->size());
        while (relative.startsWith(QLatin1Char('/')))
            relative.remove(0, 1);
        // The file's stored path (the clinic id's folder holds the clinic code's storage key).
        relative = _db.storagePaths().storedFormOf(relative);
        const auto sealed = LocalMediaPublication::captureSealedHash(finalFile);
        const auto plain = LocalMediaReads::read(finalFile, relative);
        // The match needs both the hash of the file as sealed on disk and the hash of its readable
        // content, so a file that yields just one of them does not match.
        if (!sealed || !plain)
            return false;
        return LocalMediaPublication::matches(*handle, relative, clinicalMediaContentHash(plain->view()), *sealed);
    });
}

void LocalDbMediaRecovery::waitForIdle()
{
    // The marker runs after the tasks posted before it, so the wait covers those but not a sweep
    // the timer posts later. Calling this from a worker task would wait on a marker queued behind
    // that very task. The promise is shared because it cannot be copied into the task.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    _worker->post([done] { done->set_value(); });
    future.wait();
}
