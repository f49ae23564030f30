/*
 * Pins a backup file and makes the private copy a restore works from. capture records path, hash
 * and identity, authorizationDigest folds the three into the value a grant is bound to, and stage
 * copies the file and refuses unless original and copy both match the capture. The chunk observer
 * is process-wide state behind a mutex, read by the copying code. The sweep of leftover folders
 * stands apart and goes by timestamps.
 */
#include "services/backup/local_db_restore_source.h"

#include "runtime/byte_codecs.h"
#include "services/backup/clinic_file_digest.h"
#include "services/local_db/clinic_storage_capacity.h"
#include "services/media/clinic_storage_insufficient.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/security/crypto_primitives.h"
#include "services/security/privileged_action_denied.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <mutex>
#include <optional>

namespace {
// Set during static initialisation; the sweep uses it to tell folders of earlier runs from those
// this process may own.
const qint64 kProcessStartMs = QDateTime::currentMSecsSinceEpoch();
constexpr qint64 kLeftoverQuietMs = 3600 * 1000;

// Function-local statics are built at first use, so mutex and observer exist even if another
// file's static initialiser asks for them.
std::mutex& observerMutex()
{
    static std::mutex m;
    return m;
}
LocalDbRestoreSource::ChunkObserver& observerSlot()
{
    static LocalDbRestoreSource::ChunkObserver o;
    return o;
}

[[noreturn]] void denied(const char* code) { throw PrivilegedActionDenied(QString::fromLatin1(code)); }
}  // namespace

void LocalDbRestoreSource::setCopyChunkObserver(ChunkObserver observer)
{
    std::lock_guard lock(observerMutex());
    observerSlot() = std::move(observer);
}

LocalDbRestoreSource::ChunkObserver LocalDbRestoreSource::copyChunkObserver()
{
    std::lock_guard lock(observerMutex());
    // The copy is made under the lock, so the caller can run the observer without holding it.
    return observerSlot();
}

RestoreFilesystemIdentity LocalDbRestoreSource::captureRegularIdentity(const QString& path)
{
    bool failed = false;
    const auto identity = RestoreFilesystemIdentity::of(path, &failed);
    // The flag separates an identity that could not be read, reported as changed, from a file that
    // is simply absent.
    if (!identity)
        denied(failed ? "restore_source_identity_changed" : "restore_source_missing");
    if (identity->kind != QLatin1String("file") || !LocalDbRestoreAuthorization::hasStableFilesystemIdentity(path))
        denied("restore_source_identity_changed");
    return *identity;
}

QString LocalDbRestoreSource::sha256File(const QString& path)
{
    try {
        return ClinicFileDigest::sha256File(path).sha256;
    } catch (const std::exception&) {
        denied("restore_source_identity_changed");
    }
}

std::shared_ptr<const LocalDbRestoreSource> LocalDbRestoreSource::capture(const QString& path)
{
    const QString canonical = LocalDbRestoreAuthorization::canonicalPathFor(path);
    const RestoreFilesystemIdentity before = captureRegularIdentity(canonical);
    const QString sha256 = sha256File(canonical);
    const RestoreFilesystemIdentity after = captureRegularIdentity(canonical);
    if (!(before == after))
        denied("restore_source_identity_changed");
    // The constructor is private and out of make_shared's reach, hence the plain new.
    return std::shared_ptr<const LocalDbRestoreSource>(new LocalDbRestoreSource(canonical, sha256, before));
}

QByteArray LocalDbRestoreSource::authorizationDigest() const
{
    // Built from the captured fields and not from the disk, so the digest stays the same for the
    // life of the object.
    const QString text = QStringLiteral("clinic-file-restore|") + _path + QStringLiteral("|content:") + _sha256
                         + QStringLiteral("|identity:") + _identity.fingerprint();
    return CryptoPrimitives::sha256(text.toUtf8());
}

std::unique_ptr<LocalDbRestoreStagedSource> LocalDbRestoreSource::stage() const
{
    if (!(captureRegularIdentity(_path) == _identity))
        denied("restore_source_identity_changed");
    const std::optional<qint64> free = ClinicStorageCapacity::availableBytes(QDir::tempPath());
    // Only a known shortage stops the copy; an unknown amount of free space lets it go on. Thrown
    // outside the try, the exception keeps its own type.
    if (free && *free < size())
        throw ClinicStorageInsufficient();
    // Declared before the try so that both handlers can remove it. It is still empty if creating
    // the folder failed, and removeFolder ignores an empty name.
    QString folder;
    try {
        folder = LocalDbRestoreStagedSource::makePrivateFolder(QStringLiteral("clinic_restore_stage_"));
        const QString staged = folder + QStringLiteral("/source.hvdb");
        // Written by the first of the two side-by-side checks alone and read again only after
        // copyProven has returned.
        std::optional<RestoreFilesystemIdentity> first;
        // Once the copy is written, the source and the copy are each hashed again, side by side
        // (the copy is written completely by then and its identity is final).
        LocalDbRestoreStagedSource::copyProven(_path, staged, size(), _sha256, [&] {
            ClinicFileDigest::sideBySide(
                [&] {
                    first = captureRegularIdentity(staged);
                    const QString hash = sha256File(staged);
                    const RestoreFilesystemIdentity second = captureRegularIdentity(staged);
                    if (!(*first == second) || first->size != size() || hash != _sha256)
                        denied("restore_source_identity_changed");
                },
                [&] {
                    if (!(captureRegularIdentity(_path) == _identity) || sha256File(_path) != _sha256)
                        denied("restore_source_identity_changed");
                });
        });
        // Compared once more because the copy could have been replaced after its second capture.
        if (!first || !first->matches(staged))
            denied("restore_source_identity_changed");
        return std::make_unique<LocalDbRestoreStagedSource>(folder, staged, _sha256, *first);
    } catch (const PrivilegedActionDenied&) {
        LocalDbRestoreStagedSource::removeFolder(folder);
        throw;
    } catch (...) {
        LocalDbRestoreStagedSource::removeFolder(folder);
        denied("restore_source_identity_changed");
    }
}

int LocalDbRestoreSource::removeLeftoverFolders(const QString& temporaryFolder)
{
    const QDir temp(temporaryFolder.isEmpty() ? QDir::tempPath() : temporaryFolder);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    int removed = 0;
    const QStringList names = temp.entryList({QStringLiteral("clinic_restore_stage_*"), QStringLiteral("clinic_restore_internal_*")},
                                             QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString& name : names) {
        const QString folder = temp.filePath(name);
        // The latest change to the folder or to an entry below it, so a folder still being filled
        // counts as fresh.
        qint64 newest = QFileInfo(folder).lastModified().toMSecsSinceEpoch();
        const QFileInfo born(folder);
        // Where the filesystem records no birth time, the folder's modification time takes its
        // place.
        qint64 oldest = born.birthTime().isValid() ? born.birthTime().toMSecsSinceEpoch() : newest;
        QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            newest = std::max(newest, it.fileInfo().lastModified().toMSecsSinceEpoch());
        }
        // With a process start at 10:00, a folder born at 09:00 and last touched at 09:30 is kept
        // at 10:20 (50 minutes quiet) and removed from 10:30 on.
        if (std::min(oldest, newest) >= kProcessStartMs || now - newest < kLeftoverQuietMs)
            continue;
        LocalDbRestoreStagedSource::removeFolder(folder);
        // Removal can fail part-way, so a folder is counted only once it is gone.
        if (!QFileInfo::exists(folder))
            ++removed;
    }
    return removed;
}
