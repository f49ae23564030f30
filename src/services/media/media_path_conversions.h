#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <optional>

class StoragePathManager;

// The conversions between the relative media paths that rows and sync events carry
// and the absolute files under the clinical data root, and the content hash of media
// bytes. The database service hands these out; the rules are StoragePathManager's
// (unsafe paths, database files, remote addresses and escapes from the root are
// refused with its ArgumentErrors).
class MediaPathConversions {
public:
    // cachedRoot gives the data root once the database service knows it.
    MediaPathConversions(const StoragePathManager& paths, std::function<std::optional<QString>()> cachedRoot);

    QString toLocalPath(const QString& relativePath) const;
    // As toLocalPath once the root is cached; before that the path comes back unchanged.
    QString toLocalPathSync(const QString& relativePath) const;
    // The part of an absolute path below the root ("" for the root itself); any other
    // path comes back unchanged. File names on Linux are case-sensitive, so the root is
    // matched exactly (a folder "Root" beside "root" is not inside it).
    QString toRelativePath(const QString& path, const QString& dataRoot) const;
    static QString documentMediaHash(QByteArrayView bytes);

private:
    const StoragePathManager& _paths;
    std::function<std::optional<QString>()> _cachedRoot;
};
