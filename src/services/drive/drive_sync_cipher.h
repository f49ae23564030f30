#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/drive_object_kind.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// What Drive sync seals its segments and snapshot parts with, and opens other devices' with:
// drive-v4 objects under the clinic's epoch keys (RegistryDriveSyncCipher in the program).
// open fails with EpochKeyUnavailable while this device lacks the object's epoch key,
// DriveObjectRejected when the object fails authentication, and
// ClinicalTransportAuthorizationRequired without a current transport authorization.
class DriveSyncCipher {
public:
    virtual ~DriveSyncCipher() = default;
    virtual QByteArray seal(DriveObjectKind kind, const QString& label, QByteArrayView plaintext) const = 0;
    virtual SecureBuffer open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& label) const = 0;
};
