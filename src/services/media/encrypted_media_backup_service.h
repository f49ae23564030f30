#pragma once

#include "runtime/secure_buffer.h"
#include "services/media/media_backup_remote.h"
#include "services/media/media_recovery_drain_report.h"
#include "services/media/media_restore_outcome.h"
#include "services/media/media_restore_publication.h"
#include "services/media/staged_media_restore.h"

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

class ClinicalTransportAuthorization;
struct DriveMediaDescriptor;
class MediaPublicationDecisions;
class MediaRestoreAuthorities;

// The clinic's encrypted media backup as media recovery uses it. The local operations read the
// device's own media files (through LocalMediaReads and the publication record); the remote
// ones go to a MediaBackupRemote, only while the transport lease is current and the path's
// publication decision allows it, and every restored file is published only through the path's
// restore authority (or the caller's own publish step). Synchronous and thread-safe.
class EncryptedMediaBackupService {
public:
    static constexpr qint64 kMaximumBytes = 15 * 1024 * 1024;
    // The entries one drain of the backup worker attempts.
    static constexpr int kBackupDrainLimit = 25;

    struct Dependencies {
        std::function<QString(const QString& relativePath)> toLocalPath;  // throws for unsafe paths
        ClinicalTransportAuthorization* authorization = nullptr;          // none: never authorised
        const MediaPublicationDecisions* decisions = nullptr;
        const MediaRestoreAuthorities* authorities = nullptr;
        std::shared_ptr<MediaBackupRemote> remote;                        // none: no Drive account
        // LocalDbService.enqueueMediaRecoveryForPath with a content hash (a "local-backup:" row).
        std::function<bool(const QString& path, const QString& contentHash)> enqueueForPath;
        // The backup worker: one drain of the media recovery queue with the given limit
        // (LocalDbService.drainMediaRecoveryQueue), and the background thread its wake task runs
        // on. With both, at most one wake task runs; a queued backup that arrives during its
        // drain makes it drain once more.
        std::function<MediaRecoveryDrainReport(int limit)> drainQueue;
        std::function<void(std::function<void()> task)> runWorker;
        // Emits an app event ("file_downloaded" with {"path"}).
        std::function<void(const QString& type, const QString& path)> emit;
    };
    struct RestoreOptions {
        std::optional<QString> expectedContentHash;
        bool expectedHashIsAcceptedVersion = true;
        // Given: the restored file is published only through this step.
        std::function<bool(const MediaRestorePublication&)> publishIfCurrent;
    };

    explicit EncryptedMediaBackupService(Dependencies deps);

    std::optional<SecureBuffer> readLocalMedia(const QString& relativePath) const;
    bool hasLocalMedia(const QString& relativePath, const std::optional<QString>& expectedContentHash = std::nullopt) const;
    // The sealed-file hash of `file` when it is exactly this device's recorded publication of
    // the path (content and sealed hash), and did not change while it was read; otherwise none.
    std::optional<QString> committedLocalMediaSeal(const QString& relativePath, const QString& file) const;

    bool driveConnected() const;
    // One upload at a time; true when uploaded. The path's publication decision is taken under
    // its remote-mutation lock, just before the upload; every refusal but a lapsed lease (a
    // second upload, too many bytes, a decision other than allow, a failed upload) is reported
    // through the failure hook.
    bool backupMedia(const QString& relativePath, QByteArrayView plaintext);
    // Queues the path's backup (a "local-backup:" row of the content hash) and, under a current
    // lease, wakes the backup worker. False for a path or hash out of form and for any refusal or
    // failure of the enqueue (a failure is an answer here, not a throw).
    bool queueBackup(const QString& relativePath, const QString& contentHash);
    // The local file is looked at before the restored copy is written beside it, and again
    // under its publication lock just before the publication: one that already holds the
    // restored bytes is published as it is (no rename, no new seal); a missing one, or an empty
    // or cut-short sealed one, is replaced; a different one only when it is this device's
    // recorded, committed publication of the path and an accepted version is known. Any other
    // local file, or one that appeared, went or changed meanwhile, is `publicationRefused`.
    MediaRestoreOutcome restoreMediaOutcome(const QString& relativePath, const RestoreOptions& options);
    MediaRestoreOutcome restoreMediaOutcome(const QString& relativePath) { return restoreMediaOutcome(relativePath, RestoreOptions()); }
    bool restoreMedia(const QString& relativePath) { return restoreMediaOutcome(relativePath) == MediaRestoreOutcome::restored; }

    // The publication of several staged restores together: given the publications, the index
    // of each one's staged restore, and the step that puts the accepted ones' files in place at
    // once (given indices into the publications), it answers per publication whether it was
    // published (MediaPublicationDecisions::publishAcceptedMediaRecoveries).
    using BatchPublish = std::function<std::vector<bool>(
        const std::vector<MediaRestorePublication>& publications, const std::vector<std::size_t>& stagedIndex,
        const std::function<void(const std::vector<std::size_t>& accepted)>& placeAccepted)>;
    // restoreMediaOutcome with `expectedContentHash` as the accepted version and a publish step
    // of the caller's, up to the publication: the checked file written beside its final path
    // (with what the local file was then), or the outcome the restore ended with (never
    // `restored`).
    std::variant<MediaRestoreOutcome, std::shared_ptr<StagedMediaRestore>> stageRestore(const QString& relativePath,
                                                                                        const QString& expectedContentHash);
    // Publishes staged restores (at most one per final file) through `publish` in one
    // transaction, under every file's publication lock: their bytes are flushed together
    // first, and each published file emits "file_downloaded". Their transfers are done, so no
    // lease is needed; the publish step tests the database and lifecycle. Under the locks each
    // local file must still be as it was when its restore was staged (else `publicationRefused`,
    // nothing published for it); one that holds the bytes already is not renamed over. One
    // outcome per staged restore: `restored`, `patientErased`, `publicationRefused`, or
    // `unavailable` (the bytes could not be flushed, or the locks or the publication failed).
    std::vector<MediaRestoreOutcome> publishStagedRestores(const std::vector<std::shared_ptr<StagedMediaRestore>>& staged,
                                                           const BatchPublish& publish);

    // The plaintext of the Drive media object a descriptor names, for the attachment review;
    // none for every refusal, never a throw. Needs the current transport lease and a publication
    // decision of allow for the descriptor's path, before and after the download; the lease and
    // `isCurrent` (which carries the caller's database binding) are checked again after every
    // step. Only a plaintext of exactly the descriptor's length and content hash is given;
    // anything refused is wiped.
    std::optional<SecureBuffer> readRecoveryCandidate(const DriveMediaDescriptor& descriptor,
                                                      const std::function<bool()>& isCurrent) const;

    // One slot; empty until the media recovery installs it, never replaced once set.
    void setBackupFailureHook(std::function<void(const QString& relativePath)> hook);
    bool hasBackupFailureHook() const;

private:
    void failed(const QString& relativePath);
    // The wake task of the backup worker: drains until a drain finds neither a new request nor
    // a full page, stops for want of a lease, or fails.
    void runBackupWorker();
    // The plaintext of the path's indexed Drive object of the accepted version: none when the
    // index holds no descriptor of that version; DriveObjectRejected without an accepted version,
    // when no described object is on Drive, or when the first one found differs from its
    // descriptor.
    std::optional<SecureBuffer> readOpaqueMedia(const QString& relativePath, const std::optional<QString>& accepted,
                                                std::uint64_t lease) const;
    // The download and checks of a restore: `restored` with the plaintext in `plain`, else the
    // outcome the restore ends with. `expected` and `authorityHash`, when given, must both be
    // the plaintext's hash.
    MediaRestoreOutcome fetchChecked(const QString& relativePath, const std::optional<QString>& accepted,
                                     const std::optional<QString>& expected, const std::optional<QString>& authorityHash,
                                     std::uint64_t lease, std::optional<SecureBuffer>& plain) const;

    Dependencies _deps;
    mutable std::mutex _mutex;
    std::function<void(const QString&)> _failureHook;
    bool _uploading = false;
    bool _wakeRequested = false;  // a backup was queued since the worker's last drain began
    bool _wakeRunning = false;    // the worker's wake task is posted or running
};
