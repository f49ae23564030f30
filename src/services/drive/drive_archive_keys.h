#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// The clinic's older epoch keys as the archive-key exchange sees them: which epochs this device
// retains under the active one, a sealed transfer of some of them for the other devices, and the
// import of another device's transfer (its epochs, in its order, kept as retained archive keys).
// In the program this is the registry's Drive crypto (RegistryDriveSyncCipher). import fails with
// DriveObjectRejected for an object that does not open; every call fails with
// ClinicalTransportAuthorizationRequired without a current transport authorization.
class DriveArchiveKeys {
public:
    struct Inventory {
        QString clinicId;
        qint64 epoch = 0;
        QList<qint64> epochs;
    };
    struct Export {
        QString clinicId;
        QByteArray envelope;
        qint64 epoch = 0;
    };

    virtual ~DriveArchiveKeys() = default;
    virtual Inventory archiveInventory() const = 0;
    virtual Export exportArchiveKeys(const QList<qint64>& epochs) const = 0;
    virtual QList<qint64> importArchiveKeys(QByteArrayView transfer) const = 0;
};
