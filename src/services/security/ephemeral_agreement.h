#pragma once

#include "runtime/secure_buffer.h"

#include <QByteArray>

// The result of an agreement with a fresh ephemeral P-256 key: that key's SPKI and the
// 32-byte ECDH shared secret (the X coordinate of the shared point, big-endian), held
// in a wiping buffer.
struct EphemeralAgreement {
    QByteArray ephemeralSpki;
    SecureBuffer sharedSecret;
};
