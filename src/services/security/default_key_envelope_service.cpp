#include "services/security/default_key_envelope_service.h"

#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_signature_verifier.h"
#include "services/security/envelope_authentication_invalid.h"
#include "services/security/envelope_commitment_invalid.h"
#include "services/security/envelope_expectation_mismatch.h"
#include "services/security/envelope_format_invalid.h"
#include "services/security/envelope_recipient_invalid.h"
#include "services/security/envelope_signature_invalid.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"

namespace {

bool isEnvelopeException(const std::exception& e)
{
    return dynamic_cast<const EnvelopeAuthenticationInvalid*>(&e) ||
           dynamic_cast<const EnvelopeCommitmentInvalid*>(&e) ||
           dynamic_cast<const EnvelopeExpectationMismatch*>(&e) || dynamic_cast<const EnvelopeFormatInvalid*>(&e) ||
           dynamic_cast<const EnvelopeRecipientInvalid*>(&e) || dynamic_cast<const EnvelopeSignatureInvalid*>(&e);
}

// r = 1, s = 2: stands in the provisional envelope whose signature input is computed.
QByteArray placeholderSignature()
{
    QByteArray s(64, '\0');
    s[31] = 1;
    s[63] = 2;
    return s;
}

}  // namespace

DefaultKeyEnvelopeService::DefaultKeyEnvelopeService(std::shared_ptr<DeviceKeyGateway> gateway,
                                                     const ProtocolV2Crypto& crypto,
                                                     const DeviceSignatureVerifier& verifier,
                                                     const KeyEnvelopeV2Codec& codec)
    : _gateway(std::move(gateway)), _crypto(crypto), _verifier(verifier), _codec(codec)
{
}

KeyEnvelopeV2 DefaultKeyEnvelopeService::wrap(const KeyEnvelopeContext& context, QByteArrayView epochKey,
                                              const EpochRecipient& recipient)
{
    const SecureBuffer key(epochKey);
    const KeyEnvelopeContext contextCopy = context;
    const EpochRecipient recipientCopy = recipient.snapshot();
    try {
        return wrapChecked(contextCopy, key, recipientCopy);
    } catch (const EnvelopeAuthenticationInvalid&) {
        throw EnvelopeFormatInvalid();
    } catch (const EnvelopeRecipientInvalid&) {
        throw EnvelopeFormatInvalid();
    } catch (const std::exception& e) {
        if (isEnvelopeException(e))
            throw;
        throw EnvelopeFormatInvalid();
    }
}

KeyEnvelopeV2 DefaultKeyEnvelopeService::wrapChecked(const KeyEnvelopeContext& context, const SecureBuffer& key,
                                                     const EpochRecipient& recipient)
{
    _codec.validateContext(context);
    _codec.validateRecipient(recipient);
    if (key.size() != 32 || !constantTimeBytesEqual(epochKeyCommitment(key.view(), _crypto), context.keyCommitment()))
        throw EnvelopeCommitmentInvalid();
    const DevicePublicKeyBundle bundle = _gateway->ensureKeyBundle();
    if (bundle.signingKeyId() != context.coordinatorSigningKeyId() ||
        !SecureRandom::isCanonicalUuid(context.coordinatorId()))
        throw EnvelopeExpectationMismatch();
    const EphemeralAgreement agreement = _gateway->deriveEphemeralSharedSecret(recipient.agreementSpki());
    if (agreement.sharedSecret.size() != 32)
        throw EnvelopeFormatInvalid();
    const QByteArray nonce = _crypto.randomBytes(12);
    if (nonce.size() != 12)
        throw EnvelopeFormatInvalid();
    const QByteArray header = _codec.encodeHeader(context, agreement.ephemeralSpki, nonce, recipient);
    const SecureBuffer wrappingKey = _crypto.hkdfSha256(agreement.sharedSecret.view(), _codec.info(context, recipient),
                                                        32, _codec.salt(context));
    const AeadBox box = _crypto.aes256GcmEncrypt(wrappingKey.view(), nonce, header, key.view());
    const KeyEnvelopeV2 provisional(header, box.ciphertext(), box.tag(), placeholderSignature());
    const QByteArray signature = _gateway->signDeviceMessage(_codec.signatureInput(provisional));
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(signature))
        throw EnvelopeSignatureInvalid();
    return KeyEnvelopeV2(header, box.ciphertext(), box.tag(), signature);
}

SecureBuffer DefaultKeyEnvelopeService::unwrapForCurrentDevice(const KeyEnvelopeV2& envelope,
                                                               const KeyEnvelopeExpectation& expectation)
{
    const KeyEnvelopeV2 envelopeCopy = envelope;
    const KeyEnvelopeExpectation expectationCopy = expectation;
    try {
        return unwrapChecked(envelopeCopy, expectationCopy);
    } catch (const std::exception& e) {
        if (isEnvelopeException(e))
            throw;
        throw EnvelopeFormatInvalid();
    }
}

SecureBuffer DefaultKeyEnvelopeService::unwrapChecked(const KeyEnvelopeV2& envelope,
                                                      const KeyEnvelopeExpectation& expectation)
{
    const KeyEnvelopeContext& context = expectation.context();
    const EpochRecipient& recipient = expectation.recipient();
    const EnvelopeCoordinatorKey& coordinator = expectation.coordinatorKey();
    KeyEnvelopeHeader header;
    try {
        _codec.validateContext(context);
        _codec.validateRecipient(recipient);
        _codec.validateCoordinator(coordinator);
        if (context.coordinatorId() != coordinator.coordinatorId() ||
            context.coordinatorSigningKeyId() != coordinator.signingKeyId())
            throw EnvelopeExpectationMismatch();
        header = _codec.decodeHeader(envelope.canonicalHeader());
    } catch (const EnvelopeExpectationMismatch&) {
        throw;
    } catch (const std::exception&) {
        throw EnvelopeFormatInvalid();
    }
    if (header.clinicId != context.clinicId() || header.pendingId != context.pendingId() ||
        header.epoch != context.epoch() || header.coordinatorId != context.coordinatorId() ||
        header.coordinatorSigningKeyId != context.coordinatorSigningKeyId() ||
        header.recipientType != recipient.recipientType() || header.recipientId != recipient.recipientId() ||
        header.recipientKeyId != recipient.recipientKeyId() ||
        !constantTimeBytesEqual(header.keyCommitment, context.keyCommitment()))
        throw EnvelopeExpectationMismatch();
    const DevicePublicKeyBundle bundle = _gateway->ensureKeyBundle();
    if (recipient.recipientType() != KeyEnvelopeRecipientType::device ||
        recipient.recipientKeyId() != bundle.agreementKeyId() ||
        !constantTimeBytesEqual(recipient.agreementSpki(), bundle.agreementSpki()))
        throw EnvelopeRecipientInvalid();
    if (!_verifier.verifyDeviceMessage(_codec.signatureInput(envelope), envelope.coordinatorSignature(),
                                       coordinator.signingSpki()))
        throw EnvelopeSignatureInvalid();
    const SecureBuffer shared = _gateway->deriveStaticSharedSecret(header.ephemeralSpki);
    if (shared.size() != 32)
        throw EnvelopeFormatInvalid();
    const SecureBuffer wrappingKey =
        _crypto.hkdfSha256(shared.view(), _codec.info(context, recipient), 32, _codec.salt(context));
    SecureBuffer plaintext;
    try {
        plaintext = _crypto.aes256GcmDecrypt(wrappingKey.view(), header.nonce, envelope.canonicalHeader(),
                                             envelope.ciphertext(), envelope.tag());
    } catch (const std::exception&) {
        throw EnvelopeAuthenticationInvalid();
    }
    if (plaintext.size() != 32 ||
        !constantTimeBytesEqual(epochKeyCommitment(plaintext.view(), _crypto), context.keyCommitment()))
        throw EnvelopeCommitmentInvalid();
    return plaintext;
}
