#pragma once

#include "services/media/media_publication_decision.h"
#include "services/media/media_recovery_drain_report.h"
#include "services/media/media_restore_outcome.h"
#include "services/media/sync_media_recovery_entry.h"

#include "runtime/secure_buffer.h"

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class ManagedSyncPostCommitEffects;
struct StagedMediaRestore;

// Works through the due rows of one lifecycle's media recovery queue and makes the local file
// and the clinic's encrypted Drive backup agree with what the records expect: a good local copy
// is uploaded, a missing or wrong one is asked of LAN peers and restored from the backup, rows
// of erased patients are retired. It runs only under the transport lease it started with, and
// stops at once (charging nothing, the rest counted as retrying) when the lease lapses or the
// lifecycle is replaced. Single flight: a drain asked for during one shares its report.
//
// Restore rows whose files can be staged are published together: the drain stages each such row
// as it comes to it and publishes the staged rows in one transaction when it has
// kMaximumPublicationBatch of them, before a row of a path already staged, and at its end. A drain
// that stops early still publishes the rows it staged before the stop (their transfer is done;
// a row the publication then refuses is left pending, uncharged).
class MediaRecoveryDrainer {
public:
    struct Dependencies {
        std::shared_ptr<ManagedSyncPostCommitEffects> queue;
        std::function<MediaPublicationDecision(const QString& path)> publicationDecision;
        std::function<void(const QString& path)> requestFromPeers;
        std::function<void(const QString& eventId, const QString& path)> retire;
        std::function<bool(const QString& path)> hasLocalMedia;
        std::function<std::optional<SecureBuffer>(const QString& path)> readLocalMedia;
        std::function<MediaRestoreOutcome(const QString& path)> restoreFromDrive;
        std::function<MediaRestoreOutcome(const SyncMediaRecoveryEntry& entry)> restoreExpectedFromDrive;
        std::function<bool(const QString& path, QByteArrayView bytes)> backupToDrive;
        std::function<bool()> transportAuthorized;
        std::function<std::uint64_t()> requireLease;       // ClinicalTransportAuthorizationRequired without one
        std::function<void(std::uint64_t)> ensureLease;    // ClinicalTransportAuthorizationRequired when lapsed
        std::function<bool()> lifecycleCurrent;
        // Whether the clinic has a Drive account; without one an upload is not needed.
        std::function<bool()> driveConnected;
        std::function<QString(QByteArrayView bytes)> contentHash;
        std::function<void(const QString& line)> log;
        // restoreExpectedFromDrive completes a restore row (one with a hash, not a local backup)
        // in the transaction that publishes its file; the drain then only checks the file again.
        bool restoreCompletesRow = false;
        // With restoreCompletesRow, restore rows may be published several at a time: the first
        // gives a row's restore up to its publication (the file written beside its final path)
        // or the outcome it ended with; the second publishes the staged rows in one transaction,
        // each completing its row there, and gives one outcome per row.
        std::function<std::variant<MediaRestoreOutcome, std::shared_ptr<StagedMediaRestore>>(const SyncMediaRecoveryEntry&)>
            stageExpectedFromDrive;
        std::function<std::vector<MediaRestoreOutcome>(const QList<SyncMediaRecoveryEntry>& entries,
                                                       const std::vector<std::shared_ptr<StagedMediaRestore>>& staged)>
            publishStaged;
    };

    // At most this many staged restore rows are published in one transaction.
    static constexpr int kMaximumPublicationBatch = 25;

    // The reason a row completed without a transfer: the clinic has never connected Drive.
    static const QString kDriveNotConnected;  // "drive_not_connected"

    explicit MediaRecoveryDrainer(Dependencies deps);

    MediaRecoveryDrainReport drain(int limit);

private:
    MediaRecoveryDrainReport run(int limit);

    Dependencies _deps;
    std::mutex _mutex;
    std::optional<std::shared_future<MediaRecoveryDrainReport>> _inFlight;
};
