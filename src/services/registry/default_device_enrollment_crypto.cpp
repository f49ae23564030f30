/*
 * Proves that this device holds its enrollment keys, and checks such proofs. `prove` turns an
 * issued challenge into a proof by having the gateway sign one input twice, with the device key
 * and then the presence key. `verifyReceipt` later needs that same challenge and proof to match
 * the registry's answer. `verifyEvidence` stands apart: it rebuilds the input and digests from a
 * pending device's evidence and uses only public keys. Failures leave as exceptions, and no result
 * is kept in the object between calls.
 */
#include "services/registry/default_device_enrollment_crypto.h"

#include "services/registry/pending_device_evidence.h"
#include "services/registry/verified_enrollment_proof.h"

#include "runtime/clock.h"
#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_signature_verifier.h"
#include "services/security/protocol_v2_key_functions.h"

const char* const DefaultDeviceEnrollmentCrypto::kPresenceReason = "Confirm this device's enrollment with your clinic";

// `crypto` and `verifier` are held by reference, so both must outlive this object; the gateway and
// the clock are shared.
DefaultDeviceEnrollmentCrypto::DefaultDeviceEnrollmentCrypto(std::shared_ptr<DeviceKeyGateway> gateway,
                                                             const ProtocolV2Crypto& crypto,
                                                             const DeviceSignatureVerifier& verifier,
                                                             std::shared_ptr<const Clock> clock)
    : _gateway(std::move(gateway)), _crypto(crypto), _verifier(verifier), _clock(std::move(clock))
{
}

DeviceEnrollmentCodec::Proof DefaultDeviceEnrollmentCrypto::prove(
    const DefaultRegistryDeviceEnrollmentRpc::IssuedChallenge& issued, const QString& deviceId,
    const std::optional<RegisteredPresenceKey>& enrolled) const
{
    // Read before any other work, so that key access and the person's wait at the prompt both
    // count against the lifetime checked at the end.
    const Instant arrived = _clock->now();
    const DeviceEnrollmentCodec::Challenge& challenge = issued.challenge;
    if (challenge.deviceId != deviceId || issued.serverTime < challenge.issuedAt)
        throw EnrollmentChallengeInvalid();
    // Both times come from the registry, so a wrong clock on this device does not change the
    // result. With a server time of 12:00:10 and an expiry of 12:01:00, 50,000,000 microseconds
    // remain. Exactly 60 s is accepted; 0 is refused.
    const std::int64_t lifetimeMicros = challenge.expiresAt.micros() - issued.serverTime.micros();
    if (lifetimeMicros <= 0 || lifetimeMicros > kMaximumChallengeSeconds * 1'000'000)
        throw EnrollmentChallengeExpired();

    const DevicePublicKeyBundle bundle = _gateway->ensureKeyBundle();
    const RegisteredPresenceKey presenceKey(bundle.userPresenceAlgorithm(), bundle.userPresenceKeyId(),
                                            bundle.userPresenceSpki());
    // A changed presence key stops here, before anything is signed or the person is prompted. With
    // no `enrolled` key there is nothing to compare and the step is skipped.
    if (enrolled
        && (enrolled->algorithm() != presenceKey.algorithm() || enrolled->keyId() != presenceKey.keyId()
            || !constantTimeBytesEqual(enrolled->presenceSpki(), presenceKey.presenceSpki())))
        throw EnrollmentKeyMismatch();
    if (bundle.signingKeyId() != keyIdForSpki(bundle.signingSpki(), _crypto)
        || bundle.userPresenceKeyId() != keyIdForSpki(bundle.userPresenceSpki(), _crypto))
        throw EnrollmentKeyMismatch();

    const DeviceEnrollmentCodec codec(_crypto);
    DeviceEnrollmentCodec::Proof proof;
    proof.challengeId = challenge.challengeId;
    proof.bundleDigest = codec.bundleDigest(bundle);
    // Both signatures cover these same bytes, which tie them to this challenge and to this key
    // bundle.
    const QByteArray input = codec.proofInput(challenge, proof.bundleDigest);

    // The device signature is made and verified first, so a bad one fails before the person is
    // asked to confirm.
    proof.deviceSignature = _gateway->signDeviceMessage(input);
    if (!_verifier.verifyDeviceMessage(input, proof.deviceSignature, bundle.signingSpki()))
        throw EnrollmentSignatureMismatch();

    // The prompt is given the time the challenge has left, 50 s in the example above.
    const std::int64_t promptMicros = std::min<std::int64_t>(lifetimeMicros, kMaximumChallengeSeconds * 1'000'000);
    const UserPresenceSignature presence = _gateway->signWithUserPresence(
        input, QString::fromLatin1(kPresenceReason), std::chrono::microseconds(promptMicros));
    // The check below uses `presenceKey`, built from the bundle, so the signature must name that
    // same key and algorithm.
    if (presence.keyId() != bundle.userPresenceKeyId() || presence.algorithm() != bundle.userPresenceAlgorithm())
        throw EnrollmentKeyMismatch();
    if (!_verifier.verifyUserPresence(presenceKey, presence.signature(), input))
        throw EnrollmentSignatureMismatch();
    // Elapsed time is the difference of two readings of the local clock. At a lifetime of 50 s, an
    // elapsed 50,000,000 microseconds already counts as expired.
    if (_clock->now().micros() - arrived.micros() >= lifetimeMicros)
        throw EnrollmentChallengeExpired();

    proof.userPresenceKeyId = presence.keyId();
    proof.userPresenceSignature = presence.signature();
    // Computed last because it covers both signatures; `verifyReceipt` compares the receipt with
    // this digest.
    proof.proofDigest =
        codec.proofDigest(proof.challengeId, proof.bundleDigest, proof.deviceSignature, proof.userPresenceSignature);
    return proof;
}

void DefaultDeviceEnrollmentCrypto::verifyReceipt(const DeviceEnrollmentCodec::Receipt& receipt,
                                                  const DeviceEnrollmentCodec::Challenge& challenge,
                                                  const DeviceEnrollmentCodec::Proof& proof) const
{
    // The ids alone would also fit a receipt for a different proof of the same challenge; the
    // digest ties it to this one.
    if (receipt.challengeId != challenge.challengeId || receipt.clinicId != challenge.clinicId
        || receipt.deviceId != challenge.deviceId || !constantTimeBytesEqual(receipt.proofDigest, proof.proofDigest))
        throw RegistryDeviceEnrollmentInvalid(QStringLiteral("receipt"));
}

VerifiedEnrollmentProof DefaultDeviceEnrollmentCrypto::verifyEvidence(const PendingDeviceEvidence& evidence) const
{
    const DevicePublicKeyBundle& bundle = evidence.bundle;
    if (bundle.signingKeyId() != keyIdForSpki(bundle.signingSpki(), _crypto)
        || bundle.agreementKeyId() != keyIdForSpki(bundle.agreementSpki(), _crypto)
        || bundle.userPresenceKeyId() != keyIdForSpki(bundle.userPresenceSpki(), _crypto))
        throw EnrollmentKeyMismatch();
    const DeviceEnrollmentCodec::Challenge& challenge = evidence.challenge;
    if (challenge.deviceId != evidence.targetDeviceId || challenge.clinicId != evidence.clinicId)
        throw RegistryDeviceEnrollmentInvalid(QStringLiteral("evidence"));
    const DeviceEnrollmentCodec codec(_crypto);
    // Recomputed from the evidence's own bundle, so signatures made over other keys or another
    // challenge do not verify.
    const QByteArray bundleDigest = codec.bundleDigest(bundle);
    const QByteArray input = codec.proofInput(challenge, bundleDigest);
    const RegisteredPresenceKey presence(bundle.userPresenceAlgorithm(), bundle.userPresenceKeyId(), bundle.userPresenceSpki());
    if (!_verifier.verifyDeviceMessage(input, evidence.deviceSignature, bundle.signingSpki())
        || !_verifier.verifyUserPresence(presence, evidence.userPresenceSignature, input)
        || !constantTimeBytesEqual(codec.proofDigest(challenge.challengeId, bundleDigest, evidence.deviceSignature,
                                                     evidence.userPresenceSignature),
                                   evidence.proofDigest))
        throw EnrollmentSignatureMismatch();
    // By now the evidence's proof digest equals the recomputed one, so it can be passed on as it
    // is. The challenge is reduced to a digest under its own domain.
    return VerifiedEnrollmentProof{evidence.targetDeviceId, bundleDigest,
                                   codec.digest(DeviceEnrollmentCodec::kChallengeDomain,
                                                DeviceEnrollmentCodec::encodeChallenge(challenge)),
                                   evidence.proofDigest};
}
