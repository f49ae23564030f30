/*
 * Moves whole media files between this device's store, its LAN peers and the encrypted Drive
 * backup, checking path and owner before a file goes out or comes in. Outgoing files pass through
 * broadcastMedia or the request handlers; incoming ones all end in storeIncomingMedia, whether
 * they came as a message or were handed over directly. The memory cache, the two throttles and the
 * initialized flag share one non-recursive mutex. It is held in short scopes and released before
 * peers, the backup or the log are called, so a callback may call back into the service. The clock
 * is the exception: recoverMedia reads it with the mutex held, so steadySeconds must not call back
 * here.
 */
#include "services/sync_bootstrap/media_signaling_service.h"

#include "runtime/halvyra_error.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/encrypted_media_backup_service.h"
#include "services/media/incoming_media_file.h"
#include "services/media/local_media_publication.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_restore_authorities.h"
#include "services/storage_path_manager.h"

#include <QFileInfo>
#include <QThread>

namespace {

// Gives both spellings of a path one key in the cache and the throttles: "a\b.jpg" and "a/b.jpg"
// both become "a/b.jpg".
QString signalPath(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

// A missing or null field reads as a null string, and a value that is not a string as its JSON
// text, so the number 5 reads as "5". Callers therefore need no type checks, only their own checks
// of the text.
QString messageText(const JsonObject& message, const QString& key)
{
    const JsonValue* v = message.find(key);
    if (!v || v->isNull())
        return QString();
    if (v->isString())
        return v->toString();
    return QString::fromUtf8(JsonWriter::write(*v));
}

bool messageHas(const JsonObject& message, const QString& key)
{
    // An explicit null counts as absent, in line with messageText.
    const JsonValue* v = message.find(key);
    return v && !v->isNull();
}

// Padded base64, the URL-safe alphabet accepted too; none when it is neither.
std::optional<QByteArray> decodePeerBase64(const QString& text)
{
    const QByteArray ascii = text.toLatin1();
    // The alphabets are tried one after the other, not mixed: a text holding both '+' and '_'
    // fails both passes and gives none. Without the abort flag, illegal characters would be
    // skipped and a damaged file accepted.
    for (const auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        const auto decoded = QByteArray::fromBase64Encoding(ascii, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            return decoded.decoded;
    }
    return std::nullopt;
}

}  // namespace

// Removing the path first moves a path noted again to the back of the list, so it counts as newest
// and its old list node does not linger. The list iterator kept in _at lets remove unlink the node
// without a search.
void MediaSignalingService::Throttle::note(const QString& path, std::int64_t at)
{
    remove(path);
    _order.push_back(path);
    _at.insert(path, {at, std::prev(_order.end())});
    // Eviction follows the insert: the 4,097th path pushes out the one at the front. The hash
    // entry goes first because its key is read from that front node.
    while (int(_order.size()) > kThrottleCapacity) {
        _at.remove(_order.front());
        _order.pop_front();
    }
}

std::optional<std::int64_t> MediaSignalingService::Throttle::at(const QString& path) const
{
    const auto it = _at.constFind(path);
    if (it == _at.constEnd())
        return std::nullopt;
    return it->first;
}

// The node is erased while the hash entry that holds its iterator still exists. An unknown path is
// ignored, which lets note call this unconditionally.
void MediaSignalingService::Throttle::remove(const QString& path)
{
    const auto it = _at.find(path);
    if (it == _at.end())
        return;
    _order.erase(it->second);
    _at.erase(it);
}

void MediaSignalingService::Throttle::clear()
{
    _order.clear();
    _at.clear();
}

MediaSignalingService::MediaSignalingService(Dependencies deps) : _deps(std::move(deps)) {}

void MediaSignalingService::log(const QString& line) const
{
    if (_deps.log)
        _deps.log(QStringLiteral("[MediaSync] ") + line);
}

// The file is already stored when this runs, so an exception from the listener is swallowed rather
// than turning a finished store into a failure.
void MediaSignalingService::emitDownloaded(const QString& path) const
{
    if (!_deps.emit)
        return;
    try {
        _deps.emit(QStringLiteral("file_downloaded"), path);
    } catch (...) {
    }
}

// Without a clock each reading is 0, so no time ever passes and a noted path stays throttled until
// it is removed, cleared or evicted.
std::int64_t MediaSignalingService::now() const { return _deps.steadySeconds ? _deps.steadySeconds() : 0; }

void MediaSignalingService::initialize()
{
    int entries = 0;
    {
        std::lock_guard lock(_mutex);
        if (_initialized)
            return;
        _initialized = true;
        // The count is taken under the mutex and logged after it is released. A second call
        // returns before logging again.
        entries = _cache.length();
    }
    log(QStringLiteral("Initialized for same-network peers and encrypted Drive recovery. Cached items: ")
        + QString::number(entries));
}

bool MediaSignalingService::isInitialized() const
{
    std::lock_guard lock(_mutex);
    return _initialized;
}

// The path goes to the cache as given, without the slash conversion that forgetPublishedMedia
// applies.
std::optional<SecureBuffer> MediaSignalingService::cachedCopy(const QString& relativePath) const
{
    std::lock_guard lock(_mutex);
    return _cache.copyOf(relativePath);
}

int MediaSignalingService::throttledPaths() const
{
    std::lock_guard lock(_mutex);
    // This is the larger of the two counts, not their union: three throttled requests and two
    // failed restores give 3.
    return std::max(_lastRequestAt.size(), _driveFailureAt.size());
}

// Lifts both throttles for all paths, so the next recoverMedia asks peers and Drive at once.
// Cached copies stay.
void MediaSignalingService::noteRemoteMediaChanged()
{
    std::lock_guard lock(_mutex);
    _lastRequestAt.clear();
    _driveFailureAt.clear();
}

void MediaSignalingService::forgetPublishedMedia(const QString& relativePath)
{
    const QString path = signalPath(relativePath);
    std::lock_guard lock(_mutex);
    _cache.remove(path);
    _lastRequestAt.remove(path);
    _driveFailureAt.remove(path);
}

// The captured context is compared again after each step that can take time, so work begun under
// one context is not finished under another. A lost context ends the call without a log line.
void MediaSignalingService::broadcastMedia(const QString& relativePath, QByteArrayView plaintext)
{
    const MediaStoreContext& context = _deps.context;
    const auto snapshot = context.capture ? context.capture() : std::nullopt;
    if (!snapshot)
        return;
    const auto current = [&] { return context.current(*snapshot); };
    if (!current())
        return;
    // A backslash is refused here rather than converted as in recoverMedia, because the path is
    // used below exactly as given for the record, the cache and the offer.
    if (relativePath.contains(QLatin1Char('\\')) || plaintext.isEmpty() || !StoragePathManager::isPathSafe(relativePath)) {
        log(QStringLiteral("Unsafe media path rejected"));
        return;
    }
    const QString hash = clinicalMediaContentHash(plaintext);
    if (!current())
        return;
    const QString finalFile = _deps.toLocalPath(relativePath);
    if (!current())
        return;
    const bool published = ClinicalMediaStore::publishing(finalFile, [&] {
        QThread::yieldCurrentThread();
        if (!current())
            return false;
        // Accounting comes before publication: when it fails or the context has changed,
        // publishMediaIfLive is not reached and the file counts as refused.
        if (!_deps.decisions->accountMediaRecoveryForPublication(relativePath, hash) || !current())
            return false;
        MediaRestorePublication step;
        // The step writes no file itself. Its callback only throws when the captured context is no
        // longer current.
        step.callback = [&] {
            if (!current())
                throw StateError(QStringLiteral("media_publication_context_changed"));
        };
        return _deps.decisions->publishMediaIfLive(relativePath, step, [&](Database&) { return current(); });
    });
    if (!current())
        return;
    if (published) {
        {
            std::lock_guard lock(_mutex);
            // The cache is filled only after publication succeeded, and the lock ends before the
            // peer callback runs.
            _cache.remember(relativePath, plaintext);
        }
        if (_deps.peers.offerFileData)
            _deps.peers.offerFileData(relativePath, hash);
        log(QStringLiteral("Offered media through tokened file transfer (%1 bytes)").arg(plaintext.size()));
    } else {
        // A refused file must not remain available from the cache. This call takes the mutex
        // itself, so it must not be held here.
        forgetPublishedMedia(relativePath);
        if (current())
            log(QStringLiteral("Media publication was refused"));
    }
}

// False means the file is not here yet, not that it is lost: a peer asked by this call may still
// deliver it later through handlePeerMedia.
bool MediaSignalingService::recoverMedia(const QString& relativePath)
{
    const QString path = signalPath(relativePath);
    if (!StoragePathManager::isPathSafe(path)) {
        log(QStringLiteral("Unsafe media recovery path rejected"));
        return false;
    }
    // With the file present both throttles are dropped, so if it goes missing later the first
    // recovery is not held back.
    if (_deps.backup->hasLocalMedia(path)) {
        std::lock_guard lock(_mutex);
        _lastRequestAt.remove(path);
        _driveFailureAt.remove(path);
        return true;
    }
    {
        std::lock_guard lock(_mutex);
        const auto last = _lastRequestAt.at(path);
        // A path noted at second 1000 is still refused at 1599 and is tried again from 1600.
        if (last && now() - *last < kRequestThrottleSeconds)
            return false;
    }
    requestMedia(path);
    bool eligible = false;
    {
        std::lock_guard lock(_mutex);
        const auto failedAt = _driveFailureAt.at(path);
        // The Drive limit is separate, so peers are asked even while Drive is skipped. A failure
        // noted at 1000 makes Drive eligible again at 22600.
        eligible = !failedAt || now() - *failedAt >= kDriveFailureThrottleSeconds;
    }
    bool restored = false;
    if (eligible) {
        // The restore runs without the mutex, so a slow transfer does not block other paths.
        restored = _deps.backup->restoreMedia(path);
        if (!restored) {
            std::lock_guard lock(_mutex);
            _driveFailureAt.note(path, now());
        }
    }
    if (restored) {
        {
            std::lock_guard lock(_mutex);
            _lastRequestAt.remove(path);
            _driveFailureAt.remove(path);
        }
        // The Drive restore has already told the screens.
        return true;
    }
    std::lock_guard lock(_mutex);
    // The wait counts from the end of the attempt, and it is noted whether Drive failed or was
    // skipped.
    _lastRequestAt.note(path, now());
    return false;
}

// No throttle applies here; a direct caller asks the peers on each call.
void MediaSignalingService::requestMedia(const QString& relativePath)
{
    const QString path = signalPath(relativePath);
    if (!StoragePathManager::isPathSafe(path)) {
        log(QStringLiteral("Unsafe media request path rejected"));
        return;
    }
    if (_deps.peers.requestFileFromPeers)
        _deps.peers.requestFileFromPeers(path);
}

// Other message types are ignored, and the sender is not told whether its file was stored.
void MediaSignalingService::handlePeerMedia(const JsonObject& message)
{
    const QString type = messageText(message, QStringLiteral("type"));
    if (type == QLatin1String("MEDIA_SYNC"))
        (void)processIncomingMedia(message);
    else if (type == QLatin1String("MEDIA_REQUEST"))
        handleMediaRequest(messageText(message, QStringLiteral("path")));
}

void MediaSignalingService::handleMediaRequest(const QString& path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || !StoragePathManager::isPathSafe(path)
        || StoragePathManager::isProtectedApplicationPath(path))
        return;
    // Only a file a live record of this clinic owns, and whose patient has not been erased.
    try {
        // Without the lookup, or when it throws, the path counts as unknown and the request goes
        // unanswered.
        if (!_deps.isKnownSyncFilePath || !_deps.isKnownSyncFilePath(path))
            return;
    } catch (...) {
        return;
    }
    if (_deps.decisions->mediaPublicationDecision(path) != MediaPublicationDecision::allow)
        return;
    if (_deps.peers.broadcastFileData)
        _deps.peers.broadcastFileData(path);
}

bool MediaSignalingService::processIncomingMedia(const JsonObject& message)
{
    if (!messageHas(message, QStringLiteral("path")) || !messageHas(message, QStringLiteral("data")))
        return false;
    const QString path = signalPath(messageText(message, QStringLiteral("path")));
    if (!MediaPublicationDecisions::isPublishablePath(path)) {
        log(QStringLiteral("Unsafe incoming media path rejected"));
        return false;
    }
    std::optional<QByteArray> decoded = decodePeerBase64(messageText(message, QStringLiteral("data")));
    // A payload that decodes to no bytes is refused like one that does not decode.
    if (!decoded || decoded->isEmpty()) {
        log(QStringLiteral("Malformed incoming media rejected"));
        return false;
    }
    SecureBuffer plain{QByteArrayView(*decoded)};
    // The ordinary byte array is overwritten once the secure buffer has been made, so the decoded
    // plaintext does not linger in freed memory.
    decoded->fill('\0');
    return storeIncomingMedia(path, plain);
}

bool MediaSignalingService::storeIncomingMedia(const QString& path, const SecureBuffer& plain)
{
    // Checked again here because callers other than processIncomingMedia hand over files directly.
    if (plain.isEmpty() || !MediaPublicationDecisions::isPublishablePath(path))
        return false;
    const QString hash = clinicalMediaContentHash(plain.view());
    try {
        const auto authority = _deps.authorities->captureMediaRestoreAuthority(path);
        if (!authority || !authority->publishIfCurrent)
            return false;
        // Any content passes when the authority names no hash; otherwise only the named one does.
        if (authority->expectedContentHash && *authority->expectedContentHash != hash)
            return false;
        const QString finalFile = _deps.toLocalPath(path);
        bool stored = false;
        {
            IncomingMediaFile incoming(finalFile, path, plain.view());
            stored = ClinicalMediaStore::publishing(finalFile, [&] {
                QThread::yieldCurrentThread();
                // The file on disk is examined inside publishing, since it may have changed after
                // an earlier wantsPeerFile. No file means a plain store, the same content keeps
                // the file, and other content needs both a named hash and a committed seal.
                const bool exists = QFileInfo::exists(finalFile);
                const bool sameContent = exists && _deps.backup->hasLocalMedia(path, hash);
                std::optional<QString> replacedSeal;
                if (exists && !sameContent) {
                    // A file of other content is replaced only when the owners name the new
                    // content and the old file is this device's own committed publication.
                    if (!authority->expectedContentHash)
                        return false;
                    replacedSeal = _deps.backup->committedLocalMediaSeal(path, finalFile);
                    if (!replacedSeal)
                        return false;
                }
                if (!_deps.decisions->accountMediaRecoveryForPublication(path, hash))
                    return false;
                const std::optional<QString> newSeal = sameContent ? std::nullopt : incoming.sealedHash();
                // The seal is read again just before publication: if the old file changed since it
                // was approved for replacement, nothing is overwritten.
                if (replacedSeal && LocalMediaPublication::captureSealedHash(finalFile) != replacedSeal)
                    return false;
                return authority->publishIfCurrent(incoming.publication(newSeal, {}, !sameContent));
            });
        }
        if (!stored)
            return false;
        {
            std::lock_guard lock(_mutex);
            _cache.remember(path, plain.view());
        }
        log(QStringLiteral("Saved incoming media to disk"));
    } catch (...) {
        // Only the exception's type is logged, not its message or the path.
        log(QStringLiteral("Incoming media publication failed (") + HalvyraError::typeNameOf(std::current_exception())
            + u')');
        return false;
    }
    // A backup descriptor that cannot be saved does not undo the store: the file is still
    // announced and reported as stored.
    if (!_deps.backup->queueBackup(path, hash))
        log(QStringLiteral("Incoming backup descriptor was not persisted"));
    emitDownloaded(path);
    return true;
}

std::optional<SecureBuffer> MediaSignalingService::readServableMedia(const QString& path) const
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || !StoragePathManager::isPathSafe(path)
        || StoragePathManager::isProtectedApplicationPath(path))
        return std::nullopt;
    try {
        if (!_deps.isKnownSyncFilePath || !_deps.isKnownSyncFilePath(path))
            return std::nullopt;
        if (_deps.decisions->mediaPublicationDecision(path) != MediaPublicationDecision::allow)
            return std::nullopt;
        return _deps.backup->readLocalMedia(path);
    } catch (...) {
        return std::nullopt;
    }
}

// This only spares a useless transfer. storeIncomingMedia repeats the authority and hash checks,
// because the records can change while the file travels.
bool MediaSignalingService::wantsPeerFile(const QString& path, const QString& contentHash) const
{
    if (!MediaPublicationDecisions::isPublishablePath(path))
        return false;
    try {
        if (!_deps.isKnownSyncFilePath || !_deps.isKnownSyncFilePath(path))
            return false;
        if (_deps.backup->hasLocalMedia(path, contentHash))
            return false;  // already here with that content
        const auto authority = _deps.authorities->captureMediaRestoreAuthority(path);
        if (!authority || !authority->publishIfCurrent)
            return false;
        return !authority->expectedContentHash || *authority->expectedContentHash == contentHash;
    } catch (...) {
        return false;
    }
}

bool MediaSignalingService::hasLocalFile(const QString& path) const
{
    try {
        return _deps.backup->hasLocalMedia(path);
    } catch (...) {
        // An error reads as "not here", so the caller cannot tell it from a missing file.
        return false;
    }
}

void MediaSignalingService::queueBackup(const QString& path, const QString& contentHash) const
{
    if (!_deps.backup->queueBackup(path, contentHash))
        log(QStringLiteral("Offered backup descriptor was not persisted"));
}
