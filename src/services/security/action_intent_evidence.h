#pragma once

#include "services/security/user_presence_signature.h"

#include <QByteArray>
#include <QString>

// What this device signed for a prepared intent: its signing key id, the digest of the
// signature input, the 64-byte device signature and the presence signature. FormatError
// "invalid action evidence" (key ids not of the 64-hex form, digest not 32 bytes, signature
// not 64 bytes) or "invalid presence evidence" (not 256 bytes for RS256, 64 for ES256).
class ActionIntentEvidence {
public:
    ActionIntentEvidence(QString deviceKeyId, QByteArrayView intentDigest, QByteArrayView deviceSignature,
                         const UserPresenceSignature& presence);

    static bool isKeyId(const QString& text);

    const QString& deviceKeyId() const noexcept { return _deviceKeyId; }
    const QByteArray& intentDigest() const noexcept { return _intentDigest; }
    const QByteArray& deviceSignature() const noexcept { return _deviceSignature; }
    const UserPresenceSignature& presence() const noexcept { return _presence; }
    ActionIntentEvidence snapshot() const
    {
        return ActionIntentEvidence(_deviceKeyId, _intentDigest, _deviceSignature, _presence);
    }

private:
    QString _deviceKeyId;
    QByteArray _intentDigest;
    QByteArray _deviceSignature;
    UserPresenceSignature _presence;
};
