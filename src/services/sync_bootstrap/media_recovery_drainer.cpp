#include "services/sync_bootstrap/media_recovery_drainer.h"

#include "runtime/halvyra_error.h"
#include "services/local_db/managed_sync_post_commit_effects.h"
#include "services/media/staged_media_restore.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <algorithm>

namespace {

// The drain found its lease or lifecycle gone: the report as counted so far, this row and the
// rest as retrying.
struct DrainStopped {};

using Deps = MediaRecoveryDrainer::Dependencies;

void logLine(const Deps& deps, const QString& line)
{
    if (deps.log)
        deps.log(QStringLiteral("[MediaRecovery] ") + line);
}

std::optional<QString> restoreCode(MediaRestoreOutcome outcome)
{
    switch (outcome) {
    case MediaRestoreOutcome::restored: return std::nullopt;
    case MediaRestoreOutcome::notOnDrive: return QStringLiteral("not_on_drive");
    case MediaRestoreOutcome::publicationRefused: return QStringLiteral("local_publication_refused");
    default: return QStringLiteral("transfer_error");
    }
}

// What one row's attempt came to, filled as the attempt goes (a failure part-way keeps what it
// had found).
struct RowAttempt {
    bool recovered = false;
    std::optional<QString> code;
    bool skipRow = false;  // counted already (retrying or erased)
    bool completedWithPublication = false;
    bool deferred = false;  // staged, published with the batch
};

// One pass over the rows due, under the lease it started with.
class DrainPass {
public:
    DrainPass(const Deps& deps, bool authorizedAtStart, std::optional<std::uint64_t> lease,
              QList<SyncMediaRecoveryEntry> due)
        : _deps(deps), _authorizedAtStart(authorizedAtStart), _lease(lease), _due(std::move(due)),
          _batching(deps.restoreCompletesRow && deps.stageExpectedFromDrive && deps.publishStaged)
    {
    }

    MediaRecoveryDrainReport run()
    {
        if (!current()) {
            log(QString::number(_due.size()) + QStringLiteral(" queued, no authorised transport"));
            _report.retrying = int(_due.size());
            _report.stoppedEarly = true;
            return _report;
        }
        for (qsizetype i = 0; i < _due.size(); ++i)
            if (auto stopped = drainRow(i))
                return *stopped;
        if (!publishBatch())
            return stoppedAt(_due.size());
        log(QStringLiteral("attempted %1, recovered %2, retrying %3, gave up on %4, erased %5")
                .arg(_report.attempted)
                .arg(_report.recovered)
                .arg(_report.retrying)
                .arg(_report.gaveUp)
                .arg(_report.erased));
        return _report;
    }

private:
    // Restore rows staged for one publication, in the order the drain came to them.
    struct Staged {
        SyncMediaRecoveryEntry entry;
        std::shared_ptr<StagedMediaRestore> restore;
    };

    void log(const QString& line) const { logLine(_deps, line); }

    bool current() const
    {
        if (!_authorizedAtStart || !_lease || !_deps.lifecycleCurrent() || !_deps.transportAuthorized())
            return false;
        try {
            _deps.ensureLease(*_lease);
        } catch (const ClinicalTransportAuthorizationRequired&) {
            return false;
        }
        return true;
    }

    void check() const
    {
        if (!current())
            throw DrainStopped{};
    }

    // Rows staged before the stop have had their transfer: they are published (or left pending
    // uncharged) as they would have been before the stop.
    MediaRecoveryDrainReport stoppedAt(qsizetype i)
    {
        publishBatch();
        MediaRecoveryDrainReport r = _report;
        r.retrying += int(_due.size() - i);
        r.stoppedEarly = true;
        return r;
    }

    void retireRow(const SyncMediaRecoveryEntry& e)
    {
        _deps.retire(e.eventId, e.path);
        log(QStringLiteral("retired 1 entry for an erased patient"));
        ++_report.erased;
    }

    // A row that completed with its file: a failed check read charges it again.
    void settleCompleted(const SyncMediaRecoveryEntry& e, bool recovered, const std::optional<QString>& code)
    {
        _deps.queue->notifyMediaRecoveryChanged();
        ++_report.attempted;
        if (recovered)
            ++_report.recovered;
        else if (!_deps.queue->reopenCompletedMediaRecovery(e, code.value_or(QStringLiteral("transfer_error"))))
            ++_report.retrying;
        else if (e.attemptCount + 1 < ManagedSyncPostCommitEffects::kMaximumAttempts)
            ++_report.retrying;
        else
            ++_report.gaveUp;
    }

    void recordOutcome(const SyncMediaRecoveryEntry& e, bool recovered, const std::optional<QString>& code)
    {
        ++_report.attempted;
        const bool recorded = _deps.queue->recordCurrentMediaRecoveryOutcome(code, e.eventId, e.path, recovered, e);
        if (!recorded)
            ++_report.retrying;
        else if (recovered)
            ++_report.recovered;
        else if (e.attemptCount + 1 < ManagedSyncPostCommitEffects::kMaximumAttempts)
            ++_report.retrying;
        else
            ++_report.gaveUp;
    }

    // The staged rows' publication and outcomes; false when the drain is no longer current
    // afterwards (rows not published are then left as they are, counted as retrying). The
    // publication needs no transport: a lapsed lease does not hold it up.
    bool publishBatch()
    {
        if (_batch.empty())
            return true;
        std::vector<Staged> rows = std::move(_batch);
        _batch.clear();
        QList<SyncMediaRecoveryEntry> entries;
        std::vector<std::shared_ptr<StagedMediaRestore>> staged;
        for (const Staged& r : rows) {
            entries.append(r.entry);
            staged.push_back(r.restore);
        }
        std::vector<MediaRestoreOutcome> outcomes;
        try {
            outcomes = _deps.publishStaged(entries, staged);
        } catch (...) {
            log(QStringLiteral("attempt failed (") + HalvyraError::typeNameOf(std::current_exception()) + u')');
        }
        outcomes.resize(rows.size(), MediaRestoreOutcome::unavailable);
        staged.clear();
        for (Staged& r : rows)
            r.restore.reset();  // the files not published are removed
        const bool stillCurrent = current();
        for (std::size_t j = 0; j < rows.size(); ++j)
            settlePublished(rows[j].entry, outcomes[j], stillCurrent);
        return stillCurrent;
    }

    void settlePublished(const SyncMediaRecoveryEntry& e, MediaRestoreOutcome outcome, bool stillCurrent)
    {
        if (outcome == MediaRestoreOutcome::restored) {
            // Completed with its file; checked and settled even if the lease has lapsed.
            const std::optional<QString> hash = e.expectedContentHash();
            std::optional<SecureBuffer> again = _deps.readLocalMedia(e.path);
            const bool recovered = hash && again && !again->isEmpty() && _deps.contentHash(again->view()) == *hash;
            settleCompleted(e, recovered,
                            recovered ? std::nullopt : std::optional<QString>(QStringLiteral("content_version_changed")));
            return;
        }
        if (!stillCurrent)
            ++_report.retrying;
        else if (outcome == MediaRestoreOutcome::patientErased)
            retireRow(e);
        else if (outcome == MediaRestoreOutcome::publicationUnavailable)
            ++_report.retrying;
        else
            recordOutcome(e, false, restoreCode(outcome));
    }

    // The row at `i`; the report to end the pass with when it stops there.
    std::optional<MediaRecoveryDrainReport> drainRow(qsizetype i)
    {
        const SyncMediaRecoveryEntry& entry = _due.at(i);
        // A row of a path already staged sees that row's outcome first.
        if (std::any_of(_batch.begin(), _batch.end(), [&](const Staged& r) { return r.entry.path == entry.path; })
            && !publishBatch())
            return stoppedAt(i);
        if (entry.eventId.isEmpty() || entry.path.isEmpty()) {
            _deps.queue->recordMediaRecoveryOutcome(QStringLiteral("malformed_entry"), entry.eventId, entry.path, false);
            ++_report.gaveUp;
            return std::nullopt;
        }
        try {
            if (!readyForAttempt(entry))
                return std::nullopt;
            RowAttempt attempt;
            attemptRow(entry, attempt);
            return settleRow(i, entry, attempt);
        } catch (const DrainStopped&) {
            return stoppedAt(i);
        }
    }

    // False when the row is not to be attempted now (counted as retrying or erased): its path
    // cannot be decided, is of an erased patient, or the row changed since it was read.
    bool readyForAttempt(const SyncMediaRecoveryEntry& entry)
    {
        check();
        MediaPublicationDecision decision;
        try {
            decision = _deps.publicationDecision(entry.path);
        } catch (...) {
            check();
            ++_report.retrying;
            return false;
        }
        check();
        if (decision == MediaPublicationDecision::unavailable) {
            ++_report.retrying;
            return false;
        }
        if (decision == MediaPublicationDecision::erased) {
            retireRow(entry);
            return false;
        }
        const bool rowCurrent = _deps.queue->isMediaRecoveryCurrent(entry);
        check();
        if (!rowCurrent) {
            ++_report.retrying;
            return false;
        }
        return true;
    }

    // The local copy when there is a good one (uploaded to Drive), else the file from peers and
    // Drive. A lapsed lease stops the pass; any other failure is the row's "transfer_error".
    void attemptRow(const SyncMediaRecoveryEntry& entry, RowAttempt& a)
    {
        const std::optional<QString> h = entry.expectedContentHash();
        try {
            const bool goodLocal = _deps.hasLocalMedia(entry.path);
            check();
            const bool fetch = goodLocal ? backUpLocalCopy(entry, h, a) : true;
            if (!a.skipRow && fetch)
                fetchFromDrive(entry, h, a);
        } catch (const DrainStopped&) {
            throw;
        } catch (const ClinicalTransportAuthorizationRequired&) {
            throw DrainStopped{};
        } catch (...) {
            log(QStringLiteral("attempt failed (") + HalvyraError::typeNameOf(std::current_exception()) + u')');
            a.recovered = false;
            a.code = QStringLiteral("transfer_error");
        }
    }

    // A local copy of the expected content is uploaded (or done, without Drive); true when the
    // file is to be fetched instead (its content changed and it is not a local backup row).
    bool backUpLocalCopy(const SyncMediaRecoveryEntry& entry, const std::optional<QString>& h, RowAttempt& a)
    {
        std::optional<SecureBuffer> bytes = _deps.readLocalMedia(entry.path);
        check();
        if (!bytes || bytes->isEmpty()) {
            a.recovered = false;
            a.code = QStringLiteral("local_unreadable");
            return false;
        }
        const QString hash = _deps.contentHash(bytes->view());
        check();
        const bool stillCurrent = _deps.queue->isMediaRecoveryCurrent(entry);
        check();
        if (!stillCurrent) {
            ++_report.retrying;
            a.skipRow = true;
            return false;
        }
        if (h && hash != *h) {
            a.recovered = false;
            a.code = QStringLiteral("content_version_changed");
            return !entry.isLocalBackup();
        }
        if (_deps.driveConnected && !_deps.driveConnected()) {
            // Nothing to upload to: the row is done, with its reason.
            a.recovered = true;
            a.code = MediaRecoveryDrainer::kDriveNotConnected;
        } else {
            a.recovered = _deps.backupToDrive(entry.path, bytes->view());
            a.code = a.recovered ? std::nullopt : std::optional<QString>(QStringLiteral("upload_refused"));
        }
        return false;
    }

    // Peers are asked for the file; a restore row that can be staged is staged for the batch's
    // publication, any other is restored from Drive now and its file checked again.
    void fetchFromDrive(const SyncMediaRecoveryEntry& entry, const std::optional<QString>& h, RowAttempt& a)
    {
        try {
            _deps.requestFromPeers(entry.path);
        } catch (...) {
        }
        check();
        std::optional<MediaRestoreOutcome> ended;
        if (_batching && h && !entry.isLocalBackup()) {
            auto staged = _deps.stageExpectedFromDrive(entry);
            if (auto* restore = std::get_if<std::shared_ptr<StagedMediaRestore>>(&staged)) {
                check();
                _batch.push_back(Staged{entry, std::move(*restore)});
                a.skipRow = true;
                a.deferred = true;  // published with the batch
                return;
            }
            ended = std::get<MediaRestoreOutcome>(staged);
        }
        const MediaRestoreOutcome outcome = ended ? *ended
                                            : h   ? _deps.restoreExpectedFromDrive(entry)
                                                  : _deps.restoreFromDrive(entry.path);
        if (outcome == MediaRestoreOutcome::patientErased) {
            retireRow(entry);
            a.skipRow = true;
            return;
        }
        if (outcome == MediaRestoreOutcome::publicationUnavailable) {
            ++_report.retrying;
            a.skipRow = true;
            return;
        }
        a.recovered = outcome == MediaRestoreOutcome::restored;
        a.completedWithPublication = a.recovered && h && !entry.isLocalBackup() && _deps.restoreCompletesRow;
        a.code = restoreCode(outcome);
        // A row completed with its file is checked and settled even if the lease lapses now:
        // the check read and its outcome need no transport.
        if (!a.completedWithPublication)
            check();
        if (a.recovered && h) {
            std::optional<SecureBuffer> again = _deps.readLocalMedia(entry.path);
            if (!a.completedWithPublication)
                check();
            a.recovered = again && !again->isEmpty() && _deps.contentHash(again->view()) == *h;
            a.code = a.recovered ? std::nullopt : std::optional<QString>(QStringLiteral("content_version_changed"));
        }
    }

    std::optional<MediaRecoveryDrainReport> settleRow(qsizetype i, const SyncMediaRecoveryEntry& entry,
                                                      const RowAttempt& a)
    {
        if (a.deferred) {
            if (int(_batch.size()) >= MediaRecoveryDrainer::kMaximumPublicationBatch && !publishBatch())
                return stoppedAt(i + 1);
            return std::nullopt;
        }
        if (a.skipRow)
            return std::nullopt;
        if (a.completedWithPublication) {
            // The row finished with its file; a failed check read charges it again.
            settleCompleted(entry, a.recovered, a.code);
            if (!current())
                return stoppedAt(i + 1);
            return std::nullopt;
        }
        check();
        recordOutcome(entry, a.recovered, a.code);
        return std::nullopt;
    }

    const Deps& _deps;
    const bool _authorizedAtStart;
    const std::optional<std::uint64_t> _lease;
    const QList<SyncMediaRecoveryEntry> _due;
    const bool _batching;
    MediaRecoveryDrainReport _report;
    std::vector<Staged> _batch;
};

}  // namespace

const QString MediaRecoveryDrainer::kDriveNotConnected = QStringLiteral("drive_not_connected");

MediaRecoveryDrainer::MediaRecoveryDrainer(Dependencies deps) : _deps(std::move(deps)) {}

MediaRecoveryDrainReport MediaRecoveryDrainer::drain(int limit)
{
    std::shared_ptr<std::promise<MediaRecoveryDrainReport>> mine;
    std::shared_future<MediaRecoveryDrainReport> shared;
    {
        std::lock_guard lock(_mutex);
        if (_inFlight) {
            shared = *_inFlight;
        } else {
            mine = std::make_shared<std::promise<MediaRecoveryDrainReport>>();
            shared = mine->get_future().share();
            _inFlight = shared;
        }
    }
    if (!mine)
        return shared.get();
    try {
        const MediaRecoveryDrainReport report = run(limit);
        {
            std::lock_guard lock(_mutex);
            _inFlight.reset();
        }
        mine->set_value(report);
    } catch (...) {
        {
            std::lock_guard lock(_mutex);
            _inFlight.reset();
        }
        mine->set_exception(std::current_exception());
    }
    return shared.get();
}

MediaRecoveryDrainReport MediaRecoveryDrainer::run(int limit)
{
    const bool authorizedAtStart = _deps.transportAuthorized();
    std::optional<std::uint64_t> lease;
    if (authorizedAtStart)
        lease = _deps.requireLease();
    // Drive connected since rows were finished without it: they are due again now, and this
    // drain uploads what never reached Drive.
    if (lease && _deps.driveConnected && _deps.driveConnected() && _deps.lifecycleCurrent()) {
        if (const int reopened = _deps.queue->reopenDriveDeferredMediaRecoveries(kDriveNotConnected))
            logLine(_deps, QString::number(reopened) + QStringLiteral(" entries due again now that Drive is connected"));
    }
    QList<SyncMediaRecoveryEntry> due = _deps.queue->dueMediaRecoveries(limit);
    if (due.isEmpty())
        return {};
    return DrainPass(_deps, authorizedAtStart, lease, std::move(due)).run();
}
