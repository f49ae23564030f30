/*
 * Asks the installed dialog for a path, adds a missing extension and builds the file in a
 * temporary folder beside the destination before one rename puts it in place. Both public saves
 * run through _pick and _withExtension into _writeDesktop, which calls a writer callback for the
 * content and undoes its steps when one throws. The helpers report system call failures as
 * StateError, which bytes turns into a failed result and viaPath passes on. The installed dialog
 * is the only state saves share, so setDialog has to run before the first save.
 */
#include "services/clinical_file_save.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/save_dialog_platform_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

namespace {
const QString kLocationFailure = QStringLiteral("The file could not be saved to that location.");

QMutex g_dialogMutex;
// Every access must hold g_dialogMutex, since a save on one thread may read the pointer while
// another replaces it.
std::shared_ptr<ClinicalFileSaveDialog>& dialogSlot()
{
    static std::shared_ptr<ClinicalFileSaveDialog> dialog;
    return dialog;
}

[[noreturn]] void ioFailure() { throw StateError(QStringLiteral("save_io_failed")); }

QByteArray native(const QString& path) { return QFile::encodeName(path); }

bool lstatPath(const QString& path, struct stat& st) { return ::lstat(native(path).constData(), &st) == 0; }

// Because lstat does not follow links, a symbolic link counts as existing even when its target is
// gone.
bool exists(const QString& path)
{
    struct stat st;
    return lstatPath(path, st);
}

void fsyncPath(const QString& path, bool directory)
{
    // O_DIRECTORY makes the open fail when the path is not a folder; a read-only descriptor is
    // enough for fsync.
    const int fd = ::open(native(path).constData(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ioFailure();
    const int rc = ::fsync(fd);
    ::close(fd);
    // Some file systems (and some directories) do not take an fsync; EINVAL there
    // means nothing is buffered that could be lost.
    if (rc != 0 && errno != EINVAL && errno != EROFS)
        ioFailure();
}

void renamePath(const QString& from, const QString& to)
{
    if (::rename(native(from).constData(), native(to).constData()) != 0)
        ioFailure();
}

void writeAll(int fd, const char* data, qsizetype size)
{
    // One write may take fewer bytes than offered: if 65536 of 100000 are taken, data moves on by
    // that much and the loop offers the remaining 34464.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            if (errno == EINTR)
                continue;
            ioFailure();
        }
        data += n;
        size -= n;
    }
}

// Keeps the old file as "original" without taking it away from the destination: a
// hard link where the file system has them, else a flushed copy. The destination
// itself is only ever replaced by one rename.
void keepOriginal(const QString& destination, const QString& original)
{
    // After a link both names refer to the same old file, so renaming the new file over the
    // destination leaves the old content reachable as "original".
    if (::link(native(destination).constData(), native(original).constData()) == 0)
        return;
    // These errors mean that a hard link cannot be made here though a copy still can; others, such
    // as a missing file, end the save.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK && errno != EXDEV)
        ioFailure();
    const int in = ::open(native(destination).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        ioFailure();
    const int out = ::open(native(original).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        ioFailure();
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // A failed write is caught so that both descriptors are closed below before the failure is
        // reported.
        try {
            writeAll(out, buffer, n);
        } catch (...) {
            ok = false;
            break;
        }
    }
    // The copy must be on disk before the destination is replaced, because from then on it is the
    // only old content left.
    if (ok && ::fsync(out) != 0 && errno != EINVAL)
        ok = false;
    ::close(in);
    ::close(out);
    if (!ok)
        ioFailure();
}

}  // namespace

void ClinicalFileSave::setDialog(std::shared_ptr<ClinicalFileSaveDialog> dialog)
{
    QMutexLocker lock(&g_dialogMutex);
    dialogSlot() = std::move(dialog);
}

std::optional<QString> ClinicalFileSave::_pick(const QStringList& allowedExtensions, const QByteArray* bytes,
                                               const QString& dialogTitle, const QString& suggestedFileName)
{
    std::shared_ptr<ClinicalFileSaveDialog> dialog;
    {
        QMutexLocker lock(&g_dialogMutex);
        // The pointer is copied under the lock and used outside it, so an open dialog does not
        // block setDialog and stays alive if it is replaced meanwhile.
        dialog = dialogSlot();
    }
    if (!dialog)
        throw StateError(QStringLiteral("save_dialog_unavailable"));
    const auto type = allowedExtensions.isEmpty() ? ClinicalFileSaveDialog::FileType::any
                                                  : ClinicalFileSaveDialog::FileType::custom;
    return dialog->pickSavePath(dialogTitle, suggestedFileName, type, allowedExtensions, bytes);
}

QString ClinicalFileSave::_withExtension(const QString& path, const QStringList& allowedExtensions)
{
    // With no extension or several there is no single one to add. With just "pdf", "report"
    // becomes "report.pdf", while "Report.PDF" stays as it is because case is ignored.
    if (allowedExtensions.size() != 1)
        return path;
    const QString& extension = allowedExtensions.front();
    if (path.toLower().endsWith(u'.' + extension.toLower()))
        return path;
    return path + u'.' + extension;
}

ClinicalFileSaveResult ClinicalFileSave::_pickerFailure(const QString& code)
{
    if (code == QStringLiteral("invalid_format_type"))
        return ClinicalFileSaveResult::failed(QStringLiteral(
            "This device has no file manager that can save a file. Install the Files app, then try again."));
    return ClinicalFileSaveResult::failed(QStringLiteral("The file could not be saved (") + code + QStringLiteral(")."));
}

QString ClinicalFileSave::_unexpected(std::exception_ptr error)
{
    // Only the exception's type name goes to the log, not its message, and the user gets the same
    // fixed sentence whatever went wrong.
    HV_DEBUG("[ClinicalFileSave] ", QStringLiteral("save failed (") + HalvyraError::typeNameOf(error) + u')');
    return kLocationFailure;
}

ClinicalFileSaveResult ClinicalFileSave::bytes(const QByteArray& bytes, const QString& dialogTitle,
                                               const QString& suggestedFileName, const QStringList& allowedExtensions)
{
    std::optional<QString> chosen;
    try {
        chosen = _pick(allowedExtensions, &bytes, dialogTitle, suggestedFileName);
    } catch (const SaveDialogPlatformError& e) {
        return _pickerFailure(e.code());
    } catch (...) {
        return ClinicalFileSaveResult::failed(_unexpected(std::current_exception()));
    }
    if (!chosen)
        return ClinicalFileSaveResult::cancelled();
    const QString path = _withExtension(*chosen, allowedExtensions);
    try {
        // The empty last argument means this save has no currency test, so it cannot end as
        // "save_invalidated".
        _writeDesktop(path, [&bytes](const QString& target) {
            const int fd = ::open(native(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
                ioFailure();
            try {
                writeAll(fd, bytes.constData(), bytes.size());
                if (::fsync(fd) != 0 && errno != EINVAL)
                    ioFailure();
            } catch (...) {
                ::close(fd);
                throw;
            }
            // Closing can report a write error that came late, so on the normal path its result
            // counts too.
            if (::close(fd) != 0)
                ioFailure();
        }, {});
    } catch (...) {
        return ClinicalFileSaveResult::failed(_unexpected(std::current_exception()));
    }
    return ClinicalFileSaveResult::saved(path);
}

ClinicalFileSaveResult ClinicalFileSave::viaPath(const QString& dialogTitle, const QString& suggestedFileName,
                                                 const Writer& writer, const QStringList& allowedExtensions,
                                                 const IsCurrent& isCurrent)
{
    std::optional<QString> chosen;
    try {
        // Only a SaveDialogPlatformError becomes a result here; other errors, such as
        // "save_dialog_unavailable", reach the caller.
        chosen = _pick(allowedExtensions, nullptr, dialogTitle, suggestedFileName);
    } catch (const SaveDialogPlatformError& e) {
        return _pickerFailure(e.code());
    }
    if (!chosen)
        return ClinicalFileSaveResult::cancelled();
    const QString path = _withExtension(*chosen, allowedExtensions);
    _writeDesktop(path, writer, isCurrent);
    return ClinicalFileSaveResult::saved(path);
}

void ClinicalFileSave::_writeDesktop(const QString& destination, const Writer& writer, const IsCurrent& isCurrent)
{
    // Run between the steps so that a save which is no longer wanted stops early; an empty
    // isCurrent counts as still current.
    const auto currencyTest = [&isCurrent] {
        if (isCurrent && !isCurrent())
            throw StateError(QStringLiteral("save_invalidated"));
    };
    const QFileInfo info(destination);
    const QString folder = info.absolutePath();
    const QString target = info.absoluteFilePath();

    currencyTest();
    // mkdtemp replaces the six X characters in this buffer with a unique ending and creates the
    // folder for this user only. It lies in the destination's own folder so that the final rename
    // stays within one file system.
    QByteArray pattern = native(folder + QStringLiteral("/.tessaro-save-XXXXXX"));
    if (!::mkdtemp(pattern.data()))
        ioFailure();
    const QString temp = QFile::decodeName(pattern);
    const QString next = temp + QStringLiteral("/next");
    // The writer sees the final file name and extension. The separate "next" folder keeps that
    // name from colliding with "original", even if the user chose that very name.
    const QString newFile = next + u'/' + info.fileName();
    const QString original = temp + QStringLiteral("/original");

    bool installed = false;
    bool keptOriginal = false;
    try {
        currencyTest();
        if (::mkdir(native(next).constData(), 0700) != 0)
            ioFailure();
        currencyTest();
        writer(newFile);
        currencyTest();

        struct stat st;
        // The writer may have left nothing, a folder or a link; only a regular file may go on to
        // replace the destination.
        if (!lstatPath(newFile, st) || !S_ISREG(st.st_mode))
            throw StateError(QStringLiteral("save_output_missing"));
        // The new content reaches the disk before its name can replace the old file.
        fsyncPath(newFile, false);

        const bool destinationExists = lstatPath(target, st);
        // Only ENOENT proves that there is no old file to keep; after any other error the save
        // stops before it could replace one unseen.
        if (!destinationExists && errno != ENOENT)
            ioFailure();
        currencyTest();
        // What is saved for people holds patients' data: readable by this user only, whatever
        // the writer's own mode or the process's umask made of it. Replacing a file keeps no
        // more of its permissions than the owner's.
        mode_t mode = 0600;
        if (destinationExists) {
            // lstat describes a link itself, so a symbolic link at the destination is refused just
            // like a folder.
            if (!S_ISREG(st.st_mode))
                throw StateError(QStringLiteral("save_destination_not_file"));
            keepOriginal(target, original);
            keptOriginal = true;
            // An old mode of 0755 gives 0700, and 0444 gives 0600: group and others lose their
            // access, and the owner can always read and write.
            mode = (st.st_mode & 0700) | 0600;
        }
        // Done before the rename, so the file never appears under its final name with wider
        // permissions.
        if (::chmod(native(newFile).constData(), mode) != 0)
            ioFailure();

        currencyTest();
        renamePath(newFile, target);
        // Set only once the rename has succeeded; it tells the handler below whether the
        // destination itself must be restored.
        installed = true;
        // Flushing the folder makes the rename itself last through a crash, not just the file's
        // content.
        fsyncPath(folder, true);
        // A save that went stale during the rename is still undone, since the old file has not
        // been dropped yet.
        currencyTest();
    } catch (...) {
        // Put the destination back as it was. A failure of this undo passes on
        // instead, and then "original" (the only copy left) stays where it is.
        if (installed) {
            // With an old file, one rename puts it back over the new one; without one, removing
            // the new file restores the empty place.
            if (keptOriginal) {
                renamePath(original, target);
            } else if (::unlink(native(target).constData()) != 0 && errno != ENOENT) {
                ioFailure();
            }
            fsyncPath(folder, true);
        } else if (keptOriginal) {
            // The destination was never touched; the kept link or copy is spare.
            ::unlink(native(original).constData());
        }
        if (!exists(original))
            QDir(temp).removeRecursively();
        throw;
    }
    ::unlink(native(original).constData());
    // The save already counts as done here, so a temporary folder that cannot be removed raises no
    // error.
    if (!exists(original))
        QDir(temp).removeRecursively();
}
