#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_restore_media_binding.h"
#include "services/backup/clinic_restore_media_entry.h"

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DatabaseFactory;

// The encrypted list of the media files one restore replaces: an SQLCipher file under a raw key
// derived from the clinic database key (HMAC-SHA256 over "tessaro.restore-media-inventory.v1"),
// one table media (ordinal, identity UNIQUE, entry JSON), at most 99,999 entries and 512 MiB.
// A handle knows the file's length and SHA-256 from when it was made, and every read first
// proves the file unchanged. The working inventory (create) lives in its own hidden folder under
// the media root and is owned; one reopened from a journal's side file is not.
class ClinicRestoreMediaInventory {
public:
    static constexpr qint64 kMaxEntries = 99'999;
    static constexpr qint64 kMaxOrdinal = 99'998;
    static constexpr qint64 kMaxFileLength = ClinicRestoreMediaBinding::kMaxLength;
    static constexpr int kPageRows = 250;
    static const char* const kKeyLabel;      // "tessaro.restore-media-inventory.v1"
    static const QString kWorkingPrefix;     // ".halvyra-recovery-media-"

    using EntrySource = std::function<std::optional<ClinicRestoreMediaEntry>()>;
    using EntryVisitor = std::function<void(qint64 ordinal, const ClinicRestoreMediaEntry& entry)>;

    ~ClinicRestoreMediaInventory();
    ClinicRestoreMediaInventory(const ClinicRestoreMediaInventory&) = delete;
    ClinicRestoreMediaInventory& operator=(const ClinicRestoreMediaInventory&) = delete;

    // The key text "x'<64 hex>'"; FormatError "restore_media_key" for an empty database key.
    static SecureBuffer _key(QByteArrayView databaseKey);

    // Writes every entry the source yields, in one transaction, into a new working inventory.
    // StateError "restore_media_encryption_required", "restore_media_limit",
    // "restore_media_inventory_size"; FormatError "restore_media_entry"; a unique-constraint
    // SqlError for two paths of one identity; whatever the source throws. Nothing stays on failure.
    static std::unique_ptr<ClinicRestoreMediaInventory> create(QByteArrayView databaseKey, const EntrySource& entries,
                                                               DatabaseFactory& factory, const QString& mediaRoot);
    // A handle on a published side file, proven by reading every entry once. FormatError
    // "restore_media_inventory_binding" and the reading codes.
    static std::unique_ptr<ClinicRestoreMediaInventory> reopen(QByteArrayView databaseKey,
                                                               const ClinicRestoreMediaBinding& binding,
                                                               DatabaseFactory& factory, const QString& file);

    // Streams the entries in ordinal order, 250 rows a read. StateError
    // "restore_media_inventory_unavailable" (disposed, or a stream already open); FormatError
    // "restore_media_inventory_changed", "restore_media_inventory_order",
    // "restore_media_inventory_count" and the entry codes. The visitor may throw, which ends it.
    void forEachEntry(QByteArrayView databaseKey, DatabaseFactory& factory, const EntryVisitor& visit) const;

    // Removes an owned inventory's files and folder. StateError "restore_media_inventory_not_owned",
    // "restore_media_inventory_reading".
    void disposeUnpublished();

    // Working folders a crashed process left under the media root: each folder named by the
    // working prefix and 24 hex digits, no link, whose folder and files were all last modified
    // before notAfterMs, loses the inventory's files and then the folder itself (a folder holding
    // anything else stays). A journal never reads a working folder (its rollback reads the
    // published side file), so none of them is needed once its process is gone. Answers how
    // many folders went.
    static int removeLeftoverWorkingFolders(const QString& mediaRoot, qint64 notAfterMs);

    const QString& file() const noexcept { return _file; }
    qint64 length() const noexcept { return _length; }
    const QString& sha256() const noexcept { return _sha256; }
    qint64 entries() const noexcept { return _entries; }
    bool owned() const noexcept { return _owned; }
    bool disposed() const noexcept { return _disposed; }
    ClinicRestoreMediaBinding binding() const { return {_length, _entries, _sha256}; }

private:
    ClinicRestoreMediaInventory(QString file, qint64 length, QString sha256, qint64 entries, bool owned)
        : _file(std::move(file)), _length(length), _sha256(std::move(sha256)), _entries(entries), _owned(owned)
    {
    }
    static void removeOwnedFiles(const QString& file);

    QString _file;
    qint64 _length = 0;
    QString _sha256;
    qint64 _entries = 0;
    bool _owned = false;
    mutable bool _reading = false;
    bool _disposed = false;
};
