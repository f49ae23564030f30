#pragma once

#include "runtime/json_value.h"
#include "services/legacy_import/import_media_environment.h"
#include "services/local_db/local_db_read_binding.h"

#include <QByteArrayView>
#include <QString>

class Database;

// Re-creates the missing media file of a document row that is already in the clinic, from
// the plain bytes of an export, at exactly the path the row records; the row itself is never
// written. The sealed bytes are staged beside the destination under a repair record in
// device_settings; the file is queued for media recovery with its content hash and renamed
// into place through publish-if-live, and then the record is deleted. A repair a crash broke
// off is resumed by `reconcile`. It is carried out only while the owning document row is live
// and unchanged, its patient exists exactly once and the clinic is the one the import started in.
//
// Record key: "import_media_repair_v1:" + sha256hex(tenant namespace) + ":" + stage id; value:
// the compact JSON array [namespace, relative path, sealed hash, content hash, owner row].
// Staging file: destination + ".vaskeron-repair-" + stage id. At most kMaxPendingRecords
// records per namespace.
class ImportMediaRepair {
public:
    static const QString kKeyPrefix;     // "import_media_repair_v1:"
    static const QString kStagingInfix;  // ".vaskeron-repair-"
    static constexpr int kMaxPendingRecords = 8;
    // The columns of local_documents an owner row must carry (values may be null).
    static const QStringList kOwnerKeys;

    // Answers the content hash (SHA-256 of the plain bytes) of the file it put in place; the
    // caller reads the file back and compares. Needs env.mediaRecovery.
    static QString restore(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                           const JsonObject& owner, QByteArrayView bytes, const QString& filePath);

    // Resumes or settles the repair records of the binding's namespace; never fails.
    static void reconcile(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding);

    static QString keyPrefix(const QString& tenantNamespace);

    const QString& filePath() const { return _filePath; }
    const QString& stageId() const { return _stageId; }
    const QString& recordValue() const { return _recordValue; }
    const QString& sealedHash() const { return _sealedHash; }
    const QString& contentHash() const { return _contentHash; }
    const JsonObject& owner() const { return _owner; }
    QString key() const;

    // Every owner key is present.
    static bool hasOwnerVersion(const JsonObject& owner);

private:
    ImportMediaRepair(ImportMediaEnvironment env, LocalDbReadBinding binding, QString filePath, QString stageId,
                      QString recordValue, QString sealedHash, QString contentHash, JsonObject owner);

    // Through tx: the clinic is the binding's, the owner row is live and unchanged, no tombstone
    // names it and its patient exists exactly once.
    bool ownerCurrent(Database& tx) const;
    // ownerCurrent, the record is stored as it was written and no row names the staging file.
    bool authorized(Database& tx) const;
    // Puts the staged file (or an already renamed one) in place; true when the record is gone.
    bool publish() const;
    QString destination() const;
    QString stagingFile() const;
    QString stageRelative() const;
    static std::optional<ImportMediaRepair> fromRecord(const ImportMediaEnvironment& env,
                                                       const LocalDbReadBinding& binding, const QString& key,
                                                       const QString& value);

    ImportMediaEnvironment _env;
    LocalDbReadBinding _binding;
    QString _filePath;
    QString _stageId;
    QString _recordValue;
    QString _sealedHash;
    QString _contentHash;
    JsonObject _owner;
};
