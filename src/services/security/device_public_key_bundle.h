/*
 * Carries the public keys, identifiers, scheme and generation of one device as a single value. The
 * constructor copies the viewed bytes, the accessors lend references to the members, and snapshot
 * rebuilds the whole through the same constructor. A reference from an accessor is valid only as
 * long as its bundle, so a holder that outlives the bundle needs a copy.
 */
#pragma once

#include "services/security/user_presence_algorithm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The public half of this device's three key pairs: the P-256 signing and key-agreement
// SPKIs, the user-presence SPKI (RSA-2048 for rs256, P-256 for es256), their key
// identifiers (keyIdForSpki), the presence scheme and the key generation
// (1..2^53 - 1). Holds private copies of the SPKIs; snapshot returns fresh copies.
class DevicePublicKeyBundle {
public:
    // toByteArray copies the bytes, so the buffers behind the views may go once the constructor
    // returns. Identifiers, scheme and generation are stored as given; matching them to the SPKIs
    // is the caller's part.
    DevicePublicKeyBundle(QByteArrayView signingSpki, QByteArrayView agreementSpki, QByteArrayView userPresenceSpki,
                          QString signingKeyId, QString agreementKeyId, QString userPresenceKeyId,
                          UserPresenceAlgorithm userPresenceAlgorithm, qint64 keyGeneration)
        : _signingSpki(signingSpki.toByteArray()), _agreementSpki(agreementSpki.toByteArray()),
          _userPresenceSpki(userPresenceSpki.toByteArray()), _signingKeyId(std::move(signingKeyId)),
          _agreementKeyId(std::move(agreementKeyId)), _userPresenceKeyId(std::move(userPresenceKeyId)),
          _userPresenceAlgorithm(userPresenceAlgorithm), _keyGeneration(keyGeneration)
    {
    }

    const QByteArray& signingSpki() const noexcept { return _signingSpki; }
    const QByteArray& agreementSpki() const noexcept { return _agreementSpki; }
    const QByteArray& userPresenceSpki() const noexcept { return _userPresenceSpki; }
    const QString& signingKeyId() const noexcept { return _signingKeyId; }
    const QString& agreementKeyId() const noexcept { return _agreementKeyId; }
    const QString& userPresenceKeyId() const noexcept { return _userPresenceKeyId; }
    UserPresenceAlgorithm userPresenceAlgorithm() const noexcept { return _userPresenceAlgorithm; }
    qint64 keyGeneration() const noexcept { return _keyGeneration; }

    DevicePublicKeyBundle snapshot() const
    {
        // Copying a QByteArray normally shares its buffer; building one from pointer and size
        // allocates a new one. The temporaries live until the constructor has copied from their
        // views.
        return DevicePublicKeyBundle(QByteArray(_signingSpki.constData(), _signingSpki.size()),
                                     QByteArray(_agreementSpki.constData(), _agreementSpki.size()),
                                     QByteArray(_userPresenceSpki.constData(), _userPresenceSpki.size()), _signingKeyId,
                                     _agreementKeyId, _userPresenceKeyId, _userPresenceAlgorithm, _keyGeneration);
    }

    // Bundles are equal only when all eight members agree: the same keys under generation 2
    // instead of 1 compare unequal.
    bool operator==(const DevicePublicKeyBundle& other) const
    {
        return _signingSpki == other._signingSpki && _agreementSpki == other._agreementSpki &&
               _userPresenceSpki == other._userPresenceSpki && _signingKeyId == other._signingKeyId &&
               _agreementKeyId == other._agreementKeyId && _userPresenceKeyId == other._userPresenceKeyId &&
               _userPresenceAlgorithm == other._userPresenceAlgorithm && _keyGeneration == other._keyGeneration;
    }

private:
    QByteArray _signingSpki;
    QByteArray _agreementSpki;
    QByteArray _userPresenceSpki;
    QString _signingKeyId;
    QString _agreementKeyId;
    QString _userPresenceKeyId;
    UserPresenceAlgorithm _userPresenceAlgorithm;
    qint64 _keyGeneration;
};
