/*
 * Removes what killed backup, export and restore runs left on disk, and keeps the markers that
 * lead to folders outside the data root. A sweep clears the data root first, then follows the
 * older markers to the destination folders they name. The caller passes one cut-off in
 * milliseconds since the epoch, and processStartMs gives such a value. An export takes its marker
 * path from markExport and hands it back to clearExport; a marker still there at a later start is
 * what the sweep works from.
 */
#include "services/backup/clinic_working_file_sweep.h"

#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_service.h"
#include "services/backup/clinic_backup_v2_inventory.h"
#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/clinic_composite_backup_file_output.h"
#include "services/backup/clinic_file_digest.h"
#include "services/backup/clinic_full_backup_exporter.h"
#include "services/backup/clinic_restore_media_inventory.h"
#include "services/backup/clinic_restore_recovery.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// markExport names files with this prefix and sweep finds them by it, so a change would strand
// markers already on disk.
const QString ClinicWorkingFileSweep::kMarkerPrefix = QStringLiteral(".halvyra-export-working-");

namespace {
// Read once when the statics are set up, so processStartMs gives the same instant however late it
// is called.
const qint64 kStartMs = QDateTime::currentMSecsSinceEpoch();
// A marker holds a single path; settleMarker leaves a larger file unread and in place.
constexpr qint64 kMaxMarkerBytes = 16384;

// Returns -1 when the entry cannot be read. lstat dates a link itself, not its target. Example: 12
// s and 345,678,901 ns give 12,345.
qint64 mtimeMs(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// True when the folder and everything below it was last changed before the time.
bool quietSince(const QString& folder, qint64 beforeMs)
{
    // A time equal to the cut-off counts as a change, and so does an unreadable one: what cannot
    // be dated is kept.
    const qint64 own = mtimeMs(folder);
    if (own < 0 || own >= beforeMs)
        return false;
    // Writing into an existing file does not change its folder's time, so every entry below is
    // dated as well, hidden ones and broken links included.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const qint64 t = mtimeMs(it.next());
        if (t < 0 || t >= beforeMs)
            return false;
    }
    return true;
}

// The working folders (by prefix) directly inside folder that have been quiet since beforeMs.
int removeQuietFolders(const QString& folder, const QStringList& prefixes, qint64 beforeMs)
{
    int removed = 0;
    const QDir dir(folder);
    QStringList patterns;
    for (const QString& p : prefixes)
        patterns.append(p + QLatin1Char('*'));
    // NoSymLinks leaves out a link that bears a working prefix, so a folder elsewhere is not
    // emptied through it.
    for (const QString& name : dir.entryList(patterns, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        const QString path = dir.filePath(name);
        if (quietSince(path, beforeMs) && QDir(path).removeRecursively())
            ++removed;
    }
    return removed;
}

// Goes by the number in the file name, not by the file's own time, so a copy and its side files
// share one age. With a cut-off of 1000, a copy stamped 999 goes and one stamped 1000 stays.
int removeRestoreWorkingCopies(const QString& dataRoot, qint64 beforeMs)
{
    // The stamp and UUID are required, so the live database and its own side files do not match.
    // Sixteen digits fit a qint64, so the conversion cannot overflow.
    static const QRegularExpression stamp(QStringLiteral(
        "^clinic_local\\.db\\.restoring-(\\d{1,16})-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp(-wal|-shm|-journal|-hvrekey|-hvrekey-journal|-hvrekey-ready|-hvrekey-check)?$"));
    int removed = 0;
    const QDir dir(dataRoot);
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const auto match = stamp.match(name);
        if (match.hasMatch() && match.captured(1).toLongLong() < beforeMs
            && ::unlink(QFile::encodeName(dir.filePath(name)).constData()) == 0)
            ++removed;
    }
    return removed;
}

bool writeDurably(const QString& path, const QByteArray& bytes)
{
    // O_EXCL makes an existing name a failure instead of overwriting it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // A short write is a failure and is not continued.
    bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    // The call stands before "&& ok" here and in the next step, so the descriptor is closed even
    // after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(QFile::encodeName(path).constData());
    // The folder is synced too, because syncing a file does not by itself make its new name
    // durable.
    return ok && ClinicFileDigest::syncFolder(QFileInfo(path).absolutePath());
}

// A marker names the destination an export was writing beside; its working files go, and then
// the marker. A destination folder that is not there now (a USB drive taken out) keeps its
// marker for a start at which it is back.
int settleMarker(const QString& marker, const QString& dataRoot, qint64 beforeMs)
{
    QFile in(marker);
    if (!in.open(QIODevice::ReadOnly) || in.size() > kMaxMarkerBytes)
        return 0;
    const QString destination = QString::fromUtf8(in.readAll());
    in.close();
    const QFileInfo target(destination);
    int removed = 0;
    // A relative path or one with a NUL is not followed, but its marker is still removed below.
    if (target.isAbsolute() && !destination.contains(QChar(u'\0'))) {
        // A working folder of the data root (a full export's own) went with the sweep above.
        const bool ownFolder = target.absolutePath().startsWith(QDir(dataRoot).absolutePath() + QLatin1Char('/'));
        // With the data root at /data, /data/x/out has an own folder, so its absence does not keep
        // the marker. The folder of /data/out is /data itself, which is not counted as own.
        if (!QFileInfo(target.absolutePath()).isDir() && !ownFolder)
            return 0;
        removed += ClinicBackupService::removeStaleWorkingCopies(destination, beforeMs);
        removed += removeQuietFolders(target.absolutePath(), {ClinicCompositeBackupFileOutput::kFolderPrefix}, beforeMs);
    }
    // The marker goes last, so a sweep cut short before this can find the destination again.
    if (::unlink(QFile::encodeName(marker).constData()) == 0)
        ++removed;
    return removed;
}
}  // namespace

qint64 ClinicWorkingFileSweep::processStartMs() { return kStartMs; }

int ClinicWorkingFileSweep::sweep(const QString& dataRoot, qint64 startedBeforeMs)
{
    try {
        // QDir reads an empty path as the current directory, so an empty root must stop here.
        if (dataRoot.isEmpty() || !QFileInfo(dataRoot).isDir())
            return 0;
        // Runs before the markers are settled, because settleMarker counts on the data root's own
        // folders having been handled.
        int removed = removeQuietFolders(dataRoot,
                                         {ClinicFullBackupExporter::kFolderPrefix, ClinicBackupV2Staging::kFolderPrefix,
                                          ClinicBackupV2Inventory::kFolderPrefix, QStringLiteral(".halvyra-media-restore-"),
                                          ClinicCompositeBackupFileOutput::kFolderPrefix},
                                         startedBeforeMs);
        removed += removeRestoreWorkingCopies(dataRoot, startedBeforeMs);
        const QString db = QDir(dataRoot).filePath(QStringLiteral("clinic_local.db"));
        removed += ClinicRestoreRecovery::removeSettledJournals(db);
        // A full archive's working media inventory, once no restore waits for its recovery.
        if (!QFileInfo::exists(ClinicRestoreRecovery::pendingPath(db)))
            removed += ClinicRestoreMediaInventory::removeLeftoverWorkingFolders(dataRoot, startedBeforeMs);
        const QDir dir(dataRoot);
        for (const QString& name : dir.entryList({kMarkerPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
            const QString marker = dir.filePath(name);
            // A marker written since the cut-off may belong to an export that is still running, so
            // it stays.
            if (mtimeMs(marker) >= 0 && mtimeMs(marker) < startedBeforeMs)
                removed += settleMarker(marker, dataRoot, startedBeforeMs);
        }
        return removed;
    } catch (...) {
        return 0;
    }
}

QString ClinicWorkingFileSweep::markExport(const QString& dataRoot, const QString& destination)
{
    const QString marker = QDir(dataRoot).filePath(kMarkerPrefix + SecureRandom::uuidV4().toLower());
    // The path is stored absolute: a later start may have another working directory, and
    // settleMarker follows absolute paths only.
    if (!writeDurably(marker, QFileInfo(destination).absoluteFilePath().toUtf8()))
        throw StateError(QStringLiteral("backup_marker_failed"));
    return marker;
}

void ClinicWorkingFileSweep::clearExport(const QString& marker)
{
    // The result is ignored, since a marker that stays behind is settled by a later sweep.
    if (!marker.isEmpty())
        ::unlink(QFile::encodeName(marker).constData());
}
