#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QString>
#include <optional>

class ProtocolV2Crypto;

// The LAN handshake's data and derivations. HELLO (initiator) → HELLO_ACK (responder) →
// CONFIRM (initiator), in plaintext frames. Each side states its protocol, registry id, local
// event-source id, signing key id and generation, a fresh ephemeral P-256 SPKI and a 32-byte
// nonce. The responder signs and proves the transcript of both sides' fields in HELLO_ACK; the
// initiator does the same in CONFIRM. A proof is an HMAC under the clinic key over the
// transcript, so the clinic code and its static proof never travel in the clear. The session
// keys come from the ephemeral ECDH secret, salted with the transcript and bound to the clinic
// key: a peer with another code cannot open a single sealed frame.
class LanHandshake {
public:
    static constexpr qsizetype NonceBytes = 32;

    struct Side {
        int protocol = 2;
        QString deviceId;       // registry id
        QString localDeviceId;  // the id its events carry
        QString keyId;
        std::int64_t keyGeneration = 0;
        QByteArray ephemeralSpki;
        QByteArray nonce;

        JsonObject toJson() const;
        // Nothing unless every member is present, typed and within bounds.
        static std::optional<Side> fromJson(const JsonObject& object);
        QByteArray transcriptFields() const;
    };

    struct SessionKeys {
        SecureBuffer initiatorToResponder;
        SecureBuffer responderToInitiator;
        SecureBuffer hmac;
    };

    // K_clinic = HKDF-SHA256 of the trimmed clinic code ("Halvyra/v2/lan-clinic").
    static SecureBuffer clinicKey(const ProtocolV2Crypto& crypto, const QString& clinicCode);
    // The static proof that sealed messages carry as `license_key`.
    static QByteArray staticProof(const ProtocolV2Crypto& crypto, const SecureBuffer& clinicKey);
    // Length-prefixed "Halvyra/v2/lan-handshake/<phase>", then both sides' fields.
    static QByteArray transcript(const QString& phase, const Side& initiator, const Side& responder);
    static QString transcriptProof(const ProtocolV2Crypto& crypto, const SecureBuffer& clinicKey,
                                   const QByteArray& transcript);
    static SessionKeys sessionKeys(const ProtocolV2Crypto& crypto, const SecureBuffer& sharedSecret,
                                   const Side& initiator, const Side& responder, const SecureBuffer& clinicKey);
};
