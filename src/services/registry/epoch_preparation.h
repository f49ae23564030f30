#pragma once

#include "runtime/format_error.h"
#include "services/security/epoch_recipient.h"
#include "services/security/registered_device_keys.h"

#include <QByteArray>
#include <QList>
#include <QString>

// A rotation the registry prepared: its pending id, the prior and next epochs, the
// coordinator's registered keys, the device recipients in the registry's order, the
// clinic's offline recovery recipient and the roster digest (exactly 32 bytes;
// FormatError "invalid epoch roster digest" otherwise). Holds copies.
class EpochPreparation {
public:
    EpochPreparation(QString pendingId, qint64 priorEpoch, qint64 nextEpoch, const RegisteredDeviceKeys& coordinator,
                     const QList<EpochRecipient>& deviceRecipients, const EpochRecipient& recoveryRecipient,
                     QByteArrayView rosterDigest)
        : _pendingId(std::move(pendingId)), _priorEpoch(priorEpoch), _nextEpoch(nextEpoch),
          _coordinator(coordinator.snapshot()), _recoveryRecipient(recoveryRecipient.snapshot()),
          _rosterDigest(rosterDigest.toByteArray())
    {
        if (_rosterDigest.size() != 32)
            throw FormatError(QStringLiteral("invalid epoch roster digest"));
        for (const EpochRecipient& r : deviceRecipients)
            _deviceRecipients.append(r.snapshot());
    }

    const QString& pendingId() const noexcept { return _pendingId; }
    qint64 priorEpoch() const noexcept { return _priorEpoch; }
    qint64 nextEpoch() const noexcept { return _nextEpoch; }
    const RegisteredDeviceKeys& coordinator() const noexcept { return _coordinator; }
    const QList<EpochRecipient>& deviceRecipients() const noexcept { return _deviceRecipients; }
    const EpochRecipient& recoveryRecipient() const noexcept { return _recoveryRecipient; }
    const QByteArray& rosterDigest() const noexcept { return _rosterDigest; }

private:
    QString _pendingId;
    qint64 _priorEpoch;
    qint64 _nextEpoch;
    RegisteredDeviceKeys _coordinator;
    QList<EpochRecipient> _deviceRecipients;
    EpochRecipient _recoveryRecipient;
    QByteArray _rosterDigest;
};
