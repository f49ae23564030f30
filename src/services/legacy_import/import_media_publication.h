#pragma once

#include "services/legacy_import/import_media_environment.h"
#include "services/local_db/local_db_read_binding.h"

#include <QByteArrayView>
#include <QString>
#include <functional>

class Database;

// One media file of an import put in place crash-safely: the sealed bytes are staged beside
// the destination under a pending record in device_settings, renamed into place, and the
// record is deleted (`accept`) in the same transaction that writes the file's owning document
// row. `reconcile` settles whatever a crash or a refused owner write left: it removes staging
// files and published files that no record names and that carry exactly the sealed bytes of
// their record, and never touches a file any patient, document or clinical resource names. A
// record whose path a row names, or whose destination holds other content, stays for review.
//
// Record key: "import_media_publication_v1:" + sha256hex(tenant namespace) + ":" + stage id
// (a lower-case UUIDv4); value: the compact JSON array [namespace, relative path, sealed hash].
// Staging file: destination + ".vaskeron-" + stage id. At most kMaxPendingRecords records per
// namespace.
class ImportMediaPublication {
public:
    static const QString kKeyPrefix;      // "import_media_publication_v1:"
    static const QString kStagingInfix;   // ".vaskeron-"
    static constexpr int kMaxPendingRecords = 8;

    // Seals the plain bytes for filePath, stages and publishes them. Failures (codes in the
    // .cpp) leave at most the pending record and a published destination, for reconcile.
    static ImportMediaPublication prepare(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                          QByteArrayView bytes, const QString& filePath);

    // Inside the owner's write transaction: deletes this publication's record. StateError
    // "import_media_publication_changed" when that is not exactly one row (or the clinic changed),
    // which rolls the owner's transaction back.
    void accept(Database& tx) const;

    // Runs the action under the destination's publication lock, only while the published file
    // still carries the sealed bytes (StateError "import_media_content_changed" otherwise).
    static bool withUnchangedFile(const ImportMediaPublication& publication, const std::function<bool()>& action);

    // Settles the pending records of the binding's namespace; never fails.
    static void reconcile(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding);

    // The binding prefix of the records of a namespace.
    static QString keyPrefix(const QString& tenantNamespace);

    const LocalDbReadBinding& binding() const { return _binding; }
    const QString& filePath() const { return _filePath; }
    const QString& stageId() const { return _stageId; }
    const QString& recordValue() const { return _recordValue; }
    QString key() const;

private:
    ImportMediaPublication(ImportMediaEnvironment env, LocalDbReadBinding binding, QString filePath, QString stageId,
                           QString recordValue)
        : _env(std::move(env)), _binding(std::move(binding)), _filePath(std::move(filePath)),
          _stageId(std::move(stageId)), _recordValue(std::move(recordValue))
    {
    }
    static void reconcileRow(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding, const QString& key,
                             const QString& value);

    ImportMediaEnvironment _env;
    LocalDbReadBinding _binding;
    QString _filePath;
    QString _stageId;
    QString _recordValue;
};
