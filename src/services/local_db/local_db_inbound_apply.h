#pragma once

#include "services/clinical_resources/clinical_resource_erasure_media_policy.h"
#include "services/clinical_resources/clinical_resource_lifecycle_providers.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_apply_policy.h"
#include "services/sync/sync_apply_result.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "services/sync/watched_folder_index_key_snapshot.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class ClinicalResourceHandlerRegistry;
class Database;
class LocalDbService;
class SyncBootstrapLifecycle;
class SyncEventRecord;
class SyncQuarantineRetryDriver;
class SyncSourceAuthority;

// The database service's side of inbound sync: every event a transport has prepared enters
// the clinic database here (applySyncEvent), through the canonical writer of its type or the
// apply engine of the current sync lifecycle, in one transaction with the caller's terminal
// write; media the event names are queued for recovery, erasure barriers run in the tenant
// binding critical section and drain the erasure media queue, and open screens are told. Also
// the inbound quarantine recorder and the bill authority gate for peers.
// An event refused with a quarantine row (written by the caller's terminal write) is held as it
// was received, and the quarantine retry scheduler applies it again on the row's schedule, so a
// transient refusal such as "future_version" resolves without the peer sending it again. The
// scheduler runs while a database is open: started with the apply engine (and at every open),
// stopped when the database is closed or replaced.
class LocalDbInboundApply {
public:
    using TerminalWrite = SyncApplyEngine::TerminalWrite;
    // What the media recovery queue is asked for one path an applied or duplicate event names.
    using MediaRecoveryQueue = std::function<void(const QString& eventId, const QString& relativePath)>;
    // The canonical writer lookup (the process's clinical resource handler registry by default).
    using CanonicalWriterResolver = std::function<ClinicalCanonicalWriter(SyncEntityType type)>;
    // The timer the retry scheduler runs on (the program's own QTimer by default).
    using RetryTimerFactory = std::function<std::unique_ptr<SyncQuarantineRetryScheduler::Timer>()>;

    struct QuarantineOutcome {
        qint64 attemptCount = 0;
        bool needsAttention = false;
    };

    explicit LocalDbInboundApply(LocalDbService& service);
    ~LocalDbInboundApply();

    // The admission roster the engine asks (without one no peer device is admitted). Sources
    // that earlier-protocol normalisation derives ("legacy-v1:..." and "legacy-cloud") were
    // authenticated by their transport and are admitted, never as administrators.
    void configureSourceAuthority(std::shared_ptr<const SyncSourceAuthority> authority);
    void configureMediaRecoveryQueue(MediaRecoveryQueue queue);
    void configureCanonicalWriterResolver(CanonicalWriterResolver resolver);
    // Takes effect at the next start of the retries.
    void configureRetryTimer(RetryTimerFactory factory);

    // Starts retrying held events over the open database (nothing when it already runs there,
    // or when no database is open); stopQuarantineRetries() ends it.
    void startQuarantineRetries();
    void stopQuarantineRetries();
    bool quarantineRetriesRunning() const;
    // Events held for a retry on the open database (0 when none is open).
    qint64 heldForRetry();
    // The roster admits other devices than before: every held event refused as
    // "admission_unknown_device" is due for its retry now (the retries are started when they do
    // not run). Answers how many were made due; 0 without an open database.
    int retryAdmissionRefusals();
    // Held events still refused as "admission_unknown_device" (0 without an open database).
    qint64 heldAdmissionRefusals();

    // ClinicRestoreInProgressException while a restore is pending or needs recovery; the
    // lifecycle's state errors; "cloud_sync_database_rebound" for a stale binding before, inside
    // (rolled back) or after the apply (committed, follow-ups skipped).
    SyncApplyResult applySyncEvent(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                   const std::optional<LocalDbReadBinding>& binding = std::nullopt,
                                   SyncApplyPolicy policy = SyncApplyPolicy::versioned);
    // StateError "The authenticated sync lifecycle changed." without a database or lifecycle.
    QuarantineOutcome recordInboundQuarantine(const std::optional<QString>& errorCode,
                                              const std::optional<QString>& eventId,
                                              const std::optional<QString>& payloadHash, const QString& sourceReference,
                                              const QString& transport,
                                              const std::optional<LocalDbReadBinding>& binding = std::nullopt);
    bool canApplyCanonicalBillEventsFromPeer(const QList<SyncEventRecord>& events, const QString& peerDeviceId);

    // The app events of an applied event of this entity type ("patient_updated" and the like).
    void emitSyncEvent(const QString& entityTypeWireName, const QString& entityId);
    // The media paths an event names, in order.
    static QStringList mediaPathsForSyncEvent(const SyncEventRecord& record,
                                               const QList<ClinicalResourceSchemaMediaFields>& schemas);
    static bool isRecoverableMediaPath(const QString& path);
    // Inbound applies running now (a restore waits until none is).
    int activeApplies() const { return _active.load(); }

private:
    SyncApplyResult applyInbound(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                 const std::optional<LocalDbReadBinding>& binding, SyncApplyPolicy policy,
                                 bool holdRefused);
    SyncApplyResult applyLeased(const SyncEventRecord& record, const TerminalWrite& terminalWrite,
                                const std::optional<LocalDbReadBinding>& binding, SyncApplyPolicy policy,
                                bool holdRefused);
    SyncApplyEngine& engineFor(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle);
    std::shared_ptr<const SyncBootstrapLifecycle> lifecycleFor(const std::optional<LocalDbReadBinding>& binding);
    bool requiresCanonicalWriter(SyncEntityType type) const;
    // The secure setting "clinical_media_key_v1" as read now, or the read's failure: any read
    // after which secure storage is marked unavailable fails with SecureSettingPersistenceException.
    WatchedFolderIndexKeySnapshot captureWatchedFolderIndexKeySnapshot();
    void queueMedia(const SyncEventRecord& record);

    LocalDbService& _service;
    std::atomic<int> _active{0};
    mutable std::mutex _mutex;
    std::shared_ptr<const SyncSourceAuthority> _authority;
    std::shared_ptr<const SyncSourceAuthority> _admitting;
    MediaRecoveryQueue _mediaQueue;
    CanonicalWriterResolver _writers;
    std::weak_ptr<const SyncBootstrapLifecycle> _engineLifecycle;
    std::shared_ptr<Database> _engineDatabase;
    std::unique_ptr<SyncApplyEngine> _engine;

    mutable std::recursive_mutex _retryMutex;
    RetryTimerFactory _retryTimer;
    std::shared_ptr<Database> _retryDatabase;
    std::unique_ptr<SyncQuarantineRetryDriver> _retryDriver;
    std::unique_ptr<SyncQuarantineRetryScheduler> _retryScheduler;
};
