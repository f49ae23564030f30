#pragma once

#include "services/drive/google_drive_delete_outcome.h"
#include "services/local_db/patient_erasure_commit.h"
#include "services/sync/patient_erasure_media_drainer.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/sync/patient_erasure_media_scheduler.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;
class LocalDbService;
class SyncEventRecord;
struct LocalMutationLifecycle;

// The erasure part of the database service: the atomic erasure of one patient (preparation and
// ownership proofs outside the transaction, re-read and compared inside one batch of the event
// store that scrubs, tombstones, writes the barrier and queues the media), the erasure media
// queue's mutation lease, its drainer and its scheduler.
class LocalDbPatientErasure {
public:
    // Runs inside the erasure's transaction with the accepted tenants; a text refuses the erasure.
    using RetentionCheck = std::function<std::optional<QString>(Database& tx, const QStringList& tenants)>;

    // What the Drive side and the event loop provide; the program composes them (each has a
    // safe default: no locator, no lease, no remote delete, an inline timer-less scheduler).
    struct Seams {
        // The current Drive locator of a file under a storage key, when the Drive media backup knows one.
        std::function<std::optional<QString>(const QString& path, const QString& storageKey)> locatorFor;
        // The Drive binding of the transport lease in force, none without one.
        std::function<std::optional<ClinicalDriveBindingIdentity>()> leaseBinding;
        // The Drive deletion of one locator (the backup service's); rejected when absent.
        std::function<GoogleDriveDeleteOutcome(const QString& path, const QString& locator,
                                               const ClinicalDriveBindingIdentity& binding)>
            deleteRemoteMedia;
        // True while this clinic has never connected Drive.
        std::function<bool()> driveNeverConnected;
        // The scheduler's one timer (none: the scheduler is not armed).
        std::function<std::unique_ptr<PatientErasureMediaScheduler::Timer>()> timerFactory;
        std::function<void(std::function<void()>)> runWake;
        // Forgets a published path in the media signalling cache.
        std::function<void(const QString& path)> forgetPublishedMedia;
        // Called at each step of the erasure: as the batch is planned, before each of its
        // mutations and its commit, and after the commit and the drain (tests place a crash there).
        std::function<void(const QString& step)> faultPoint;
        // Called as the scheduler is asked to arm (tests watch when that happens); nothing by default.
        std::function<void()> armRequested;
    };

    // Held by every queue writer and every drain; a restore waits until none is held. Each
    // thread counts the leases it holds, so that a restore started under one of them (on the
    // thread that runs that queue work) refuses instead of waiting for itself.
    class Lease {
    public:
        explicit Lease(LocalDbPatientErasure* owner) : _owner(owner), _heldHere(heldOnThisThread()) { ++_heldHere; }
        ~Lease()
        {
            release();
            --_heldHere;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        void release();
        // Leases alive on the calling thread.
        static int heldOnCallingThread() { return heldOnThisThread().load(); }

    private:
        static std::atomic<int>& heldOnThisThread()
        {
            thread_local std::atomic<int> held{0};
            return held;
        }

        LocalDbPatientErasure* _owner;
        std::atomic<int>& _heldHere;  // the count of the thread that took the lease
        bool _released = false;
    };

    explicit LocalDbPatientErasure(LocalDbService& service);
    ~LocalDbPatientErasure();

    void configure(Seams seams);
    // What the composition gave (a restore's scrub of erased patients queues through the same).
    const Seams& seams() const { return _seams; }

    PatientErasureCommit erasePatientAtomically(const QString& patientId, const RetentionCheck& retentionCheck);

    // ClinicRestoreInProgressException while a restore is pending or needs recovery.
    std::unique_ptr<Lease> enterQueueMutation();
    int activeQueueMutations() const;
    // Waits until no lease is held (the restore, once it has marked itself pending).
    void waitUntilQueueIdle();
    // For the service's destruction: no drain starts any more, the timer is disposed, and a drain
    // under way ends before this returns.
    void close();

    // The lease, at most 10 rows.
    PatientErasureMediaDrainReport drainPatientErasureMediaQueue();
    // For writers that already hold a lease.
    PatientErasureMediaDrainReport drainHeld(int limit);
    void armScheduler();
    void invalidateScheduler();
    // Whether the program's seams were given (configure): the service's own lifecycle (after a
    // bootstrap, an applied erasure barrier, a restore, a consent filing) drains the queue and
    // arms the scheduler only then; until then rows wait.
    bool configured() const;
    std::shared_ptr<PatientErasureMediaScheduler> scheduler() const;
    // Drops the drainer with the released database state (restore).
    void dropDrainer();

    std::pair<qint64, qint64> queueState(const QString& barrierEventId, const QString& tenantNamespace);

    // The drainer's ownership test of a queued path (also what a preparation proves).
    bool ownsQueuedPath(const QString& path, const QString& patientId, const QString& kind);

    // One file to delete, a live document of the patient, and what an image preparation proved.
    struct Plan;
    struct DocumentPlan;
    struct ImagePreparation;

private:

    QList<DocumentPlan> prepareDocuments(Database& db, const QSet<QString>& keys, const QStringList& aliases);
    ImagePreparation prepareDentalImages(Database& db, const QSet<QString>& keys, const QStringList& tenants,
                                         const QStringList& aliases);
    ImagePreparation prepareProfileImages(Database& db, const QSet<QString>& keys, const QStringList& aliases,
                                          const QString& canonical);
    PatientErasureCommit settleAfterCommit(const LocalMutationLifecycle& lifecycle, const QList<SyncEventRecord>& events,
                                           const PatientErasureCommit& commit, const QString& tenant);
    std::shared_ptr<PatientErasureMediaDrainer> drainer();
    void fault(const QString& step) const;

    LocalDbService& _service;
    Seams _seams;
    bool _configured = false;
    mutable std::mutex _mutex;
    std::condition_variable _idle;
    int _active = 0;
    bool _closing = false;
    std::shared_ptr<PatientErasureMediaDrainer> _drainer;
    std::shared_ptr<PatientErasureMediaScheduler> _scheduler;
};
