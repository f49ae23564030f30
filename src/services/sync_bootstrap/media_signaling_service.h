#pragma once

#include "runtime/json_value.h"
#include "services/media/media_memory_cache.h"
#include "services/media/media_store_context.h"

#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

class EncryptedMediaBackupService;
class MediaPublicationDecisions;
class MediaRestoreAuthorities;

// Where a media file meets the other clinic devices: after a file is stored here,
// broadcastMedia accounts it for the Drive backup, checks that its owner is live, keeps it in
// the memory cache and offers it to LAN peers; recoverMedia asks the peers for a missing file
// and tries the encrypted Drive backup, throttled (600 s after a recovery that found nothing,
// 6 hours after a failed Drive restore; each throttle remembers at most 4,096 paths, the oldest
// forgotten first); handlePeerMedia takes the two messages a peer may send, "MEDIA_SYNC" (a
// whole file, stored only through the path's restore authority, handled before the call
// returns so that one peer's files are taken in arrival order, one at a time) and
// "MEDIA_REQUEST" (answered only for a path a live record owns and whose publication decision
// allows it). Thread-safe; calls are synchronous.
class MediaSignalingService {
public:
    static constexpr int kThrottleCapacity = 4096;
    static constexpr std::int64_t kRequestThrottleSeconds = 600;
    static constexpr std::int64_t kDriveFailureThrottleSeconds = 21600;

    // The LAN side (subsystem of LAN sync): no-ops until its tokened file transfer is built.
    struct Peers {
        std::function<void(const QString& path, const QString& contentHash)> offerFileData;
        std::function<void(const QString& path)> requestFileFromPeers;
        std::function<void(const QString& path)> broadcastFileData;
    };
    struct Dependencies {
        MediaStoreContext context;
        const MediaPublicationDecisions* decisions = nullptr;
        const MediaRestoreAuthorities* authorities = nullptr;
        EncryptedMediaBackupService* backup = nullptr;
        std::function<QString(const QString& relativePath)> toLocalPath;
        // isKnownSyncFilePath of the database service.
        std::function<bool(const QString& path)> isKnownSyncFilePath;
        Peers peers;
        std::function<std::int64_t()> steadySeconds;
        std::function<void(const QString& type, const QString& path)> emit;
        std::function<void(const QString& line)> log;
    };

    explicit MediaSignalingService(Dependencies deps);

    void initialize();
    bool isInitialized() const;
    void broadcastMedia(const QString& relativePath, QByteArrayView plaintext);
    bool recoverMedia(const QString& relativePath);
    void requestMedia(const QString& relativePath);
    void handlePeerMedia(const JsonObject& message);
    void noteRemoteMediaChanged();
    void forgetPublishedMedia(const QString& relativePath);

    // The incoming "MEDIA_SYNC" path; whether the file was stored.
    bool processIncomingMedia(const JsonObject& message);
    // A whole file from a peer (a MEDIA_SYNC, or a tokened transfer whose size and hash were
    // checked): stored only through the path's restore authority, under the path lock, then
    // accounted for the backup and announced ("file_downloaded"); whether it was stored.
    bool storeIncomingMedia(const QString& path, const SecureBuffer& plaintext);
    // The plaintext of a file this device may serve a peer: a safe, unprotected path a live
    // record owns whose publication decision allows it; none otherwise.
    std::optional<SecureBuffer> readServableMedia(const QString& path) const;
    // Whether a peer's file of that content is wanted here: a known path, not here with that
    // content, whose restore authority takes it (and names that content, when it names any).
    bool wantsPeerFile(const QString& path, const QString& contentHash) const;
    bool hasLocalFile(const QString& path) const;
    // Accounts a file offered at a peer's request for the Drive media backup.
    void queueBackup(const QString& path, const QString& contentHash) const;
    void handleMediaRequest(const QString& path);
    std::optional<SecureBuffer> cachedCopy(const QString& relativePath) const;
    int throttledPaths() const;

private:
    // A bounded map from path to the steady second it was noted.
    class Throttle {
    public:
        void note(const QString& path, std::int64_t at);
        std::optional<std::int64_t> at(const QString& path) const;
        void remove(const QString& path);
        void clear();
        int size() const { return int(_order.size()); }

    private:
        std::list<QString> _order;  // oldest first
        QHash<QString, std::pair<std::int64_t, std::list<QString>::iterator>> _at;
    };

    void log(const QString& line) const;
    void emitDownloaded(const QString& path) const;
    std::int64_t now() const;

    Dependencies _deps;
    mutable std::mutex _mutex;
    bool _initialized = false;
    MediaMemoryCache _cache;
    Throttle _lastRequestAt;
    Throttle _driveFailureAt;
};
