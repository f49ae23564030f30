/*
 * Writes a media file under a temporary name beside its final path, then renames it into place in
 * steps that can still be undone until the publication is settled. The file object and the
 * callbacks it hands out share one Placement, which records how far the file has got. Before the
 * rename, a hard link to the replaced file or an empty marker is left in the folder, so that an
 * interrupted publication can be rolled back from the disk alone. The leftover scan does that
 * rollback, or drops the link or marker when the caller's test says the publication was committed.
 */
#include "services/media/incoming_media_file.h"

#include "runtime/state_error.h"
#include "services/media/clinical_media_store.h"
#include "services/media/concurrent_file_sync.h"
#include "services/media/local_media_publication.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<quint64> gIncomingCounter{0};
std::mutex gIncomingHookMutex;
std::function<void(const QString&)> gIncomingHook;

// The temporary names of the incoming files this process is still writing or publishing: their
// siblings, kept links and markers are no crash's leftovers.
std::mutex gLiveMutex;
// Callers hold gLiveMutex for as long as they use the returned set.
QSet<QString>& liveTemporaries()
{
    static QSet<QString> live;
    return live;
}

// Every temporary is named final path, infix, stamp: "a.jpg" gives
// "a.jpg.incoming-1700000000000000-0", and its kept link adds ".kept". The leftover scan recovers
// the final path from that shape, so both must change together.
const QString kIncomingInfix = QStringLiteral(".incoming-");
const QString kIncomingKeptSuffix = QStringLiteral(".kept");
// Left beside a final path that had no file before: the replacement is new there.
const QString kIncomingAbsentSuffix = QStringLiteral(".absent");

void incomingStep(const QString& name)
{
    // The hook is copied under the mutex and called outside it, so a hook may itself replace the
    // hook without deadlocking.
    std::function<void(const QString&)> hook;
    {
        std::lock_guard lock(gIncomingHookMutex);
        hook = gIncomingHook;
    }
    if (hook)
        hook(name);
}

// Makes links, renames and removals in the file's folder durable, which syncing the file itself
// does not. Best effort: a failure is not reported.
void syncIncomingFolder(const QString& file)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(file).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

bool renameIncoming(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// True when both names lead to one inode on one device; false when either is missing.
bool sameFile(const QString& a, const QString& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(QFile::encodeName(a).constData(), &sa) == 0 && ::stat(QFile::encodeName(b).constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Where one file stands in its publication; shared by the file and its publication's steps.
struct IncomingMediaFile::Placement {
    // The name is registered before the file is created, so a scan in this process never finds a
    // temporary that is not yet in the set. It is cleaned because the scan compares cleaned paths.
    explicit Placement(QString temporaryIn) : temporary(std::move(temporaryIn)), liveName(QDir::cleanPath(temporary))
    {
        std::lock_guard lock(gLiveMutex);
        liveTemporaries().insert(liveName);
    }
    ~Placement()
    {
        std::lock_guard lock(gLiveMutex);
        liveTemporaries().remove(liveName);
    }
    // A copy's destructor would drop the live name while the other was still publishing.
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    QString temporary;
    QString liveName;  // the temporary's name in the live set
    QString finalFile;
    QString kept;
    QString absent;
    bool flushed = false;
    bool prepared = false;  // the kept link or the marker exists
    bool hadOriginal = false;
    bool placed = false;    // renamed over the final path

    QString folder() const { return QFileInfo(finalFile).absolutePath(); }

    // The file the rename replaces stays linked as "kept"; a path without a file gets the marker.
    void prepare()
    {
        // Renaming unflushed bytes could leave a final name with lost content after a power cut.
        if (!flushed)
            throw StateError(QStringLiteral("clinical_media_write_failed"));
        if (QFileInfo::exists(finalFile)) {
            QFile::remove(kept);
            // The hard link keeps the old file's content reachable once the rename takes its name
            // away, without copying bytes. link() fails on an existing name, hence the removal
            // above.
            if (::link(QFile::encodeName(finalFile).constData(), QFile::encodeName(kept).constData()) != 0)
                throw StateError(QStringLiteral("clinical_media_write_failed"));
            hadOriginal = true;
        } else {
            QFile marker(absent);
            if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
                throw StateError(QStringLiteral("clinical_media_write_failed"));
            marker.close();
        }
        prepared = true;
    }

    void place()
    {
        if (!renameIncoming(temporary, finalFile))
            throw StateError(QStringLiteral("clinical_media_write_failed"));
        placed = true;
    }

    // Goes back from whatever stage was reached: once placed, the old file returns or the new one
    // is removed; if only prepared, the final path was not touched and just the link or marker
    // goes. The flags are cleared, so a second call does nothing.
    void undo()
    {
        if (placed) {
            if (hadOriginal)
                renameIncoming(kept, finalFile);
            else
                QFile::remove(finalFile);
        }
        if (prepared) {
            QFile::remove(kept);
            QFile::remove(absent);
        }
        if (placed || prepared)
            syncIncomingFolder(finalFile);
        placed = false;
        prepared = false;
    }

    void settle()
    {
        // Reported before the removals, so at this step the link or marker is still on the disk.
        incomingStep(QStringLiteral("incoming_committed"));
        QFile::remove(kept);
        QFile::remove(absent);
    }
};

void IncomingMediaFile::setStepHook(std::function<void(const QString& step)> hook)
{
    std::lock_guard lock(gIncomingHookMutex);
    gIncomingHook = std::move(hook);
}

IncomingMediaFile::IncomingMediaFile(QString finalFile, QString relativePath, QByteArrayView plaintext, Flush flush)
    : _final(std::move(finalFile)), _relative(std::move(relativePath))
{
    // The counter keeps names apart when two files for one path are made in the same millisecond.
    const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + u'-'
                          + QString::number(gIncomingCounter.fetch_add(1));
    _temporary = _final + kIncomingInfix + stamp;
    _placement = std::make_shared<Placement>(_temporary);
    _placement->finalFile = _final;
    _placement->kept = _temporary + kIncomingKeptSuffix;
    _placement->absent = _temporary + kIncomingAbsentSuffix;
    QDir().mkpath(QFileInfo(_final).absolutePath());
    const QByteArray bytes = ClinicalMediaStore::shouldSeal(_relative) ? ClinicalMediaStore::seal(_relative, plaintext)
                                                                       : plaintext.toByteArray();
    QFile out(_temporary);
    // flush() only hands the bytes to the system; fsync puts them on the disk. Without Flush::now
    // that is left to flushTogether, and prepare() refuses the file until then.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(bytes) != bytes.size() || !out.flush()
        || (flush == Flush::now && ::fsync(out.handle()) != 0)) {
        out.close();
        // A throwing constructor runs no destructor, so the partial file is removed here.
        QFile::remove(_temporary);
        throw StateError(QStringLiteral("clinical_media_write_failed"));
    }
    out.close();
    _placement->flushed = flush == Flush::now;
    if (flush == Flush::now)
        incomingStep(QStringLiteral("incoming_written"));
}

IncomingMediaFile::~IncomingMediaFile()
{
    // After a rename the temporary name is gone and this removes nothing. Before one it discards
    // the file, so the object must outlive the callback that places it.
    QFile::remove(_temporary);
}

std::optional<QString> IncomingMediaFile::sealedHash() const
{
    return LocalMediaPublication::captureSealedHash(_temporary);
}

std::vector<bool> IncomingMediaFile::flushTogether(const std::vector<IncomingMediaFile*>& files)
{
    QStringList temporaries;
    for (const IncomingMediaFile* f : files)
        temporaries.append(f->_temporary);
    const std::vector<bool> flushed = ConcurrentFileSync::syncAll(temporaries);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // With results {true, false} for two unflushed files, the second stays unflushed and
        // placing it throws; the caller has to leave it out.
        files[i]->_placement->flushed = files[i]->_placement->flushed || flushed[i];
        if (flushed[i])
            incomingStep(QStringLiteral("incoming_written"));
    }
    return flushed;
}

// A throw part way leaves earlier files prepared or placed; each one's own undo step reverses
// that.
void IncomingMediaFile::placeTogether(const std::vector<IncomingMediaFile*>& files)
{
    QStringList folders;
    for (IncomingMediaFile* f : files) {
        f->_placement->prepare();
        folders.append(f->_placement->folder());
    }
    // The kept links and markers are on the disk before any rename is, and the renames before
    // the transaction commits.
    ConcurrentFileSync::syncAll(folders);
    for (IncomingMediaFile* f : files)
        f->_placement->place();
    ConcurrentFileSync::syncAll(folders);
    for (std::size_t i = 0; i < files.size(); ++i)
        incomingStep(QStringLiteral("incoming_renamed"));
}

MediaRestorePublication IncomingMediaFile::publication(std::optional<QString> sealedHash, std::function<void()> afterPlace,
                                                       bool place)
{
    MediaRestorePublication p;
    p.sealedHash = std::move(sealedHash);
    // The callbacks hold the placement, not the object, so undo and settle stay usable after the
    // object is gone, and the temporary's name stays live until the last callback is released.
    const std::shared_ptr<Placement> placement = _placement;
    p.callback = [placement, afterPlace, place] {
        // With `place` false the callback renames nothing, as for files placeTogether has already
        // put in place; undo and settle still act on the shared state.
        if (place) {
            placement->prepare();
            syncIncomingFolder(placement->finalFile);
            placement->place();
            syncIncomingFolder(placement->finalFile);
            incomingStep(QStringLiteral("incoming_renamed"));
        }
        if (afterPlace)
            afterPlace();
    };
    p.undo = [placement] { placement->undo(); };
    p.settle = [placement] { placement->settle(); };
    return p;
}

bool IncomingMediaFile::isLeftoverName(QStringView fileName)
{
    return fileName.contains(kIncomingInfix);
}

int IncomingMediaFile::resolveLeftovers(const QString& root, const std::function<bool(const QString& finalFile)>& committed)
{
    int resolved = 0;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return 0;
    QStringList found;
    QDirIterator it(root, {QStringLiteral("*") + kIncomingInfix + QStringLiteral("*")}, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // Names are gathered first because the loop below renames and removes entries in the tree
    // being walked.
    while (it.hasNext())
        found.append(it.next());
    for (const QString& file : found) {
        // The last infix is the one added here, even if the path contains it earlier:
        // "/m/a.jpg.incoming-17-0.kept" gives the final file "/m/a.jpg" and the temporary
        // "/m/a.jpg.incoming-17-0".
        const qsizetype at = file.lastIndexOf(kIncomingInfix);
        const QString finalFile = file.left(at);
        // A file this process is still writing or publishing is left to its own publication.
        QString temporary = QDir::cleanPath(file);
        if (file.endsWith(kIncomingKeptSuffix))
            temporary.chop(kIncomingKeptSuffix.size());
        else if (file.endsWith(kIncomingAbsentSuffix))
            temporary.chop(kIncomingAbsentSuffix.size());
        const auto live = [&] {
            std::lock_guard lock(gLiveMutex);
            return liveTemporaries().contains(temporary);
        };
        if (live())
            continue;
        // A bare temporary was never renamed, so it can go without looking at the final path.
        if (!file.endsWith(kIncomingKeptSuffix) && !file.endsWith(kIncomingAbsentSuffix)) {
            QFile::remove(file);
            ++resolved;
            continue;
        }
        // The final path is decided under its publication lock: a publication of the same path
        // under way now is let finish first, so that its file is never taken for the crash's.
        try {
            ClinicalMediaStore::withFilePublication(finalFile, [&] {
                if (live() || !QFileInfo::exists(file))
                    return;
                bool done = false;
                try {
                    // No test given, a false answer and a throw all count as not committed, so the
                    // earlier state is brought back.
                    done = committed && committed(finalFile);
                } catch (...) {
                    done = false;
                }
                if (done)
                    QFile::remove(file);
                else if (file.endsWith(kIncomingKeptSuffix)) {
                    // A kill before the rename leaves the kept link naming the final file itself,
                    // and a rename between two names of one file changes nothing.
                    renameIncoming(file, finalFile);
                    // After a real rename the kept name no longer exists and this is false; it is
                    // true only when both names still lead to the old file, and then the spare
                    // link goes.
                    if (sameFile(file, finalFile))
                        QFile::remove(file);
                } else {
                    // The marker says the path had no file before, so one found there came from
                    // the uncommitted publication. The marker goes last: if this is interrupted in
                    // between, the next scan still finds it and finishes.
                    QFile::remove(finalFile);
                    QFile::remove(file);
                }
                // Counts leftover entries, not final files; live, vanished and refused ones are
                // not counted.
                ++resolved;
            });
        } catch (...) {
            // The lock refused (a clinic restore under way): left for the next start.
        }
    }
    return resolved;
}
