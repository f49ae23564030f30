/*
 * Bundles a device signature and a user-presence signature after checking their shapes. The
 * constructor copies the bytes and snapshots the presence value before validating its own copies;
 * it checks form only and verifies no signature.
 */
#include "services/security/action_intent_evidence.h"

#include "runtime/format_error.h"

#include <QRegularExpression>

bool ActionIntentEvidence::isKeyId(const QString& text)
{
    // Uppercase hex doesn't match, so each key has a single spelling.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

ActionIntentEvidence::ActionIntentEvidence(QString deviceKeyId, QByteArrayView intentDigest,
                                           QByteArrayView deviceSignature, const UserPresenceSignature& presence)
    : _deviceKeyId(std::move(deviceKeyId)),
      _intentDigest(QByteArray(intentDigest.data(), intentDigest.size())),
      _deviceSignature(QByteArray(deviceSignature.data(), deviceSignature.size())),
      _presence(presence.snapshot())
{
    if (!isKeyId(_deviceKeyId) || _intentDigest.size() != 32 || _deviceSignature.size() != 64
        || !isKeyId(_presence.keyId()))
        throw FormatError(QStringLiteral("invalid action evidence"));
    // 256 bytes is an RSA-2048 signature; 64 is the raw pair of 32-byte P-256 values, so a
    // DER-encoded ECDSA signature normally fails on length.
    const qsizetype expected = _presence.algorithm() == UserPresenceAlgorithm::rs256 ? 256 : 64;
    if (_presence.signature().size() != expected)
        throw FormatError(QStringLiteral("invalid presence evidence"));
}
