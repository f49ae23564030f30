#include "services/backup/clinic_restore_media_files.h"

#include "runtime/background_lane.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_composite_backup_file_output.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_file_work_window.h"
#include "services/backup/clinic_restore_media_inventory.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/media/concurrent_file_sync.h"
#include "services/no_replace_file_moves.h"

#include "services/security/sha256_stream.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <exception>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr qsizetype kChunk = 1 << 20;
using Step = ClinicRestoreRecovery::Step;

[[noreturn]] void refuse(const char* code) { throw FormatError(QString::fromLatin1(code)); }

enum class Kind { absent, regular, folder, other };

Kind kindOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? Kind::absent : Kind::other;
    if (S_ISREG(st.st_mode))
        return Kind::regular;
    return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

qint64 sizeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_size);
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

ssize_t readSome(int fd, char* data, size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

// SHA-256 over at most maxBytes of a regular file (never through a link); nothing when it
// cannot be read.
std::optional<std::pair<qint64, QString>> boundedDigest(const QString& path, qint64 maxBytes)
{
    Fd in{::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0)
        return std::nullopt;
    Sha256Stream hash;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    qint64 total = 0;
    while (total < maxBytes) {
        const qint64 want = std::min<qint64>(buffer.size(), maxBytes - total);
        const ssize_t n = readSome(in.fd, buffer.data(), size_t(want));
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        hash.update(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    return std::make_pair(total, QString::fromLatin1(hash.finish().toHex()));
}

bool passes(const QString& file, qint64 length, const QString& sha256)
{
    if (kindOf(file) != Kind::regular || sizeOf(file) != length)
        return false;
    const auto digest = boundedDigest(file, length + 1);
    return digest && digest->first == length && digest->second == sha256;
}

struct Captured {
    qint64 length = 0;
    QString sha256;
};

// Copies source to a destination that must not exist, through the no-replace output, and
// proves both ends afterwards. The source is hashed as it is copied: the copy is then proved to
// hold exactly those bytes, and the source to still hold them once the copy is published, so a
// source that changed at any time from the first read to the end fails. The copy's flush is the
// caller's (flushPrepared): its write-back is started here.
Captured capture(const QString& source, const QString& destination, Step step, qint64 ordinal)
{
    if (kindOf(source) != Kind::regular)
        refuse("restore_media_source_type");
    const qint64 length = sizeOf(source);
    if (length < 0 || length > ClinicRestoreMediaFiles::kMaxFileLength)
        refuse("restore_media_source_size");
    Fd in{::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0)
        refuse("restore_media_source_type");
    auto out = ClinicCompositeBackupFileOutput::create(destination);
    QString sha256;
    try {
        Sha256Stream hash;
        // Each chunk is hashed on a lane while this thread writes it and reads the next (see
        // copyOver); the lane goes before the buffers on every way out.
        QByteArray buffers[2] = {QByteArray(kChunk, Qt::Uninitialized), QByteArray(kChunk, Qt::Uninitialized)};
        BackgroundLane hasher(QStringLiteral("restore-media-digest"));
        qint64 count = 0;
        for (int at = 0;; at ^= 1) {
            QByteArray& buffer = buffers[at];
            const ssize_t n = readSome(in.fd, buffer.data(), size_t(buffer.size()));
            if (n < 0)
                refuse("restore_media_source_changed");
            if (n == 0)
                break;
            count += n;
            if (count > length)
                refuse("restore_media_source_changed");
            hasher.wait();
            hasher.start([&hash, data = buffer.constData(), n] { hash.update(QByteArrayView(data, n)); });
            out->write(QByteArrayView(buffer.constData(), n));
        }
        hasher.wait();
        if (count != length)
            refuse("restore_media_source_changed");
        sha256 = QString::fromLatin1(hash.finish().toHex());
        // The source's own test needs nothing of the copy: it runs while the copy is closed and
        // published; a failed commit still comes first.
        ClinicFileDigest::sideBySide([&] { ClinicRestoreMediaFiles::verify(source, length, sha256); },
                                     [&] { out->commit({}, ClinicCompositeBackupFileOutput::Flush::deferred); });
    } catch (...) {
        out->abort();
        throw;
    }
    ClinicRestoreMediaFiles::verify(destination, length, sha256);
    ClinicRestoreRecovery::note(step, ordinal);
    return {length, sha256};
}

bool sameFile(const QString& a, const QString& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::lstat(QFile::encodeName(a).constData(), &sa) == 0 && ::lstat(QFile::encodeName(b).constData(), &sb) == 0
           && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The prepared replacement of a candidate. The candidate's file is the restore's own staged copy,
// which nothing writes again: it becomes the replacement under a second name (a hard link,
// which never replaces an existing name), so its bytes are not copied again; the file and its
// new name are made durable with every other prepared file (flushPrepared). Where the volume
// gives no second name, it is captured as a copy. Both names are one file, so one file test
// proves both.
Captured prepareReplacement(const QString& source, const QString& destination, qint64 ordinal)
{
    if (kindOf(source) != Kind::regular)
        refuse("restore_media_source_type");
    const qint64 length = sizeOf(source);
    if (length < 0 || length > ClinicRestoreMediaFiles::kMaxFileLength)
        refuse("restore_media_source_size");
    if (NoReplaceFileMoves::entryExists(destination))
        throw StateError(QStringLiteral("backup_publication_failed"));
    if (NoReplaceFileMoves::hardLink(source, destination))
        return capture(source, destination, Step::mediaReplacementPrepared, ordinal);
    try {
        if (!sameFile(source, destination) || sizeOf(destination) != length)
            refuse("restore_media_source_changed");
        const auto digest = boundedDigest(destination, length + 1);
        if (!digest || digest->first != length || !sameFile(source, destination))
            refuse("restore_media_source_changed");
        ClinicRestoreRecovery::note(Step::mediaReplacementPrepared, ordinal);
        return {length, digest->second};
    } catch (...) {
        ::unlink(QFile::encodeName(destination).constData());
        throw;
    }
}

void makeParents(const QString& mediaRoot, const QString& relativePath)
{
    const QStringList segments = relativePath.split(QLatin1Char('/'));
    QString at = mediaRoot;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        at += QLatin1Char('/') + segments[i];
        const Kind kind = kindOf(at);
        if (kind == Kind::folder)
            continue;
        if (kind != Kind::absent || (::mkdir(QFile::encodeName(at).constData(), 0700) != 0 && errno != EEXIST))
            refuse("restore_media_target_type");
        if (kindOf(at) != Kind::folder)
            refuse("restore_media_target_type");
        ClinicFileDigest::syncFolder(QFileInfo(at).absolutePath());
    }
}

// Writes source over target (created or truncated, never through a link). whileFlushing (the
// caller's test of what was written) runs here once the bytes are written; both end before this
// returns, the flush's failure first. Flush::now flushes the target and its folder here (the
// fsync runs on another thread beside whileFlushing); Flush::later only starts the target's
// write-back, and the caller flushes it and its folder before anything relies on it on disk.
// With sourceTest, the source gets the file test in the same reading as the copy: it must be a
// regular file of that length before the target is opened, and the bytes copied must be exactly
// that length with that SHA-256 ("restore_media_file_invalid" otherwise), tested before
// whileFlushing.
enum class Flush { now, later };
struct SourceTest {
    qint64 length = 0;
    QString sha256;
};
void copyOver(const QString& source, const QString& target, qint64 ordinal, const std::function<void()>& whileFlushing,
              Flush flush, const std::optional<SourceTest>& sourceTest = std::nullopt)
{
    Fd in{::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0)
        refuse("restore_media_file_invalid");
    std::optional<Sha256Stream> hash;
    if (sourceTest) {
        struct stat st {};
        if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || qint64(st.st_size) != sourceTest->length)
            refuse("restore_media_file_invalid");
        hash.emplace();
    }
    Fd out{::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        refuse("restore_media_target_type");
    // The source test's hash of each chunk runs on a lane while this thread writes the chunk and
    // reads the next into the other buffer (a buffer is read into again only once its hash has
    // ended). The lane is declared after the buffers, so every way out waits for its job first.
    QByteArray buffers[2] = {QByteArray(kChunk, Qt::Uninitialized), QByteArray(kChunk, Qt::Uninitialized)};
    BackgroundLane hasher(QStringLiteral("restore-media-digest"));
    qint64 total = 0;
    for (int at = 0;; at ^= 1) {
        QByteArray& buffer = buffers[at];
        const ssize_t n = readSome(in.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0)
            throw StateError(QStringLiteral("restore_media_copy_failed"));
        if (n == 0)
            break;
        if (hash) {
            if (total + n > sourceTest->length)
                refuse("restore_media_file_invalid");
            hasher.wait();
            hasher.start([&hash, data = buffer.constData(), n] { hash->update(QByteArrayView(data, n)); });
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.constData() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                throw StateError(QStringLiteral("restore_media_copy_failed"));
            done += w;
        }
        total += n;
        ClinicRestoreRecovery::note(Step::mediaCopyChunk, ordinal);
    }
    hasher.wait();
    if (hash && (total != sourceTest->length || QString::fromLatin1(hash->finish().toHex()) != sourceTest->sha256))
        refuse("restore_media_file_invalid");
    if (flush == Flush::later) {
        // A hint: the disk starts on the bytes while later files are copied and proved.
        ::sync_file_range(out.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        whileFlushing();
        const int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0)
            throw StateError(QStringLiteral("restore_media_copy_failed"));
        return;
    }
    bool flushed = false;
    const int fd = out.fd;
    std::exception_ptr checkFailure;
    ClinicFileDigest::sideBySide([&] { flushed = ::fsync(fd) == 0; },
                                 [&] {
                                     try {
                                         whileFlushing();
                                     } catch (...) {
                                         checkFailure = std::current_exception();
                                     }
                                 });
    if (!flushed)
        throw StateError(QStringLiteral("restore_media_copy_failed"));
    if (checkFailure)
        std::rethrow_exception(checkFailure);
    ::close(out.fd);
    out.fd = -1;
    ClinicFileDigest::syncFolder(QFileInfo(target).absolutePath());
}

void removeTarget(const QString& target)
{
    if (::unlink(QFile::encodeName(target).constData()) != 0 && errno != ENOENT)
        throw StateError(QStringLiteral("restore_media_remove_failed"));
    ClinicFileDigest::syncFolder(QFileInfo(target).absolutePath());
}

// Runs a check that changes nothing over every entry, a batch at a time on a few threads; the
// failure of the lowest ordinal is the one thrown, as a loop in ordinal order would throw it
// (also when reading the inventory fails after some entries were handed out).
void checkEachEntry(const ClinicRestoreMediaInventory& inventory, QByteArrayView databaseKey, DatabaseFactory& factory,
                    const std::function<void(qint64, const ClinicRestoreMediaEntry&)>& check)
{
    constexpr qsizetype kBatch = 64;
    std::vector<std::pair<qint64, ClinicRestoreMediaEntry>> batch;
    batch.reserve(kBatch);
    const auto run = [&] {
        // Taken out first: a batch that failed is not run again by the stream's failure path.
        const std::vector<std::pair<qint64, ClinicRestoreMediaEntry>> current = std::exchange(batch, {});
        batch.reserve(kBatch);
        ClinicFileDigest::forEachInParallel(qsizetype(current.size()), [&](qsizetype i) {
            check(current[size_t(i)].first, current[size_t(i)].second);
        });
    };
    try {
        inventory.forEachEntry(databaseKey, factory, [&](qint64 n, const ClinicRestoreMediaEntry& entry) {
            batch.emplace_back(n, entry);
            if (qsizetype(batch.size()) == kBatch)
                run();
        });
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        run();
        std::rethrow_exception(failure);
    }
    run();
}

// Flushes what prepare made, before its inventory is handed on: the retained originals and the
// prepared replacements (the staged files linked there, or their copies), their files side by
// side in batches, then the two folders that name them. The retained copies' cached pages are
// given back once they are on the disk (nothing reads them again unless a rollback does). A file
// that cannot be flushed is StateError "backup_output_flush_failed", as its own flush was.
void flushPrepared(const std::vector<qint64>& kept, qint64 prepared, const QString& retainedFolder,
                   const QString& preparedFolder)
{
    constexpr qsizetype kBatch = 256;
    QStringList batch;
    const auto flush = [&](ConcurrentFileSync::CachedPages pages) {
        for (const bool flushed : ConcurrentFileSync::syncAll(batch, pages))
            if (!flushed)
                throw StateError(QStringLiteral("backup_output_flush_failed"));
        batch.clear();
    };
    for (const qint64 n : kept) {
        batch.append(ClinicRestoreMediaFiles::retainedFile(retainedFolder, n));
        if (batch.size() == kBatch)
            flush(ConcurrentFileSync::CachedPages::drop);
    }
    flush(ConcurrentFileSync::CachedPages::drop);
    // The replacements are read again by the install.
    for (qint64 n = 0; n < prepared; ++n) {
        batch.append(ClinicRestoreMediaFiles::preparedFile(preparedFolder, n));
        if (batch.size() == kBatch)
            flush(ConcurrentFileSync::CachedPages::keep);
    }
    flush(ConcurrentFileSync::CachedPages::keep);
    NoReplaceFileMoves::syncDirectory(retainedFolder);
    NoReplaceFileMoves::syncDirectory(preparedFolder);
}

QString ordinalName(const QString& folder, qint64 ordinal, const char* suffix)
{
    if (ordinal < 0 || ordinal > ClinicRestoreMediaInventory::kMaxOrdinal)
        refuse("restore_media_ordinal");
    return folder + QLatin1Char('/') + QString::number(ordinal) + QLatin1String(suffix);
}
}  // namespace

QString ClinicRestoreMediaFiles::retainedFile(const QString& retainedFolder, qint64 ordinal)
{
    return ordinalName(retainedFolder, ordinal, ".original");
}

QString ClinicRestoreMediaFiles::preparedFile(const QString& preparedFolder, qint64 ordinal)
{
    return ordinalName(preparedFolder, ordinal, ".replacement");
}

void ClinicRestoreMediaFiles::directory(const QString& folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || kindOf(folder) != Kind::folder)
        refuse("restore_media_root");
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    if (resolved.isEmpty() || QDir::cleanPath(folder) != resolved)
        refuse("restore_media_root");
}

void ClinicRestoreMediaFiles::verify(const QString& file, qint64 length, const QString& sha256)
{
    if (!passes(file, length, sha256))
        refuse("restore_media_file_invalid");
}

QString ClinicRestoreMediaFiles::_target(const QString& mediaRoot, const QString& path)
{
    const QStringList segments = path.split(QLatin1Char('/'));
    if (segments.size() < 2)
        refuse("restore_media_protected_target");
    for (const QString& segment : segments) {
        const QString lower = segment.toLower();
        if (lower.startsWith(QLatin1String("clinic_local.db")) || lower.startsWith(QLatin1String("drug_")))
            refuse("restore_media_protected_target");
    }
    const QString root = QDir::cleanPath(mediaRoot);
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + path);
    if (!target.startsWith(root + QLatin1Char('/')) || target.size() <= root.size() + 1)
        refuse("restore_media_target");
    // The normalised path must be the joined one: no "." or ".." segment moved it.
    if (target != root + QLatin1Char('/') + path)
        refuse("restore_media_target");
    QString at = root;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        at += QLatin1Char('/') + segments[i];
        const Kind kind = kindOf(at);
        const bool last = i + 1 == segments.size();
        if (kind == Kind::absent) {
            if (!last)
                break;  // nothing further down exists either
            continue;
        }
        if ((last && kind != Kind::regular) || (!last && kind != Kind::folder))
            refuse("restore_media_target_type");
    }
    return target;
}

void ClinicRestoreMediaFiles::discardPrepared(qint64 count, const std::optional<QString>& preparedFolder,
                                              const std::optional<QString>& retainedFolder)
{
    const qint64 limit = std::min<qint64>(count, ClinicRestoreMediaInventory::kMaxOrdinal + 1);
    for (qint64 n = 0; n < limit; ++n) {
        if (retainedFolder)
            ::unlink(QFile::encodeName(retainedFile(*retainedFolder, n)).constData());
        if (preparedFolder)
            ::unlink(QFile::encodeName(preparedFile(*preparedFolder, n)).constData());
    }
    if (retainedFolder)
        ::rmdir(QFile::encodeName(*retainedFolder).constData());
    if (preparedFolder)
        ::rmdir(QFile::encodeName(*preparedFolder).constData());
}

std::unique_ptr<ClinicRestoreMediaInventory> ClinicRestoreMediaFiles::prepare(
    const ClinicRestoreMediaCandidates& candidates, QByteArrayView databaseKey, DatabaseFactory& factory,
    const QString& mediaRoot, const QString& preparedFolder, const QString& retainedFolder)
{
    directory(mediaRoot);
    if (kindOf(retainedFolder) != Kind::absent || kindOf(preparedFolder) != Kind::absent)
        throw StateError(QStringLiteral("restore_media_preparation_exists"));
    std::optional<QString> madeRetained;
    std::optional<QString> madePrepared;
    qint64 started = 0;
    std::vector<qint64> kept;  // the ordinals with a retained original, for flushPrepared
    std::unique_ptr<ClinicRestoreMediaInventory> inventory;
    ClinicFileWorkWindow window(QStringLiteral("restore-media-prepare"), ClinicFileWorkWindow::kRestoreWidth);
    try {
        if (::mkdir(QFile::encodeName(retainedFolder).constData(), 0700) != 0)
            throw StateError(QStringLiteral("restore_media_preparation_exists"));
        madeRetained = retainedFolder;
        if (::mkdir(QFile::encodeName(preparedFolder).constData(), 0700) != 0)
            throw StateError(QStringLiteral("restore_media_preparation_exists"));
        madePrepared = preparedFolder;
        ClinicFileDigest::syncFolder(QFileInfo(retainedFolder).absolutePath());

        // Each candidate's work (its target's original kept, its replacement prepared) runs in
        // the window beside the next one's; the entries are handed to the inventory in ordinal
        // order, each once its work has ended. The candidate stream, the limit, the path rule and
        // the target's resolution stay on this thread, in order.
        struct Job {
            qint64 ordinal = 0;
            ClinicRestoreMediaEntry entry;
            bool kept = false;
        };
        std::deque<std::shared_ptr<Job>> running;
        bool exhausted = false;
        const auto startNext = [&] {
            std::optional<ClinicRestoreMediaCandidate> candidate = candidates();
            if (!candidate) {
                exhausted = true;
                return;
            }
            if (started >= kMaxCandidates)
                throw StateError(QStringLiteral("restore_media_limit"));
            ClinicRestoreMediaEntry::validatePath(candidate->relativePath);
            const qint64 n = started++;
            auto job = std::make_shared<Job>();
            job->ordinal = n;
            job->entry.path = candidate->relativePath;
            const QString target = _target(mediaRoot, job->entry.path);
            window.start([job, target, file = candidate->encryptedFile, &retainedFolder, &preparedFolder] {
                const qint64 at = job->ordinal;
                if (kindOf(target) != Kind::absent) {
                    const Captured prior = capture(target, retainedFile(retainedFolder, at), Step::mediaOriginalKept, at);
                    job->kept = true;
                    job->entry.originalLength = prior.length;
                    job->entry.originalHash = prior.sha256;
                }
                const Captured replacement = prepareReplacement(file, preparedFile(preparedFolder, at), at);
                job->entry.replacementLength = replacement.length;
                job->entry.replacementHash = replacement.sha256;
            });
            running.push_back(std::move(job));
        };
        // A failure of this thread's part (the stream, the limit, the path, the target) is kept
        // until the entries before it are handed over, which is when a loop over one candidate
        // at a time would have met it.
        std::exception_ptr failure;
        const ClinicRestoreMediaInventory::EntrySource entries = [&]() -> std::optional<ClinicRestoreMediaEntry> {
            while (!failure && !exhausted && !window.full()) {
                try {
                    startNext();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (running.empty()) {
                if (failure)
                    std::rethrow_exception(failure);
                return std::nullopt;
            }
            const std::shared_ptr<Job> done = running.front();
            running.pop_front();
            window.finishOldest();
            if (done->kept)
                kept.push_back(done->ordinal);
            return done->entry;
        };
        inventory = ClinicRestoreMediaInventory::create(databaseKey, entries, factory, mediaRoot);
        // The copies reach the disk while the targets are tested against the new inventory; both
        // end before the inventory is handed on, the test's failure first.
        ClinicFileDigest::sideBySide([&] { flushPrepared(kept, started, retainedFolder, preparedFolder); },
                                     [&] { verifyOriginalDestinations(databaseKey, factory, *inventory, mediaRoot); });
        return inventory;
    } catch (...) {
        // Nothing may still be writing into the folders that are about to go.
        window.drain();
        if (inventory) {
            try {
                inventory->disposeUnpublished();
            } catch (...) {
            }
        }
        discardPrepared(started, madePrepared, madeRetained);
        throw;
    }
}

void ClinicRestoreMediaFiles::verifyOriginalDestinations(QByteArrayView databaseKey, DatabaseFactory& factory,
                                                         const ClinicRestoreMediaInventory& inventory,
                                                         const QString& mediaRoot)
{
    directory(mediaRoot);
    checkEachEntry(inventory, databaseKey, factory, [&](qint64, const ClinicRestoreMediaEntry& entry) {
        const QString target = _target(mediaRoot, entry.path);
        if (entry.hasOriginal())
            verify(target, *entry.originalLength, *entry.originalHash);
        else if (kindOf(target) != Kind::absent)
            refuse("restore_media_absent_original");
    });
}

void ClinicRestoreMediaFiles::verifyReplacements(QByteArrayView databaseKey, DatabaseFactory& factory,
                                                 const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot)
{
    directory(mediaRoot);
    checkEachEntry(inventory, databaseKey, factory, [&](qint64, const ClinicRestoreMediaEntry& entry) {
        verify(_target(mediaRoot, entry.path), entry.replacementLength, entry.replacementHash);
    });
}

void ClinicRestoreMediaFiles::publish(const CheckCurrent& checkCurrent, QByteArrayView databaseKey,
                                      DatabaseFactory& factory, const ClinicRestoreMediaInventory& inventory,
                                      const QString& mediaRoot, const QString& preparedFolder)
{
    checkCurrent();
    directory(mediaRoot);
    directory(preparedFolder);
    verifyOriginalDestinations(databaseKey, factory, inventory, mediaRoot);
    checkEachEntry(inventory, databaseKey, factory, [&](qint64 n, const ClinicRestoreMediaEntry& entry) {
        _target(mediaRoot, entry.path);
        verify(preparedFile(preparedFolder, n), entry.replacementLength, entry.replacementHash);
    });
    ClinicRestoreRecovery::note(Step::mediaReplacementsProved);
    // Several targets are written at a time: each copy (with its tests) runs in the window while
    // this thread checks that the record is current, resolves the next target and makes its
    // folders, in ordinal order. Every copy starts after a check that the record is current and
    // is followed by one; a failure is met in ordinal order (a copy's before this thread's own
    // for the next target), and none is left running once it is out.
    ClinicFileWorkWindow window(QStringLiteral("restore-media-install"), ClinicFileWorkWindow::kRestoreWidth);
    const auto finishOne = [&] {
        window.finishOldest();
        checkCurrent();
    };
    inventory.forEachEntry(databaseKey, factory, [&](qint64 n, const ClinicRestoreMediaEntry& entry) {
        if (window.full())
            finishOne();
        QString replacement;
        QString target;
        try {
            checkCurrent();
            replacement = preparedFile(preparedFolder, n);
            _target(mediaRoot, entry.path);
            makeParents(mediaRoot, entry.path);
            target = _target(mediaRoot, entry.path);
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            while (!window.empty())
                finishOne();
            std::rethrow_exception(failure);
        }
        // The replacement's file test is made on the very bytes copied (hashed as they are read,
        // its type and length tested before the target is opened), rather than in a reading of
        // its own just before: a replacement that changed since the first pass still fails here,
        // and the restore's failure path puts back what the target held.
        window.start([n, replacement, target, length = entry.replacementLength, hash = entry.replacementHash] {
            copyOver(replacement, target, n, [&] { verify(target, length, hash); }, Flush::later,
                     SourceTest{length, hash});
            ClinicRestoreRecovery::note(Step::mediaInstalled, n);
        });
    });
    while (!window.empty())
        finishOne();
    verifyReplacements(databaseKey, factory, inventory, mediaRoot);
    checkCurrent();
}

void ClinicRestoreMediaFiles::flushTargets(QByteArrayView databaseKey, DatabaseFactory& factory,
                                           const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot)
{
    directory(mediaRoot);
    QStringList targets;
    QStringList folders;
    QSet<QString> seen;
    inventory.forEachEntry(databaseKey, factory, [&](qint64, const ClinicRestoreMediaEntry& entry) {
        const QString target = _target(mediaRoot, entry.path);
        targets.append(target);
        const QString folder = QFileInfo(target).absolutePath();
        if (!seen.contains(folder)) {
            seen.insert(folder);
            folders.append(folder);
        }
    });
    // The files first, then the folders that name them: one batch each, the flushes side by side.
    for (const QStringList* batch : {&targets, &folders})
        for (const bool flushed : ConcurrentFileSync::syncAll(*batch))
            if (!flushed)
                throw StateError(QStringLiteral("restore_media_copy_failed"));
}

void ClinicRestoreMediaFiles::rollback(QByteArrayView databaseKey, DatabaseFactory& factory,
                                       const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot,
                                       const QString& retainedFolder)
{
    directory(mediaRoot);
    directory(retainedFolder);
    // Nothing is touched until every retained copy is proven.
    checkEachEntry(inventory, databaseKey, factory, [&](qint64 n, const ClinicRestoreMediaEntry& entry) {
        if (entry.hasOriginal())
            verify(retainedFile(retainedFolder, n), *entry.originalLength, *entry.originalHash);
    });
    inventory.forEachEntry(databaseKey, factory, [&](qint64 n, const ClinicRestoreMediaEntry& entry) {
        const QString target = _target(mediaRoot, entry.path);
        if (!entry.hasOriginal()) {
            if (kindOf(target) != Kind::absent) {
                removeTarget(target);
                ClinicRestoreRecovery::note(Step::mediaRolledBack, n);
            }
            return;
        }
        // A target that still holds its original (the restore failed before installing it)
        // needs no copy.
        if (passes(target, *entry.originalLength, *entry.originalHash))
            return;
        const QString kept = retainedFile(retainedFolder, n);
        verify(kept, *entry.originalLength, *entry.originalHash);
        makeParents(mediaRoot, entry.path);
        copyOver(kept, _target(mediaRoot, entry.path), n,
                 [&] { verify(target, *entry.originalLength, *entry.originalHash); }, Flush::now);
        ClinicRestoreRecovery::note(Step::mediaRolledBack, n);
    });
    verifyOriginalDestinations(databaseKey, factory, inventory, mediaRoot);
}
