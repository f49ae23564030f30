#pragma once

#include "runtime/format_error.h"
#include "runtime/secure_random.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// This device's confirmation that it holds the new epoch: the pending id (canonical
// UUID), the epoch (1..2^53 - 1) and the commitment (32 bytes); FormatError
// "invalid device envelope confirmation" otherwise.
class DeviceEnvelopeConfirmation {
public:
    DeviceEnvelopeConfirmation(QString pendingId, qint64 epoch, QByteArrayView commitment)
        : _pendingId(std::move(pendingId)), _epoch(epoch), _commitment(commitment.toByteArray())
    {
        if (!SecureRandom::isCanonicalUuid(_pendingId) || _epoch < 1 || _epoch > 9'007'199'254'740'991LL ||
            _commitment.size() != 32)
            throw FormatError(QStringLiteral("invalid device envelope confirmation"));
    }

    const QString& pendingId() const noexcept { return _pendingId; }
    qint64 epoch() const noexcept { return _epoch; }
    const QByteArray& commitment() const noexcept { return _commitment; }

private:
    QString _pendingId;
    qint64 _epoch;
    QByteArray _commitment;
};
