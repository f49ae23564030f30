#pragma once

#include <exception>

#include "runtime/instant.h"
#include "services/drive/google_drive_delete_outcome.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <QStringList>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Database;

// What one drain did: rows attempted, files deleted, files already absent, rows left to retry
// and rows blocked for review.
struct PatientErasureMediaDrainReport {
    int attempted = 0;
    int deleted = 0;
    int absent = 0;
    int retrying = 0;
    int blocked = 0;
    bool operator==(const PatientErasureMediaDrainReport&) const = default;
};

// Works off the patient erasure media queue: for each due row it deletes the local file, forgets
// that it was published, deletes every Drive copy under the binding the row records, and then
// deletes the row. A row that cannot finish is retried after 60 s x 2^min(n, 10) (at most
// 43,200 s) or blocked for good. Every fact about the store comes in through the callbacks; every
// update and delete of a row is guarded by the row as it was read. One drain at a time: a caller
// that arrives while one runs gets that drain's report, or its failure.
class PatientErasureMediaDrainer {
public:
    using Locked = std::function<void(const QString& key, const std::function<void()>& action)>;
    struct Callbacks {
        std::function<Instant()> clock;
        std::function<bool(const QString& tenantNamespace)> tenantAccepted;
        std::function<bool()> ready;
        std::function<bool(const QString& path, const QString& patientId, const QString& kind)> ownership;
        std::function<QString(const QString& path)> resolvePath;
        std::function<bool(const QString& absolutePath)> exists;
        // Throws, or answers false, when the file could not be deleted.
        std::function<bool(const QString& absolutePath)> deleteFile;
        std::function<void(const QString& path)> forgetPublication;
        std::function<GoogleDriveDeleteOutcome(const QString& path, const QString& locator,
                                               const ClinicalDriveBindingIdentity& binding)>
            deleteRemoteCopy;
        // The Drive binding of the transport lease in force now (none without a lease).
        std::function<std::optional<ClinicalDriveBindingIdentity>()> leaseBinding;
        // True while this clinic has never connected Drive: a row without a locator or a binding
        // then has no Drive copy to delete, and finishes once its local file is gone.
        std::function<bool()> driveNeverConnected;
        // The media store's per-file publication lock and per-path remote-mutation lock.
        Locked withFilePublication;
        Locked withRemoteMutation;
        // The debug-print hook for the one-line summary of each drain.
        std::function<void(const QString& line)> debugPrint;
        // Called, under the drainer's lock, when a caller arrives while a drain runs and is about to
        // wait for its report (the program leaves it empty).
        std::function<void()> joiningDrainUnderWay;
    };

    PatientErasureMediaDrainer(std::shared_ptr<Database> db, Callbacks callbacks);

    const std::shared_ptr<Database>& database() const { return _db; }

    PatientErasureMediaDrainReport drain(int limit);

    // 60 s x 2^min(max(n, 0), 10), at most 43,200 s.
    static qint64 retryDelaySeconds(qint64 attempts);

private:
    struct Entry;
    enum class Disposition {
        deleted, absent, authorityUnavailable, tenantNotAccepted, ownershipCheckFailed, ownershipNotConfirmed,
        existenceCheckFailed, deleteFailed, publicationCleanupFailed,
    };

    PatientErasureMediaDrainReport run(int limit);
    Disposition localPhase(const Entry& entry, const QString& absolutePath, const QString& now,
                           PatientErasureMediaDrainReport& report);
    // False unless the row finished; `blocked` when it stopped for good.
    bool remotePhase(const Entry& entry, const QString& now, bool& blocked);
    bool complete(const Entry& entry, const QString& now, bool localOnly);
    void retry(const Entry& entry, const QString& now, const QString& code);
    void block(const Entry& entry, const QString& now, const QString& code);
    void blockMalformed(const PatientErasureMediaQueue::Row& row, const QString& now);
    bool bindingHolds(const ClinicalDriveBindingIdentity& binding) const;

    std::shared_ptr<Database> _db;
    Callbacks _c;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _running = false;
    std::exception_ptr _lastFailure;  // the last drain's failure, for the callers that joined it
    std::uint64_t _generation = 0;
    PatientErasureMediaDrainReport _last;
};
