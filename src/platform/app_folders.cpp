/*
 * Resolves each folder in two steps: a subfolder of the override root when one is set, otherwise
 * the location QStandardPaths gives. The root is shared by all threads under a read-write lock, so
 * a new override affects later calls but not paths already returned.
 */
#include "platform/app_folders.h"

#include "runtime/state_error.h"

#include <QDir>
#include <QReadWriteLock>
#include <QStandardPaths>

namespace {
// The folder names do not follow QCoreApplication's application and organisation names,
// so that the program, tools and tests all find the same folders.
constexpr auto kProductFolder = "Halvyra";

QReadWriteLock g_lock;
QString g_root;

QString overridden(const char* name)
{
    QReadLocker lock(&g_lock);
    return g_root.isEmpty() ? QString() : QDir(g_root).filePath(QString::fromLatin1(name));
}

QString lookup(QStandardPaths::StandardLocation location, const char* subfolder)
{
    const QString base = QStandardPaths::writableLocation(location);
    if (base.isEmpty())
        throw StateError(QStringLiteral("app_folder_unavailable"));
    // The user's documents and temporary locations are used as they are; a null subfolder marks
    // them.
    const QString path = subfolder ? QDir(base).filePath(QString::fromLatin1(subfolder)) : base;
    return QDir::cleanPath(QDir(path).absolutePath());
}

QString folder(const char* overrideName, QStandardPaths::StandardLocation location, const char* subfolder)
{
    // Empty text means no override, and the read lock is already released before the platform
    // lookup runs.
    const QString o = overridden(overrideName);
    return o.isEmpty() ? lookup(location, subfolder) : o;
}
}  // namespace

QString AppFolders::applicationSupport()
{
    return folder("application-support", QStandardPaths::GenericDataLocation, kProductFolder);
}

QString AppFolders::documents() { return folder("documents", QStandardPaths::DocumentsLocation, nullptr); }

QString AppFolders::temporary() { return folder("temporary", QStandardPaths::TempLocation, nullptr); }

QString AppFolders::configuration()
{
    return folder("configuration", QStandardPaths::GenericConfigLocation, kProductFolder);
}

void AppFolders::setRootOverride(const QString& root)
{
    QWriteLocker lock(&g_lock);
    // The empty case is kept apart because QDir turns an empty path into the current directory. A
    // relative root is fixed against the current directory now, so a later change of directory
    // does not move it.
    g_root = root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
}

QString AppFolders::rootOverride()
{
    QReadLocker lock(&g_lock);
    return g_root;
}
