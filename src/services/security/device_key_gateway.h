#pragma once

#include "runtime/secure_buffer.h"
#include "services/security/device_crypto_capabilities.h"
#include "services/security/device_public_key_bundle.h"
#include "services/security/ephemeral_agreement.h"
#include "services/security/user_presence_signature.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>

// The one interface through which the system uses this device's three key pairs: the
// P-256 signing key, the P-256 key-agreement key and the user-presence key. No private
// key ever passes through it. Every call is synchronous and may be made from any
// thread; implementations are shared by the whole process.
//
// Failures: DeviceCryptoProtocolException (the key holder broke the contract, or an
// argument key is not a P-256 SPKI), DeviceCryptoUnavailable (the key holder cannot be
// reached or refused), DeviceUserPresenceRefused (the user did not confirm), and, from
// capabilities and the two agreements of the platform holder, the channel's own
// DevicePlatformError / DeviceChannelMissing.
class DeviceKeyGateway {
public:
    virtual ~DeviceKeyGateway() = default;

    virtual DeviceCryptoCapabilities capabilities() = 0;
    // Creates the keys when they do not exist yet.
    virtual DevicePublicKeyBundle ensureKeyBundle() = 0;
    // The 64-byte raw low-S ECDSA P-256 / SHA-256 signature of the framed message by
    // the signing key.
    virtual QByteArray signDeviceMessage(QByteArrayView framedMessage) = 0;
    // Asks the user to confirm (showing the reason, within the timeout) and signs the
    // input with the user-presence key. The reason must be trimmed and 1..256
    // characters, the timeout above zero and at most 120 s (ArgumentError
    // "Invalid user-presence request." otherwise).
    virtual UserPresenceSignature signWithUserPresence(QByteArrayView signatureInput, const QString& reason,
                                                       std::chrono::microseconds timeout) = 0;
    // A fresh ephemeral P-256 key agreed with the recipient's P-256 SPKI.
    virtual EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView recipientSpki) = 0;
    // The 32-byte shared secret of the agreement key with the peer's P-256 SPKI.
    virtual SecureBuffer deriveStaticSharedSecret(QByteArrayView peerSpki) = 0;
};
