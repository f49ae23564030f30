#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The coordinator key an unwrapping device expects to have signed an envelope: the
// coordinator's id, its signing key ID and SPKI (a private copy), and whether it is
// the clinic's offline recovery coordinator.
class EnvelopeCoordinatorKey {
public:
    EnvelopeCoordinatorKey(QString coordinatorId, QString signingKeyId, QByteArrayView signingSpki, bool isOfflineRecovery)
        : _coordinatorId(std::move(coordinatorId)), _signingKeyId(std::move(signingKeyId)),
          _signingSpki(signingSpki.toByteArray()), _isOfflineRecovery(isOfflineRecovery)
    {
    }

    const QString& coordinatorId() const noexcept { return _coordinatorId; }
    const QString& signingKeyId() const noexcept { return _signingKeyId; }
    const QByteArray& signingSpki() const noexcept { return _signingSpki; }
    bool isOfflineRecovery() const noexcept { return _isOfflineRecovery; }
    EnvelopeCoordinatorKey snapshot() const
    {
        return EnvelopeCoordinatorKey(_coordinatorId, _signingKeyId, _signingSpki, _isOfflineRecovery);
    }

private:
    QString _coordinatorId;
    QString _signingKeyId;
    QByteArray _signingSpki;
    bool _isOfflineRecovery;
};
