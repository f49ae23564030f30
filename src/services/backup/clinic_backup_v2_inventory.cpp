/*
 * Builds a throwaway encrypted SQLite index of media descriptors and answers lookups and ordered
 * paging from it. collect() creates the folder, opens the database under a fresh key, proves that
 * the file is not plain SQLite, fills it through put() in one transaction and freezes it.
 * Afterwards lookup() and entryAfter() read rows back through decode(), until dispose() closes the
 * database and deletes its files.
 */
#include "services/backup/clinic_backup_v2_inventory.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_v2_files.h"
#include "services/backup/clinic_composite_backup_container_codec.h"
#include "services/backup/clinical_media_backup_manifest.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

const QString ClinicBackupV2Inventory::kFolderPrefix = QStringLiteral(".halvyra-inventory-v2-");

namespace {
const QString kIndexName = QStringLiteral("index.sqlite");

void removeFiles(const QString& folder)
{
    // The folder name is empty until collect() has created the folder; without this test the paths
    // below would point into the file system root.
    if (folder.isEmpty())
        return;
    // Besides the database, SQLite may leave a journal, WAL or shared-memory file. Each has to go
    // first, because rmdir removes only an empty folder; errors are ignored.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        ::unlink(QFile::encodeName(folder + QLatin1Char('/') + kIndexName + QLatin1String(suffix)).constData());
    ::rmdir(QFile::encodeName(folder).constData());
}
}  // namespace

std::unique_ptr<ClinicBackupV2Inventory> ClinicBackupV2Inventory::collect(
    DatabaseFactory& factory, const QString& parentFolder,
    const ClinicalSnapshotMediaInventory::StoredMediaHash& hashLookup, Database& snapshot, const QString& storageKey,
    const QString& tenantNamespace)
{
    std::unique_ptr<ClinicBackupV2Inventory> inventory(new ClinicBackupV2Inventory());
    inventory->_storageKey = storageKey;
    inventory->_tenant = tenantNamespace;
    const QString parent = QFileInfo(parentFolder).canonicalFilePath();
    if (parent.isEmpty())
        throw StateError(QStringLiteral("clinic_backup_v2_index_unavailable"));
    const QString folder = parent + QLatin1Char('/') + kFolderPrefix + QString::fromLatin1(SecureRandom::bytes(8).toHex());
    // mkdir fails if the name exists, so an existing folder is not taken over. _folder is set only
    // after it succeeds, which keeps the cleanup away from a folder that was not made here.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0)
        throw StateError(QStringLiteral("clinic_backup_v2_index_unavailable"));
    inventory->_folder = folder;
    try {
        {
            // x'<64 hex>': the raw key, written straight into wiped memory.
            const SecureBuffer raw = SecureRandom::secretBytes(32);
            // For 32 key bytes the text has 2 + 64 + 1 = 67 bytes: x and a quote at 0 and 1, the
            // digits at 2 to 65, the closing quote at 66. A byte 0xa7 becomes 'a' then '7'.
            SecureBuffer text(2 + raw.size() * 2 + 1);
            static const char kHex[] = "0123456789abcdef";
            text.data()[0] = 'x';
            text.data()[1] = '\'';
            for (std::size_t i = 0; i < raw.size(); ++i) {
                text.data()[2 + 2 * i] = std::uint8_t(kHex[raw.data()[i] >> 4]);
                text.data()[3 + 2 * i] = std::uint8_t(kHex[raw.data()[i] & 15]);
            }
            text.data()[text.size() - 1] = '\'';
            DatabaseOpenOptions o;
            o.key = std::move(text);
            o.singleInstance = false;
            inventory->_db = factory.open(folder + QLatin1Char('/') + kIndexName, std::move(o));
        }
        Database& db = *inventory->_db;
        db.query(QStringLiteral("PRAGMA cache_size = -2048"));
        db.query(QStringLiteral("PRAGMA journal_mode = DELETE"));
        db.execute(QStringLiteral("CREATE TABLE inventory (path TEXT PRIMARY KEY COLLATE BINARY, identity TEXT NOT NULL "
                                  "UNIQUE COLLATE BINARY, descriptor TEXT NOT NULL)"));
        // Creating the table has put the first page on disk, so the header can be examined before
        // any descriptor is stored. A plain SQLite file starts with these 15 characters and a zero
        // byte, which the length of 16 includes. A file that cannot be read or is too short is
        // refused as well.
        QFile file(folder + QLatin1Char('/') + kIndexName);
        const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(16) : QByteArray();
        if (head.size() < 16 || head == QByteArray("SQLite format 3", 16))
            throw StateError(QStringLiteral("clinic_backup_v2_index_encryption_required"));
        db.transaction([&](Database&) {
            ClinicalSnapshotMediaInventory::deriveInto(snapshot, *inventory, storageKey, tenantNamespace, hashLookup);
        });
        // Set after the transaction has returned, so put() works during the fill and refuses
        // everything later.
        inventory->_frozen = true;
    } catch (...) {
        inventory->dispose();
        throw;
    }
    return inventory;
}

ClinicBackupV2Inventory::~ClinicBackupV2Inventory() { dispose(); }

void ClinicBackupV2Inventory::ensureOpen() const
{
    if (_closed || !_db)
        throw StateError(QStringLiteral("clinic_backup_v2_index_closed"));
}

void ClinicBackupV2Inventory::put(const ClinicalMediaBackupDescriptor& descriptor)
{
    ensureOpen();
    if (_frozen)
        throw StateError(QStringLiteral("clinic_backup_v2_index_frozen"));
    const QString& path = descriptor.relativePath;
    ClinicCompositeBackupContainerCodec::validatePath(path);
    const qsizetype bytes = path.toUtf8().size();
    if (bytes < 1 || bytes > ClinicBackupV2Files::kMaximumPathBytes)
        throw FormatError(QStringLiteral("clinic_backup_v2_path_size"));
    const QByteArray json = descriptor.toJsonText();
    // The lookup comes before the entry limit, so repeating an identical descriptor succeeds even
    // when the index is full. Two spellings with one identity are not caught here: the UNIQUE
    // column makes the INSERT fail.
    const QList<SqlRow> stored =
        _db->query(QStringLiteral("SELECT descriptor FROM inventory WHERE path = ? LIMIT 1"), {path});
    if (!stored.isEmpty()) {
        if (stored.front().value(QStringLiteral("descriptor")).toText().toUtf8() != json)
            throw FormatError(QStringLiteral("media_manifest_duplicate_conflict"));
        return;
    }
    if (_count >= ClinicalSnapshotMediaInventory::kMaximumEntries)
        throw FormatError(QStringLiteral("media_manifest_entry_limit"));
    _db->execute(QStringLiteral("INSERT INTO inventory (path, identity, descriptor) VALUES (?, ?, ?)"),
                 {path, ClinicCompositeBackupContainerCodec::pathIdentity(path), QString::fromUtf8(json)});
    ++_count;
}

ClinicalMediaBackupDescriptor ClinicBackupV2Inventory::decode(const QByteArray& json) const
{
    ClinicalMediaBackupDescriptor::Decoded decoded = ClinicalMediaBackupDescriptor::fromJsonText(json);
    if (!decoded.ok())
        throw FormatError(decoded.code);
    // The manifest is dropped at once; it is built so that its checks run on this entry, with the
    // namespaces the entry itself names.
    ClinicalMediaBackupManifest::create({*decoded.descriptor}, decoded.descriptor->pathNamespace(),
                                        decoded.descriptor->tenantNamespace);
    return std::move(*decoded.descriptor);
}

std::optional<ClinicalMediaBackupDescriptor> ClinicBackupV2Inventory::lookup(const QString& path)
{
    ensureOpen();
    const QList<SqlRow> rows =
        _db->query(QStringLiteral("SELECT descriptor FROM inventory WHERE path = ? LIMIT 1"), {path});
    if (rows.isEmpty())
        return std::nullopt;
    return decode(rows.front().value(QStringLiteral("descriptor")).toText().toUtf8());
}

std::optional<ClinicalMediaBackupDescriptor> ClinicBackupV2Inventory::entryAfter(const std::optional<QString>& path)
{
    ensureOpen();
    // Each call is a query of its own that continues after the last path, so no cursor stays open
    // between calls. A caller passes the relativePath it got last; the path need not exist in the
    // table.
    const QList<SqlRow> rows =
        path ? _db->query(QStringLiteral("SELECT descriptor FROM inventory WHERE path > ? ORDER BY path LIMIT 1"), {*path})
             : _db->query(QStringLiteral("SELECT descriptor FROM inventory ORDER BY path LIMIT 1"));
    if (rows.isEmpty())
        return std::nullopt;
    return decode(rows.front().value(QStringLiteral("descriptor")).toText().toUtf8());
}

void ClinicBackupV2Inventory::dispose()
{
    if (_closed)
        return;
    // Set first, so a second call, such as the destructor's after a failed collect(), does
    // nothing. An error from close() is swallowed so that the files are still deleted.
    _closed = true;
    if (_db) {
        try {
            _db->close();
        } catch (...) {
        }
        _db.reset();
    }
    removeFiles(_folder);
}
