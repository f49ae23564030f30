/*
 * Builds and re-reads an encrypted SQLite list of restore entries, held in a working folder of its
 * own under the media root. Creation writes the entries in one transaction, closes the database,
 * then records the file's length, SHA-256 and entry count. Each later read proves the file against
 * those values before opening it, then walks the rows in ordinal order. An inventory made by
 * create owns its files and may be disposed of, while a reopened one may not. Folders left behind
 * by earlier runs are removed by name and age.
 */
#include "services/backup/clinic_restore_media_inventory.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_file_digest.h"
#include "services/security/crypto_primitives.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

// This label goes into the key derivation, so changing it makes inventories already on disk
// impossible to open.
const char* const ClinicRestoreMediaInventory::kKeyLabel = "tessaro.restore-media-inventory.v1";
// Used both to name new folders and to recognise leftovers; folders made under another prefix
// would no longer be cleaned up.
const QString ClinicRestoreMediaInventory::kWorkingPrefix = QStringLiteral(".halvyra-recovery-media-");

namespace {
const QString kInventoryName = QStringLiteral("inventory.sqlite");
const QString kSideSuffixes[] = {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")};

// length of a regular file (never through a link), or -1.
qint64 regularLength(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return qint64(st.st_size);
}

void unlinkQuietly(const QString& path) { ::unlink(QFile::encodeName(path).constData()); }

std::shared_ptr<Database> openInventory(DatabaseFactory& factory, const QString& file, const SecureBuffer& key,
                                        bool readOnly)
{
    DatabaseOpenOptions options;
    options.key = key.clone();
    options.singleInstance = false;
    options.readOnly = readOnly;
    auto db = factory.open(file, std::move(options));
    // Rollback-journal mode keeps committed rows in the main file rather than in a separate log,
    // so the length and digest taken after closing cover the whole content.
    if (!readOnly)
        db->execute(QStringLiteral("PRAGMA journal_mode = DELETE"));
    // A negative cache size is in KiB, so this limits the page cache to about 2 MiB.
    db->execute(QStringLiteral("PRAGMA cache_size = -2048"));
    return db;
}

// For failure paths: an error while closing is swallowed so that it cannot replace the exception
// being handled.
void closeQuietly(const std::shared_ptr<Database>& db)
{
    if (!db)
        return;
    try {
        db->close();
    } catch (...) {
    }
}
}  // namespace

// No clean-up happens here: files stay on disk until disposeUnpublished or the leftover sweep
// deletes them.
ClinicRestoreMediaInventory::~ClinicRestoreMediaInventory() = default;

// Derives the inventory's key as HMAC-SHA-256 of the label under the database key, so it differs
// from the database key itself. The 32 bytes become 64 hex digits inside x'...', 67 characters in
// all. An empty database key is refused.
SecureBuffer ClinicRestoreMediaInventory::_key(QByteArrayView databaseKey)
{
    if (databaseKey.isEmpty())
        throw FormatError(QStringLiteral("restore_media_key"));
    QByteArray raw = CryptoPrimitives::hmacSha256(databaseKey, QByteArrayView(kKeyLabel));
    QByteArray text = "x'" + ByteCodecs::hexEncode(raw).toLatin1() + "'";
    raw.fill('\0');
    return SecureBuffer::takeFrom(text);
}

// Deletes the files first because rmdir only removes an empty folder; a folder holding anything
// else therefore stays. Failures are ignored, so repeating the call or missing side files do no
// harm.
void ClinicRestoreMediaInventory::removeOwnedFiles(const QString& file)
{
    unlinkQuietly(file);
    for (const QString& suffix : kSideSuffixes)
        unlinkQuietly(file + suffix);
    ::rmdir(QFile::encodeName(QFileInfo(file).absolutePath()).constData());
}

std::unique_ptr<ClinicRestoreMediaInventory> ClinicRestoreMediaInventory::create(QByteArrayView databaseKey,
                                                                                 const EntrySource& entries,
                                                                                 DatabaseFactory& factory,
                                                                                 const QString& mediaRoot)
{
    SecureBuffer key = _key(databaseKey);
    const QString folder = QDir(mediaRoot).filePath(kWorkingPrefix + ByteCodecs::hexEncode(SecureRandom::bytes(12)));
    // mkdir fails if the name already exists, so the folder is known to be new. This throw lies
    // outside the try block, so the clean-up there never touches a folder this call did not make.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw StateError(QStringLiteral("restore_media_inventory_create_failed"));
    const QString file = QDir(folder).filePath(kInventoryName);
    std::shared_ptr<Database> db;
    try {
        db = openInventory(factory, file, key, false);
        key.clear();
        db->execute(QStringLiteral(
            "CREATE TABLE media (ordinal INTEGER PRIMARY KEY, identity TEXT NOT NULL UNIQUE, entry TEXT NOT NULL)"));
        {
            // An unencrypted SQLite file starts with this 16-byte header, so finding it means the
            // key had no effect. The check follows CREATE TABLE, which makes the database write
            // its first pages, and precedes the first entry, so no entry reaches a plain file.
            QFile probe(file);
            const QByteArray head = probe.open(QIODevice::ReadOnly) ? probe.read(16) : QByteArray();
            if (head.size() != 16 || head == QByteArray("SQLite format 3\0", 16))
                throw StateError(QStringLiteral("restore_media_encryption_required"));
        }
        // The entries are produced here, on the caller's thread, while the insert transaction is
        // open: a failing source leaves no half-written inventory.
        db->execute(QStringLiteral("BEGIN IMMEDIATE"));
        qint64 ordinal = 0;
        try {
            while (std::optional<ClinicRestoreMediaEntry> entry = entries()) {
                ClinicRestoreMediaEntry::validate(*entry);
                if (ordinal > kMaxOrdinal)
                    throw StateError(QStringLiteral("restore_media_limit"));
                db->execute(QStringLiteral("INSERT INTO media (ordinal, identity, entry) VALUES (?, ?, ?)"),
                            {ordinal, entry->identity(), QString::fromUtf8(entry->toJson())});
                ++ordinal;
            }
            db->execute(QStringLiteral("COMMIT"));
        } catch (...) {
            // A failing rollback must not hide the error that caused it, which is rethrown below.
            try {
                db->execute(QStringLiteral("ROLLBACK"));
            } catch (...) {
            }
            throw;
        }
        // The database must be closed before measuring, so that the length and digest describe the
        // finished file.
        db->close();
        db.reset();
        const qint64 length = regularLength(file);
        if (length < 1 || length > kMaxFileLength)
            throw StateError(QStringLiteral("restore_media_inventory_size"));
        const ClinicFileDigest::Result digest = ClinicFileDigest::sha256File(file);
        if (digest.bytes != length)
            throw StateError(QStringLiteral("restore_media_inventory_size"));
        // After the loop, ordinal equals the number of entries: three entries get 0, 1 and 2, and
        // ordinal ends at 3. The final true marks the files as owned.
        return std::unique_ptr<ClinicRestoreMediaInventory>(
            new ClinicRestoreMediaInventory(file, length, digest.sha256, ordinal, true));
    } catch (...) {
        key.clear();
        closeQuietly(db);
        removeOwnedFiles(file);
        throw;
    }
}

// Checks the binding's ranges before touching the file, then makes a full pass with an empty
// visitor, so an inventory is returned only after its digest, order, count and every entry have
// been proven. Zero entries are allowed, a zero length is not.
std::unique_ptr<ClinicRestoreMediaInventory> ClinicRestoreMediaInventory::reopen(QByteArrayView databaseKey,
                                                                                 const ClinicRestoreMediaBinding& binding,
                                                                                 DatabaseFactory& factory,
                                                                                 const QString& file)
{
    if (binding.length < 1 || binding.length > kMaxFileLength || binding.entries < 0 || binding.entries > kMaxEntries
        || binding.sha256.size() != 64 || !ByteCodecs::isLowerHex(binding.sha256))
        throw FormatError(QStringLiteral("restore_media_inventory_binding"));
    std::unique_ptr<ClinicRestoreMediaInventory> inventory(
        new ClinicRestoreMediaInventory(file, binding.length, binding.sha256, binding.entries, false));
    inventory->forEachEntry(databaseKey, factory, [](qint64, const ClinicRestoreMediaEntry&) {});
    return inventory;
}

// Calls visit for each entry in ordinal order. A visitor that starts another pass on the same
// inventory gets a StateError. Entries are visited as they are read, so a fault in a later row
// surfaces after earlier ones were already handed over. An exception from the visitor ends the
// pass, and the inventory can be read again.
void ClinicRestoreMediaInventory::forEachEntry(QByteArrayView databaseKey, DatabaseFactory& factory,
                                               const EntryVisitor& visit) const
{
    if (_disposed || _reading)
        throw StateError(QStringLiteral("restore_media_inventory_unavailable"));
    _reading = true;
    std::shared_ptr<Database> db;
    try {
        // The cheap length test comes before hashing. A missing file or a link yields -1, which
        // never matches, as recorded lengths are at least 1.
        if (regularLength(_file) != _length)
            throw FormatError(QStringLiteral("restore_media_inventory_changed"));
        const ClinicFileDigest::Result digest = ClinicFileDigest::sha256File(_file);
        if (digest.bytes != _length || digest.sha256 != _sha256)
            throw FormatError(QStringLiteral("restore_media_inventory_changed"));
        SecureBuffer key = _key(databaseKey);
        db = openInventory(factory, _file, key, true);
        key.clear();
        qint64 count = 0;
        for (;;) {
            // Each page starts at the next expected ordinal. With pages of 100 and 250 entries,
            // the queries start at 0, 100 and 200, and the short third page ends the loop; an
            // exactly full last page costs one more, empty query.
            const QList<SqlRow> rows = db->query(
                QStringLiteral("SELECT ordinal, entry FROM media WHERE ordinal >= ? ORDER BY ordinal LIMIT ?"),
                {count, kPageRows});
            for (const SqlRow& row : rows) {
                const SqlValue& ordinal = row.at(0);
                const SqlValue& entry = row.at(1);
                // Ordinals must run from 0 without gaps. A surplus row is refused before it is
                // visited: with 2 recorded entries, a row with ordinal 2 throws here. Missing rows
                // at the end are caught by the count check after the loop.
                if (ordinal.type() != SqlValue::Type::Integer || ordinal.integer() != count || count >= _entries)
                    throw FormatError(QStringLiteral("restore_media_inventory_order"));
                if (entry.type() != SqlValue::Type::Text)
                    throw FormatError(QStringLiteral("restore_media_entry_schema"));
                const ClinicRestoreMediaEntry decoded = ClinicRestoreMediaEntry::fromJson(entry.text().toUtf8());
                visit(count, decoded);
                ++count;
            }
            if (rows.size() < kPageRows)
                break;
        }
        if (count != _entries)
            throw FormatError(QStringLiteral("restore_media_inventory_count"));
        db->close();
    } catch (...) {
        closeQuietly(db);
        _reading = false;
        throw;
    }
    _reading = false;
}

int ClinicRestoreMediaInventory::removeLeftoverWorkingFolders(const QString& mediaRoot, qint64 notAfterMs)
{
    static const QRegularExpression name(QLatin1Char('^') + QRegularExpression::escape(kWorkingPrefix)
                                         + QStringLiteral("[0-9a-f]{24}$"));
    // An absent file is no objection; an absent folder is nothing to remove.
    const auto modifiedBefore = [notAfterMs](const QString& path, bool folder) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return !folder && errno == ENOENT;
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
            return false;
        // Compared in whole milliseconds and strictly: 12 s and 345,678,901 ns give 12,345, which
        // passes a cutoff of 12,346 but not one of 12,345.
        return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 < notAfterMs;
    };
    int removed = 0;
    const QDir root(mediaRoot);
    // The prefix starts with a dot, so hidden folders must be listed too.
    for (const QString& entry : root.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        if (!name.match(entry).hasMatch())
            continue;
        const QString folder = root.filePath(entry);
        const QString file = QDir(folder).filePath(kInventoryName);
        // The folder, the inventory and all side files must predate the cutoff; a single recent
        // one keeps the whole folder, since it may still be in use.
        bool quiet = modifiedBefore(folder, true) && modifiedBefore(file, false);
        for (const QString& suffix : kSideSuffixes)
            quiet = quiet && modifiedBefore(file + suffix, false);
        if (!quiet)
            continue;
        removeOwnedFiles(file);
        // removeOwnedFiles reports nothing, so the folder is counted only once it is really gone.
        if (!QFileInfo::exists(folder))
            ++removed;
    }
    return removed;
}

// Deletes the files of an inventory made by create. A reopened one is refused, as is a call during
// a pass; a second call does nothing. The flag is set before deletion, so later passes are refused
// even if some files remain.
void ClinicRestoreMediaInventory::disposeUnpublished()
{
    if (!_owned)
        throw StateError(QStringLiteral("restore_media_inventory_not_owned"));
    if (_reading)
        throw StateError(QStringLiteral("restore_media_inventory_reading"));
    if (_disposed)
        return;
    _disposed = true;
    removeOwnedFiles(_file);
}
