#pragma once

#include <QByteArray>
#include <QString>

namespace tessaro::security {

// The installation's public keys and their ids, as ensureKeyBundle answers them.
struct DeviceKeyBundle {
    QByteArray signingSpkiDer;       // 91 bytes
    QByteArray keyAgreementSpkiDer;  // 91 bytes
    QByteArray userPresenceSpkiDer;  // filled by the channel from the presence key
    QString signingKeyId;            // 64 lower-case hex digits
    QString keyAgreementKeyId;
    QString userPresenceKeyId;
    QString userPresenceAlgorithm = QStringLiteral("RS256");
    quint64 keyGeneration = 1;
};

// What the key store can do on this machine.
struct DeviceCapabilityReport {
    bool supported = false;
    bool hardwareBacked = false;
    QString userPresenceAlgorithm = QStringLiteral("RS256");
    QString failureReason;  // empty when there is none
};

}  // namespace tessaro::security
