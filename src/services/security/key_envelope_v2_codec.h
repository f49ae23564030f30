#pragma once

#include "services/security/envelope_coordinator_key.h"
#include "services/security/epoch_recipient.h"
#include "services/security/key_envelope_context.h"
#include "services/security/key_envelope_header.h"
#include "services/security/key_envelope_v2.h"

#include <QByteArray>
#include <QByteArrayView>

class ProtocolV2Crypto;

// SHA-256("Halvyra/v2/epoch-key-commitment" ‖ key) of a 32-byte epoch key;
// EnvelopeCommitmentInvalid for any other length. Works on a private copy of the
// key, wiped on every path.
QByteArray epochKeyCommitment(QByteArrayView key, const ProtocolV2Crypto& crypto);

// Every byte of key envelope version 2: the canonical JSON header and envelope,
// the HKDF salt and info, the bytes the coordinator signs. Performs no agreement or
// encryption. Decoding is strict: every deviation is a FormatError with a fixed
// message ("unexpected key-envelope members", "invalid key-envelope decimal", ...);
// errors of the canonical JSON, base64url, UUID and SPKI readers pass through.
class KeyEnvelopeV2Codec {
public:
    static constexpr qsizetype kMaximumHeaderBytes = 8'192;
    static constexpr qsizetype kMaximumEnvelopeBytes = 16'384;

    explicit KeyEnvelopeV2Codec(const ProtocolV2Crypto& crypto) : _crypto(crypto) {}

    QByteArray encodeHeader(const KeyEnvelopeContext& context, QByteArrayView ephemeralSpki, QByteArrayView nonce,
                            const EpochRecipient& recipient) const;
    KeyEnvelopeHeader decodeHeader(QByteArrayView bytes) const;
    void validateHeader(const KeyEnvelopeHeader& header) const;
    QByteArray encodeEnvelope(const KeyEnvelopeV2& envelope) const;
    KeyEnvelopeV2 decodeEnvelope(QByteArrayView bytes) const;

    QByteArray salt(const KeyEnvelopeContext& context) const;
    QByteArray info(const KeyEnvelopeContext& context, const EpochRecipient& recipient) const;
    QByteArray signatureInput(const KeyEnvelopeV2& envelope) const;

    void validateContext(const KeyEnvelopeContext& context) const;
    void validateRecipient(const EpochRecipient& recipient) const;
    void validateCoordinator(const EnvelopeCoordinatorKey& coordinator) const;

private:
    const ProtocolV2Crypto& _crypto;
};
