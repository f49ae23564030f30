/*
 * Makes a database restore undoable through files laid beside the database: kept copies of the
 * originals, an optional media inventory and a pending record published after everything it names.
 * A restore runs through prepare, publishPreparedMedia and markCommitted, the last of which writes
 * a commit marker. rollbackPending settles a pending record: with a matching marker it lets the
 * restore stand, without one it copies the originals back. The files on disk are the state these
 * methods share, so the later steps reread the pending record and compare it with the caller's.
 */
#include "services/backup/clinic_restore_recovery.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_composite_backup_file_output.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_restore_media_files.h"
#include "services/backup/clinic_restore_media_inventory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The order matters: index 0 is the database itself, 1 and 2 are its side files. Loops that start
// at 1 rely on this to skip the database, and the index is also the number given to the step
// observer.
const QString kSuffixes[] = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")};
constexpr qsizetype kChunk = 1 << 20;

// Held just while the slot is set or copied, never while an observer runs, so an observer may
// itself call setStepObserver without deadlocking.
std::mutex& observerMutex()
{
    static std::mutex m;
    return m;
}
// The media steps of two files at a time are noted from their lanes: the observer is called by
// one thread at a time.
std::recursive_mutex& observerCallMutex()
{
    // Recursive, so an observer that reaches note again on its own thread re-enters instead of
    // blocking on itself.
    static std::recursive_mutex m;
    return m;
}
ClinicRestoreRecovery::StepObserver& observerSlot()
{
    static ClinicRestoreRecovery::StepObserver o;
    return o;
}

// Links, folders and paths whose state cannot be read all count as other, so an lstat error such
// as a denied permission is never taken for a missing file.
enum class Kind { absent, regular, other };

// Uses lstat, so a symbolic link is judged as the link it is and not as the file it points to.
Kind kindOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT ? Kind::absent : Kind::other;
    return S_ISREG(st.st_mode) ? Kind::regular : Kind::other;
}

// The -1 of a failed lstat fails the callers' tests by itself: prepare refuses negative lengths,
// and the committed branch of rollbackPending wants more than 0.
qint64 sizeOf(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_size);
}

// A file that is already gone counts as removed, which lets cleanup be repeated after an
// interrupted run. errno is looked at only when unlink has failed.
bool removeFile(const QString& path) { return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT; }

// SQLite's rollback journal of db and its super-journals (db + "-mj" and nine hex digits): the
// journal forms a kept copy never holds. Left beside a database they do not belong to, the next
// open would play them back into it.
QStringList journalsOf(const QString& db)
{
    // The plain journal name is listed whether or not it exists, so callers still have to ask
    // kindOf; super-journals are listed only when found in the folder.
    QStringList out{db + QStringLiteral("-journal")};
    const QFileInfo info(db);
    // For a database clinic.db, the entry clinic.db-mj0A1B2C3D4 leaves -mj0A1B2C3D4 and matches;
    // with eight digits or a further suffix it does not.
    static const QRegularExpression super(QStringLiteral("^-mj[0-9A-Fa-f]{9}$"));
    const QString name = info.fileName();
    for (const QString& entry :
         QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (entry.startsWith(name) && super.match(entry.mid(name.size())).hasMatch())
            out.append(info.absolutePath() + QLatin1Char('/') + entry);
    return out;
}

QString folderOf(const QString& path) { return QFileInfo(path).absolutePath(); }

// Is the file a regular file of this length and SHA-256?
bool matches(const QString& path, qint64 length, const QString& sha256)
{
    // The cheap tests come first, so a file of the wrong type or length is refused without being
    // read. The digest's own byte count is compared again below because the file could change in
    // between.
    if (kindOf(path) != Kind::regular || sizeOf(path) != length)
        return false;
    try {
        const auto digest = ClinicFileDigest::sha256File(path);
        return digest.bytes == length && digest.sha256 == sha256;
    } catch (const std::exception&) {
        // An unreadable file is simply no match. Rollback then stops with an error, and the
        // duplicate cleanup leaves the file where it is.
        return false;
    }
}

// Publishes bytes at a name that must not exist yet.
void publish(const QString& destination, const QByteArray& bytes)
{
    // The presence of a pending record or commit marker alone steers recovery, so commit comes
    // after the whole write and any failure goes to abort before the exception travels on.
    auto out = ClinicCompositeBackupFileOutput::create(destination);
    try {
        out->write(bytes);
        out->commit();
    } catch (...) {
        out->abort();
        throw;
    }
}

// Copies a live file into a kept copy through the file output, proving it did not grow or
// shrink while it was read.
void keepCopy(const QString& from, const QString& to, qint64 length)
{
    // O_NOFOLLOW makes the open fail if the name became a symbolic link after prepare checked its
    // type.
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throw FormatError(QStringLiteral("restore_original_changed"));
    auto out = ClinicCompositeBackupFileOutput::create(to);
    try {
        QByteArray buffer(kChunk, Qt::Uninitialized);
        qint64 count = 0;
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw FormatError(QStringLiteral("restore_original_changed"));
            if (n == 0)
                break;
            count += n;
            // Tested before the write, so a growing file stops the copy early. With a length of
            // 1,500,000, a first full chunk gives 1,048,576 and passes; a second full one gives
            // 2,097,152 and throws.
            if (count > length)
                throw FormatError(QStringLiteral("restore_original_changed"));
            out->write(QByteArrayView(buffer.constData(), n));
            // Reports the running total of bytes, not the size of this chunk. An exception from
            // the observer lands in the catch below and aborts the copy.
            ClinicRestoreRecovery::note(ClinicRestoreRecovery::Step::originalChunk, count);
        }
        // Catches a file that shrank. An edit that keeps the length passes here and is left to the
        // digest comparison at the end of prepare.
        if (count != length)
            throw FormatError(QStringLiteral("restore_original_changed"));
        ::close(in);
        out->commit();
    } catch (...) {
        ::close(in);
        out->abort();
        throw;
    }
}

// Writes the kept copy over a live file (created or truncated), flushes it and its folder.
void copyBack(const QString& from, const QString& to)
{
    // This call takes the destination first, the reverse of copyBack's own parameters. The kept
    // copy is only the source, so an interrupted rollback can copy from it again.
    ClinicFileDigest::copyWithSha256(to, from);
    ClinicFileDigest::syncFolder(folderOf(to));
}
}  // namespace

void ClinicRestoreRecovery::setStepObserver(StepObserver observer)
{
    std::lock_guard lock(observerMutex());
    observerSlot() = std::move(observer);
}

void ClinicRestoreRecovery::note(Step step, qint64 n)
{
    // The observer is copied under one lock and called under another, so a replaced observer may
    // still receive a step whose note had already copied it.
    StepObserver o;
    {
        std::lock_guard lock(observerMutex());
        o = observerSlot();
    }
    if (o) {
        std::lock_guard call(observerCallMutex());
        o(step, n);
    }
}

// Carries no operation id, unlike the other names here, so a database has at most one pending
// record and prepare can refuse a second restore by testing this one path.
QString ClinicRestoreRecovery::pendingPath(const QString& db) { return db + QStringLiteral(".restore-pending"); }
QString ClinicRestoreRecovery::commitPath(const QString& db, const QString& operation)
{
    return db + QStringLiteral(".restore-commit-") + operation;
}
// The suffix follows the operation id, as in clinic.db.restore-original-<id>-wal.
// removeSettledJournals parses names in this order, so a change here has to be made there too.
QString ClinicRestoreRecovery::originalPath(const QString& db, const QString& operation, const QString& suffix)
{
    return db + QStringLiteral(".restore-original-") + operation + suffix;
}
QString ClinicRestoreRecovery::mediaInventoryPath(const QString& db, const QString& operation)
{
    return db + QStringLiteral(".restore-media-") + operation + QStringLiteral(".sqlite");
}
QString ClinicRestoreRecovery::retainedMediaDirectory(const QString& db, const QString& operation)
{
    return db + QStringLiteral(".restore-media-original-") + operation;
}
QString ClinicRestoreRecovery::preparedMediaDirectory(const QString& db, const QString& operation)
{
    return db + QStringLiteral(".restore-media-prepared-") + operation;
}

namespace {
// Copies the working inventory into the journal's side file (at most its length + 1 bytes).
void publishSideFile(const ClinicRestoreMediaInventory& working, const QString& destination)
{
    const int in = ::open(QFile::encodeName(working.file()).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        throw FormatError(QStringLiteral("restore_media_inventory_changed"));
    auto out = ClinicCompositeBackupFileOutput::create(destination);
    try {
        QByteArray buffer(kChunk, Qt::Uninitialized);
        qint64 count = 0;
        // Asking for one byte beyond the known length exposes growth. For a length of 5,000 the
        // first request is 5,001 bytes: an unchanged file gives 5,000 and then 0, a longer one
        // brings the count to 5,001, which ends the loop and fails the check below.
        while (count <= working.length()) {
            const qint64 want = std::min<qint64>(buffer.size(), working.length() + 1 - count);
            const ssize_t n = ::read(in, buffer.data(), size_t(want));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw FormatError(QStringLiteral("restore_media_inventory_changed"));
            if (n == 0)
                break;
            count += n;
            out->write(QByteArrayView(buffer.constData(), n));
        }
        if (count != working.length())
            throw FormatError(QStringLiteral("restore_media_inventory_changed"));
        ::close(in);
        out->commit();
    } catch (...) {
        ::close(in);
        out->abort();
        throw;
    }
}

// The record must have a media binding, since it is dereferenced unchecked; the callers test
// media() first. They may also use the factory afterwards, because a null one has thrown here.
std::unique_ptr<ClinicRestoreMediaInventory> reopenMedia(QByteArrayView databaseKey, const QString& db,
                                                         DatabaseFactory* factory,
                                                         const ClinicRestoreRecoveryRecord& record)
{
    if (!factory)
        throw StateError(QStringLiteral("restore_recovery_media_unavailable"));
    return ClinicRestoreMediaInventory::reopen(databaseKey, *record.media(), *factory,
                                               ClinicRestoreRecovery::mediaInventoryPath(db, record.operation()));
}
}  // namespace

ClinicRestoreRecoveryRecord ClinicRestoreRecovery::prepare(QByteArrayView databaseKey, const QString& db,
                                                           const ClinicRestoreMediaCandidates* mediaCandidates,
                                                           DatabaseFactory* factory)
{
    // A digest of the database path, stored in the record to tie it to this database. The variable
    // of the same name in the comparison loop below is the digest of a live file's content.
    const QString live = ClinicRestoreRecoveryRecord::pathDigest(db);
    if (databaseKey.isEmpty())
        throw FormatError(QStringLiteral("restore_record_key"));
    // Anything but a plainly missing name refuses the restore, including a link or a path that
    // cannot be examined.
    if (kindOf(pendingPath(db)) != Kind::absent)
        throw StateError(QStringLiteral("restore_recovery_pending"));
    // Lower case is required: removeSettledJournals recognises only lower-case ids of version 4
    // form.
    const QString operation = SecureRandom::uuidV4().toLower();
    if (mediaCandidates && !factory)
        throw StateError(QStringLiteral("restore_recovery_media_unavailable"));
    QList<ClinicRestoreOriginalFile> originals;
    // Names to delete if a later step fails. A name is added once its file is complete; a copy
    // that fails midway is aborted by the function writing it.
    QStringList published;
    std::unique_ptr<ClinicRestoreMediaInventory> working;
    std::optional<ClinicRestoreMediaBinding> media;
    const QString retained = retainedMediaDirectory(db, operation);
    const QString prepared = preparedMediaDirectory(db, operation);
    try {
        // The live clinic is closed here, so it has no journal of its own: one beside it would
        // be another run's, which the swap must not carry over.
        for (const QString& journal : journalsOf(db))
            if (kindOf(journal) != Kind::absent)
                throw FormatError(QStringLiteral("restore_original_type"));
        for (int i = 0; i < 3; ++i) {
            const QString suffix = kSuffixes[i];
            const QString path = db + suffix;
            const Kind kind = kindOf(path);
            // A missing -wal or -shm is normal and is skipped, while a missing database falls
            // through to the type check and throws.
            if (kind == Kind::absent && !suffix.isEmpty())
                continue;
            if (kind != Kind::regular)
                throw FormatError(QStringLiteral("restore_original_type"));
            const qint64 length = sizeOf(path);
            // The same bounds as ClinicRestoreOriginalFile::validate: an empty side file is
            // accepted, an empty database is not.
            if (length < 0 || length > ClinicRestoreOriginalFile::kMaxLength || (suffix.isEmpty() && length == 0))
                throw FormatError(QStringLiteral("restore_original_size"));
            const QString kept = originalPath(db, operation, suffix);
            keepCopy(path, kept, length);
            published.append(kept);
            // The digest stays empty until the comparison loop fills it in, which has to happen
            // before the record is built.
            originals.append({suffix, length, QString()});
            note(Step::originalKept, i);
        }
        if (mediaCandidates) {
            working = ClinicRestoreMediaFiles::prepare(*mediaCandidates, databaseKey, *factory, folderOf(db), prepared,
                                                       retained);
            const QString side = mediaInventoryPath(db, operation);
            publishSideFile(*working, side);
            published.append(side);
            // The returned handle is dropped; the call is made for its proof, which reads the side
            // file against the working inventory's binding before the working one is disposed of.
            ClinicRestoreMediaInventory::reopen(databaseKey, working->binding(), *factory, side);
            media = working->binding();
            working->disposeUnpublished();
            note(Step::mediaInventoryPublished);
        }
        // The kept copies equal the live files now: nothing came or changed meanwhile. Each kept
        // copy and its live file are hashed side by side, and the digest both give is the one
        // the record keeps.
        for (const QString& suffix : kSuffixes) {
            const auto it = std::find_if(originals.begin(), originals.end(),
                                         [&](const ClinicRestoreOriginalFile& f) { return f.suffix == suffix; });
            if (it == originals.end()) {
                // A side file that was absent in the first pass must still be absent; one that has
                // appeared since is a change to the live clinic that no kept copy holds.
                if (kindOf(db + suffix) != Kind::absent)
                    throw FormatError(QStringLiteral("restore_original_changed"));
                continue;
            }
            ClinicFileDigest::Result kept;
            // Stays empty when the live file has the wrong type or length or cannot be read, so
            // these cases all end in restore_original_changed.
            std::optional<ClinicFileDigest::Result> live;
            ClinicFileDigest::sideBySide(
                [&] {
                    try {
                        if (kindOf(db + suffix) == Kind::regular && sizeOf(db + suffix) == it->length)
                            live = ClinicFileDigest::sha256File(db + suffix);
                    } catch (const std::exception&) {
                        live.reset();  // unreadable now: changed
                    }
                },
                [&] { kept = ClinicFileDigest::sha256File(originalPath(db, operation, suffix)); });
            // Type and length are asked again after hashing, to notice a file that was swapped or
            // resized while the digests were being made.
            if (kept.bytes != it->length || !live || live->bytes != it->length || live->sha256 != kept.sha256
                || kindOf(db + suffix) != Kind::regular || sizeOf(db + suffix) != it->length)
                throw FormatError(QStringLiteral("restore_original_changed"));
            it->sha256 = kept.sha256;
        }
        ClinicRestoreRecoveryRecord record(operation, live, originals, false, media);
        // The turning point of prepare: until this record exists rollbackPending finds nothing to
        // undo, and from then on the kept copies are what it restores from.
        publish(pendingPath(db), record.encode(databaseKey));
        note(Step::pendingPublished);
        return record;
    } catch (...) {
        // Errors while disposing are swallowed so that the caller receives the exception that made
        // prepare fail.
        if (working && !working->disposed()) {
            try {
                working->disposeUnpublished();
            } catch (...) {
            }
        }
        if (media || working)
            ClinicRestoreMediaFiles::discardPrepared(media ? media->entries : working->entries(), prepared, retained);
        for (const QString& path : published)
            removeFile(path);
        throw;
    }
}

void ClinicRestoreRecovery::publishPreparedMedia(QByteArrayView databaseKey, const QString& db,
                                                 DatabaseFactory* factory, const ClinicRestoreRecoveryRecord& record)
{
    // Also handed to the media publication as a callback, so it can be asked again during that
    // work. A record that cannot be read, belongs to another restore or already has a commit
    // marker gives the same StateError.
    const auto checkCurrent = [&] {
        bool current = false;
        try {
            const ClinicRestoreRecoveryRecord pending =
                ClinicRestoreRecoveryRecord::read(pendingPath(db), databaseKey, db);
            current = !record.committed() && !pending.committed() && record.sameRestoreAs(pending)
                      && kindOf(commitPath(db, pending.operation())) == Kind::absent;
        } catch (const std::exception&) {
        }
        if (!current)
            throw StateError(QStringLiteral("restore_recovery_publication_unavailable"));
    };
    // Runs before the media test, so a stale record is refused even when the restore has no media.
    checkCurrent();
    if (!record.media())
        return;
    const auto inventory = reopenMedia(databaseKey, db, factory, record);
    ClinicRestoreMediaFiles::publish(checkCurrent, databaseKey, *factory, *inventory, folderOf(db),
                                     preparedMediaDirectory(db, record.operation()));
}

void ClinicRestoreRecovery::markCommitted(QByteArrayView databaseKey, const QString& db,
                                          const ClinicRestoreRecoveryRecord& record, DatabaseFactory* factory)
{
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecoveryRecord::read(pendingPath(db), databaseKey, db);
    if (record.committed() || pending.committed() || !record.sameRestoreAs(pending))
        throw StateError(QStringLiteral("restore_recovery_operation_mismatch"));
    if (pending.media()) {
        // Publication left the installed files to the disk's own pace; the commit waits for them.
        const auto inventory = reopenMedia(databaseKey, db, factory, pending);
        // Verification and flushing both precede the marker, because once the marker exists
        // rollbackPending no longer brings the originals back.
        ClinicRestoreMediaFiles::verifyReplacements(databaseKey, *factory, *inventory, folderOf(db));
        ClinicRestoreMediaFiles::flushTargets(databaseKey, *factory, *inventory, folderOf(db));
    }
    const QString marker = commitPath(db, pending.operation());
    // A repeated call is accepted: an existing marker is read and must be a committed record of
    // this same restore. The pending record stays in place for rollbackPending to remove.
    if (kindOf(marker) == Kind::absent) {
        publish(marker, pending.withCommitted(true).encode(databaseKey));
        return;
    }
    const ClinicRestoreRecoveryRecord existing = ClinicRestoreRecoveryRecord::read(marker, databaseKey, db);
    if (!existing.committed() || !existing.sameRestoreAs(pending))
        throw StateError(QStringLiteral("restore_recovery_commit_mismatch"));
}

// Answers true only when the originals were put back; false means that nothing was pending or that
// the restore was committed. Passing expected turns a missing record into an error instead of
// false.
bool ClinicRestoreRecovery::rollbackPending(QByteArrayView databaseKey, const QString& db,
                                            const ClinicRestoreRecoveryRecord* expected,
                                            const FactoryProvider& mediaFactory)
{
    const QString pendingFile = pendingPath(db);
    if (kindOf(pendingFile) == Kind::absent) {
        if (expected)
            throw StateError(QStringLiteral("restore_recovery_record_missing"));
        return false;
    }
    const ClinicRestoreRecoveryRecord pending = ClinicRestoreRecoveryRecord::read(pendingFile, databaseKey, db);
    if (expected && (expected->committed() || !expected->sameRestoreAs(pending)))
        throw StateError(QStringLiteral("restore_recovery_operation_mismatch"));
    if (pending.committed())
        throw StateError(QStringLiteral("restore_recovery_committed_record"));
    DatabaseFactory* factory = nullptr;
    std::unique_ptr<ClinicRestoreMediaInventory> inventory;
    if (pending.media()) {
        // The provider is asked only when the record has media. Without a provider the factory
        // stays null and reopenMedia throws before any live file is touched.
        factory = mediaFactory ? mediaFactory() : nullptr;
        inventory = reopenMedia(databaseKey, db, factory, pending);
    }

    const QString marker = commitPath(db, pending.operation());
    if (kindOf(marker) != Kind::absent) {
        const ClinicRestoreRecoveryRecord commit = ClinicRestoreRecoveryRecord::read(marker, databaseKey, db);
        if (!commit.committed() || !commit.sameRestoreAs(pending))
            throw StateError(QStringLiteral("restore_recovery_commit_mismatch"));
        // Dropping the pending record gives up the way back, so the restored database must first
        // be a regular, non-empty file and its media must verify.
        if (kindOf(db) != Kind::regular || sizeOf(db) <= 0)
            throw FormatError(QStringLiteral("restore_recovery_committed_database_missing"));
        if (inventory)
            ClinicRestoreMediaFiles::verifyReplacements(databaseKey, *factory, *inventory, folderOf(db));
        if (!removeFile(pendingFile))
            throw StateError(QStringLiteral("restore_recovery_record_not_removed"));
        ClinicFileDigest::syncFolder(folderOf(db));
        note(Step::pendingRemoved);
        return false;
    }

    // Nothing live is touched until every kept copy is proven.
    for (const auto& original : pending.originals())
        if (!matches(originalPath(db, pending.operation(), original.suffix), original.length, original.sha256))
            throw FormatError(QStringLiteral("restore_recovery_original_invalid"));
    for (const QString& suffix : kSuffixes)
        if (kindOf(db + suffix) == Kind::other)
            throw FormatError(QStringLiteral("restore_recovery_target_type"));
    // Listed once, so the journals whose type is checked here are the same ones deleted below.
    const QStringList journals = journalsOf(db);
    for (const QString& journal : journals)
        if (kindOf(journal) == Kind::other)
            throw FormatError(QStringLiteral("restore_recovery_target_type"));
    note(Step::rollbackVerifiedOriginals);
    // Whatever journal is there belongs to the restored database (the live one had none when
    // it was kept): it goes before the kept copies come back, or the next open of the kept
    // clinic would play the restored database's pages into it.
    bool journalRemoved = false;
    for (const QString& journal : journals) {
        if (kindOf(journal) == Kind::absent)
            continue;
        if (!removeFile(journal))
            throw StateError(QStringLiteral("restore_recovery_target_type"));
        journalRemoved = true;
    }
    // The folder is flushed before the originals are copied, so the deletion is on disk ahead of
    // the database it must not be played into.
    if (journalRemoved) {
        ClinicFileDigest::syncFolder(folderOf(db));
        // The 3 tells the journals apart from the side files, which report 1 or 2 from the loop
        // further down.
        note(Step::rollbackSideDeleted, 3);
    }
    if (inventory)
        ClinicRestoreMediaFiles::rollback(databaseKey, *factory, *inventory, folderOf(db),
                                          retainedMediaDirectory(db, pending.operation()));
    for (qsizetype i = 0; i < pending.originals().size(); ++i) {
        const auto& original = pending.originals()[i];
        const QString target = db + original.suffix;
        copyBack(originalPath(db, pending.operation(), original.suffix), target);
        if (!matches(target, original.length, original.sha256))
            throw FormatError(QStringLiteral("restore_recovery_original_invalid"));
        note(Step::rollbackCopied, i);
    }
    // Side files the original clinic did not have came with the restored database. Left in place,
    // a foreign -wal could be applied to the kept database at its next open. For example, with
    // only the database and -wal kept, an existing -shm is removed here.
    for (int i = 1; i < 3; ++i) {
        const QString suffix = kSuffixes[i];
        const bool kept = std::any_of(pending.originals().cbegin(), pending.originals().cend(),
                                      [&](const ClinicRestoreOriginalFile& f) { return f.suffix == suffix; });
        if (!kept && kindOf(db + suffix) != Kind::absent) {
            if (!removeFile(db + suffix))
                throw StateError(QStringLiteral("restore_recovery_target_type"));
            ClinicFileDigest::syncFolder(folderOf(db));
            note(Step::rollbackSideDeleted, i);
        }
    }
    // Checks the whole set again after the last change to it, while the pending record still
    // allows another attempt.
    for (const auto& original : pending.originals())
        if (!matches(db + original.suffix, original.length, original.sha256))
            throw FormatError(QStringLiteral("restore_recovery_original_invalid"));
    removeSetAsideDuplicates(db, pending);
    // Removed after all the restoring is done: an interruption before this point leaves the record
    // and the kept copies, and the next call repeats the rollback from the start.
    if (!removeFile(pendingFile))
        throw StateError(QStringLiteral("restore_recovery_record_not_removed"));
    ClinicFileDigest::syncFolder(folderOf(db));
    note(Step::pendingRemoved);
    // Has to follow the removal of the pending record, since it does nothing while one exists. Its
    // count is not needed here.
    removeSettledJournals(db);
    return true;
}

void ClinicRestoreRecovery::removeSetAsideDuplicates(const QString& db, const ClinicRestoreRecoveryRecord& record)
{
    // The swap's ".replaced-<ms>-<uuid>" files of a restore that was rolled back hold what the
    // kept copies hold, now back at db: a file that is byte for byte the kept copy of its
    // suffix is a duplicate of the live clinic. Anything else there is left alone.
    const QFileInfo info(db);
    // The optional group captures which file was set aside: a name ending in -wal gives -wal, and
    // a name ending after the uuid gives an empty text, which equals the suffix of the database
    // itself.
    static const QRegularExpression name(QStringLiteral(
        "^\\.replaced-\\d{1,16}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(-wal|-shm)?$"));
    bool removed = false;
    for (const QString& entry : QDir(info.absolutePath()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (!entry.startsWith(info.fileName()))
            continue;
        const auto match = name.match(entry.mid(info.fileName().size()));
        if (!match.hasMatch())
            continue;
        const QString suffix = match.captured(1);
        const auto it = std::find_if(record.originals().cbegin(), record.originals().cend(),
                                     [&](const ClinicRestoreOriginalFile& f) { return f.suffix == suffix; });
        const QString path = info.absolutePath() + QLatin1Char('/') + entry;
        // A set-aside file whose suffix has no kept original is left alone, as is one that differs
        // in length or digest.
        if (it != record.originals().cend() && matches(path, it->length, it->sha256) && removeFile(path))
            removed = true;
    }
    if (removed)
        ClinicFileDigest::syncFolder(folderOf(db));
}

int ClinicRestoreRecovery::removeSettledJournals(const QString& db)
{
    // Only with no restore journaled: a pending record's files are its recovery.
    if (kindOf(pendingPath(db)) != Kind::absent)
        return 0;
    const QFileInfo info(db);
    const QString prefix = info.fileName() + QStringLiteral(".restore-");
    // For clinic.db.restore-media-original-<id>, group 1 is media-original and group 2 the id used
    // to look up the commit marker. Names of pending records and commit markers do not match, so
    // this cleanup never removes them.
    static const QRegularExpression name(QStringLiteral(
        "^(original|media|media-original|media-prepared)-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})"
        "(|-wal|-shm|\\.sqlite)$"));
    const QDir folder(info.absolutePath());
    int removed = 0;
    // Symbolic links are left out of the listing, so neither a link nor what it points to is
    // deleted here.
    for (const QString& entry : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!entry.startsWith(prefix))
            continue;
        const auto match = name.match(entry.mid(prefix.size()));
        if (!match.hasMatch())
            continue;
        // A committed restore's files stay: its set-aside media are the only copies of the
        // files it replaced.
        if (kindOf(commitPath(db, match.captured(2))) != Kind::absent)
            continue;
        const QString path = folder.filePath(entry);
        const QFileInfo what(path);
        // Media directories go with their contents, other entries by unlink. One that cannot be
        // fully removed is not counted and can be tried again by a later call.
        const bool gone = what.isDir() ? QDir(path).removeRecursively() : removeFile(path);
        if (gone)
            ++removed;
    }
    if (removed > 0)
        ClinicFileDigest::syncFolder(info.absolutePath());
    return removed;
}
