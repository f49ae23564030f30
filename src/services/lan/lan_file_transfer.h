#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/lan/lan_sync_link.h"
#include "services/security/sha256_stream.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

// Media files between the clinic's LAN peers, over their sealed sessions.
//  - An offer: FILE_AVAILABLE {path, content_hash, size, token} to each session, with a token of
//    its own for that session. A peer that wants the file answers FILE_FETCH {token} on the same
//    session; the file is then read again, checked against the offered hash and size, and sent
//    as FILE_CHUNK {token, index, data (padded base64 of at most 4 MiB; 1 MiB as served here), last}.
//  - A request: REQUEST_FILE {path, token} to every session, sent again every 20 s (the tick)
//    until the file arrives, the transfer is reset or the transport lease changes. A peer that
//    may serve the path answers the requester alone with a FILE_AVAILABLE.
//  - Tokens are 128 random bits, used once, bound to the session, the path and the hash, and
//    forgotten 120 s after they were made; a receipt that stops moving for 120 s is dropped.
//  - Only a path this device may serve is offered or served (the media side's readServable:
//    live, owned, known and allowed, never a database or journal file); only a path the media
//    side wants is fetched. Files are 1 to 15,728,640 bytes. A received file is held in memory
//    (wiped afterwards) until its last chunk, hashed chunk by chunk as it comes; it reaches the
//    media side only when its size and SHA-256 match the offer, and the media side writes,
//    verifies and publishes it.
// Nothing is sent or taken without a current lease. Malformed or unexpected messages answer a
// log code and change nothing. Thread-safe; offers and requests return at once (the reading and
// hashing, and the serving of a fetch, run on a worker of its own).
class LanFileTransfer {
public:
    static constexpr qint64 MaxFileBytes = 15'728'640;
    static constexpr qint64 ChunkBytes = 4 * 1024 * 1024;  // the most a received chunk may hold
    // What a served chunk holds (all but the last): a quarter of the most, so that the peer opens
    // and takes one chunk while the next is sealed, instead of three large steps one after another.
    static constexpr qint64 SendChunkBytes = 1024 * 1024;
    static constexpr std::int64_t TokenLifetimeMs = 120'000;
    static constexpr std::int64_t RequestIntervalMs = 20'000;
    static constexpr int MaxReceipts = 4;  // files being received at once

    // One authenticated session as the transfer reaches it.
    using Session = LanSyncLink::Session;

    // The media side of this device.
    struct Media {
        // The plaintext of a path this device may serve; none when it may not or has no file.
        std::function<std::optional<SecureBuffer>(const QString& path)> readServable;
        // Whether a peer's file of that content is wanted here.
        std::function<bool(const QString& path, const QString& contentHash)> wants;
        // Publishes a complete file whose size and hash were checked; true when stored.
        std::function<bool(const QString& path, const QString& contentHash, const SecureBuffer& plaintext)> receive;
        // Accounts a file offered at a peer's request for the Drive media backup.
        std::function<void(const QString& path, const QString& contentHash)> queueBackup;
        // Whether the file is here now (a request for it stops).
        std::function<bool(const QString& path)> present;
        // Content hash of plaintext (lowercase hex SHA-256; a received file's is worked out as
        // its chunks come, the same digest).
        std::function<QString(QByteArrayView plaintext)> contentHash;
    };

    struct Dependencies {
        std::function<QList<Session>()> sessions;
        // The lease generation while a transport lease is current; none otherwise.
        std::function<std::optional<std::uint64_t>()> lease;
        std::function<std::int64_t()> steadyMs;
        std::function<QByteArray(qsizetype count)> randomBytes;
        std::function<void(const QString& code)> log;
    };

    explicit LanFileTransfer(Dependencies deps);
    // The media side, filled in where media recovery is composed; until then nothing is offered,
    // served or taken.
    void configureMedia(Media media);
    ~LanFileTransfer();
    LanFileTransfer(const LanFileTransfer&) = delete;
    LanFileTransfer& operator=(const LanFileTransfer&) = delete;

    // Offers a published file to every session (the hash is checked again when it is read).
    void offerFileData(const QString& path, const QString& contentHash);
    // Offers a local file a peer asked for: read, hashed, accounted for the backup, then offered.
    void broadcastFileData(const QString& path);
    // Asks every session for a missing file until it arrives.
    void requestFileFromPeers(const QString& path);

    // A peer's FILE_AVAILABLE, FILE_FETCH, FILE_CHUNK or REQUEST_FILE on its session; `reply`
    // sends on that session, `sessionCurrent` says whether it is still open (a file arriving
    // on a session that closed is dropped). Answers the log code of a message that was
    // refused, or empty.
    QString handle(const QString& peerId, quint64 session, const JsonObject& message,
                   const std::function<bool(const JsonObject&)>& reply,
                   const std::function<bool()>& sessionCurrent = {});

    // Sends the requests that are due, and forgets expired tokens, stalled receipts and the
    // requests of another lease.
    void tick();
    // Forgets every offer, receipt and request (LAN stopped or disposed).
    void reset();
    // Blocks until the worker has run what was posted before.
    void waitForIdle();

    // The path as a peer may name it ("\" read as "/"), or none when it is not a safe relative
    // path of the clinic's media (absolute, "..", a drive letter, NUL, a protected file).
    static std::optional<QString> safePath(const QString& raw);

    int openOffers() const;
    int openReceipts() const;
    int openRequests() const;

private:
    struct Offer {
        QString peerId;
        quint64 session = 0;
        QString path;
        QString hash;
        qint64 size = 0;
        std::int64_t expiresMs = 0;
    };
    struct Receipt {
        QString peerId;
        quint64 session = 0;
        QString path;
        QString hash;
        qint64 size = 0;
        SecureBuffer data;
        // SHA-256 of the bytes taken so far, in order: the arrival check needs no pass of its own
        // over the whole file once the last chunk is here.
        Sha256Stream digest;
        qint64 received = 0;
        qint64 nextIndex = 0;
        std::int64_t deadlineMs = 0;
        std::function<bool()> open;
    };
    struct Request {
        std::uint64_t lease = 0;
        std::int64_t nextMs = 0;
    };

    QString token();
    void post(std::function<void()> task);
    std::int64_t now() const;
    void log(const QString& code) const;
    void offerTo(const QList<Session>& sessions, const QString& path, const QString& hash, qint64 size);
    void offerRead(const QString& path, const std::optional<QString>& expectedHash, bool queueBackup);
    void sendRequest(const QString& path);
    void serve(const Offer& offer, const QString& token);
    QString onAvailable(const QString& peerId, quint64 session, const JsonObject& message,
                        const std::function<bool(const JsonObject&)>& reply, const std::function<bool()>& open);
    QString onFetch(const QString& peerId, quint64 session, const JsonObject& message);
    QString onChunk(const QString& peerId, quint64 session, const JsonObject& message);
    QString onRequest(const QString& peerId, quint64 session, const JsonObject& message,
                      const std::function<bool(const JsonObject&)>& reply);
    void expireLocked(std::int64_t now);

    Media media() const;

    Dependencies _d;
    mutable std::mutex _mediaMutex;
    Media _media;
    mutable std::mutex _mutex;
    std::map<QString, Offer> _offers;          // token -> what it serves
    std::map<QString, Receipt> _receipts;      // the sender's token -> the file arriving
    std::map<QString, Request> _requests;      // path -> its repeating request
    std::map<QString, std::int64_t> _answered; // "<session>|<request token>" -> when it goes
    QThreadPool _worker;
};
