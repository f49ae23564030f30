#include "services/media/media_path_conversions.h"

#include "services/media/clinical_media_content_hash.h"
#include "services/storage_path_manager.h"

#include <QDir>

MediaPathConversions::MediaPathConversions(const StoragePathManager& paths,
                                           std::function<std::optional<QString>()> cachedRoot)
    : _paths(paths), _cachedRoot(std::move(cachedRoot))
{
}

QString MediaPathConversions::toLocalPath(const QString& relativePath) const
{
    return _paths.resolveToAbsolutePath(relativePath);
}

QString MediaPathConversions::toLocalPathSync(const QString& relativePath) const
{
    if (relativePath.isEmpty() || !_cachedRoot || !_cachedRoot())
        return relativePath;
    return _paths.resolveToAbsolutePath(relativePath);
}

QString MediaPathConversions::toRelativePath(const QString& path, const QString& dataRoot) const
{
    if (path.isEmpty())
        return path;
    const QString p = QDir::cleanPath(QString(path).replace(u'\\', u'/'));
    const QString root = QDir::cleanPath(QString(dataRoot).replace(u'\\', u'/'));
    if (p == root)
        return QString();
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (p.startsWith(prefix))
        return p.mid(prefix.size());
    return path;
}

QString MediaPathConversions::documentMediaHash(QByteArrayView bytes) { return clinicalMediaContentHash(bytes); }
