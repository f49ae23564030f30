#pragma once

#include "services/media/local_mutation_lifecycle.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class Database;
class StoragePathManager;

// The conversions between the relative media paths that rows and sync events carry
// and the absolute files under the clinical data root, the test whether a path a LAN peer
// offers or asks for belongs to a live record, and the content hash of media bytes. The
// database service hands these out (LocalDbService::mediaPaths()); the path rules are
// StoragePathManager's (unsafe paths, database files, remote addresses and escapes from
// the root are refused with its ArgumentErrors).
class MediaPathConversions {
public:
    struct Dependencies {
        std::shared_ptr<const StoragePathManager> paths;
        // The data root once the database service knows it (the cached root).
        std::function<std::optional<QString>()> cachedRoot;
        // Resolves the data root (creating it on first use); throws when it cannot.
        std::function<QString()> resolveRoot;
        // The doctor profile's photo path; may throw (a failure counts as no photo).
        std::function<QString()> doctorPhotoPath;
        std::function<std::shared_ptr<Database>()> database;
        LocalMutationLifecycleSource lifecycle;
        std::function<QStringList()> acceptedMediaStorageKeys;
        std::function<QString()> currentStorageKey;
    };

    explicit MediaPathConversions(Dependencies deps);

    // The clinical data root (resolved, and created, on first use).
    QString dataRoot() const { return _deps.resolveRoot(); }
    QString toLocalPath(const QString& relativePath) const;
    // As toLocalPath once the root is cached; before that the path comes back unchanged.
    QString toLocalPathSync(const QString& relativePath) const;
    // The part of an absolute path below the data root ("" for the root itself); any other
    // path comes back unchanged. File names on Linux are case-sensitive, so the root is
    // matched exactly (a folder "Root" beside "root" is not inside it).
    QString toRelativePath(const QString& path) const;
    QString toRelativePath(const QString& path, const QString& dataRoot) const;
    // True only for a path that a live record of this clinic owns: the doctor's photo, a live
    // patient's photo (also in the legacy profile folder), a live document's file owned by its
    // patient, or a filed dental image of a live, unerased patient whose record the dental
    // reader admissions accept. False for anything it cannot prove; database errors of the
    // patient and document reads are thrown.
    bool isKnownSyncFilePath(const QString& path) const;
    bool isKnownDentalImageSyncFilePath(const QString& path) const;
    static QString documentMediaHash(QByteArrayView bytes);

private:
    Dependencies _deps;
};
