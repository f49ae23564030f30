/*
 * Answers whether an import may still touch the clinic's media, and does the hashing, staging and
 * deleting that goes with it. The checks rest on current(), which compares the binding with the
 * open database; it is repeated after reads that take time, because the clinic can change
 * meanwhile. Paths are judged by shape and owner, by the records that name them, and by what
 * stands on disk. Failures differ by method: some throw StateError, some answer false, and the
 * record walk swallows them.
 */
#include "services/legacy_import/import_media_checks.h"

#include "runtime/state_error.h"
#include "services/backup/clinic_file_digest.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_service.h"
#include "services/security/crypto_primitives.h"
#include "services/security/short_lived_worker.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>
#include <QRegularExpression>

namespace {

const QStringList kImportKinds{QStringLiteral("images"), QStringLiteral("documents"), QStringLiteral("prescriptions")};

QString sha256Hex(QByteArrayView bytes) { return QString::fromLatin1(CryptoPrimitives::sha256(bytes).toHex()); }

}  // namespace

bool ImportMediaChecks::current(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding)
{
    if (!env.db)
        return false;
    LocalDbService& db = *env.db;
    // The binding's handle is tested for null first, so that a closed database and an empty
    // binding do not compare as equal. The generation catches a change that leaves the same handle
    // open.
    return !db.commitPath().tenantBindingTransitionActive() && binding.database()
           && db.database() == binding.database() && db.readBindingGeneration() == binding.generation();
}

void ImportMediaChecks::requireCurrent(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding)
{
    if (!current(env, binding))
        throw StateError(QStringLiteral("import_media_binding_changed"));
}

bool ImportMediaChecks::currentInTransaction(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                             Database& tx)
{
    if (!current(env, binding))
        return false;
    // The stored tenant row, read through the caller's transaction.
    if (!env.db->commitPath().isReadBindingCurrentInTransaction(binding, tx))
        return false;
    // Checked again because the binding may have gone stale while the tenant row was being read.
    return current(env, binding);
}

// Needs a non-null env.db. For "k/p/d/images/a.jpg" the split gives five segments, with the
// patient "p" at index 1 and the kind "images" at index 3; one segment more or less is refused
// before the database is asked.
bool ImportMediaChecks::ownedPath(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                  const QString& path)
{
    const QStringList segments = path.split(u'/');
    if (segments.size() != 5 || !kImportKinds.contains(segments.at(3)))
        return false;
    const QStringList keys = env.db->getClinicalMediaStorageKeys();
    // The keys come from whichever clinic is open at that moment, so they count only if the
    // binding is still current after the read.
    requireCurrent(env, binding);
    for (const QString& key : keys)
        if (StoragePathManager::isOwnedPatientMediaPathForStorageKey(path, key, segments.at(1)))
            return true;
    return false;
}

bool ImportMediaChecks::referenced(Database& executor, const QString& path)
{
    // One query, first hit wins. A clinical resource whose payload is not JSON counts as naming
    // the path when its text holds it: a file is never taken from under a record that might
    // name it.
    QString sql = QStringLiteral(
        "SELECT EXISTS (SELECT 1 FROM patients WHERE profile_photo_path = ?1) "
        "OR EXISTS (SELECT 1 FROM local_documents WHERE file_path = ?1)");
    // SQLite rejects a statement that names a missing table, so these clauses are added only when
    // the table exists. They reuse ?1, so the path is still bound once.
    if (executor.tableExists(QStringLiteral("clinical_resources")))
        sql += QStringLiteral(
            " OR EXISTS (SELECT 1 FROM clinical_resources r, json_tree(r.payload_json) t "
            "WHERE json_valid(r.payload_json) AND t.type = 'text' AND t.atom = ?1)"
            " OR EXISTS (SELECT 1 FROM clinical_resources WHERE NOT json_valid(payload_json) "
            "AND instr(payload_json, ?1) > 0)");
    return executor.queryValue(sql, {path}).toInteger() != 0;
}

ImportMediaChecks::FileType ImportMediaChecks::plainFileType(const ImportMediaEnvironment& env, const QString& file)
{
    const QFileInfo info(file);
    // exists() follows links, so a link whose target is gone looks absent. It is reported as
    // other, because something does stand at that path.
    if (!info.exists())
        return info.isSymLink() ? FileType::other : FileType::notFound;
    if (!info.isFile())
        return FileType::other;
    const QString root = QDir::cleanPath(env.db->clinicalDataRoot().resolveClinicalDataRoot());
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    // The added slash keeps a sibling out: with root "/data/clinic", the path
    // "/data/clinic2/a.jpg" does not match.
    if (root.isEmpty() || !absolute.startsWith(root + u'/'))
        return FileType::other;
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realRoot.isEmpty())
        return FileType::other;
    // The root itself may be reached through a link, so its real path replaces the prefix. With
    // "/data" leading to "/vol/data", the file "/data/k/a.jpg" must resolve to
    // "/vol/data/k/a.jpg"; a link below the root leading elsewhere gives a different path and is
    // refused. Differences in letter case are accepted.
    const QString expected = QDir::cleanPath(realRoot + absolute.mid(root.size()));
    const QString real = QDir::cleanPath(info.canonicalFilePath());
    if (real.isEmpty() || expected.compare(real, Qt::CaseInsensitive) != 0)
        return FileType::other;
    return FileType::file;
}

QString ImportMediaChecks::fingerprint(QByteArrayView bytes)
{
    if (bytes.size() < kWorkerHashBytes)
        return sha256Hex(bytes);
    QString out;
    // The worker reads the caller's bytes and writes a local by reference, so this relies on run()
    // returning only after the work is done. 65,535 bytes are hashed on the calling thread, 65,536
    // here.
    ShortLivedWorker::run(QStringLiteral("import-media-hash"), [&out, bytes] { out = sha256Hex(bytes); });
    return out;
}

QString ImportMediaChecks::fileFingerprint(const QString& file)
{
    QString out;
    ShortLivedWorker::run(QStringLiteral("import-media-hash"),
                          [&out, file] { out = ClinicFileDigest::sha256File(file).sha256; });
    return out;
}

QString ImportMediaChecks::namespaceDigest(const QString& tenantNamespace)
{
    return sha256Hex(tenantNamespace.toUtf8());
}

bool ImportMediaChecks::isStageId(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Upper-case digits are refused, which fits the lower-case text that toHex() produces in
// sha256Hex.
bool ImportMediaChecks::isHash(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

// The result is judged by what is left on disk, not by what remove() answers: a file that was
// already gone counts as removed, while a remaining broken link does not.
bool ImportMediaChecks::removeFile(const QString& file)
{
    QFile::remove(file);
    const QFileInfo after(file);
    return !after.exists() && !after.isSymLink();
}

void ImportMediaChecks::writeStaging(const ImportMediaEnvironment& env, const QString& file, const QByteArray& sealed,
                                     const QString& halfWrittenPoint)
{
    QFile out(file);
    // NewOnly makes the open fail when the file exists, so an earlier staging file is never
    // overwritten.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw StateError(QStringLiteral("import_media_staging_failed"));
    const qsizetype half = sealed.size() / 2;
    // The flush hands the first half to the system before the point is reported, so the file
    // really is half written there. For 5 bytes the halves are 2 and 3.
    bool ok = out.write(sealed.constData(), half) == half && out.flush();
    if (ok) {
        env.reached(halfWrittenPoint);
        const qsizetype rest = sealed.size() - half;
        // The order matters: flush() empties Qt's buffer into the file, and only then can fsync()
        // force those bytes to the disk.
        ok = out.write(sealed.constData() + half, rest) == rest && out.flush() && ::fsync(out.handle()) == 0;
    }
    out.close();
    // A partly written file stays in place after this failure; a new attempt at the same path
    // fails until it is removed.
    if (!ok)
        throw StateError(QStringLiteral("import_media_staging_failed"));
}

void ImportMediaChecks::forEachStoredRecord(const ImportMediaEnvironment& env, const LocalDbReadBinding& binding,
                                            const QString& prefix, int limit,
                                            const std::function<void(const QString& key, const QString& value)>& each)
{
    try {
        if (!current(env, binding))
            return;
        // The prefix becomes part of a GLOB pattern, so it must not contain *, ? or [. The limit
        // applies before the type check below, so rows skipped there use it up too. Rows past the
        // limit are not seen in this pass.
        const auto rows = binding.database()->query(
            QStringLiteral("SELECT key, value FROM device_settings WHERE key GLOB ? ORDER BY key LIMIT %1").arg(limit),
            {prefix + u'*'});
        for (const SqlRow& row : rows) {
            try {
                if (row.at(0).type() != SqlValue::Type::Text || row.at(1).type() != SqlValue::Type::Text)
                    continue;
                each(row.at(0).text(), row.at(1).text());
            } catch (...) {
                // One record's failure leaves it for the next pass; the others go on.
            }
        }
    } catch (...) {
    }
}
