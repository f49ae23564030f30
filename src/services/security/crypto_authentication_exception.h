#pragma once

#include "runtime/halvyra_error.h"

// The ciphertext, tag, key, nonce or associated data of an AES-256-GCM decryption
// do not authenticate. Carries nothing more; its text is the class name.
class CryptoAuthenticationException : public HalvyraError {
public:
    CryptoAuthenticationException() : HalvyraError(QStringLiteral("CryptoAuthenticationException")) {}
    const char* typeName() const noexcept override { return "CryptoAuthenticationException"; }
};
