/*
 * Derives the clinic key once, then takes one connection at a time from a fresh ephemeral key to a
 * keyed session cipher. begin must run before proofOf, refusalOf or sessionCipher, because they
 * read the clinic key it stores. On a connection, makeEphemeral leaves a scalar, agree turns it
 * into the shared secret, and sessionCipher uses that secret up, so these steps run in that order.
 */
#include "services/lan/lan_handshake_party.h"

#include "runtime/secure_random.h"
#include "services/lan/lan_session_cipher.h"
#include "services/security/device_signature_verifier.h"
#include "services/security/p256_key_agreement.h"
#include "services/security/p256_public_key.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"

namespace {

// The length is checked before decoding, so a peer's oversized string costs no decoding. A
// missing, non-string, overlong or malformed member gives the same empty result.
std::optional<QByteArray> base64(const JsonObject& o, const char* key)
{
    const JsonValue* v = o.find(QString::fromLatin1(key));
    if (!v || !v->isString() || v->toString().size() > 512)
        return std::nullopt;
    try {
        return ProtocolV2Framing::requireBase64UrlNoPadding(v->toString());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void LanHandshakeParty::begin(const QString& clinicCode, const Identity& identity)
{
    _identity = identity;
    _clinicKey = LanHandshake::clinicKey(*_crypto, clinicCode);
    _staticProof = LanHandshake::staticProof(*_crypto, _clinicKey);
}

void LanHandshakeParty::end()
{
    _clinicKey.clear();
    SecureBuffer::wipe(_staticProof);
    _staticProof.clear();
}

bool LanHandshakeParty::makeEphemeral(LanConnection& c) const
{
    // 32 random bytes fail as a P-256 scalar only when zero or not below the group order, roughly
    // one draw in 2^32, so a draw that throws is replaced by a new one.
    for (int attempt = 0; attempt < 4; ++attempt) {
        SecureBuffer scalar = SecureRandom::secretBytes(32);
        try {
            const P256PublicKey pub = P256PublicKey::forScalar(scalar.view());
            // Moved only after the public key is computed, since the move empties the local
            // scalar.
            c.ephemeralScalar = std::move(scalar);
            c.mine.protocol = 2;
            c.mine.deviceId = _identity.registryDeviceId;
            c.mine.localDeviceId = _identity.localDeviceId;
            c.mine.keyId = _identity.signingKeyId;
            c.mine.keyGeneration = _identity.keyGeneration;
            c.mine.ephemeralSpki = pub.spki();
            c.mine.nonce = SecureRandom::bytes(LanHandshake::NonceBytes);
            return true;
        } catch (...) {
        }
    }
    return false;
}

bool LanHandshakeParty::agree(LanConnection& c)
{
    try {
        const P256PublicKey peer = ProtocolV2Spki::parseP256(c.theirs.ephemeralSpki);
        c.sharedSecret = P256KeyAgreement::sharedSecret(c.ephemeralScalar.view(), peer);
        c.ephemeralScalar.clear();
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<LanHandshakeParty::Signed> LanHandshakeParty::readSigned(const JsonObject& message)
{
    auto signature = base64(message, "signature");
    auto proof = base64(message, "license_key");
    if (!signature || !proof)
        return std::nullopt;
    return Signed{std::move(*signature), std::move(*proof)};
}

// peerSpki is the peer's long-term signing key, not the ephemeral key in its side. The signature
// ties the transcript to the device, the proof ties it to the clinic code.
const char* LanHandshakeParty::refusalOf(const QByteArray& transcript, const Signed& given,
                                         const QByteArray& peerSpki) const
{
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(given.signature)
        || !_verifier->verifyDeviceMessage(transcript, given.signature, peerSpki))
        return "lan_handshake_signature";
    // proofOf gives base64url text while given.proof is already decoded, so both are compared as
    // raw bytes.
    const QByteArray expected = ProtocolV2Framing::requireBase64UrlNoPadding(proofOf(transcript));
    if (!SecureBuffer::constantTimeEquals(expected, given.proof))
        return "lan_handshake_proof";
    return nullptr;
}

QString LanHandshakeParty::proofOf(const QByteArray& transcript) const
{
    return LanHandshake::transcriptProof(*_crypto, _clinicKey, transcript);
}

std::unique_ptr<LanSessionCipher> LanHandshakeParty::sessionCipher(LanConnection& c) const
{
    // Both devices must name the same side initiator, or their derived keys differ.
    const LanHandshake::Side& initiator = c.initiator ? c.mine : c.theirs;
    const LanHandshake::Side& responder = c.initiator ? c.theirs : c.mine;
    LanHandshake::SessionKeys keys = LanHandshake::sessionKeys(*_crypto, c.sharedSecret, initiator, responder, _clinicKey);
    c.sharedSecret.clear();
    // One end's send key is the other's receive key: the responder sends with
    // responderToInitiator, which the initiator receives with.
    SecureBuffer send = c.initiator ? std::move(keys.initiatorToResponder) : std::move(keys.responderToInitiator);
    SecureBuffer receive = c.initiator ? std::move(keys.responderToInitiator) : std::move(keys.initiatorToResponder);
    return std::make_unique<LanSessionCipher>(*_crypto, *_clock, std::move(send), std::move(receive),
                                              std::move(keys.hmac), QByteArray(_staticProof));
}
