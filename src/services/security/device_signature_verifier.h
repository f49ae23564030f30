#pragma once

#include <QByteArrayView>

class RegisteredPresenceKey;

// Checks device signatures and user-presence signatures. Never throws: every
// malformed key or signature reads as false.
class DeviceSignatureVerifier {
public:
    virtual ~DeviceSignatureVerifier() = default;
    // ECDSA P-256 / SHA-256 over the message (not its digest); raw low-S signature;
    // the signer's P-256 SPKI.
    virtual bool verifyDeviceMessage(QByteArrayView message, QByteArrayView signature,
                                     QByteArrayView signerSpki) const noexcept = 0;
    virtual bool verifyUserPresence(const RegisteredPresenceKey& key, QByteArrayView signature,
                                    QByteArrayView signedInput) const noexcept = 0;
};
