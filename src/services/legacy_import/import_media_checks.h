#pragma once

#include "services/legacy_import/import_media_environment.h"

#include <QByteArrayView>
#include <functional>
#include <QString>

class Database;
class LocalDbReadBinding;

// The checks the import's media publication and repair share: whether the import's binding is
// still the clinic's (without and with a read inside a transaction), whether a media path is
// one of the clinic's own patient media paths, whether any record names a path, what stands at
// a path on disk, and the SHA-256 fingerprints of bytes and files.
//
// Synchronous, for service threads. Fingerprints of 65,536 bytes or more are taken on a
// short-lived worker thread; files are hashed as a stream.
class ImportMediaChecks {
public:
    static constexpr qsizetype kWorkerHashBytes = 65'536;

    enum class FileType { notFound, file, other };

    ImportMediaChecks() = delete;

    // No tenant transition, the binding's handle is the open one and the read binding
    // generation is unchanged. Reads nothing.
    static bool current(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding);
    // StateError "import_media_binding_changed" unless current.
    static void requireCurrent(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding);
    // current, and the tenant namespace stored in the clinic (read through tx) is the binding's.
    static bool currentInTransaction(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                     Database& tx);
    // Five segments (storage key, patient, date, kind, file name), kind "images", "documents"
    // or "prescriptions", owned by the path's own patient under one of the clinic's accepted
    // media storage keys. A failure to read those keys is passed on; StateError
    // "import_media_binding_changed" when the binding went stale while they were read.
    static bool ownedPath(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding, const QString& path);
    // A patient's profile photo, a document row (deleted ones too) or a clinical resource's
    // payload (any text value in its tree) names the path.
    static bool referenced(Database& executor, const QString& path);
    // What stands at an absolute path: notFound, a plain file inside the clinical data root
    // reached without links leading elsewhere, or other (a folder, a link out, outside the root).
    static FileType plainFileType(const ImportMediaEnvironment& env, const QString& file);
    static QString fingerprint(QByteArrayView bytes);
    static QString fileFingerprint(const QString& file);
    // The SHA-256 of the UTF-8 tenant namespace in hex: the middle part of the record keys.
    static QString namespaceDigest(const QString& tenantNamespace);
    // A lower-case version-4 UUID.
    static bool isStageId(const QString& text);
    // 64 lower-case hexadecimal digits.
    static bool isHash(const QString& text);
    // Deletes a plain file; false when it is still there afterwards.
    static bool removeFile(const QString& file);
    // A new file holding the sealed bytes, flushed to the disk. The bytes go in two halves, and
    // halfWrittenPoint is reported between them, so that a test can stop the process there.
    static void writeStaging(const ImportMediaEnvironment& env, const QString& file, const QByteArray& sealed,
                             const QString& halfWrittenPoint);
    // While the binding is current, hands `each` every stored setting whose key begins with
    // `prefix` (key and value, both texts, in key order, at most `limit`). A record whose handling
    // fails is left for the next pass and the others go on; a failed read ends the walk quietly.
    static void forEachStoredRecord(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                    const QString& prefix, int limit,
                                    const std::function<void(const QString& key, const QString& value)>& each);
};
