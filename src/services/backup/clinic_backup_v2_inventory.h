#pragma once

#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/backup/clinical_media_backup_descriptor.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Database;
class DatabaseFactory;

// The media of one full backup, one descriptor per path, in a small encrypted side database
// instead of memory: ".halvyra-inventory-v2-<random>/index.sqlite" inside a parent folder (the
// export's or the restore's own), keyed with 32 random bytes that are never stored and die
// with the object. One table: "inventory" (path, identity: the path's upper(NFKC(NFC())) so
// that two paths of one file cannot both be stored, descriptor: its JSON text). It is filled
// once, inside one transaction, by the snapshot media list (collect), then frozen; disposal
// closes it and deletes its files and folder.
class ClinicBackupV2Inventory final : public ClinicalSnapshotMediaInventory::Inventory {
public:
    static const QString kFolderPrefix;  // ".halvyra-inventory-v2-"

    // The frozen inventory of the snapshot's media. Every code of ClinicalSnapshotMediaInventory
    // passes through; StateError "clinic_backup_v2_index_encryption_required" when the side
    // database would not be encrypted. On failure nothing of it is left on disk.
    static std::unique_ptr<ClinicBackupV2Inventory> collect(
        DatabaseFactory& factory, const QString& parentFolder,
        const ClinicalSnapshotMediaInventory::StoredMediaHash& hashLookup, Database& snapshot,
        const QString& storageKey, const QString& tenantNamespace);
    ~ClinicBackupV2Inventory() override;
    ClinicBackupV2Inventory(const ClinicBackupV2Inventory&) = delete;
    ClinicBackupV2Inventory& operator=(const ClinicBackupV2Inventory&) = delete;

    // StateError "clinic_backup_v2_index_closed" / "clinic_backup_v2_index_frozen"; the archive
    // path rules and "clinic_backup_v2_path_size"; FormatError "media_manifest_entry_limit" for
    // the 100,000th path and "media_manifest_duplicate_conflict" for a path stored with other
    // JSON (an equal one stores nothing); the database's uniqueness error for a second path of
    // one identity.
    void put(const ClinicalMediaBackupDescriptor& descriptor) override;
    // The stored descriptor, read back strictly and checked again as a manifest of one.
    std::optional<ClinicalMediaBackupDescriptor> lookup(const QString& path) override;
    int count() const override { return _count; }
    // The descriptor after the given path (the first one without), in the UTF-8 byte order of
    // the paths, or nothing at the end: a pull over the entries one page at a time.
    std::optional<ClinicalMediaBackupDescriptor> entryAfter(const std::optional<QString>& path);
    void dispose();

    const QString& folder() const noexcept { return _folder; }

private:
    ClinicBackupV2Inventory() = default;
    void ensureOpen() const;
    ClinicalMediaBackupDescriptor decode(const QByteArray& json) const;

    QString _folder;
    QString _storageKey;
    QString _tenant;
    std::shared_ptr<Database> _db;
    int _count = 0;
    bool _frozen = false;
    bool _closed = false;
};
