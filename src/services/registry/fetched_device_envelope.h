#pragma once

#include "services/registry/envelope_signer_key.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The envelope the registry keeps for this device: the device id (this device's
// credential), the key epoch, the envelope bytes, the signers the registry vouches for,
// and, after an emergency recovery, the archive key transfers with their digest.
struct FetchedDeviceEnvelope {
    QString deviceId;
    qint64 keyEpoch = 0;
    QByteArray envelope;
    QList<EnvelopeSignerKey> signers;
    std::optional<QStringList> archiveKeyTransfers;
    std::optional<QString> archiveKeyTransfersDigest;
};
