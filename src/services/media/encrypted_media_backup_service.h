#pragma once

#include "runtime/secure_buffer.h"
#include "services/media/media_backup_remote.h"
#include "services/media/media_restore_outcome.h"
#include "services/media/media_restore_publication.h"

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

    struct Dependencies {
        std::function<QString(const QString& relativePath)> toLocalPath;  // throws for unsafe paths
        ClinicalTransportAuthorization* authorization = nullptr;          // none: never authorised
        const MediaPublicationDecisions* decisions = nullptr;
        const MediaRestoreAuthorities* authorities = nullptr;
        std::shared_ptr<MediaBackupRemote> remote;                        // none: no Drive account
        // LocalDbService.enqueueMediaRecoveryForPath with a content hash (a "local-backup:" row).
        std::function<bool(const QString& path, const QString& contentHash)> enqueueForPath;
        // Wakes the background drain (limit 25, until a drain stops early or recovers less).
        std::function<void()> wakeDrain;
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
    // One upload at a time; true when uploaded.
    bool backupMedia(const QString& relativePath, QByteArrayView plaintext);
    bool queueBackup(const QString& relativePath, const QString& contentHash);
    MediaRestoreOutcome restoreMediaOutcome(const QString& relativePath, const RestoreOptions& options);
    MediaRestoreOutcome restoreMediaOutcome(const QString& relativePath) { return restoreMediaOutcome(relativePath, RestoreOptions()); }
    bool restoreMedia(const QString& relativePath) { return restoreMediaOutcome(relativePath) == MediaRestoreOutcome::restored; }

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
    // The plaintext of the path's indexed Drive object of the accepted version: none when the
    // index holds no descriptor of that version; DriveObjectRejected without an accepted version,
    // when no described object is on Drive, or when the first one found differs from its
    // descriptor.
    std::optional<SecureBuffer> readOpaqueMedia(const QString& relativePath, const std::optional<QString>& accepted,
                                                std::uint64_t lease) const;

    Dependencies _deps;
    mutable std::mutex _mutex;
    std::function<void(const QString&)> _failureHook;
    bool _uploading = false;
};
