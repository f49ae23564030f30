/*
 * Adapts one registry crypto object to the two interfaces that Drive sync and archive transfer
 * use. Sealing, opening and key import are passed straight through, while the inventory and export
 * results are moved field by field into the interfaces' own types. It keeps no keys or other state
 * itself.
 */
#pragma once

#include "services/drive/drive_archive_keys.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/registry/registry_drive_crypto.h"

#include <memory>

// Drive sync's cipher and archive keys over the registry's Drive crypto (the clinic's epoch
// keys, checked against the current transport authorization at every call).
class RegistryDriveSyncCipher final : public DriveSyncCipher, public DriveArchiveKeys {
public:
    // The pointer must not be null, since every method dereferences it; sharing it keeps the
    // crypto alive as long as this adapter.
    explicit RegistryDriveSyncCipher(std::shared_ptr<const RegistryDriveCrypto> crypto) : _crypto(std::move(crypto)) {}
    QByteArray seal(DriveObjectKind kind, const QString& label, QByteArrayView plaintext) const override
    {
        return _crypto->seal(kind, label, plaintext);
    }
    SecureBuffer open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& label) const override
    {
        return _crypto->open(sealed, epoch, kind, label);
    }

    Inventory archiveInventory() const override
    {
        RegistryDriveCrypto::ArchiveInventory i = _crypto->archiveInventory();
        return {std::move(i.clinicId), i.epoch, std::move(i.epochs)};
    }
    Export exportArchiveKeys(const QList<qint64>& epochs) const override
    {
        // Fields are matched by position, and the epoch comes last here but second in the
        // inventory.
        RegistryDriveCrypto::ArchiveExport e = _crypto->exportArchiveKeys(epochs);
        return {std::move(e.clinicId), std::move(e.envelope), e.epoch};
    }
    QList<qint64> importArchiveKeys(QByteArrayView transfer) const override { return _crypto->importArchiveKeys(transfer); }

private:
    std::shared_ptr<const RegistryDriveCrypto> _crypto;
};
