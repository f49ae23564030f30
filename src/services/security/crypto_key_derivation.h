#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Passphrase- and key-based derivation with the frozen compatibility parameters
// (PBKDF2-HMAC-SHA-256 with 120,000 iterations and a 16-byte salt, HKDF-SHA-256,
// the legacy SHA-256 of a passphrase), and the checks of the two encrypted-payload
// header profiles that carry a salt.
class CryptoKeyDerivation {
public:
    static constexpr int kPbkdf2Iterations = 120'000;
    static constexpr qsizetype kSaltBytes = 16;

    static QByteArray randomSalt(qsizetype length = kSaltBytes);
    // SHA-256 of the passphrase's UTF-8 exactly as given (no trimming); oldest payloads only.
    static SecureBuffer legacySha256(const QString& passphrase);
    // The passphrase is trimmed (Unicode white space and U+FEFF) first. A salt of any
    // other length than 16 is an ArgumentError.
    static SecureBuffer pbkdf2Sha256(const QString& passphrase, QByteArrayView salt);
    static SecureBuffer hkdfSha256(QByteArrayView ikm, QByteArrayView info, QByteArrayView salt);
    // FormatError "Unsupported encrypted payload profile." / "Encrypted payload salt length is invalid."
    // / "Invalid base64 text." for a salt the base64 decoder refuses.
    static QByteArray requireV2Pbkdf2Salt(const JsonObject& header);
    static QByteArray requireV3HkdfSalt(const JsonObject& header);

private:
    static QByteArray requireSalt(const JsonObject& header, int version, const QString& kdf, bool checkIterations);
};
