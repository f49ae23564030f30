#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// What every envelope of one epoch shares: the clinic, the pending rotation (or
// bootstrap) that created the epoch, the epoch, the coordinator (a device's UUID or
// an offline recovery coordinator id) with its signing key ID, and the 32-byte
// commitment of the epoch key (FormatError "invalid epoch-key commitment" otherwise).
class KeyEnvelopeContext {
public:
    KeyEnvelopeContext(QString clinicId, QString pendingId, qint64 epoch, QString coordinatorId,
                       QString coordinatorSigningKeyId, QByteArrayView keyCommitment);

    const QString& clinicId() const noexcept { return _clinicId; }
    const QString& pendingId() const noexcept { return _pendingId; }
    qint64 epoch() const noexcept { return _epoch; }
    const QString& coordinatorId() const noexcept { return _coordinatorId; }
    const QString& coordinatorSigningKeyId() const noexcept { return _coordinatorSigningKeyId; }
    const QByteArray& keyCommitment() const noexcept { return _keyCommitment; }

private:
    QString _clinicId;
    QString _pendingId;
    qint64 _epoch;
    QString _coordinatorId;
    QString _coordinatorSigningKeyId;
    QByteArray _keyCommitment;
};
