#pragma once

#include "services/registry/registered_presence_key.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Another device's keys as the registry vouches for them: its clinic, its registry id,
// the key generation, the P-256 signing and agreement SPKIs with their key ids, and the
// user-presence key. Holds private copies; validates nothing (whoever builds one from
// a registry answer is responsible for the values).
class RegisteredDeviceKeys {
public:
    RegisteredDeviceKeys(QString clinicId, QString deviceId, qint64 keyGeneration, QByteArrayView signingSpki,
                         QString signingKeyId, QByteArrayView agreementSpki, QString agreementKeyId,
                         const RegisteredPresenceKey& presenceKey)
        : _clinicId(std::move(clinicId)), _deviceId(std::move(deviceId)), _keyGeneration(keyGeneration),
          _signingSpki(signingSpki.toByteArray()), _signingKeyId(std::move(signingKeyId)),
          _agreementSpki(agreementSpki.toByteArray()), _agreementKeyId(std::move(agreementKeyId)),
          _presenceKey(presenceKey.snapshot())
    {
    }

    const QString& clinicId() const noexcept { return _clinicId; }
    const QString& deviceId() const noexcept { return _deviceId; }
    qint64 keyGeneration() const noexcept { return _keyGeneration; }
    const QByteArray& signingSpki() const noexcept { return _signingSpki; }
    const QString& signingKeyId() const noexcept { return _signingKeyId; }
    const QByteArray& agreementSpki() const noexcept { return _agreementSpki; }
    const QString& agreementKeyId() const noexcept { return _agreementKeyId; }
    const RegisteredPresenceKey& presenceKey() const noexcept { return _presenceKey; }

    RegisteredDeviceKeys snapshot() const
    {
        return RegisteredDeviceKeys(_clinicId, _deviceId, _keyGeneration, _signingSpki, _signingKeyId, _agreementSpki,
                                    _agreementKeyId, _presenceKey);
    }

private:
    QString _clinicId;
    QString _deviceId;
    qint64 _keyGeneration;
    QByteArray _signingSpki;
    QString _signingKeyId;
    QByteArray _agreementSpki;
    QString _agreementKeyId;
    RegisteredPresenceKey _presenceKey;
};
