/*
 * Puts back the missing media file of an existing document and queues it for media recovery.
 * Restore checks the document row and the bytes, stores a record holding the row as it was read,
 * stages the sealed copy and calls publish. Publish queues the recovery, renames the copy into
 * place and deletes the record, and reconcile reaches the same publish for records left by an
 * interruption. Before each of these database changes the document is compared with the recorded
 * row, so an edit made meanwhile stops the repair. Publish takes the destination lock itself, so
 * both callers release theirs first.
 */
#include "services/legacy_import/import_media_repair.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/legacy_import/import_media_checks.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/media/durable_file_write.h"
#include "services/media/local_document_store.h"
#include "services/media/media_publication_decisions.h"
#include "services/media/media_restore_publication.h"
#include "services/patient_number.h"
#include "services/storage_path_manager.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "storage/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>


const QString ImportMediaRepair::kKeyPrefix = QStringLiteral("import_media_repair_v1:");
const QString ImportMediaRepair::kStagingInfix = QStringLiteral(".vaskeron-repair-");
// The columns an owner must carry to count as a full version of the document. Only their presence
// is required, so a null media_content_hash is accepted.
const QStringList ImportMediaRepair::kOwnerKeys{
    QStringLiteral("id"),         QStringLiteral("patient_id"), QStringLiteral("doc_type"),
    QStringLiteral("file_path"),  QStringLiteral("file_name"),  QStringLiteral("created_at"),
    QStringLiteral("updated_at"), QStringLiteral("media_content_hash")};

namespace {

using Checks = ImportMediaChecks;

const QString kBindingChanged = QStringLiteral("import_media_binding_changed");
const QString kOwnerInvalid = QStringLiteral("import_media_repair_owner_invalid");
const QString kOwnerChanged = QStringLiteral("import_media_repair_owner_changed");
const QString kConflict = QStringLiteral("the export conflicts with the accepted media version; keep the export");
const QString kDestinationChanged = QStringLiteral("destination media changed; keep the export");
const QString kNeedsReview = QStringLiteral("unfinished media repairs need review");
const QString kAlreadyOwned = QStringLiteral("an unfinished repair already owns this path");
const QString kRefused =
    QStringLiteral("media recovery was refused because the document, file or clinic changed; keep the export");

bool standsAt(const QString& file)
{
    const QFileInfo info(file);
    return info.exists() || info.isSymLink();
}

bool recordStored(Database& tx, const QString& key, const QString& value)
{
    return !tx.query(QStringLiteral("SELECT 1 FROM device_settings WHERE key = ? AND value = ? LIMIT 1"), {key, value})
                .isEmpty();
}

// A stored column against the owner's value as the import read it.
bool sameValue(const JsonValue& owner, const SqlValue& stored)
{
    switch (stored.type()) {
    case SqlValue::Type::Null:
        return owner.isNull();
    case SqlValue::Type::Text:
        return owner.isString() && owner.toString() == stored.text();
    case SqlValue::Type::Integer:
        return owner.isInteger() && owner.toInteger() == stored.integer();
    case SqlValue::Type::Real:
        return owner.isNumber() && owner.toReal() == stored.real();
    case SqlValue::Type::Blob:
        return false;
    }
    return false;
}

// The well-formedness shared by restore and reconcile: the owner names this path, is live and
// complete, and the path is the clinic's own media path of the owner's patient.
bool wellFormedOwner(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding, const JsonObject& owner,
                     const QString& filePath)
{
    if (!ImportMediaRepair::hasOwnerVersion(owner) || !owner.value(QStringLiteral("id")).isString()
        || !owner.value(QStringLiteral("patient_id")).isString())
        return false;
    // The owner must name the very path being repaired; otherwise the file would be restored for
    // one document while the checks were made against another.
    const JsonValue& path = owner.value(QStringLiteral("file_path"));
    if (!path.isString() || path.toString() != filePath)
        return false;
    // Live as the document store reads it: no deletion time, or an empty one.
    const JsonValue& deleted = owner.value(QStringLiteral("deleted_at"));
    if (!deleted.isNull() && !(deleted.isString() && deleted.toString().isEmpty()))
        return false;
    const JsonValue& hash = owner.value(QStringLiteral("media_content_hash"));
    if (!hash.isNull() && !hash.isString())
        return false;
    if (!Checks::ownedPath(env, binding, filePath))
        return false;
    // The second path segment must be the owner's patient number once both are in canonical form:
    // in "media/15/scan.jpg" it is "15". The test for empty comes first, so two numbers that both
    // have no canonical form do not count as equal.
    const QString ownerPatient = PatientNumber::canonical(owner.value(QStringLiteral("patient_id")).toString());
    return !ownerPatient.isEmpty() && PatientNumber::canonical(filePath.section(u'/', 1, 1)) == ownerPatient;
}

}  // namespace

// Checks nothing itself. Restore and fromRecord validate the owner, path and hashes before they
// construct a repair, and the other methods rely on that.
ImportMediaRepair::ImportMediaRepair(ImportMediaEnvironment env, LocalDbReadBinding binding, QString filePath,
                                     QString stageId, QString recordValue, QString sealedHash, QString contentHash,
                                     JsonObject owner)
    : _env(std::move(env)), _binding(std::move(binding)), _filePath(std::move(filePath)), _stageId(std::move(stageId)),
      _recordValue(std::move(recordValue)), _sealedHash(std::move(sealedHash)), _contentHash(std::move(contentHash)),
      _owner(std::move(owner))
{
}

QString ImportMediaRepair::keyPrefix(const QString& tenantNamespace)
{
    return kKeyPrefix + Checks::namespaceDigest(tenantNamespace) + u':';
}

QString ImportMediaRepair::key() const { return keyPrefix(_binding.tenantNamespace()) + _stageId; }

bool ImportMediaRepair::hasOwnerVersion(const JsonObject& owner)
{
    for (const QString& key : kOwnerKeys)
        if (!owner.contains(key))
            return false;
    return true;
}

// These three paths are derived from the relative path and the stage id on each call. A repair
// rebuilt from its record therefore finds the same staging file as the one that wrote it.
QString ImportMediaRepair::destination() const { return _env.db->storagePaths().resolveToAbsolutePath(_filePath); }
QString ImportMediaRepair::stagingFile() const { return destination() + kStagingInfix + _stageId; }
QString ImportMediaRepair::stageRelative() const { return _filePath + kStagingInfix + _stageId; }

// Tells whether the document is still exactly the version the repair was made for. The binding is
// checked first and last, so a change during the queries also gives false.
bool ImportMediaRepair::ownerCurrent(Database& tx) const
{
    if (!Checks::currentInTransaction(_env, _binding, tx))
        return false;
    const QString id = _owner.value(QStringLiteral("id")).toString();
    const auto rows = tx.query(
        QStringLiteral("SELECT * FROM local_documents WHERE id = ? AND %1 LIMIT 1").arg(LocalDocumentStore::kLivePredicate),
        {id});
    if (rows.isEmpty())
        return false;
    const SqlRow& row = rows.first();
    // Walks the owner's columns, not the row's, so a column the owner does not mention may hold
    // anything. A column the table lacks is tolerated only when the owner's value for it is null.
    for (const auto& [column, value] : _owner) {
        if (!row.contains(column)) {
            if (!value.isNull())
                return false;
            continue;
        }
        if (!sameValue(value, row.value(column)))
            return false;
    }
    // A tombstone setting for the document's id counts as a deletion even while its row still
    // looks live.
    if (!tx.query(QStringLiteral("SELECT 1 FROM device_settings WHERE key = ? LIMIT 1"),
                  {QStringLiteral("tombstone_document_") + id})
             .isEmpty())
        return false;
    // A patient number may be stored in several equivalent spellings, so the patient is searched
    // under all of them. Without a usable first alias there is nothing to search for and the owner
    // is refused.
    const QStringList aliases = PatientNumber::identifierAliases(_owner.value(QStringLiteral("patient_id")).toString());
    if (aliases.isEmpty() || aliases.first().isEmpty())
        return false;
    QStringList marks;
    QList<SqlValue> args;
    // Builds one placeholder per alias, so three aliases give "?,?,?" and the values themselves
    // stay out of the SQL text.
    for (const QString& alias : aliases) {
        marks << QStringLiteral("?");
        args << SqlValue(alias);
    }
    // Two rows are enough to tell a unique patient from an ambiguous one. Zero or two live matches
    // both refuse the repair.
    const auto patients = tx.query(QStringLiteral("SELECT id FROM patients WHERE (deleted_at IS NULL OR deleted_at = '') "
                                                  "AND patient_number IN (%1) LIMIT 2")
                                       .arg(marks.join(u',')),
                                   args);
    if (patients.size() != 1)
        return false;
    return Checks::currentInTransaction(_env, _binding, tx);
}

// The condition for every step that publishes or deletes the record: the owner is unchanged, the
// record is stored as written, and no row names the staging file. Call it inside the transaction
// that acts on the answer.
bool ImportMediaRepair::authorized(Database& tx) const
{
    return ownerCurrent(tx) && recordStored(tx, key(), _recordValue) && !Checks::referenced(tx, stageRelative())
           && Checks::current(_env, _binding);
}

// Rebuilds a repair from a stored row, or gives nothing when any part is malformed. The caller
// then leaves the row as it is, since its paths and hashes can't be acted on.
std::optional<ImportMediaRepair> ImportMediaRepair::fromRecord(const ImportMediaEnvironment& env,
                                                               const LocalDbReadBinding& binding, const QString& key,
                                                               const QString& value)
{
    const QString prefix = keyPrefix(binding.tenantNamespace());
    if (!key.startsWith(prefix) || !Checks::isStageId(key.mid(prefix.size())))
        return std::nullopt;
    const JsonReader::Result parsed = JsonReader::read(value.toUtf8());
    if (!parsed || !parsed.value.isArray())
        return std::nullopt;
    const JsonArray& items = parsed.value.toArray();
    // The five items are namespace, relative path, sealed hash, content hash and the owner object.
    // A record of another namespace is refused even if its key has the right prefix.
    if (items.size() != 5 || !items.at(0).isString() || items.at(0).toString() != binding.tenantNamespace()
        || !items.at(1).isString() || !items.at(2).isString() || !items.at(3).isString() || !items.at(4).isObject())
        return std::nullopt;
    const QString filePath = items.at(1).toString();
    const QString sealedHash = items.at(2).toString();
    const QString contentHash = items.at(3).toString();
    const JsonObject& owner = items.at(4).toObject();
    if (!Checks::isHash(sealedHash) || !Checks::isHash(contentHash) || !wellFormedOwner(env, binding, owner, filePath))
        return std::nullopt;
    // A null hash in the owner means the document had no recorded content version, so any content
    // hash is accepted. A non-null one must equal the record's.
    const JsonValue& ownerHash = owner.value(QStringLiteral("media_content_hash"));
    if (!ownerHash.isNull() && ownerHash.toString() != contentHash)
        return std::nullopt;
    return ImportMediaRepair(env, binding, filePath, key.mid(prefix.size()), value, sealedHash, contentHash, owner);
}

QString ImportMediaRepair::restore(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                   const JsonObject& owner, QByteArrayView bytes, const QString& filePath)
{
    Checks::requireCurrent(env, binding);
    if (bytes.isEmpty() || !wellFormedOwner(env, binding, owner, filePath))
        throw FormatError(kOwnerInvalid);
    // This hash is of the plain bytes and is compared with the document. The sealed hash below is
    // of the encrypted form and identifies the files on disk, so the two are not interchangeable.
    const QString contentHash = Checks::fingerprint(bytes);
    const JsonValue& ownerHash = owner.value(QStringLiteral("media_content_hash"));
    if (!ownerHash.isNull() && ownerHash.toString() != contentHash)
        throw FormatError(kConflict);
    // Checked before anything is stored, so an absent recovery service leaves no record or staging
    // file. Publish still has to lock the pointer again, because the service can go away in the
    // meantime.
    if (env.mediaRecovery.expired())
        throw StateError(QStringLiteral("import_media_recovery_unavailable"));

    QByteArray sealed = ClinicalMediaStore::seal(filePath, bytes);
    // Clears only the sealed buffer. Unlike a failed first publication, a failed repair keeps its
    // staging file, which a later reconcile can publish.
    const auto wipe = [&] {
        sealed.fill('\0');
        sealed.clear();
    };
    try {
        const QString sealedHash = Checks::fingerprint(sealed);
        const QString stageId = SecureRandom::uuidV4().toLower();
        const QString tenant = binding.tenantNamespace();
        const QString value =
            QString::fromUtf8(JsonWriter::write(JsonArray{tenant, filePath, sealedHash, contentHash, owner}));
        const ImportMediaRepair repair(env, binding, filePath, stageId, value, sealedHash, contentHash, owner);
        const QString destination = repair.destination();
        const QString staging = repair.stagingFile();
        const QString prefix = keyPrefix(tenant);

        // The record is committed before the staging file is written, so a crash between the two
        // leaves a record without a file. Publish recognises that state and settles it.
        ClinicalMediaStore::withFilePublication(destination, [&] {
            Checks::requireCurrent(env, binding);
            if (QFileInfo::exists(destination))
                throw FormatError(kDestinationChanged);
            // One transaction covers the owner check, the search for earlier repairs and the
            // insert, so two repairs of the same path cannot both find it unclaimed.
            binding.database()->transaction([&](Database& tx) {
                if (!repair.ownerCurrent(tx))
                    throw StateError(kOwnerChanged);
                const auto stored = tx.query(
                    QStringLiteral("SELECT key, value FROM device_settings WHERE key GLOB ? LIMIT %1")
                        .arg(kMaxPendingRecords),
                    {prefix + u'*'});
                // Eight pending records refuse a ninth. Below that number the query has returned
                // all of them, so the loop that follows misses no earlier repair of this path.
                if (stored.size() >= kMaxPendingRecords)
                    throw StateError(kNeedsReview);
                for (const SqlRow& row : stored) {
                    const QString earlierValue = row.at(1).toText();
                    const JsonReader::Result parsed = JsonReader::read(earlierValue.toUtf8());
                    // An unreadable record might be a repair of this very path, so it blocks the
                    // new one instead of being passed over.
                    if (!parsed)
                        throw StateError(kAlreadyOwned);
                    const JsonArray& items = parsed.value.toArray();
                    if (!parsed.value.isArray() || items.size() < 2 || items.at(1).toString() != filePath
                        || !items.at(1).isString())
                        continue;
                    // A record of this path is passed over only when its own write broke off and
                    // it is still a repair of exactly this content for exactly this owner.
                    const auto earlier = fromRecord(env, binding, row.at(0).toText(), earlierValue);
                    // The earlier record must parse completely and agree on content and on every
                    // owner member. Otherwise two repairs with different aims would stand for one
                    // path.
                    if (!earlier || earlier->_contentHash != contentHash || !earlier->_owner.sameMembers(owner))
                        throw StateError(kAlreadyOwned);
                    const QString earlierStaging = earlier->stagingFile();
                    // The earlier staging file must exist with a hash other than its record's, the
                    // sign of a write that broke off. If it is missing or complete, the earlier
                    // repair can still be settled by reconcile, so the new one is refused.
                    if (Checks::plainFileType(env, earlierStaging) != Checks::FileType::file
                        || Checks::fileFingerprint(earlierStaging) == earlier->_sealedHash || !earlier->authorized(tx))
                        throw StateError(kAlreadyOwned);
                }
                if (!repair.ownerCurrent(tx))
                    throw StateError(kOwnerChanged);
                tx.execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                           {repair.key(), value});
            });
            env.reached(QStringLiteral("repair.record_inserted"));
            Checks::requireCurrent(env, binding);
            const QString folder = QFileInfo(destination).absolutePath();
            if (!QDir().mkpath(folder))
                throw StateError(QStringLiteral("import_media_staging_failed"));
            // The sealed size is what counts here, since the sealed form is what goes to disk.
            DurableFileWrite::requireFreeSpace(folder, sealed.size());
            Checks::requireCurrent(env, binding);
            ImportMediaChecks::writeStaging(env, staging, sealed, QStringLiteral("repair.staging_half_written"));
            env.reached(QStringLiteral("repair.staging_written"));
        });
        // The staging file and the record stay on a refusal: they belong to the repair, and the
        // next reconcile resumes or settles them (or leaves them for review).
        if (!repair.publish())
            throw FormatError(kRefused);
        wipe();
        return contentHash;
    } catch (...) {
        wipe();
        throw;
    }
}

// Returns true only when this call deleted the record after the file was in place. False covers a
// refusal as well as a repair that had nothing to publish, so the caller can't tell them apart
// from the result.
bool ImportMediaRepair::publish() const
{
    // Here an exception from the checks counts as a refusal, so it is returned as false and not
    // passed on.
    try {
        if (!Checks::current(_env, _binding) || !Checks::ownedPath(_env, _binding, _filePath))
            return false;
    } catch (...) {
        return false;
    }
    // The shared pointer is held until the method returns, so the recovery service stays alive
    // through the queueing and the rename.
    const std::shared_ptr<LocalDbMediaRecovery> recovery = _env.mediaRecovery.lock();
    if (!recovery)
        return false;
    const QString dest = destination();
    const QString staging = stagingFile();
    return ClinicalMediaStore::publishing(dest, [&]() -> bool {
        const Checks::FileType destinationType = Checks::plainFileType(_env, dest);
        const Checks::FileType stagingType = Checks::plainFileType(_env, staging);
        if (destinationType == Checks::FileType::other || stagingType == Checks::FileType::other)
            return false;
        if (destinationType == Checks::FileType::notFound && stagingType == Checks::FileType::notFound) {
            // Interrupted before the staging write: nothing to publish, the record goes.
            _binding.database()->transaction([&](Database& tx) {
                // The paths are looked at again inside the transaction, because the record may go
                // only while neither file exists. Otherwise a file would be left with no record to
                // trace it.
                if (authorized(tx) && !standsAt(dest) && !standsAt(staging)) {
                    tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"),
                               {key(), _recordValue});
                    Checks::requireCurrent(_env, _binding);
                }
            });
            return false;
        }
        // Exactly one of the two files must exist. At the destination, it was renamed by a run
        // that stopped before deleting the record; at the staging path, the rename is still to
        // come. With both present the state is ambiguous and the record stays.
        QString checked;
        if (destinationType == Checks::FileType::file) {
            if (stagingType != Checks::FileType::notFound)
                return false;
            checked = dest;
        } else {
            if (stagingType != Checks::FileType::file)
                return false;
            checked = staging;
        }
        if (Checks::fileFingerprint(checked) != _sealedHash)
            return false;
        // Queued before the rename, so the file never stands at its path without a recovery having
        // been requested. After a crash in between, the record and the staging file are still
        // there and a later publish goes through this step again.
        const bool queued = recovery->enqueueMediaRecoveryForPath(
            _filePath, _contentHash, [this] { return Checks::current(_env, _binding); },
            [this](Database& tx) {
                // This callback returns nothing, so it can refuse only by throwing.
                if (!authorized(tx))
                    throw FormatError(kOwnerChanged);
            });
        if (!queued)
            return false;
        _env.reached(QStringLiteral("repair.recovery_queued"));
        if (destinationType == Checks::FileType::notFound) {
            MediaRestorePublication put;
            put.sealedHash = _sealedHash;
            // The destination is tested again right before the rename, and a dangling link there
            // also stops it.
            put.callback = [&] {
                if (standsAt(dest) || !QFile::rename(staging, dest))
                    throw StateError(QStringLiteral("destination media changed"));
            };
            // Moves the file back to its staging name, where the record can still find it, and
            // only if that name is free.
            put.undo = [&] {
                if (!standsAt(staging))
                    QFile::rename(dest, staging);
            };
            if (!recovery->decisions().publishMediaIfLive(_filePath, put,
                                                                   [this](Database& tx) { return authorized(tx); }))
                return false;
            _env.reached(QStringLiteral("repair.renamed"));
        }
        bool deleted = false;
        // If the owner changed after the rename, the record is kept although the file is in place.
        // The next reconcile then finds a matching destination and a changed owner, and leaves
        // both for review.
        _binding.database()->transaction([&](Database& tx) {
            if (!authorized(tx))
                return;
            const SqlResult result = tx.execute(
                QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"), {key(), _recordValue});
            // Throws before the flag is set, so a changed binding cancels the delete and is never
            // reported as success.
            Checks::requireCurrent(_env, _binding);
            deleted = result.changes == 1;
        });
        if (deleted)
            _env.reached(QStringLiteral("repair.record_deleted"));
        return deleted;
    });
}

void ImportMediaRepair::reconcile(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding)
{
    const auto reconcileRecord = [&](const QString& key, const QString& value) {
        // A row that can't be rebuilt into a repair is passed over with its record and files
        // unchanged.
        const auto repair = fromRecord(env, binding, key, value);
        if (!repair)
            return;
        const QString dest = repair->destination();
        const QString staging = repair->stagingFile();
        // What the record's own staging copy and the owner say now, read together.
        bool resume = false;
        ClinicalMediaStore::withFilePublication(dest, [&] {
            const Checks::FileType destinationType = Checks::plainFileType(env, dest);
            const Checks::FileType stagingType = Checks::plainFileType(env, staging);
            if (destinationType == Checks::FileType::other || stagingType == Checks::FileType::other)
                return;
            // A hash mismatch on the staging file means a partial write. On the destination, the
            // same mismatch means the file belongs to something else. The two lead to different
            // outcomes below, so they are kept apart.
            const bool brokenStaging = stagingType == Checks::FileType::file
                                       && Checks::fileFingerprint(staging) != repair->_sealedHash;
            const bool foreignDestination = destinationType == Checks::FileType::file
                                            && Checks::fileFingerprint(dest) != repair->_sealedHash;
            binding.database()->transaction([&](Database& tx) {
                // The rows were read before the lock was taken, so a record settled in the
                // meantime must not be resumed.
                if (!Checks::currentInTransaction(env, binding, tx)
                    || !recordStored(tx, repair->key(), repair->_recordValue))
                    return;
                // The document was edited, deleted or tombstoned, its patient is gone or not
                // unique, or another file now stands at the path: nothing is published, and the
                // record and its staging copy stay for review.
                if (!repair->ownerCurrent(tx) || foreignDestination)
                    return;
                if (brokenStaging) {
                    // A write that broke off: this repair's own copy, named by nothing. It
                    // goes, and the repair settles as one that never staged.
                    if (Checks::referenced(tx, repair->stageRelative()) || !Checks::removeFile(staging))
                        return;
                }
                resume = true;
            });
        });
        // Called after the lock is released. If a broken staging file was just removed and the
        // destination is free, publish finds neither file and deletes the record. If the staging
        // copy was whole, it carries the repair through to the end.
        if (resume)
            (void)repair->publish();
    };
    // The prefix limits the pass to this binding's namespace, and the cap is the one restore
    // enforces when it adds a record.
    Checks::forEachStoredRecord(env, binding, keyPrefix(binding.tenantNamespace()), kMaxPendingRecords, reconcileRecord);
}
