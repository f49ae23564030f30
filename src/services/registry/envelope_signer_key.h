#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// A signer of key envelopes that the registry vouches for: a device's canonical UUID
// (or an offline recovery coordinator id), its signing key id and its signing SPKI
// (a private copy).
class EnvelopeSignerKey {
public:
    EnvelopeSignerKey(QString deviceId, QString signingKeyId, QByteArrayView signingSpki)
        : _deviceId(std::move(deviceId)), _signingKeyId(std::move(signingKeyId)), _signingSpki(signingSpki.toByteArray())
    {
    }

    const QString& deviceId() const noexcept { return _deviceId; }
    const QString& signingKeyId() const noexcept { return _signingKeyId; }
    const QByteArray& signingSpki() const noexcept { return _signingSpki; }

private:
    QString _deviceId;
    QString _signingKeyId;
    QByteArray _signingSpki;
};
