/*
 * Uploads local media to a remote drive, queues uploads for a background worker, and brings files
 * back from the drive. An upload or restore runs under an authorization lease that is checked
 * again after slow steps, and a lapsed lease ends it. A restore fetches and checks the bytes,
 * notes what the local file is, and publishes under that file's publication lock only if the note
 * still holds. restoreMediaOutcome does this for one file, while stageRestore and
 * publishStagedRestores split it so that a batch is published together. The upload flag, the
 * worker flags and the failure hook are shared between threads under _mutex.
 */
#include "services/media/encrypted_media_backup_service.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/incoming_media_file.h"
#include "services/media/local_media_publication.h"
#include "services/media/local_media_reads.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_restore_authorities.h"
#include "services/media/sync_media_recovery_entry.h"
#include "services/security/crypto_primitives.h"
#include "services/storage_path_manager.h"
#include "services/security/drive_media_descriptor.h"
#include "services/security/drive_object_rejected.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <utility>

namespace {

// At most the first kOverheadBytes bytes of a file; none when it cannot be opened.
std::optional<QByteArray> fileHead(const QString& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.read(ClinicalMediaStore::kOverheadBytes);
}

// What the local file is now. None refuses the restore: a short sealed file that changed while
// it was read, a file that cannot be read, or one that differs from `plain` and is not this
// device's recorded, committed publication of the path. Only such a publication is replaced by a
// different version, and only through a publish step towards an accepted version (`mayReplace`).
std::optional<LocalMediaFileNote> noteLocalFile(const EncryptedMediaBackupService& service, const QString& relativePath,
                                           const QString& file, QByteArrayView plain, bool mayReplace)
{
    LocalMediaFileNote note;
    const QFileInfo info(file);
    if (!info.exists())
        return note;
    // A file below the overhead size cannot be a complete sealed file. If it is empty or starts
    // with the magic, its exact bytes become the note; a short file with other contents goes on to
    // the ordinary read below.
    if (info.size() < ClinicalMediaStore::kOverheadBytes) {
        const std::optional<QByteArray> head = fileHead(file);
        if (!head)
            return std::nullopt;
        if (head->isEmpty() || head->startsWith(ClinicalMediaStore::kMagic)) {
            if (head->size() != info.size())
                return std::nullopt;
            note.kind = LocalMediaFileNote::Kind::shortContent;
            note.content = *head;
            return note;
        }
    }
    const std::optional<SecureBuffer> local = LocalMediaReads::read(file, relativePath);
    if (!local)
        return std::nullopt;
    // Equal bytes need no permission to replace, so this is settled before mayReplace is looked
    // at. The note keeps a hash for the later check instead of a second copy of the plaintext.
    if (local->view() == plain) {
        note.kind = LocalMediaFileNote::Kind::current;
        note.contentHash = clinicalMediaContentHash(plain);
        return note;
    }
    if (!mayReplace)
        return std::nullopt;
    const std::optional<QString> seal = service.committedLocalMediaSeal(relativePath, file);
    if (!seal)
        return std::nullopt;
    note.kind = LocalMediaFileNote::Kind::publication;
    note.sealHash = *seal;
    return note;
}

// Whether the local file is still as noted; run under its publication lock just before the
// publication. A file that appeared, went or changed since it was noted is false.
bool stillAsNoted(const LocalMediaFileNote& note, const QString& relativePath, const QString& file)
{
    // An exception from any of the reads counts as changed, so a file that can no longer be
    // checked is not replaced.
    try {
        const bool exists = QFileInfo::exists(file);
        switch (note.kind) {
        case LocalMediaFileNote::Kind::missing:
            return !exists;
        case LocalMediaFileNote::Kind::shortContent: {
            // The noted content is shorter than kOverheadBytes, so growth shows as well: a file
            // noted with 10 bytes that has since become long gives a head of kOverheadBytes bytes,
            // which no longer equals the note.
            const std::optional<QByteArray> head = exists ? fileHead(file) : std::nullopt;
            return head && *head == note.content;
        }
        case LocalMediaFileNote::Kind::current: {
            // Only the plaintext is compared here. A file sealed anew with the same content still
            // counts as unchanged.
            const std::optional<SecureBuffer> local =
                exists ? LocalMediaReads::read(file, relativePath) : std::nullopt;
            return local && clinicalMediaContentHash(local->view()) == note.contentHash;
        }
        case LocalMediaFileNote::Kind::publication:
            // The seal hash is compared and not the content, so any rewrite that gives other
            // sealed bytes counts as a change.
            return exists && LocalMediaPublication::captureSealedHash(file) == note.sealHash;
        }
    } catch (...) {
    }
    return false;
}

// The debug line of a restore that failed: the failure's type name only, never the path or bytes.
void logRestoreFailure(const std::exception_ptr& failure)
{
    HV_DEBUG("[MediaBackup] ", QStringLiteral("restore failed (%1)").arg(HalvyraError::typeNameOf(failure)));
}

}  // namespace

std::optional<SecureBuffer> NoDriveMediaBackupRemote::download(const QString&)
{
    return std::nullopt;
}

EncryptedMediaBackupService::EncryptedMediaBackupService(Dependencies deps) : _deps(std::move(deps))
{
    // Fills in a remote when none is given, so the methods below may call _deps.remote without a
    // null check.
    if (!_deps.remote)
        _deps.remote = std::make_shared<NoDriveMediaBackupRemote>();
}

// Each failure becomes an empty answer, so a caller cannot tell a missing file from an unreadable
// one. The path is checked before it is resolved, which keeps an unsafe path from reaching the
// disk.
std::optional<SecureBuffer> EncryptedMediaBackupService::readLocalMedia(const QString& relativePath) const
{
    try {
        if (relativePath.isEmpty() || !StoragePathManager::isPathSafe(relativePath))
            return std::nullopt;
        return LocalMediaReads::read(_deps.toLocalPath(relativePath), relativePath);
    } catch (...) {
        return std::nullopt;
    }
}

bool EncryptedMediaBackupService::hasLocalMedia(const QString& relativePath,
                                                const std::optional<QString>& expectedContentHash) const
{
    const auto plain = readLocalMedia(relativePath);
    // Without an expected hash any file that reads back is enough; with one, the plaintext must
    // have exactly that hash.
    return plain && (!expectedContentHash || clinicalMediaContentHash(plain->view()) == *expectedContentHash);
}

// Gives the seal hash of a local file only when the decisions know its content and seal together
// as a committed publication of this path. Without decisions, or when anything throws, there is no
// answer, and noteLocalFile then refuses to replace the file.
std::optional<QString> EncryptedMediaBackupService::committedLocalMediaSeal(const QString& relativePath,
                                                                            const QString& file) const
{
    try {
        if (!_deps.decisions)
            return std::nullopt;
        const QFileInfo before(file);
        // The seal and the plaintext come from two separate reads of the file. They describe one
        // state only if nothing was written in between, which the second look after the match
        // establishes.
        const auto sealed = LocalMediaPublication::captureSealedHash(file);
        const auto plain = LocalMediaReads::read(file, relativePath);
        if (!sealed || !plain)
            return std::nullopt;
        const QString content = clinicalMediaContentHash(plain->view());
        if (!_deps.decisions->matchesLocalMediaPublication(relativePath, content, *sealed))
            return std::nullopt;
        // Size, modification time and seal must all equal the first look. If the file was replaced
        // between the two reads, the seal could otherwise be returned for content it does not
        // belong to.
        const QFileInfo after(file);
        if (after.size() != before.size() || after.lastModified() != before.lastModified()
            || LocalMediaPublication::captureSealedHash(file) != sealed)
            return std::nullopt;
        return sealed;
    } catch (...) {
        return std::nullopt;
    }
}

bool EncryptedMediaBackupService::driveConnected() const
{
    try {
        return _deps.remote->connected();
    } catch (...) {
        return false;
    }
}

void EncryptedMediaBackupService::setBackupFailureHook(std::function<void(const QString&)> hook)
{
    std::lock_guard lock(_mutex);
    // The first hook set stays; later calls change nothing. An empty function leaves the place
    // open for the next caller.
    if (!_failureHook)
        _failureHook = std::move(hook);
}

bool EncryptedMediaBackupService::hasBackupFailureHook() const
{
    std::lock_guard lock(_mutex);
    return bool(_failureHook);
}

// The hook is copied under the lock and called outside it, so it may call methods that take _mutex
// themselves, such as queueBackup. Whatever it throws is dropped, so reporting a failure cannot
// alter the result of the upload that failed.
void EncryptedMediaBackupService::failed(const QString& relativePath)
{
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(_mutex);
        hook = _failureHook;
    }
    if (!hook)
        return;
    try {
        hook(relativePath);
    } catch (...) {
    }
}

// Runs one upload at a time and answers whether the remote took the file. The failure hook hears
// of a busy service, an oversized file, an upload that threw and one that was not carried out. It
// is not called for empty input or for missing or lapsed authorization.
bool EncryptedMediaBackupService::backupMedia(const QString& relativePath, QByteArrayView plaintext)
{
    if (plaintext.isEmpty())
        return false;
    bool busy = false;
    {
        std::lock_guard lock(_mutex);
        // The flag is read and set in one locked step, so of two callers arriving together exactly
        // one sees false. The other leaves before release exists; otherwise it would clear the
        // flag of the upload that is still running.
        busy = _uploading;
        _uploading = true;
    }
    if (busy) {
        // Another upload runs: the failure hook queues this one again.
        failed(relativePath);
        return false;
    }
    // From here on every way out, an exception included, clears the flag. Without that, one failed
    // upload would make all later ones look busy.
    struct Release {
        EncryptedMediaBackupService* self;
        ~Release()
        {
            std::lock_guard lock(self->_mutex);
            self->_uploading = false;
        }
    } release{this};
    if (plaintext.size() > kMaximumBytes) {
        failed(relativePath);
        return false;
    }
    if (!_deps.authorization || !_deps.authorization->isAuthorized())
        return false;
    std::uint64_t lease = 0;
    try {
        lease = _deps.authorization->requireCurrent();
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return false;
    }
    bool uploaded = false;
    try {
        ClinicalMediaStore::withRemoteMutation(relativePath, [&] {
            // Decided under the path's lock: an erasure whose Drive phase held it has finished, so
            // an erased patient's file is never uploaded again after its copy was deleted.
            if (!_deps.decisions
                || _deps.decisions->mediaPublicationDecision(relativePath) != MediaPublicationDecision::allow)
                return;
            // Waiting for the path's lock may have taken long, so the lease is checked again right
            // before the bytes leave the device.
            _deps.authorization->ensureCurrent(lease);
            uploaded = _deps.remote->upload(relativePath, plaintext);
        });
        // If the lease lapsed during the upload, the answer is false even when the remote took the
        // file, and the failure hook is not called.
        _deps.authorization->ensureCurrent(lease);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return false;
    } catch (...) {
        HV_DEBUG("[MediaBackup] ", QStringLiteral("backup failed (%1)").arg(HalvyraError::typeNameOf(std::current_exception())));
        failed(relativePath);
        return false;
    }
    // Both a remote that answers false and a publication decision other than allow end here.
    if (!uploaded)
        failed(relativePath);
    return uploaded;
}

// Records a file for backup and, where possible, wakes the worker. True means that the entry is
// queued, not that anything was uploaded, so after the enqueue the failures to wake a worker still
// answer true.
bool EncryptedMediaBackupService::queueBackup(const QString& relativePath, const QString& contentHash)
{
    if (relativePath.isEmpty() || !StoragePathManager::isPathSafe(relativePath)
        || StoragePathManager::isTextPayloadSentinel(relativePath) || !SyncMediaRecoveryEntry::isCanonicalHash(contentHash)
        || !_deps.enqueueForPath)
        return false;
    // The lease the worker is woken under; without one the entry waits for the recovery sweep.
    std::optional<std::uint64_t> lease;
    if (_deps.authorization && _deps.authorization->isAuthorized()) {
        try {
            lease = _deps.authorization->requireCurrent();
        } catch (const ClinicalTransportAuthorizationRequired&) {
        }
    }
    try {
        if (!_deps.enqueueForPath(relativePath, contentHash))
            return false;
    } catch (...) {
        // Nothing is known to be queued: the caller's file stays as it is, only its backup is
        // not recorded.
        return false;
    }
    if (!lease)
        return true;
    try {
        _deps.authorization->ensureCurrent(*lease);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return true;  // the lease lapsed meanwhile: the sweep drains the entry later
    }
    if (!_deps.drainQueue || !_deps.runWorker)
        return true;  // no worker: the sweep drains the entry later
    bool start = false;
    {
        std::lock_guard lock(_mutex);
        // The request is set even when a worker is already running. The first call finds
        // _wakeRunning false and starts the worker; a second call during its run finds it true and
        // leaves only the request, which the running loop picks up before it ends.
        _wakeRequested = true;
        start = !std::exchange(_wakeRunning, true);
    }
    if (start) {
        try {
            _deps.runWorker([this] { runBackupWorker(); });
        } catch (...) {
            // The worker could not be started, so the mark is taken back. Left at true, it would
            // keep every later call from starting one.
            std::lock_guard lock(_mutex);
            _wakeRunning = false;
        }
    }
    return true;
}

// Drains the queue page by page until no request is left. Only one such loop is meant to run at a
// time, which _wakeRunning records; the loop clears that mark itself when it ends.
void EncryptedMediaBackupService::runBackupWorker()
{
    for (;;) {
        {
            std::lock_guard lock(_mutex);
            // Cleared before the drain and not after it. A request that arrives while the drain
            // runs stays set and brings another pass; clearing it afterwards would lose it.
            _wakeRequested = false;
        }
        bool fullPage = false;
        bool go = true;
        try {
            const MediaRecoveryDrainReport report = _deps.drainQueue(kBackupDrainLimit);
            // A drain that stopped for want of a lease ends the worker; a full page may leave more.
            go = !report.stoppedEarly;
            // Another page is asked for only when the page was full and each entry in it was
            // recovered. A full page with even one failure does not ask, so entries that keep
            // failing do not keep the loop turning.
            fullPage = report.attempted == kBackupDrainLimit && report.recovered == kBackupDrainLimit;
            go = go && _deps.authorization && _deps.authorization->isAuthorized();
        } catch (...) {
            go = false;
        }
        // The end is decided under the lock that queueBackup sets the flag under, so a request
        // that arrives after it starts a new wake task.
        std::lock_guard lock(_mutex);
        if (fullPage)
            _wakeRequested = true;
        // A stopped drain, an exception or lost authorization ends the worker even with a request
        // pending; the next queueBackup can start it again.
        if (!go || !_wakeRequested) {
            _wakeRunning = false;
            return;
        }
    }
}

// Fetches one file and publishes it over the local one. The publish step comes either from the
// caller in options.publishIfCurrent or, without that, from a restore authority captured before
// the download. Exceptions do not leave this method: they become unavailable, while a refusal or
// an erased patient has an outcome of its own.
MediaRestoreOutcome EncryptedMediaBackupService::restoreMediaOutcome(const QString& relativePath,
                                                                     const RestoreOptions& options)
{
    if (relativePath.isEmpty() || !MediaPublicationDecisions::isPublishablePath(relativePath) || !_deps.authorization)
        return MediaRestoreOutcome::unavailable;
    std::uint64_t lease = 0;
    try {
        lease = _deps.authorization->requireCurrent();
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return MediaRestoreOutcome::unavailable;
    }
    const auto erased = [&] {
        return _deps.decisions && _deps.decisions->mediaPublicationDecision(relativePath) == MediaPublicationDecision::erased;
    };
    try {
        std::optional<MediaRestoreAuthority> authority;
        // The version an indexed object must hold to be restored.
        std::optional<QString> accepted =
            options.expectedHashIsAcceptedVersion ? options.expectedContentHash : std::nullopt;
        if (!options.publishIfCurrent) {
            if (erased())
                return MediaRestoreOutcome::patientErased;
            authority = _deps.authorities ? _deps.authorities->captureMediaRestoreAuthority(relativePath) : std::nullopt;
            if (!authority || !authority->publishIfCurrent)
                return MediaRestoreOutcome::publicationUnavailable;
            // Two different hashes cannot both be met, so the restore is refused before anything
            // is downloaded.
            if (authority->expectedContentHash && options.expectedContentHash
                && *authority->expectedContentHash != *options.expectedContentHash)
                return MediaRestoreOutcome::publicationRefused;
            const std::optional<QString> expected =
                options.expectedContentHash ? options.expectedContentHash : authority->expectedContentHash;
            // The expected hash checks the download, while the accepted one also allows replacing
            // a different local file. With expectedHashIsAcceptedVersion off, a caller's hash and
            // an authority without one, expected is set and accepted is empty. Any indexed object
            // is then rejected, and a differing local file is kept.
            accepted = options.expectedHashIsAcceptedVersion ? expected : authority->expectedContentHash;
        }
        std::optional<SecureBuffer> plain;
        // When the caller gives the publish step no authority was captured, so it must not be
        // dereferenced; the first branch sees to that.
        const std::optional<QString> expected = options.publishIfCurrent ? options.expectedContentHash
                                                : options.expectedContentHash ? options.expectedContentHash
                                                                              : authority->expectedContentHash;
        if (const MediaRestoreOutcome fetched =
                fetchChecked(relativePath, accepted, expected,
                             authority ? authority->expectedContentHash : std::nullopt, lease, plain);
            fetched != MediaRestoreOutcome::restored)
            return fetched;
        const QString finalFile = _deps.toLocalPath(relativePath);
        // A publish step is always given by now; a different local file is replaced only
        // towards an accepted version.
        const std::optional<LocalMediaFileNote> noted =
            noteLocalFile(*this, relativePath, finalFile, plain->view(), accepted.has_value());
        if (!noted)
            return MediaRestoreOutcome::publicationRefused;
        const bool current = noted->kind == LocalMediaFileNote::Kind::current;
        bool published = false;
        bool changed = false;
        ClinicalMediaStore::withFilePublication(finalFile, [&] {
            // The lease may have lapsed while this call waited for the lock. Checking it before
            // the incoming file is made leaves nothing to undo.
            _deps.authorization->ensureCurrent(lease);
            IncomingMediaFile incoming(finalFile, relativePath, plain->view());
            if (!stillAsNoted(*noted, relativePath, finalFile)) {
                changed = true;
                return;
            }
            // A file that already holds these bytes stays as it is: no rename, no new seal.
            MediaRestorePublication publication =
                incoming.publication(current ? std::nullopt : incoming.sealedHash(), {}, !current);
            published = options.publishIfCurrent ? options.publishIfCurrent(publication)
                                                 : authority->publishIfCurrent(publication);
        });
        if (changed)
            return MediaRestoreOutcome::publicationRefused;
        // The patient may have been erased while the file was being downloaded, so the decision is
        // asked again to tell an erasure from an ordinary refusal.
        if (!published)
            return erased() ? MediaRestoreOutcome::patientErased : MediaRestoreOutcome::publicationRefused;
        HV_DEBUG("[MediaBackup] ", QStringLiteral("restored one file from Drive"));
        if (_deps.emit)
            _deps.emit(QStringLiteral("file_downloaded"), relativePath);
        return MediaRestoreOutcome::restored;
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return MediaRestoreOutcome::unavailable;
    } catch (...) {
        logRestoreFailure(std::current_exception());
        return MediaRestoreOutcome::unavailable;
    }
}

// Downloads the plaintext into plain and checks its size and hashes. The answer restored means
// only that the bytes passed; nothing has been placed on disk yet. The lease is checked after each
// remote step and its exception is left to the caller.
MediaRestoreOutcome EncryptedMediaBackupService::fetchChecked(const QString& relativePath,
                                                              const std::optional<QString>& accepted,
                                                              const std::optional<QString>& expected,
                                                              const std::optional<QString>& authorityHash,
                                                              std::uint64_t lease, std::optional<SecureBuffer>& plain) const
{
    // An indexed object of the wanted version first, then the path's locators.
    plain = readOpaqueMedia(relativePath, accepted, lease);
    _deps.authorization->ensureCurrent(lease);
    if (!plain)
        plain = _deps.remote->download(relativePath);
    _deps.authorization->ensureCurrent(lease);
    if (!plain)
        return MediaRestoreOutcome::notOnDrive;
    // Empty content is refused like oversized content; the upper limit is the one backupMedia
    // applies before an upload.
    if (plain->size() < 1 || plain->size() > kMaximumBytes)
        return MediaRestoreOutcome::publicationRefused;
    const QString hash = clinicalMediaContentHash(plain->view());
    if (expected && hash != *expected)
        return MediaRestoreOutcome::publicationRefused;
    if (authorityHash && hash != *authorityHash)
        return MediaRestoreOutcome::publicationRefused;
    return MediaRestoreOutcome::restored;
}

// The first half of a batch restore: it fetches and checks the bytes, notes the local file and
// prepares the incoming file, but publishes nothing. The hash given serves both as the expected
// content and as the accepted version. The result is either the staged restore or the outcome that
// stopped it.
std::variant<MediaRestoreOutcome, std::shared_ptr<StagedMediaRestore>>
EncryptedMediaBackupService::stageRestore(const QString& relativePath, const QString& expectedContentHash)
{
    if (relativePath.isEmpty() || !MediaPublicationDecisions::isPublishablePath(relativePath) || !_deps.authorization)
        return MediaRestoreOutcome::unavailable;
    try {
        const std::uint64_t lease = _deps.authorization->requireCurrent();
        std::optional<SecureBuffer> plain;
        if (const MediaRestoreOutcome fetched =
                fetchChecked(relativePath, expectedContentHash, expectedContentHash, std::nullopt, lease, plain);
            fetched != MediaRestoreOutcome::restored)
            return fetched;
        auto staged = std::make_shared<StagedMediaRestore>();
        staged->relativePath = relativePath;
        staged->finalFile = _deps.toLocalPath(relativePath);
        const std::optional<LocalMediaFileNote> noted =
            noteLocalFile(*this, relativePath, staged->finalFile, plain->view(), !expectedContentHash.isEmpty());
        if (!noted)
            return MediaRestoreOutcome::publicationRefused;
        _deps.authorization->ensureCurrent(lease);
        // The flush is put off because publishStagedRestores flushes the files of a batch together
        // before it offers them for publication.
        staged->incoming = std::make_shared<IncomingMediaFile>(staged->finalFile, relativePath, plain->view(),
                                                               IncomingMediaFile::Flush::later);
        // The note travels with the staged restore and is compared with the local file again under
        // its lock, since any amount of time may pass before the batch is published.
        staged->localNote = *noted;
        staged->sealedHash = staged->incoming->sealedHash();
        return staged;
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return MediaRestoreOutcome::unavailable;
    } catch (...) {
        logRestoreFailure(std::current_exception());
        return MediaRestoreOutcome::unavailable;
    }
}

// The second half of a batch restore. It holds the locks of all files at once, checks each note
// again, flushes, and hands the whole batch to publish. The outcomes stand in the order of staged
// and start as unavailable, which is what an empty entry, a repeated file or a failed flush keeps.
std::vector<MediaRestoreOutcome> EncryptedMediaBackupService::publishStagedRestores(
    const std::vector<std::shared_ptr<StagedMediaRestore>>& staged, const BatchPublish& publish)
{
    std::vector<MediaRestoreOutcome> outcomes(staged.size(), MediaRestoreOutcome::unavailable);
    if (staged.empty() || !publish || !_deps.authorization)
        return outcomes;
    // The publication locks are taken in the order of their files, one inside the other; a
    // second restore of one file (never asked for) is left unpublished rather than waiting on
    // the lock its batch holds.
    std::vector<std::size_t> order;
    QSet<QString> files;
    for (std::size_t i = 0; i < staged.size(); ++i)
        if (staged[i] && staged[i]->incoming && !files.contains(staged[i]->finalFile)) {
            files.insert(staged[i]->finalFile);
            order.push_back(i);
        }
    // Two batches that share files take the shared locks in the same order, so neither can hold
    // one lock while waiting for one the other holds.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return staged[a]->finalFile < staged[b]->finalFile; });
    std::vector<bool> published(staged.size(), false);
    std::vector<bool> attempted(staged.size(), false);
    std::vector<bool> changed(staged.size(), false);  // the local file is no longer as noted
    std::vector<bool> current(staged.size(), false);  // the local file holds the bytes already
    // Each level takes one lock and calls itself for the next, so the body below runs once, at k
    // == order.size(), with every lock held. The lambda receives itself as self because it cannot
    // name itself while it is being defined.
    const auto underLocks = [&](const auto& self, std::size_t k) -> void {
        if (k < order.size()) {
            ClinicalMediaStore::withFilePublication(staged[order[k]]->finalFile, [&] { self(self, k + 1); });
            return;
        }
        // Each local file is checked again under its lock, just before the publication.
        std::vector<std::size_t> asNoted;  // indices into staged
        for (const std::size_t i : order) {
            const std::optional<LocalMediaFileNote>& noted = staged[i]->localNote;
            if (!noted || !stillAsNoted(*noted, staged[i]->relativePath, staged[i]->finalFile)) {
                changed[i] = true;
                continue;
            }
            current[i] = noted->kind == LocalMediaFileNote::Kind::current;
            asNoted.push_back(i);
        }
        std::vector<IncomingMediaFile*> writing;
        for (const std::size_t i : asNoted)
            writing.push_back(staged[i]->incoming.get());
        // The answers are in the order of asNoted. A file whose flush failed is left out of the
        // publication, while the rest of the batch goes on.
        const std::vector<bool> flushed = IncomingMediaFile::flushTogether(writing);
        // Positions in ready match positions in publications and answers, not in staged. With
        // files c, a, none and b, order is 1, 3, 0; if b has changed, asNoted and ready become 1,
        // 0. An accepted position 1 then means ready[1] = 0, the file c.
        std::vector<std::size_t> ready;  // indices into staged
        std::vector<MediaRestorePublication> publications;
        for (std::size_t k = 0; k < asNoted.size(); ++k) {
            if (!flushed[k])
                continue;
            const std::size_t i = asNoted[k];
            ready.push_back(i);
            // A file that already holds these bytes stays as it is: no rename, no new seal.
            publications.push_back(
                staged[i]->incoming->publication(current[i] ? std::nullopt : staged[i]->sealedHash, {}, !current[i]));
        }
        if (ready.empty())
            return;
        for (const std::size_t i : ready)
            attempted[i] = true;
        // The function handed over places the accepted files on disk, and publish decides when to
        // call it. Files that already hold the right bytes are passed over, but they still take
        // part in the publication and get an answer.
        const std::vector<bool> answers = publish(publications, ready, [&](const std::vector<std::size_t>& accepted) {
            std::vector<IncomingMediaFile*> placing;
            for (const std::size_t j : accepted)
                if (!current[ready[j]])
                    placing.push_back(staged[ready[j]]->incoming.get());
            if (!placing.empty())
                IncomingMediaFile::placeTogether(placing);
        });
        // Answers are read only as far as they go; a file without one stays unpublished and is
        // reported as refused or erased.
        for (std::size_t j = 0; j < ready.size() && j < answers.size(); ++j)
            published[ready[j]] = answers[j];
    };
    try {
        underLocks(underLocks, 0);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return outcomes;
    } catch (...) {
        // A lock refused (a restore, a database change) or the publication failed: nothing
        // was published.
        logRestoreFailure(std::current_exception());
        // One exception gives the whole batch the outcome unavailable, including files already
        // found to be changed.
        return outcomes;
    }
    // A decision that cannot be read counts as not erased. Catching it here keeps one failed
    // lookup from losing the outcomes of the other files.
    const auto erased = [&](const QString& path) {
        try {
            return _deps.decisions
                   && _deps.decisions->mediaPublicationDecision(path) == MediaPublicationDecision::erased;
        } catch (...) {
            return false;
        }
    };
    // The first matching case decides. A changed file was never offered to publish, so it is
    // refused without asking whether its patient was erased.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (published[i]) {
            outcomes[i] = MediaRestoreOutcome::restored;
            HV_DEBUG("[MediaBackup] ", QStringLiteral("restored one file from Drive"));
            if (_deps.emit)
                _deps.emit(QStringLiteral("file_downloaded"), staged[i]->relativePath);
        } else if (changed[i]) {
            outcomes[i] = MediaRestoreOutcome::publicationRefused;
        } else if (attempted[i]) {
            outcomes[i] = erased(staged[i]->relativePath) ? MediaRestoreOutcome::patientErased
                                                          : MediaRestoreOutcome::publicationRefused;
        }
    }
    return outcomes;
}

// Looks for the wanted version among the remote's indexed objects. None means that no entry
// matches, and fetchChecked then falls back to a download by path. An entry that matches but
// cannot be used throws instead, so the fallback does not hide the mismatch.
std::optional<SecureBuffer> EncryptedMediaBackupService::readOpaqueMedia(const QString& relativePath,
                                                                         const std::optional<QString>& accepted,
                                                                         std::uint64_t lease) const
{
    QList<DriveMediaDescriptor> kept;
    for (const DriveMediaDescriptor& d : _deps.remote->indexedDescriptors(relativePath))
        if (!accepted || d.contentHash == *accepted)
            kept.append(d);
    _deps.authorization->ensureCurrent(lease);
    if (kept.isEmpty())
        return std::nullopt;
    // An indexed object is never restored without knowing which version is wanted.
    if (!accepted)
        throw DriveObjectRejected();
    for (const DriveMediaDescriptor& d : kept) {
        QByteArray encoded = encodeDriveMediaDescriptor(d);
        SecureBuffer::wipe(encoded);
        if (d.relativePath != relativePath)
            throw DriveObjectRejected();
        std::optional<SecureBuffer> plain = _deps.remote->downloadObject(d.objectId);
        _deps.authorization->ensureCurrent(lease);
        // An index entry whose object is gone is no failure yet; the next entry of the same
        // version may still have its object.
        if (!plain)
            continue;
        // The first object found decides.
        if (qint64(plain->size()) != d.byteLength || clinicalMediaContentHash(plain->view()) != d.contentHash) {
            plain->clear();
            throw DriveObjectRejected();
        }
        return plain;
    }
    // Reached when none of the matching entries had an object to download.
    throw DriveObjectRejected();
}

// Fetches one object for recovery and hands out its bytes only if they match the descriptor and
// the caller's isCurrent still holds. Every refusal or exception gives the same empty answer,
// without a reason.
std::optional<SecureBuffer> EncryptedMediaBackupService::readRecoveryCandidate(const DriveMediaDescriptor& descriptor,
                                                                               const std::function<bool()>& isCurrent) const
{
    if (!_deps.authorization || !_deps.remote || !_deps.decisions || !isCurrent)
        return std::nullopt;
    // Checked before any remote call, so a descriptor with an impossible length or no object id
    // costs no download.
    if (descriptor.byteLength < 1 || descriptor.byteLength > kMaximumBytes || descriptor.objectId.isEmpty())
        return std::nullopt;
    try {
        const std::uint64_t lease = _deps.authorization->requireCurrent();
        // A lapsed lease throws out of this check, and the catch below turns that into an empty
        // answer; isCurrent is then not asked.
        const auto current = [&] {
            _deps.authorization->ensureCurrent(lease);
            return isCurrent();
        };
        const auto allowed = [&] {
            return _deps.decisions->mediaPublicationDecision(descriptor.relativePath) == MediaPublicationDecision::allow;
        };
        // The state is checked on both sides of the decision, because it may change while the
        // decision is being looked up.
        if (!current() || !allowed() || !current())
            return std::nullopt;
        std::optional<SecureBuffer> plain = _deps.remote->downloadObject(descriptor.objectId);
        if (!plain)
            return std::nullopt;
        // The checks run from left to right and stop at the first failure, so the length is
        // compared before the hash is computed. Lease, caller state and decision are all asked
        // again because the download may have taken long.
        const bool accepted = current() && qint64(plain->size()) == descriptor.byteLength
                              && clinicalMediaContentHash(plain->view()) == descriptor.contentHash && current()
                              && allowed() && current();
        if (!accepted) {
            // The rejected plaintext is cleared at once and does not stay in memory until the
            // buffer goes away.
            plain->clear();
            return std::nullopt;
        }
        return plain;
    } catch (...) {
        return std::nullopt;
    }
}
