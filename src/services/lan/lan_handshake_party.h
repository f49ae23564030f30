#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/lan/lan_connection.h"

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class Clock;
class DeviceSignatureVerifier;
class LanSessionCipher;
class ProtocolV2Crypto;

// This device's part in LAN handshakes: its fresh ephemeral key and side, the key agreement, the
// checks of a peer's signature and clinic proof over a transcript, this device's proofs, and the
// session cipher the handshake ends with. Holds the clinic key and its static proof from start
// to shutdown (wiped then). Which peers may take part is LanPeerAdmission's to say. Used on the
// LAN engine's network thread.
class LanHandshakeParty {
public:
    // This device as its handshake side names it.
    struct Identity {
        QString registryDeviceId;
        QString localDeviceId;
        QString signingKeyId;
        std::int64_t keyGeneration = 0;
    };
    // A HELLO_ACK's or CONFIRM's signature and clinic proof, decoded.
    struct Signed {
        QByteArray signature;
        QByteArray proof;
    };

    LanHandshakeParty(const ProtocolV2Crypto* crypto, const DeviceSignatureVerifier* verifier, const Clock* clock)
        : _crypto(crypto), _verifier(verifier), _clock(clock)
    {
    }

    // The clinic key from the code (the caller wipes the code) and this device's identity.
    void begin(const QString& clinicCode, const Identity& identity);
    // The clinic key and static proof wiped.
    void end();

    // A fresh ephemeral key into `c` and this device's side (protocol 2, a new nonce); false when
    // no key could be made.
    bool makeEphemeral(LanConnection& c) const;
    // The shared secret with the peer's ephemeral key (this side's scalar wiped); false when the
    // peer's key is not a P-256 point.
    static bool agree(LanConnection& c);
    // The signature and proof of a handshake message, none when either is missing or malformed.
    static std::optional<Signed> readSigned(const JsonObject& message);
    // The refusal code of a signature or proof that does not hold over the transcript
    // ("lan_handshake_signature", "lan_handshake_proof"), none when both hold.
    const char* refusalOf(const QByteArray& transcript, const Signed& given, const QByteArray& peerSpki) const;
    // This device's clinic proof over a transcript.
    QString proofOf(const QByteArray& transcript) const;
    // The session cipher from the handshake's shared secret (then wiped), keyed for this side.
    std::unique_ptr<LanSessionCipher> sessionCipher(LanConnection& c) const;

private:
    const ProtocolV2Crypto* _crypto;
    const DeviceSignatureVerifier* _verifier;
    const Clock* _clock;
    Identity _identity;
    SecureBuffer _clinicKey;
    QByteArray _staticProof;
};
