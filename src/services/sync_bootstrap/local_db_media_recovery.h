#pragma once

#include "services/local_db/local_db_media_recovery_work.h"
#include "services/media/media_backup_remote.h"
#include "services/media/media_recovery_drain_report.h"
#include "services/media/media_store_context.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "services/sync_bootstrap/media_signaling_service.h"

#include <QMap>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ClinicalTransportAuthorization;
class Database;
class EncryptedMediaBackupService;
class LocalDbService;
class ManagedSyncPostCommitEffects;
class MediaPublicationDecisions;
class MediaRecoveryDrainer;
class MediaRestoreAuthorities;
class SerialTaskQueue;

// The database service's side of media recovery, over its current sync bootstrap lifecycle:
// the guarded enqueue other subsystems use, the status counts, the drain (one drainer per
// lifecycle, built at its first drain and dropped with it) and the sweep timer (60 s after a
// restart, doubling to 300 s while nothing can be attempted, 60 s while every sweep attempts
// something, stopped when no pending row is left), the Drive media backup's failure hook, the
// settling at start-up of what a crash left of an incoming file, and the media decisions, the
// restore authority, the encrypted media backup and the media signalling built over the same
// service. Drains and sweeps run on one worker thread of their own; drainMediaRecoveryQueue
// runs on the caller's.
class LocalDbMediaRecovery final : public LocalDbMediaRecoveryWork {
public:
    static constexpr std::chrono::milliseconds kFirstSweepDelay{60'000};
    static constexpr std::chrono::milliseconds kLongestSweepDelay{300'000};
    static constexpr int kDefaultDrainLimit = 25;

    struct Parts {
        ClinicalTransportAuthorization* authorization = nullptr;  // none: never authorised
        std::shared_ptr<MediaBackupRemote> remote;                 // none: no Drive account
        MediaSignalingService::Peers peers;                        // the LAN file transfer
        std::function<std::unique_ptr<SyncQuarantineRetryScheduler::Timer>()> sweepTimer;  // default: Qt
        std::function<void(const QString& step)> faultPoint;
    };

    LocalDbMediaRecovery(LocalDbService& db, Parts parts);
    ~LocalDbMediaRecovery();
    LocalDbMediaRecovery(const LocalDbMediaRecovery&) = delete;
    LocalDbMediaRecovery& operator=(const LocalDbMediaRecovery&) = delete;

    // The media store context over a database service (handle, lifecycle, binding generation).
    static MediaStoreContext contextFor(LocalDbService& db);

    const MediaPublicationDecisions& decisions() const { return *_decisions; }
    const MediaRestoreAuthorities& authorities() const { return *_authorities; }
    EncryptedMediaBackupService& backup() const { return *_backup; }
    MediaSignalingService& signaling() const { return *_signaling; }

    // Queues a "local-backup:" row (with a hash) or a "local-backup-failure" row (without);
    // true when the row is in the queue afterwards. Malformed input and denials answer false.
    bool enqueueMediaRecoveryForPath(const QString& path, const std::optional<QString>& contentHash = std::nullopt,
                                     const std::function<bool()>& isAuthorized = {},
                                     const std::function<void(Database& tx)>& requireLivePatient = {});
    // What the inbound apply queues for a path an applied event names.
    void queueInboundMedia(const QString& eventId, const QString& path);
    QMap<QString, qint64> mediaRecoveryStatusCounts();
    bool hasPendingMediaRecovery();

    MediaRecoveryDrainReport drainMediaRecoveryQueue(int limit = kDefaultDrainLimit);
    void installMediaBackupFailureHook();
    // The sweep: run now (on the worker), or armed again from 60 s.
    void sweepMediaRecoveryQueue();
    void sweepSoon();
    void restartMediaRecoverySweep();
    void dropMediaRecoveryDrainer();
    // The delay the next scheduled sweep will wait (for tests and diagnostics).
    std::chrono::milliseconds sweepBackoff() const;
    // Puts back or removes what a crash left of incoming files under the data root.
    int resolveIncomingLeftovers();
    // Blocks until the worker has run what was posted before.
    void waitForIdle();

    // The database service's lifecycle reaches it here (attached by the composition).
    void settleIncomingLeftovers() override { (void)resolveIncomingLeftovers(); }
    void sweepQueueSoon() override { sweepSoon(); }
    void dropDrainer() override { dropMediaRecoveryDrainer(); }

private:
    std::shared_ptr<ManagedSyncPostCommitEffects> currentQueue() const;
    std::shared_ptr<MediaRecoveryDrainer> drainerFor(const std::shared_ptr<const void>& lifecycle,
                                                     const std::shared_ptr<ManagedSyncPostCommitEffects>& queue);
    void scheduleMediaRecoverySweep();

    LocalDbService& _db;
    Parts _parts;
    std::unique_ptr<MediaPublicationDecisions> _decisions;
    std::unique_ptr<MediaRestoreAuthorities> _authorities;
    std::unique_ptr<EncryptedMediaBackupService> _backup;
    std::unique_ptr<MediaSignalingService> _signaling;

    mutable std::mutex _mutex;
    std::weak_ptr<const void> _drainerLifecycle;
    std::shared_ptr<MediaRecoveryDrainer> _drainer;
    std::unique_ptr<SyncQuarantineRetryScheduler::Timer> _timer;
    std::chrono::milliseconds _backoff = kFirstSweepDelay;
    bool _armed = false;
    std::unique_ptr<SerialTaskQueue> _worker;
};
