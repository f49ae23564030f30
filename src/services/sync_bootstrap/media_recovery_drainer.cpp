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
    const auto log = [&](const QString& line) {
        if (_deps.log)
            _deps.log(QStringLiteral("[MediaRecovery] ") + line);
    };
    const bool authorizedAtStart = _deps.transportAuthorized();
    std::optional<std::uint64_t> lease;
    if (authorizedAtStart)
        lease = _deps.requireLease();
    // Drive connected since rows were finished without it: they are due again now, and this
    // drain uploads what never reached Drive.
    if (lease && _deps.driveConnected && _deps.driveConnected() && _deps.lifecycleCurrent()) {
        if (const int reopened = _deps.queue->reopenDriveDeferredMediaRecoveries(kDriveNotConnected))
            log(QString::number(reopened) + QStringLiteral(" entries due again now that Drive is connected"));
    }
    const QList<SyncMediaRecoveryEntry> due = _deps.queue->dueMediaRecoveries(limit);
    MediaRecoveryDrainReport report;
    if (due.isEmpty())
        return report;
    const auto current = [&] {
        if (!authorizedAtStart || !lease || !_deps.lifecycleCurrent() || !_deps.transportAuthorized())
            return false;
        try {
            _deps.ensureLease(*lease);
        } catch (const ClinicalTransportAuthorizationRequired&) {
            return false;
        }
        return true;
    };
    const auto check = [&] {
        if (!current())
            throw DrainStopped{};
    };
    if (!current()) {
        log(QString::number(due.size()) + QStringLiteral(" queued, no authorised transport"));
        report.retrying = int(due.size());
        report.stoppedEarly = true;
        return report;
    }
    // Restore rows staged for one publication, in the order the drain came to them.
    struct Staged {
        SyncMediaRecoveryEntry entry;
        std::shared_ptr<StagedMediaRestore> restore;
    };
    std::vector<Staged> batch;
    const bool batching = _deps.restoreCompletesRow && _deps.stageExpectedFromDrive && _deps.publishStaged;
    // Defined below: the staged rows' publication.
    std::function<bool()> publishBatch;
    const auto stoppedAt = [&](qsizetype i) {
        // Rows staged before the stop have had their transfer: they are published (or left
        // pending uncharged) as they would have been before the stop.
        publishBatch();
        MediaRecoveryDrainReport r = report;
        r.retrying += int(due.size() - i);
        r.stoppedEarly = true;
        return r;
    };
    const auto retireRow = [&](const SyncMediaRecoveryEntry& e) {
        _deps.retire(e.eventId, e.path);
        log(QStringLiteral("retired 1 entry for an erased patient"));
        ++report.erased;
    };
    // A row that completed with its file: a failed check read charges it again.
    const auto settleCompleted = [&](const SyncMediaRecoveryEntry& e, bool recovered, const std::optional<QString>& code) {
        _deps.queue->notifyMediaRecoveryChanged();
        ++report.attempted;
        if (recovered)
            ++report.recovered;
        else if (!_deps.queue->reopenCompletedMediaRecovery(e, code.value_or(QStringLiteral("transfer_error"))))
            ++report.retrying;
        else if (e.attemptCount + 1 < ManagedSyncPostCommitEffects::kMaximumAttempts)
            ++report.retrying;
        else
            ++report.gaveUp;
    };
    const auto recordOutcome = [&](const SyncMediaRecoveryEntry& e, bool recovered, const std::optional<QString>& code) {
        ++report.attempted;
        const bool recorded = _deps.queue->recordCurrentMediaRecoveryOutcome(code, e.eventId, e.path, recovered, e);
        if (!recorded)
            ++report.retrying;
        else if (recovered)
            ++report.recovered;
        else if (e.attemptCount + 1 < ManagedSyncPostCommitEffects::kMaximumAttempts)
            ++report.retrying;
        else
            ++report.gaveUp;
    };
    const auto restoreCode = [](MediaRestoreOutcome outcome) -> std::optional<QString> {
        switch (outcome) {
        case MediaRestoreOutcome::restored: return std::nullopt;
        case MediaRestoreOutcome::notOnDrive: return QStringLiteral("not_on_drive");
        case MediaRestoreOutcome::publicationRefused: return QStringLiteral("local_publication_refused");
        default: return QStringLiteral("transfer_error");
        }
    };
    // The staged rows' publication and outcomes; false when the drain is no longer current
    // afterwards (rows not published are then left as they are, counted as retrying). The
    // publication needs no transport: a lapsed lease does not hold it up.
    publishBatch = [&]() -> bool {
        if (batch.empty())
            return true;
        std::vector<Staged> rows = std::move(batch);
        batch.clear();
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
        for (std::size_t j = 0; j < rows.size(); ++j) {
            const SyncMediaRecoveryEntry& e = rows[j].entry;
            const MediaRestoreOutcome outcome = outcomes[j];
            if (outcome == MediaRestoreOutcome::restored) {
                // Completed with its file; checked and settled even if the lease has lapsed.
                const std::optional<QString> hash = e.expectedContentHash();
                std::optional<SecureBuffer> again = _deps.readLocalMedia(e.path);
                const bool recovered = hash && again && !again->isEmpty() && _deps.contentHash(again->view()) == *hash;
                settleCompleted(e, recovered,
                                recovered ? std::nullopt : std::optional<QString>(QStringLiteral("content_version_changed")));
                continue;
            }
            if (!stillCurrent) {
                ++report.retrying;
                continue;
            }
            if (outcome == MediaRestoreOutcome::patientErased) {
                retireRow(e);
                continue;
            }
            if (outcome == MediaRestoreOutcome::publicationUnavailable) {
                ++report.retrying;
                continue;
            }
            recordOutcome(e, false, restoreCode(outcome));
        }
        return stillCurrent;
    };

    for (qsizetype i = 0; i < due.size(); ++i) {
        const SyncMediaRecoveryEntry& entry = due.at(i);
        // A row of a path already staged sees that row's outcome first.
        if (std::any_of(batch.begin(), batch.end(), [&](const Staged& r) { return r.entry.path == entry.path; })
            && !publishBatch())
            return stoppedAt(i);
        if (entry.eventId.isEmpty() || entry.path.isEmpty()) {
            _deps.queue->recordMediaRecoveryOutcome(QStringLiteral("malformed_entry"), entry.eventId, entry.path, false);
            ++report.gaveUp;
            continue;
        }
        try {
            check();
            MediaPublicationDecision decision;
            try {
                decision = _deps.publicationDecision(entry.path);
            } catch (...) {
                check();
                ++report.retrying;
                continue;
            }
            check();
            if (decision == MediaPublicationDecision::unavailable) {
                ++report.retrying;
                continue;
            }
            if (decision == MediaPublicationDecision::erased) {
                retireRow(entry);
                continue;
            }
            const std::optional<QString> h = entry.expectedContentHash();
            const bool rowCurrent = _deps.queue->isMediaRecoveryCurrent(entry);
            check();
            if (!rowCurrent) {
                ++report.retrying;
                continue;
            }

            bool recovered = false;
            std::optional<QString> code;
            bool skipRow = false;  // counted already (retrying or erased)
            bool completedWithPublication = false;
            bool deferred = false;  // staged, published with the batch
            try {
                bool goodLocal = _deps.hasLocalMedia(entry.path);
                check();
                bool fetch = !goodLocal;
                if (goodLocal) {
                    std::optional<SecureBuffer> bytes = _deps.readLocalMedia(entry.path);
                    check();
                    if (bytes && !bytes->isEmpty()) {
                        const QString hash = _deps.contentHash(bytes->view());
                        check();
                        const bool stillCurrent = _deps.queue->isMediaRecoveryCurrent(entry);
                        check();
                        if (!stillCurrent) {
                            ++report.retrying;
                            skipRow = true;
                        } else if (!h || hash == *h) {
                            if (_deps.driveConnected && !_deps.driveConnected()) {
                                // Nothing to upload to: the row is done, with its reason.
                                recovered = true;
                                code = kDriveNotConnected;
                            } else {
                                recovered = _deps.backupToDrive(entry.path, bytes->view());
                                code = recovered ? std::nullopt : std::optional<QString>(QStringLiteral("upload_refused"));
                            }
                        } else {
                            recovered = false;
                            code = QStringLiteral("content_version_changed");
                            fetch = !entry.isLocalBackup();
                        }
                    } else {
                        recovered = false;
                        code = QStringLiteral("local_unreadable");
                    }
                }
                if (!skipRow && fetch) {
                    try {
                        _deps.requestFromPeers(entry.path);
                    } catch (...) {
                    }
                    check();
                    std::optional<MediaRestoreOutcome> ended;
                    if (batching && h && !entry.isLocalBackup()) {
                        auto staged = _deps.stageExpectedFromDrive(entry);
                        if (auto* restore = std::get_if<std::shared_ptr<StagedMediaRestore>>(&staged)) {
                            check();
                            batch.push_back(Staged{entry, std::move(*restore)});
                            skipRow = true;
                            deferred = true;
                        } else {
                            ended = std::get<MediaRestoreOutcome>(staged);
                        }
                    }
                    const MediaRestoreOutcome outcome =
                        deferred ? MediaRestoreOutcome::unavailable
                        : ended  ? *ended
                        : h      ? _deps.restoreExpectedFromDrive(entry)
                                 : _deps.restoreFromDrive(entry.path);
                    if (deferred) {
                        // Published with the batch.
                    } else if (outcome == MediaRestoreOutcome::patientErased) {
                        retireRow(entry);
                        skipRow = true;
                    } else if (outcome == MediaRestoreOutcome::publicationUnavailable) {
                        ++report.retrying;
                        skipRow = true;
                    } else {
                        recovered = outcome == MediaRestoreOutcome::restored;
                        completedWithPublication =
                            recovered && h && !entry.isLocalBackup() && _deps.restoreCompletesRow;
                        code = restoreCode(outcome);
                        // A row completed with its file is checked and settled even if the lease
                        // lapses now: the check read and its outcome need no transport.
                        if (!completedWithPublication)
                            check();
                        if (recovered && h) {
                            std::optional<SecureBuffer> again = _deps.readLocalMedia(entry.path);
                            if (!completedWithPublication)
                                check();
                            recovered = again && !again->isEmpty() && _deps.contentHash(again->view()) == *h;
                            code = recovered ? std::nullopt : std::optional<QString>(QStringLiteral("content_version_changed"));
                        }
                    }
                }
            } catch (const DrainStopped&) {
                throw;
            } catch (const ClinicalTransportAuthorizationRequired&) {
                throw DrainStopped{};
            } catch (...) {
                log(QStringLiteral("attempt failed (") + HalvyraError::typeNameOf(std::current_exception()) + u')');
                recovered = false;
                code = QStringLiteral("transfer_error");
            }
            if (deferred) {
                if (int(batch.size()) >= kMaximumPublicationBatch && !publishBatch())
                    return stoppedAt(i + 1);
                continue;
            }
            if (skipRow)
                continue;
            if (completedWithPublication) {
                // The row finished with its file; a failed check read charges it again.
                settleCompleted(entry, recovered, code);
                if (!current())
                    return stoppedAt(i + 1);
                continue;
            }
            check();
            recordOutcome(entry, recovered, code);
        } catch (const DrainStopped&) {
            return stoppedAt(i);
        }
    }
    if (!publishBatch())
        return stoppedAt(due.size());
    log(QStringLiteral("attempted %1, recovered %2, retrying %3, gave up on %4, erased %5")
            .arg(report.attempted)
            .arg(report.recovered)
            .arg(report.retrying)
            .arg(report.gaveUp)
            .arg(report.erased));
    return report;
}
