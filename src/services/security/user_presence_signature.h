#pragma once

#include "services/security/user_presence_algorithm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// A signature released after the user confirmed: the presence scheme, the presence
// key's identifier and the signature (256 bytes for rs256, the raw 64-byte low-S form
// for es256), as a private copy.
class UserPresenceSignature {
public:
    UserPresenceSignature(UserPresenceAlgorithm algorithm, QString keyId, QByteArrayView signature)
        : _algorithm(algorithm), _keyId(std::move(keyId)), _signature(signature.toByteArray())
    {
    }

    UserPresenceAlgorithm algorithm() const noexcept { return _algorithm; }
    const QString& keyId() const noexcept { return _keyId; }
    const QByteArray& signature() const noexcept { return _signature; }
    UserPresenceSignature snapshot() const
    {
        return UserPresenceSignature(_algorithm, _keyId, QByteArray(_signature.constData(), _signature.size()));
    }

private:
    UserPresenceAlgorithm _algorithm;
    QString _keyId;
    QByteArray _signature;
};
