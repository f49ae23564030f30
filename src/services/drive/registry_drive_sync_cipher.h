#pragma once

#include "services/drive/drive_sync_cipher.h"
#include "services/registry/registry_drive_crypto.h"

#include <memory>

// Drive sync's cipher over the registry's Drive crypto (the clinic's epoch keys, checked
// against the current transport authorization at every call).
class RegistryDriveSyncCipher final : public DriveSyncCipher {
public:
    explicit RegistryDriveSyncCipher(std::shared_ptr<const RegistryDriveCrypto> crypto) : _crypto(std::move(crypto)) {}
    QByteArray seal(DriveObjectKind kind, const QString& label, QByteArrayView plaintext) const override
    {
        return _crypto->seal(kind, label, plaintext);
    }
    SecureBuffer open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& label) const override
    {
        return _crypto->open(sealed, epoch, kind, label);
    }

private:
    std::shared_ptr<const RegistryDriveCrypto> _crypto;
};
