#pragma once

#include "runtime/instant.h"
#include "services/security/prepared_action_intent.h"
#include "services/security/user_presence_algorithm.h"

#include <QByteArray>
#include <QString>

// A sealed intent as the registry returned it: the prepared intent, the key ids and
// signatures it accepted, the seal time and the end of the incremental validity, exactly
// 90 days later. The constructor copies everything and checks the shapes
// (RegistryAuthorizationMismatch "sealed_shape").
class RegistrySealedActionIntent {
public:
    static constexpr std::int64_t kIncrementalValiditySeconds = 7'776'000;

    RegistrySealedActionIntent(const PreparedActionIntent& prepared, QString deviceKeyId, QString userPresenceKeyId,
                               UserPresenceAlgorithm userPresenceAlgorithm, QByteArrayView deviceSignature,
                               QByteArrayView userPresenceSignature, Instant sealedAt, Instant incrementalValidUntil);

    const PreparedActionIntent& prepared() const noexcept { return _prepared; }
    const QString& deviceKeyId() const noexcept { return _deviceKeyId; }
    const QString& userPresenceKeyId() const noexcept { return _userPresenceKeyId; }
    UserPresenceAlgorithm userPresenceAlgorithm() const noexcept { return _algorithm; }
    const QByteArray& deviceSignature() const noexcept { return _deviceSignature; }
    const QByteArray& userPresenceSignature() const noexcept { return _presenceSignature; }
    Instant sealedAt() const noexcept { return _sealedAt; }
    Instant incrementalValidUntil() const noexcept { return _validUntil; }

private:
    PreparedActionIntent _prepared;
    QString _deviceKeyId;
    QString _userPresenceKeyId;
    UserPresenceAlgorithm _algorithm;
    QByteArray _deviceSignature;
    QByteArray _presenceSignature;
    Instant _sealedAt;
    Instant _validUntil;
};
