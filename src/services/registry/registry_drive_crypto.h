#pragma once

#include "services/registry/transport_authorization_lease.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_kind.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>

class Clock;
class ClinicalTransportAuthorization;
class EpochKeyStore;
class RegistryEnvelopeAdoption;

// What the Drive service seals and opens with: drive-v4 objects under the clinic's epoch keys
// and the archive-key transfers, only while the registry's transport authorization is current.
// Each call captures the authorization anew (its generation, a fresh lease, the Drive binding
// the lease names) and re-checks it after every step (ClinicalTransportAuthorizationRequired);
// the active key is the store's, installed from this device's registry envelope when missing.
// Keys: EpochKeyUnavailable when the store's active epoch is not the lease's or an object names
// an epoch above it; DriveObjectRejected for oversize input and every cipher failure. Copies of
// plaintext and sealed bytes are wiped on every path; nothing partial is returned. Synchronous
// (off the UI thread); no state between calls.
class RegistryDriveCrypto {
public:
    using LeaseSource = std::function<TransportAuthorizationLease()>;
    static constexpr qsizetype kMaximumTransferBytes = 178'860;
    static constexpr qsizetype kMaximumExportEpochs = 256;

    struct ArchiveExport {
        QString clinicId;
        QByteArray envelope;
        qint64 epoch = 0;
    };
    struct ArchiveInventory {
        QString clinicId;
        qint64 epoch = 0;
        QList<qint64> epochs;
    };

    RegistryDriveCrypto(std::shared_ptr<EpochKeyStore> store, ClinicalTransportAuthorization& authorization,
                        LeaseSource freshLease, std::shared_ptr<RegistryEnvelopeAdoption> adoption,
                        const Clock& clock);

    QByteArray seal(DriveObjectKind kind, const QString& objectId, QByteArrayView plaintext) const;
    SecureBuffer open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& objectId) const;
    QString authorizedClinicId() const;
    ArchiveExport exportArchiveKeys(const QList<qint64>& epochs) const;
    QList<qint64> importArchiveKeys(QByteArrayView transfer) const;
    ArchiveInventory archiveInventory() const;

private:
    struct Capture {
        std::function<void()> ensure;
        TransportAuthorizationLease lease;
    };
    Capture capture() const;
    ActiveEpochKey activeAtLease(const Capture& c) const;

    std::shared_ptr<EpochKeyStore> _store;
    ClinicalTransportAuthorization& _authorization;
    LeaseSource _freshLease;
    std::shared_ptr<RegistryEnvelopeAdoption> _adoption;
    const Clock& _clock;
    DriveObjectCrypto _cipher;
};
