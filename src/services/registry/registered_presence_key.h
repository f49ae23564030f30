#pragma once

#include "services/security/user_presence_algorithm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The registered user-presence key of a device: its algorithm, its key identifier
// and its presence SPKI (a private copy made here).
class RegisteredPresenceKey {
public:
    RegisteredPresenceKey(UserPresenceAlgorithm algorithm, QString keyId, QByteArrayView presenceSpki)
        : _algorithm(algorithm), _keyId(std::move(keyId)), _presenceSpki(presenceSpki.toByteArray())
    {
    }

    UserPresenceAlgorithm algorithm() const noexcept { return _algorithm; }
    const QString& keyId() const noexcept { return _keyId; }
    const QByteArray& presenceSpki() const noexcept { return _presenceSpki; }
    // An equal key with a fresh copy of the SPKI.
    RegisteredPresenceKey snapshot() const { return RegisteredPresenceKey(_algorithm, _keyId, _presenceSpki); }

private:
    UserPresenceAlgorithm _algorithm;
    QString _keyId;
    QByteArray _presenceSpki;
};
