/*
 * Builds an immutable record of a sealed intent: the constructor copies its inputs and then checks
 * the copies, so an object that exists has passed every check.
 */
#include "services/registry/registry_sealed_action_intent.h"

#include "services/registry/registry_authorization_mismatch.h"
#include "services/security/action_intent_evidence.h"

// The signatures arrive as views, and their bytes are copied into owned arrays, so the caller's
// buffers need not outlive the call.
RegistrySealedActionIntent::RegistrySealedActionIntent(const PreparedActionIntent& prepared, QString deviceKeyId,
                                                       QString userPresenceKeyId, UserPresenceAlgorithm userPresenceAlgorithm,
                                                       QByteArrayView deviceSignature, QByteArrayView userPresenceSignature,
                                                       Instant sealedAt, Instant incrementalValidUntil)
    : _prepared(prepared.snapshot()),
      _deviceKeyId(std::move(deviceKeyId)),
      _userPresenceKeyId(std::move(userPresenceKeyId)),
      _algorithm(userPresenceAlgorithm),
      _deviceSignature(QByteArray(deviceSignature.data(), deviceSignature.size())),
      _presenceSignature(QByteArray(userPresenceSignature.data(), userPresenceSignature.size())),
      _sealedAt(sealedAt),
      _validUntil(incrementalValidUntil)
{
    // An RS256 signature is as long as its modulus, 256 bytes for a 2048-bit key. Any other
    // algorithm value must come with 64 bytes.
    const qsizetype presenceBytes = _algorithm == UserPresenceAlgorithm::rs256 ? 256 : 64;
    // Both times must be whole milliseconds. The seal time may equal the issue time or the
    // deadline, as both ends are inclusive. The validity must match to the microsecond: 90 days of
    // 86,400 s are 7,776,000 s. One code covers all these checks, so it does not tell which
    // failed.
    const bool shaped = ActionIntentEvidence::isKeyId(_deviceKeyId) && ActionIntentEvidence::isKeyId(_userPresenceKeyId)
                        && _deviceSignature.size() == 64 && _presenceSignature.size() == presenceBytes
                        && _sealedAt.micros() % 1000 == 0 && _validUntil.micros() % 1000 == 0
                        && !(_sealedAt < _prepared.issuedAt) && !(_prepared.sealDeadline < _sealedAt)
                        && _validUntil.micros() - _sealedAt.micros() == kIncrementalValiditySeconds * 1'000'000;
    if (!shaped)
        throw RegistryAuthorizationMismatch(QStringLiteral("sealed_shape"));
}
