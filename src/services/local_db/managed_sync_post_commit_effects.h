#pragma once

#include "services/media/sync_media_recovery_candidate.h"
#include "services/media/sync_media_recovery_entry.h"
#include "services/sync_post_commit_effects.h"

#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Database;
class SerialTaskQueue;

// The post-commit effects of one sync bootstrap lifecycle, and the owner of its durable media
// recovery queue (sync_media_recovery_queue on the lifecycle's database).
//
// Committed events wait on the delivery chain until the lifecycle's bootstrap has completed,
// then go to the LAN sink (which drops them when their lifecycle is no longer the current one),
// strictly in commit order; a failed bootstrap or a failing hand-off drops the batch silently and
// never blocks the next. The committing caller never waits.
//
// The queue: one row per (event id, path) of media work this device still owes itself, with a
// request generation that an attempt must still match when it records its outcome, a back-off
// of 2^n minutes after the n-th failure (1 to 64) and "failed" at the eighth. Time stamps are
// UTC ISO-8601 texts in whole milliseconds, so that comparing them as texts orders them.
// Synchronous; callers are service threads.
class ManagedSyncPostCommitEffects final : public SyncPostCommitEffects {
public:
    static constexpr int kMaximumAttempts = 8;

    struct Dependencies {
        // Blocks until the bootstrap completed; throws when it failed.
        std::function<void()> waitForBootstrap;
        std::function<void(const QList<SyncEventRecord>& events)> lanSink;
        std::shared_ptr<Database> database;
        std::function<QString()> nowIso;
        // Adds minutes to a time stamp text made by nowIso.
        std::function<QString(int minutes)> nowPlusMinutesIso;
        // Emits "media_recovery_changed" (failures ignored).
        std::function<void()> emitChanged;
        // The start-up scan for media that live records reference and that are missing here.
        std::function<QList<SyncMediaRecoveryCandidate>()> loadRecoveryCandidates;
    };

    ManagedSyncPostCommitEffects(SerialTaskQueue& deliveryChain, Dependencies deps);

    void enqueuePeerEvents(const QList<SyncEventRecord>& events) override;
    void reconcileMissingMediaOnStartup() override;

    // FormatError "A canonical media hash is required.", "A canonical event ID is required.",
    // "A safe relative media path is required."; MediaRecoveryEnqueueDenied when the authority
    // or the live-patient test fails (nothing written). The text-payload sentinel is ignored.
    void enqueueMediaRecovery(const QString& eventId, const QString& path,
                              const std::optional<QString>& expectedContentHash = std::nullopt,
                              const std::function<bool()>& isAuthorized = {},
                              const std::function<void(Database& tx)>& requireLivePatient = {});
    QList<SyncMediaRecoveryEntry> dueMediaRecoveries(int limit);
    // Whether a row changed. A success with a code completes the row and keeps the code as the
    // reason it needed no transfer (a Drive step on a clinic without Drive).
    bool recordCurrentMediaRecoveryOutcome(const std::optional<QString>& errorCode, const QString& eventId,
                                           const QString& path, bool recovered,
                                           const std::optional<SyncMediaRecoveryEntry>& expectedEntry = std::nullopt);
    void recordMediaRecoveryOutcome(const std::optional<QString>& errorCode, const QString& eventId, const QString& path,
                                    bool recovered);
    bool isMediaRecoveryCurrent(const SyncMediaRecoveryEntry& entry);
    // Completes the row inside the caller's transaction (the one that publishes its file), so
    // that the file and the finished row commit together; StateError
    // "media_recovery_row_not_current" (rolling that transaction back) unless the row is still
    // the pending one of `entry`. The caller emits the change after the commit.
    void completeMediaRecoveryIn(Database& tx, const SyncMediaRecoveryEntry& entry);
    // A row completed with its publication whose file then failed the check read after the
    // commit: charged one failed attempt as recordCurrentMediaRecoveryOutcome would have.
    bool reopenCompletedMediaRecovery(const SyncMediaRecoveryEntry& entry, const QString& errorCode);
    // Rows a drain completed without their upload because the clinic had no Drive account
    // ("drive_not_connected") become due again with a fresh generation and no attempts charged,
    // so that the first drain once Drive is connected uploads what never reached it. Returns the
    // number of rows reopened.
    int reopenDriveDeferredMediaRecoveries(const QString& code);
    void notifyMediaRecoveryChanged() { emitChanged(); }
    QMap<QString, qint64> mediaRecoveryStatusCounts();
    // Deletes the row (a retired row of an erased patient).
    void retire(const QString& eventId, const QString& path);

    const std::shared_ptr<Database>& database() const { return _deps.database; }

private:
    static bool isCurrentIn(Database& tx, const SyncMediaRecoveryEntry& entry);
    void emitChanged();

    SerialTaskQueue& _chain;
    Dependencies _deps;
};
