/*
 * Converts a plaintext SQLite file to an encrypted one and checks that the key is really enforced.
 * The conversion works on a scratch file beside the database and reports problems as an outcome,
 * whereas the proof throws. Inside the conversion, one flag records whether the swap has happened:
 * before it, a failure removes the scratch files and undoes the kept names; after it, the result
 * counts as migrated whatever else fails. Both paths rely on the 16-byte file header to recognise
 * plaintext.
 */
#include "services/desktop_database_encryption.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_buffer.h"
#include "runtime/state_error.h"
#include "services/database_not_encrypted.h"
#include "services/no_replace_file_moves.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray DesktopDatabaseEncryption::kFirstProbeKey = QByteArrayLiteral("halvyra-encryption-probe-keya");
const QByteArray DesktopDatabaseEncryption::kSecondProbeKey = QByteArrayLiteral("halvyra-encryption-probe-keyb");

QByteArray DesktopDatabaseEncryption::probeCipherKey(const QByteArray& probe)
{
    // SHA-256 gives 32 bytes, so the text is x', 64 hex digits and a closing quote: 67 characters.
    return QByteArrayLiteral("x'") + ByteCodecs::hexEncode(CryptoPrimitives::sha256(probe)).toLatin1() + QByteArrayLiteral("'");
}

namespace {

// The explicit length keeps the closing zero byte: 15 visible characters plus the zero make 16.
// Built without it, the array would stop at 15 and never equal the 16 bytes read from a file.
const QByteArray kPlainHeader("SQLite format 3\0", 16);

QByteArray native(const QString& path) { return QFile::encodeName(path); }

std::shared_ptr<Database> openPlain(DatabaseFactory& factory, const QString& path)
{
    DatabaseOpenOptions options;
    options.singleInstance = false;
    return factory.open(path, std::move(options));
}

std::shared_ptr<Database> openKeyed(DatabaseFactory& factory, const QString& path, QByteArrayView key, bool readOnly)
{
    DatabaseOpenOptions options;
    options.key = SecureBuffer(key);
    options.readOnly = readOnly;
    options.singleInstance = false;
    return factory.open(path, std::move(options));
}

// Used on failure paths, where the pointer may already be null. An error from close is swallowed
// so that it can't replace the failure being handled, and the caller's pointer ends up empty.
void closeQuietly(std::shared_ptr<Database>& db)
{
    if (!db)
        return;
    try {
        db->close();
    } catch (...) {
    }
    db.reset();
}

QString describe(const std::exception& e)
{
    if (const auto* h = dynamic_cast<const HalvyraError*>(&e))
        return h->message();
    return QString::fromUtf8(e.what());
}

// A byte-for-byte copy that is on the disk before it is used.
void copyFile(const QString& from, const QString& to)
{
    const int in = ::open(native(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw StateError(QStringLiteral("Could not read the plaintext database for its copy."));
    // O_EXCL makes the call fail when the name exists, so a copy can't overwrite another file.
    // Mode 0600 limits the plaintext copy to its owner.
    const int out = ::open(native(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        throw StateError(QStringLiteral("Could not create the scratch copy of the plaintext database."));
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        // A write may take fewer bytes than asked. If 65536 were read and the first write took
        // 40000, the next one starts at offset 40000 and asks for the remaining 25536.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    if (ok && ::fsync(out) != 0)
        ok = false;
    ::close(in);
    // Closing can report a delayed write error, so its result counts towards success too.
    if (::close(out) != 0)
        ok = false;
    if (!ok)
        throw StateError(QStringLiteral("Could not copy the plaintext database."));
}

// A read-only descriptor is enough, because fsync flushes the file's data whichever descriptor
// wrote it.
void syncFile(const QString& path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw StateError(QStringLiteral("Could not reach the encrypted copy."));
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0)
        throw StateError(QStringLiteral("Could not flush the encrypted copy to the disk."));
}

// Gives -1 for a missing file, so a test for more than zero treats absent and empty files alike. A
// symbolic link is measured itself, not its target.
qint64 fileSize(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

// The scratch copy and every file the database layer may have made beside it.
void deleteScratchFamily(const QString& scratch)
{
    // The empty suffix stands for the scratch file itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal", "-hvrekey", "-hvrekey-journal", "-hvrekey-ready"})
        DesktopDatabaseEncryption::deleteScratch(scratch + QLatin1String(suffix));
}

}  // namespace

bool DesktopDatabaseEncryption::isPlaintextDatabase(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(16);
    return head == kPlainHeader;
}

bool DesktopDatabaseEncryption::isPragmaSafeKey(QByteArrayView key)
{
    if (key.isEmpty())
        return false;
    for (char c : key) {
        // Quotes, spaces and every non-ASCII byte fail here, so the key can't end a quoted string
        // early.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::map<QString, qint64> DesktopDatabaseEncryption::rowCounts(Database& db)
{
    std::map<QString, qint64> counts;
    const auto tables = db.query(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const auto& row : tables) {
        const QString name = row.at(0).toText();
        if (name.isEmpty())
            continue;
        // A name from the file's own catalogue, quoted as an identifier (never a value).
        QString quoted = name;
        // A table called a"b is queried as "a""b", which keeps the quote inside the identifier.
        quoted.replace(u'"', QStringLiteral("\"\""));
        const auto value = db.queryValue(QStringLiteral("SELECT count(*) AS c FROM \"") + quoted + u'"');
        counts[name] = value.isNull() ? 0 : value.toInteger();
    }
    return counts;
}

// Missing tables are reported first and all together; otherwise the first differing count in name
// order is. With visits at 4 before and 3 after, the text is "visits: 4 rows before, 3 after".
// Tables found only in the second map are not reported.
std::optional<QString> DesktopDatabaseEncryption::describeMismatch(const std::map<QString, qint64>& before,
                                                                    const std::map<QString, qint64>& after)
{
    QStringList absent;
    for (const auto& [table, count] : before) {
        if (!after.count(table))
            absent.append(table);
    }
    if (!absent.isEmpty())
        return QStringLiteral("tables absent after export: ") + absent.join(QStringLiteral(", "));
    for (const auto& [table, count] : before) {
        const auto it = after.find(table);
        const qint64 afterCount = it == after.end() ? 0 : it->second;
        if (count != afterCount)
            return table + QStringLiteral(": ") + QString::number(count) + QStringLiteral(" rows before, ")
                   + QString::number(afterCount) + QStringLiteral(" after");
    }
    return std::nullopt;
}

void DesktopDatabaseEncryption::deleteScratch(const QString& path)
{
    ::unlink(native(path).constData());
}

PlaintextMigrationReport DesktopDatabaseEncryption::migrateIfPlaintext(DatabaseFactory& factory,
                                                                       const SecureBuffer& key, const QString& path,
                                                                       const Clock& clock)
{
    PlaintextMigrationReport report;
    if (!isPlaintextDatabase(path))
        return report;

    // Microseconds become milliseconds, and both names share the stamp. Keeping the scratch file
    // in the database's own directory lets the later rename stay within one file system, which an
    // atomic replace requires.
    const QString stamp = QString::number(clock.now().micros() / 1000);
    const QString scratch = path + QStringLiteral(".encrypting-") + stamp + QStringLiteral(".tmp");
    const QString kept = path + QStringLiteral(".pre-encryption-") + stamp + QStringLiteral(".bak");
    // The copy below refuses an existing target, so leftovers under this name have to go first.
    deleteScratchFamily(scratch);

    std::shared_ptr<Database> db;
    QStringList keptNames;  // second names made for the plaintext files before the swap
    std::map<QString, qint64> after;
    bool swapped = false;
    try {
        // Tested inside the try block, so a bad key becomes a failed report before the database is
        // opened.
        if (!isPragmaSafeKey(key.view()))
            throw StateError(QStringLiteral("The stored database key has an unexpected shape."));

        db = openPlain(factory, path);
        const auto before = rowCounts(*db);
        // Only the main file is copied next. Rows still sitting in the write-ahead log would be
        // missing from the copy without this checkpoint.
        db->query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db->close();
        db.reset();

        copyFile(path, scratch);

        db = openPlain(factory, scratch);
        db->rekey(key.view());
        db->close();
        db.reset();

        if (isPlaintextDatabase(scratch))
            throw DatabaseNotEncrypted(
                QStringLiteral("PRAGMA rekey left the file unencrypted, so this build is not honouring the key."));

        // Opening again under the key makes the counts come from the encrypted pages, not from the
        // connection that wrote them.
        db = openKeyed(factory, scratch, key.view(), false);
        after = rowCounts(*db);
        // The swap renames the main scratch file alone and its side files are deleted afterwards,
        // so everything must be in the main file by now.
        db->query(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        db->close();
        db.reset();

        // This failure returns directly and keeps the counts from the copy; failures that pass
        // through the catch block carry a detail but no counts.
        if (auto mismatch = describeMismatch(before, after)) {
            deleteScratchFamily(scratch);
            report.outcome = PlaintextMigrationOutcome::failed;
            report.rowCounts = after;
            report.failureDetail = *mismatch;
            return report;
        }

        // The swap. The plaintext write-ahead log was folded into the main file above; one
        // that holds anything now belongs to a writer we do not know of, and is not ours to
        // set aside without its data.
        for (const char* side : {"-wal", "-journal"}) {
            if (fileSize(path + QLatin1String(side)) > 0)
                throw StateError(QStringLiteral("The plaintext database is still being written."));
        }
        // After the link, both names lead to the same file, so replacing the database name later
        // leaves the plaintext reachable under the kept one. A name already taken stops the
        // conversion; any other link failure falls back to a full copy.
        if (auto failure = NoReplaceFileMoves::hardLink(path, kept)) {
            if (NoReplaceFileMoves::entryExists(kept))
                throw StateError(QStringLiteral("The kept plaintext name is already taken."));
            copyFile(path, kept);  // a file system without hard links
        }
        // Recorded before the side files move, so that a failure among them also undoes this name.
        keptNames.append(kept);
        // SQLite finds side files by the database's name, so plaintext ones left here would sit
        // beside the encrypted file.
        for (const char* side : {"-wal", "-shm"}) {
            const QString from = path + QLatin1String(side);
            if (!NoReplaceFileMoves::entryExists(from))
                continue;
            const QString to = kept + QLatin1String(side);
            if (auto failure = NoReplaceFileMoves::rename(from, to))
                throw StateError(QStringLiteral("Could not keep the plaintext side file: ") + *failure);
            keptNames.append(to);
        }
        // The contents must reach the disk before the name does, or a crash could leave the
        // database name on an incomplete file.
        syncFile(scratch);
        if (::rename(native(scratch).constData(), native(path).constData()) != 0)
            throw StateError(QStringLiteral("Could not put the encrypted database in place."));
        // Set directly after the rename, because from here on the scratch name is gone and undoing
        // would remove the kept plaintext.
        swapped = true;
        // Flushing the directory makes the rename itself survive a power loss.
        NoReplaceFileMoves::syncDirectory(QFileInfo(path).absolutePath());
        for (const char* side : {"-wal", "-shm"})
            deleteScratch(scratch + QLatin1String(side));

        report.outcome = PlaintextMigrationOutcome::migrated;
        report.rowCounts = after;
        report.keptPlaintextPath = kept;
        return report;
    } catch (const std::exception& e) {
        // The connection is closed before its scratch files are deleted.
        closeQuietly(db);
        if (!swapped) {
            deleteScratchFamily(scratch);
            // Undo the second names: the plaintext files are still where they were. A side file
            // that was moved goes back under its own name.
            for (const QString& name : keptNames) {
                // The kept name is removed only while the database name still exists, so the
                // plaintext's last name is not deleted.
                if (name == kept) {
                    if (NoReplaceFileMoves::entryExists(path))
                        deleteScratch(kept);
                } else {
                    // Cutting off the kept name leaves the suffix:
                    // clinic.db.pre-encryption-5.bak-wal yields "-wal" and returns to
                    // clinic.db-wal.
                    NoReplaceFileMoves::rename(name, path + name.mid(kept.size()));
                }
            }
        }
        // Starts from an empty report, dropping whatever was filled in before the exception.
        report = PlaintextMigrationReport{};
        if (swapped) {
            // Only the tidying after the swap can fail here; the conversion itself is done.
            report.outcome = PlaintextMigrationOutcome::migrated;
            report.rowCounts = after;
            report.keptPlaintextPath = kept;
        } else {
            report.outcome = PlaintextMigrationOutcome::failed;
            report.failureDetail = describe(e);
        }
        return report;
    }
}

void DesktopDatabaseEncryption::assertEncrypted(DatabaseFactory& factory, const SecureBuffer& key, const QString& path)
{
    if (!QFileInfo::exists(path))
        return;
    if (isPlaintextDatabase(path))
        throw DatabaseNotEncrypted(QStringLiteral("The clinical database at ") + path
                                   + QStringLiteral(" is a plaintext SQLite file. Refusing to continue: every patient "
                                                    "record written from here would be stored unencrypted."));
    // Were the clinic's key equal to the first probe, the file would rightly open and look
    // unprotected; the other probe is then used.
    const QByteArray& probe = key.constantTimeEquals(kFirstProbeKey) ? kSecondProbeKey : kFirstProbeKey;
    // The probe is handed to the page cipher as a raw key: a wrong key either way, which the
    // layer must refuse just the same, without the passphrase form's key derivation on every open.
    const QByteArray probeKey = probeCipherKey(probe);
    std::shared_ptr<Database> db;
    try {
        db = openKeyed(factory, path, probeKey, true);
        // SQLite may open a file without reading it, so this query forces a page to be read and
        // the key to be tested.
        db->queryValue(QStringLiteral("SELECT count(*) FROM sqlite_master"));
    } catch (...) {
        closeQuietly(db);
        return;  // the key is enforced
    }
    // The throw stands outside the try block, as the catch above would otherwise take it for a
    // refused key.
    closeQuietly(db);
    throw DatabaseNotEncrypted(QStringLiteral("The clinical database at ") + path
                               + QStringLiteral(" opened and read its schema under a key it was not created with, so "
                                                "the key is not being enforced."));
}
