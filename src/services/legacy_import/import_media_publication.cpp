/*
 * Puts one sealed media file at its final path in two locked steps, so that an interruption always
 * leaves a database record to find the leftovers by. Prepare commits the record, writes the
 * staging copy, then takes the lock again and renames that copy into place. The caller next writes
 * the owning row and calls accept in that same transaction, which deletes the record. Reconcile
 * works from the records still stored and removes the files they account for. The record's key
 * carries the stage id that also ends the staging file's name, so record and file lead to each
 * other.
 */
#include "services/legacy_import/import_media_publication.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/legacy_import/import_media_checks.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/media/durable_file_write.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>


const QString ImportMediaPublication::kKeyPrefix = QStringLiteral("import_media_publication_v1:");
const QString ImportMediaPublication::kStagingInfix = QStringLiteral(".vaskeron-");

namespace {

using Checks = ImportMediaChecks;

const QString kBindingChanged = QStringLiteral("import_media_binding_changed");
const QString kDestinationExists = QStringLiteral("the destination media already exists; keep the export for review");
const QString kHasOwner = QStringLiteral("the destination media has an existing owner; keep the export for review");
const QString kNeedsReview = QStringLiteral("unfinished import media needs review before more files can be imported");
const QString kOwnerChanged = QStringLiteral("import_media_owner_changed");
const QString kPublicationChanged = QStringLiteral("import_media_publication_changed");
const QString kContentChanged = QStringLiteral("import_media_content_changed");

// Anything at all at the path, a link that leads nowhere included.
bool standsAt(const QString& file)
{
    // QFileInfo::exists follows links and answers false for a dangling one, so the link test is
    // needed to see it.
    const QFileInfo info(file);
    return info.exists() || info.isSymLink();
}

// Matches the value as well as the key, so a record rewritten under the same key counts as gone.
bool recordStored(Database& tx, const QString& key, const QString& value)
{
    return !tx.query(QStringLiteral("SELECT 1 FROM device_settings WHERE key = ? AND value = ? LIMIT 1"), {key, value})
                .isEmpty();
}

}  // namespace

QString ImportMediaPublication::keyPrefix(const QString& tenantNamespace)
{
    // The digest is hex, so the prefix holds no GLOB wildcard and prepare can append '*' to it for
    // its search.
    return kKeyPrefix + Checks::namespaceDigest(tenantNamespace) + u':';
}

QString ImportMediaPublication::key() const { return keyPrefix(_binding.tenantNamespace()) + _stageId; }

ImportMediaPublication ImportMediaPublication::prepare(const ImportMediaEnvironment& env,
                                                       const LocalDbReadBinding& binding, QByteArrayView bytes,
                                                       const QString& filePath)
{
    Checks::requireCurrent(env, binding);
    if (!Checks::ownedPath(env, binding, filePath))
        throw FormatError(QStringLiteral("import_media_path_unowned"));
    const QString destination = env.db->storagePaths().resolveToAbsolutePath(filePath);
    Checks::requireCurrent(env, binding);
    const QString stageId = SecureRandom::uuidV4().toLower();
    const QString staging = destination + kStagingInfix + stageId;

    QByteArray sealed = ClinicalMediaStore::seal(filePath, bytes);
    // Runs on success and on failure alike. After a successful rename nothing stands at the
    // staging path, so only the buffer is cleared. After a failure it removes the staged copy, but
    // the record stays for reconcile.
    const auto finish = [&] {
        sealed.fill('\0');
        sealed.clear();
        if (standsAt(staging))
            QFile::remove(staging);
    };
    try {
        const QString sealedHash = Checks::fingerprint(sealed);
        Checks::requireCurrent(env, binding);
        const QString tenant = binding.tenantNamespace();
        // These exact bytes are the record's identity: accept, recordStored and reconcileRow
        // compare the whole text, so the array must not be serialized again in another form.
        const QString value = QString::fromUtf8(JsonWriter::write(JsonArray{tenant, filePath, sealedHash}));
        ImportMediaPublication publication(env, binding, filePath, stageId, value);
        const QString key = publication.key();
        const QString prefix = keyPrefix(tenant);

        // First locked step. The record is committed before any staging byte is written; in the
        // opposite order a crash could leave a staging file that no record leads to.
        ClinicalMediaStore::withFilePublication(destination, [&] {
            Checks::requireCurrent(env, binding);
            if (QFileInfo::exists(destination))
                throw FormatError(kDestinationExists);
            binding.database()->transaction([&](Database& tx) {
                if (!Checks::currentInTransaction(env, binding, tx))
                    throw StateError(kBindingChanged);
                if (Checks::referenced(tx, filePath))
                    throw FormatError(kHasOwner);
                // The limit equals the cap, which is enough to tell whether it is reached. With
                // seven records found, this one becomes the eighth; with eight found, the import
                // is refused until some are settled.
                const auto pending = tx.query(
                    QStringLiteral("SELECT key FROM device_settings WHERE key GLOB ? LIMIT %1").arg(kMaxPendingRecords),
                    {prefix + u'*'});
                if (pending.size() >= kMaxPendingRecords)
                    throw StateError(kNeedsReview);
                if (!Checks::currentInTransaction(env, binding, tx))
                    throw StateError(kBindingChanged);
                tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"), {key, value});
            });
            // The record is durable from here on, so a failure in any later step leaves something
            // for reconcile to settle.
            env.reached(QStringLiteral("publication.record_inserted"));
            Checks::requireCurrent(env, binding);
            const QString folder = QFileInfo(destination).absolutePath();
            if (!QDir().mkpath(folder))
                throw StateError(QStringLiteral("import_media_staging_failed"));
            DurableFileWrite::requireFreeSpace(folder, sealed.size());
            Checks::requireCurrent(env, binding);
            ImportMediaChecks::writeStaging(env, staging, sealed, QStringLiteral("publication.staging_half_written"));
            env.reached(QStringLiteral("publication.staging_written"));
        });

        // Second locked step. The lock was released after staging, so the destination, the
        // binding, the record and the path's owner are all checked again before the rename.
        ClinicalMediaStore::withFilePublication(destination, [&] {
            Checks::requireCurrent(env, binding);
            if (standsAt(destination))
                throw FormatError(kDestinationExists);
            binding.database()->transaction([&](Database& tx) {
                if (!Checks::currentInTransaction(env, binding, tx))
                    throw StateError(kBindingChanged);
                // A reconcile running between the two steps may have settled the record. Renaming
                // without it would publish a file that nothing could later trace to this import.
                if (!recordStored(tx, key, value) || Checks::referenced(tx, filePath))
                    throw StateError(kOwnerChanged);
                if (!Checks::currentInTransaction(env, binding, tx))
                    throw StateError(kBindingChanged);
                // Inside the transaction: nothing can give the path an owner between the check
                // and the rename.
                if (!QFile::rename(staging, destination))
                    throw StateError(QStringLiteral("import_media_staging_failed"));
            });
            env.reached(QStringLiteral("publication.renamed"));
        });
        // The file is already in place here. If the binding has changed, the caller gets an
        // exception instead of a publication, and the file and its record are left to reconcile.
        Checks::requireCurrent(env, binding);
        finish();
        return publication;
    } catch (...) {
        finish();
        throw;
    }
}

void ImportMediaPublication::accept(Database& tx) const
{
    // Call it in the transaction that writes the owning row. Every refusal throws, so the row and
    // the record's deletion take effect together or not at all.
    if (!Checks::currentInTransaction(_env, _binding, tx))
        throw StateError(kPublicationChanged);
    const SqlResult deleted =
        tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"), {key(), _recordValue});
    if (deleted.changes != 1)
        throw StateError(kPublicationChanged);
    // Runs after the delete but still inside the caller's transaction, so a binding that changed
    // meanwhile undoes the delete too.
    Checks::requireCurrent(_env, _binding);
}

bool ImportMediaPublication::withUnchangedFile(const ImportMediaPublication& publication,
                                               const std::function<bool()>& action)
{
    const ImportMediaEnvironment& env = publication._env;
    const QString destination = env.db->storagePaths().resolveToAbsolutePath(publication._filePath);
    // The lock is held from the hash comparison until the action has returned, so no other holder
    // of this lock can replace the file in between.
    return ClinicalMediaStore::publishing(destination, [&] {
        Checks::requireCurrent(env, publication._binding);
        const JsonReader::Result parsed = JsonReader::read(publication._recordValue.toUtf8());
        const JsonArray& items = parsed.value.toArray();
        // The expected hash is the third item of the record. Any other item count gives an empty
        // string, which is refused below as changed content.
        const QString sealedHash = items.size() == 3 ? items.at(2).toString() : QString();
        if (sealedHash.isEmpty() || Checks::plainFileType(env, destination) != Checks::FileType::file
            || Checks::fileFingerprint(destination) != sealedHash)
            throw StateError(kContentChanged);
        Checks::requireCurrent(env, publication._binding);
        const bool result = action();
        // The action has already run at this point. If the binding changed meanwhile, its result
        // is dropped and the caller gets an exception.
        Checks::requireCurrent(env, publication._binding);
        return result;
    });
}

void ImportMediaPublication::reconcile(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding)
{
    Checks::forEachStoredRecord(env, binding, keyPrefix(binding.tenantNamespace()), kMaxPendingRecords,
                                [&](const QString& key, const QString& value) { reconcileRow(env, binding, key, value); });
}

void ImportMediaPublication::reconcileRow(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                          const QString& key, const QString& value)
{
    const QString tenant = binding.tenantNamespace();
    const QString prefix = keyPrefix(tenant);
    // A row that fails this or a later format check is skipped with its files untouched, because
    // its paths can't be relied on for deleting anything.
    if (!key.startsWith(prefix) || !Checks::isStageId(key.mid(prefix.size())))
        return;
    const QString stageId = key.mid(prefix.size());
    const JsonReader::Result parsed = JsonReader::read(value.toUtf8());
    if (!parsed || !parsed.value.isArray())
        return;
    const JsonArray& items = parsed.value.toArray();
    if (items.size() != 3 || !items.at(0).isString() || items.at(0).toString() != tenant || !items.at(1).isString()
        || !items.at(2).isString() || !Checks::isHash(items.at(2).toString()))
        return;
    const QString filePath = items.at(1).toString();
    const QString sealedHash = items.at(2).toString();
    if (!Checks::ownedPath(env, binding, filePath))
        return;
    const QString destination = env.db->storagePaths().resolveToAbsolutePath(filePath);
    const QString staging = destination + kStagingInfix + stageId;
    // Rows name files by relative path, so the lookup for references needs this form, while the
    // file operations use the absolute one.
    const QString stagingRelative = filePath + kStagingInfix + stageId;

    ClinicalMediaStore::withFilePublication(destination, [&] {
        // File types and the hash are read under the publication lock but before the transaction,
        // which keeps hashing a large file out of the database transaction.
        const Checks::FileType destinationType = Checks::plainFileType(env, destination);
        const Checks::FileType stagingType = Checks::plainFileType(env, staging);
        // A folder, a link leading elsewhere: not something this import made. Left for review.
        if (destinationType == Checks::FileType::other || stagingType == Checks::FileType::other)
            return;
        // Only a file carrying exactly this record's sealed bytes was published by it.
        const bool destinationOurs =
            destinationType == Checks::FileType::file && Checks::fileFingerprint(destination) == sealedHash;
        binding.database()->transaction([&](Database& tx) {
            // The rows were read before this lock was taken, so the record may have been accepted
            // or settled since. In that case nothing is removed.
            if (!Checks::currentInTransaction(env, binding, tx) || !recordStored(tx, key, value))
                return;
            // A path or staging file that some row names is never touched, and its record
            // stays for review.
            if (Checks::referenced(tx, filePath) || Checks::referenced(tx, stagingRelative))
                return;
            if (!Checks::currentInTransaction(env, binding, tx))
                return;
            // The staging file carries this record's stage id and nothing names it: whether its
            // write finished or broke off, it is this import's own copy of bytes the bundle still
            // holds, so it goes. The record is settled only when the destination is free or holds
            // exactly this record's sealed bytes (which then go too); a destination with other
            // content is not this import's to remove, and its record stays for review.
            if (stagingType == Checks::FileType::file && !Checks::removeFile(staging))
                return;
            // The staging copy is already gone here. For example, with a staging file and a
            // foreign destination, the first is deleted, the second is kept, and the record
            // remains.
            if (destinationType != Checks::FileType::notFound && !destinationOurs)
                return;
            if (destinationOurs && !Checks::removeFile(destination))
                return;
            // Reached only when neither file is left. If a removal failed, the method returned
            // earlier and the record stays, so a later reconcile can try again.
            tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"), {key, value});
        });
    });
}
