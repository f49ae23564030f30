/*
 * Turns passphrases or input key material into 32-byte keys and extracts the salt from payload
 * headers. Passphrases pass through utf8Secret, so their encoded bytes live in a wiping buffer
 * while the hash runs. The two public header checks share requireSalt and differ in version,
 * derivation name and whether the iteration count matters.
 */
#include "services/security/crypto_key_derivation.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"

#include <algorithm>

namespace {
// The UTF-8 bytes of a passphrase in a wiping buffer. A text this class made itself
// (the trimmed copy) is wiped as well; the caller's own text is left to the caller.
SecureBuffer utf8Secret(QString text)
{
    QByteArray utf8 = text.toUtf8();
    // True only when this parameter is the sole owner of its characters. Writing to shared text
    // would make a fresh copy and zero that one, leaving the original as it was.
    if (!text.isEmpty() && text.isDetached())
        std::fill(text.begin(), text.end(), QChar(0));
    return SecureBuffer::takeFrom(utf8);
}

// A missing field arrives as a null pointer and counts as a mismatch, as does a number stored as
// text.
bool isInteger(const JsonValue* v, std::int64_t expected) { return v && v->isInteger() && v->toInteger() == expected; }
bool isText(const JsonValue* v, const QString& expected) { return v && v->isString() && *v->stringPtr() == expected; }
}  // namespace

QByteArray CryptoKeyDerivation::randomSalt(qsizetype length)
{
    if (length < 0)
        throw ArgumentError(QStringLiteral("length"), QStringLiteral("must be non-negative"));
    return SecureRandom::bytes(length);
}

SecureBuffer CryptoKeyDerivation::legacySha256(const QString& passphrase)
{
    // The text is hashed exactly as given, without the trimming done for PBKDF2, so a trailing
    // space changes this key. Trimming here would change the keys of such passphrases.
    const SecureBuffer utf8 = utf8Secret(passphrase);
    QByteArray digest = CryptoPrimitives::sha256(utf8.view());
    return SecureBuffer::takeFrom(digest);
}

SecureBuffer CryptoKeyDerivation::pbkdf2Sha256(const QString& passphrase, QByteArrayView salt)
{
    if (salt.size() != kSaltBytes)
        throw ArgumentError(QStringLiteral("salt"),
                            QStringLiteral("PBKDF2 parameters must match the frozen compatibility profile."));
    const SecureBuffer utf8 = utf8Secret(TextUtils::trim(passphrase));
    return CryptoPrimitives::pbkdf2HmacSha256(utf8.view(), salt, kPbkdf2Iterations, 32);
}

SecureBuffer CryptoKeyDerivation::hkdfSha256(QByteArrayView ikm, QByteArrayView info, QByteArrayView salt)
{
    // The salt and info change places in this call. Both have the same type, so the compiler would
    // not notice a mix-up.
    return CryptoPrimitives::hkdfSha256(ikm, salt, info, 32);
}

QByteArray CryptoKeyDerivation::requireV2Pbkdf2Salt(const JsonObject& header)
{
    return requireSalt(header, 2, QStringLiteral("PBKDF2-HMAC-SHA256"), true);
}

QByteArray CryptoKeyDerivation::requireV3HkdfSalt(const JsonObject& header)
{
    return requireSalt(header, 3, QStringLiteral("HKDF-SHA256"), false);
}

QByteArray CryptoKeyDerivation::requireSalt(const JsonObject& header, int version, const QString& kdf,
                                            bool checkIterations)
{
    const JsonValue* salt = header.find(QStringLiteral("salt"));
    // The salt is tested here as well, which is what makes dereferencing it below valid. For
    // version 3 an iterations field is ignored.
    const bool profile = isInteger(header.find(QStringLiteral("v")), version)
        && isText(header.find(QStringLiteral("alg")), QStringLiteral("AES-256-GCM"))
        && isText(header.find(QStringLiteral("kdf")), kdf)
        && (!checkIterations || isInteger(header.find(QStringLiteral("iterations")), kPbkdf2Iterations))
        && salt && salt->isString();
    if (!profile)
        throw FormatError(QStringLiteral("Unsupported encrypted payload profile."));
    std::optional<QByteArray> bytes = ByteCodecs::base64Decode(*salt->stringPtr());
    if (!bytes)
        throw FormatError(QStringLiteral("Invalid base64 text."));
    // Measures the decoded bytes, not the base64 text, so it has to follow the decoding.
    if (bytes->size() != kSaltBytes)
        throw FormatError(QStringLiteral("Encrypted payload salt length is invalid."));
    return *bytes;
}
