/*
 * Journals recovered files in device_settings and clears up after adoptions that did not commit.
 * withMediaRecoveryAdoptionStaging takes the slot and runs the action between two reconciliations;
 * inside the action a caller reserves a file, writes it, then completes it in the transaction that
 * stores the adopting row. Reserving and completing both throw while the slot is free.
 * Reconciliation checks path, seal, hash and references before it deletes a file, and a failed
 * check leaves file and record in place.
 */
#include "services/local_db/local_db_media_recovery_staging.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/security/crypto_primitives.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"
#include "storage/sql_row.h"
#include "storage/sql_value.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <future>
#include <mutex>

const QString LocalDbMediaRecoveryStaging::kKeyPrefix = QStringLiteral("media_recovery_adoption_staging_v1:");

namespace {

const QString kGlob = QStringLiteral("media_recovery_adoption_staging_v1:*");

// Upper-case hex is refused, because hashes are compared as plain text.
bool isHash(const QString& text) { return text.size() == 64 && ByteCodecs::isLowerHex(text); }

// The DELETE statements match this text exactly, so reserving and completing must both build it
// here; a change of format would strand records already stored.
QString valueOf(const QString& tenant, const QString& path, const QString& hash)
{
    return QString::fromUtf8(JsonWriter::write(JsonValue(JsonArray{tenant, path, hash})));
}

// Frees the slot on every way out of the scope, exceptions included.
struct SlotRelease {
    std::atomic<bool>& slot;
    ~SlotRelease() { slot = false; }
};

}  // namespace

LocalDbMediaRecoveryStaging::LocalDbMediaRecoveryStaging(LocalDbService& service) : _service(service) {}

// The key has a fixed length whatever the path, and the same path gives the same key, so a file
// has one possible record.
QString LocalDbMediaRecoveryStaging::recoveryStagingKey(const QString& relativePath)
{
    return kKeyPrefix + ByteCodecs::hexEncode(CryptoPrimitives::sha256(relativePath.toUtf8()));
}

// Accepts five segments such as a/b/c/images/recovered-<version 4 UUID>.jpg, with the UUID in
// lower case and the extension optional. The path must also be owned under one of the clinic's
// storage keys; if those cannot be read the answer is false, so nothing is reserved or removed.
bool LocalDbMediaRecoveryStaging::validRecoveryStagingPath(const QString& path)
{
    static const QRegularExpression name(QStringLiteral(
        "^recovered-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}(\\.[A-Za-z0-9]{1,16})?$"));
    const QStringList segments = path.split(u'/');
    if (segments.size() != 5 || !name.match(segments.last()).hasMatch())
        return false;
    if (segments[3] != QLatin1String("images") && segments[3] != QLatin1String("documents"))
        return false;
    QStringList keys;
    try {
        keys = _service.getClinicalMediaStorageKeys();
    } catch (const std::exception&) {
        return false;
    }
    for (const QString& key : keys) {
        if (StoragePathManager::isOwnedPatientMediaPathForStorageKey(path, key, segments[1]))
            return true;
    }
    return false;
}

void LocalDbMediaRecoveryStaging::withMediaRecoveryAdoptionStaging(const LocalDbReadBinding& binding,
                                                                    const std::function<void()>& action)
{
    // A held slot fails at once instead of waiting, so a nested call from within the action throws
    // too.
    bool expected = false;
    if (!_slot.compare_exchange_strong(expected, true))
        throw StateError(QStringLiteral("media_adoption_busy"));
    SlotRelease release{_slot};
    // The failure is kept so that the second reconciliation runs after a failed action as well.
    // That pass's own errors are swallowed, so they neither hide the action's error nor turn a
    // success into a failure.
    std::exception_ptr failure;
    try {
        if (!_service.isReadBindingCurrent(binding))
            throw StateError(QStringLiteral("media_adoption_binding_changed"));
        reconcileMediaRecoveryStaging(binding);
        action();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        reconcileMediaRecoveryStaging(binding);
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

void LocalDbMediaRecoveryStaging::reserveMediaRecoveryAdoptionFile(const LocalDbReadBinding& binding,
                                                                    const QString& path, const QString& hash)
{
    if (!_slot || !validRecoveryStagingPath(path) || !isHash(hash))
        throw StateError(QStringLiteral("media_adoption_staging_invalid"));
    binding.database()->transaction([&](Database& tx) {
        if (!_service.commitPath().isReadBindingCurrentInTransaction(binding, tx))
            throw StateError(QStringLiteral("media_adoption_binding_changed"));
        // The LIMIT equals kMaxRecords and has to change with it: seven records leave room for one
        // more, eight throw.
        const auto rows = tx.query(QStringLiteral("SELECT key FROM device_settings WHERE key GLOB ? LIMIT 8"), {kGlob});
        if (rows.size() >= kMaxRecords)
            throw StateError(QStringLiteral("media_adoption_staging_full"));
        // OR ABORT makes a key conflict fail instead of replacing the record of an earlier file.
        tx.execute(QStringLiteral("INSERT OR ABORT INTO device_settings (key, value) VALUES (?, ?)"),
                   {recoveryStagingKey(path), valueOf(binding.tenantNamespace(), path, hash)});
    });
}

void LocalDbMediaRecoveryStaging::completeMediaRecoveryAdoptionFile(Database& tx, const LocalDbReadBinding& binding,
                                                                     const QString& path, const QString& hash)
{
    const QString changed = QStringLiteral("media_adoption_staging_changed");
    if (!_slot || !_service.commitPath().isReadBindingCurrentInTransaction(binding, tx))
        throw StateError(changed);
    // Runs on the caller's transaction, so a rollback of the adopting row brings the record back.
    // A different tenant, path or hash matches nothing and throws.
    const SqlResult result = tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"),
                                        {recoveryStagingKey(path), valueOf(binding.tenantNamespace(), path, hash)});
    if (result.changes != 1)
        throw StateError(changed);
}

void LocalDbMediaRecoveryStaging::reconcileMediaRecoveryStaging(const LocalDbReadBinding& binding)
{
    if (!_service.isReadBindingCurrent(binding))
        return;
    const auto rows = binding.database()->query(
        QStringLiteral("SELECT key, value FROM device_settings WHERE key GLOB ? ORDER BY key LIMIT 8"), {kGlob});
    for (const SqlRow& row : rows) {
        // One unreadable or failing record must not keep the others from being reconciled; it
        // stays for a later pass.
        try {
            reconcileRecord(binding, row.at(0).toText(), row.at(1).toText());
        } catch (const std::exception&) {
        }
    }
}

// Returns true only when the record was deleted. Records of another tenant namespace, or whose key
// is not the hash of the path they hold, are left untouched.
bool LocalDbMediaRecoveryStaging::reconcileRecord(const LocalDbReadBinding& binding, const QString& key,
                                                  const QString& value)
{
    const JsonReader::Result read = JsonReader::read(value.toUtf8());
    if (!read || !read.value.isArray() || read.value.toArray().size() != 3)
        return false;
    const JsonArray& list = read.value.toArray();
    if (!list.at(0).isString() || *list.at(0).stringPtr() != binding.tenantNamespace() || !list.at(1).isString()
        || !list.at(2).isString())
        return false;
    const QString path = *list.at(1).stringPtr();
    const QString hash = *list.at(2).stringPtr();
    if (key != recoveryStagingKey(path) || !isHash(hash) || !validRecoveryStagingPath(path))
        return false;

    const QString local = _service.toLocalPath(path);
    bool removed = false;
    ClinicalMediaStore::withFilePublication(local, [&] {
        const QFileInfo info(local);
        // exists() follows links, so a dangling link reports false; isSymLink() makes it count as
        // present, and it is then left alone. With nothing at the path the content checks are
        // skipped and only the record can go.
        const bool present = info.exists() || info.isSymLink();
        if (present) {
            if (info.isSymLink() || !info.isFile())
                return;
            // The two paths differ when a directory on the way is a link; such a file is left.
            // Letter case is ignored. The size limit comes before readAll, so an oversized file is
            // never loaded.
            const QString resolved = QDir::cleanPath(info.canonicalFilePath()).toLower();
            const QString absolute = QDir::cleanPath(info.absoluteFilePath()).toLower();
            if (resolved != absolute || info.size() > kMaxSealedBytes)
                return;
            QFile file(local);
            if (!file.open(QIODevice::ReadOnly))
                return;
            QByteArray stored = file.readAll();
            SecureBuffer sealed = SecureBuffer::takeFrom(stored);
            if (!ClinicalMediaStore::looksEncrypted(sealed.view()))
                return;
            SecureBuffer plain = ClinicalMediaStore::open(path, sealed.view());
            sealed.clear();
            // Content of 65536 bytes or more is hashed on another thread, but get() waits for it
            // here, so the reference to plain stays valid.
            const QString actual = plain.size() < 65536
                ? clinicalMediaContentHash(plain.view())
                : std::async(std::launch::async, [&plain] { return clinicalMediaContentHash(plain.view()); }).get();
            plain.clear();
            if (actual != hash)
                return;
        }
        binding.database()->transaction([&](Database& tx) {
            if (!_service.commitPath().isReadBindingCurrentInTransaction(binding, tx))
                return;
            // The record was listed before this transaction began; if it has been completed or
            // changed since, the file must stay.
            if (tx.query(QStringLiteral("SELECT 1 FROM device_settings WHERE key = ? AND value = ?"), {key, value}).isEmpty())
                return;
            // Deleted rows count as references too, since deleted_at is not tested. The path is
            // looked for in every text value of a payload at any depth, and invalid JSON is
            // replaced by an empty array so that json_tree does not fail the query.
            const bool referenced =
                !tx.query(QStringLiteral("SELECT 1 FROM patients WHERE profile_photo_path = ? LIMIT 1"), {path}).isEmpty()
                || !tx.query(QStringLiteral("SELECT 1 FROM local_documents WHERE file_path = ? LIMIT 1"), {path}).isEmpty()
                || (tx.tableExists(QStringLiteral("clinical_resources"))
                    && !tx.query(QStringLiteral("SELECT 1 FROM clinical_resources AS r, json_tree(CASE WHEN "
                                                "json_valid(r.payload_json) THEN r.payload_json ELSE '[]' END) AS t "
                                                "WHERE t.type = 'text' AND t.atom = ? LIMIT 1"),
                                 {path})
                            .isEmpty());
            if (referenced || !_service.commitPath().isReadBindingCurrentInTransaction(binding, tx))
                return;
            // The file goes before the record. If the removal fails, the throw keeps the record;
            // if the program stops before the commit, the next pass finds no file and deletes the
            // record alone.
            if (present && !QFile::remove(local))
                throw StateError(QStringLiteral("media_adoption_orphan_delete_failed"));
            tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ? AND value = ?"), {key, value});
            removed = true;
        });
    });
    return removed;
}

std::optional<int> LocalDbMediaRecoveryStaging::retryMediaRecoveryAdoptionStaging(
    const std::optional<LocalDbReadBinding>& expectedBinding)
{
    try {
        if (_slot)
            return std::nullopt;
        const std::optional<LocalDbReadBinding> binding = expectedBinding ? expectedBinding : _service.captureReadBinding();
        if (!binding)
            return std::nullopt;
        // The empty action stages nothing; the call is made for its reconciliations.
        withMediaRecoveryAdoptionStaging(*binding, [] {});
        if (!_service.isReadBindingCurrent(*binding))
            return std::nullopt;
        // Counts records of every tenant namespace, and the binding is checked on both sides of
        // the query so that a count from a replaced database is not returned.
        const qint64 pending =
            binding->database()
                ->queryValue(QStringLiteral("SELECT COUNT(*) AS pending FROM device_settings WHERE key GLOB ?"), {kGlob})
                .toInteger();
        if (!_service.isReadBindingCurrent(*binding))
            return std::nullopt;
        return int(pending);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
