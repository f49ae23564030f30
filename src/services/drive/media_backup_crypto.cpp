/*
 * Turns a stored JSON media object back into plaintext: open parses it, decodes the nonce and
 * data, picks a key derivation by the "v" member and passes the result to one shared decrypt step.
 * The versions differ in how the 32-byte key is made, while the media path is authenticated in
 * each of them. The only state kept between calls is the last clinic code with its version 3
 * master key, guarded by a mutex.
 */
#include "services/drive/media_backup_crypto.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"

namespace {
// Used both to derive the version 3 master key and as the one count accepted in version 2 objects,
// so changing it makes existing objects of both versions unreadable.
constexpr int Pbkdf2Rounds = 120'000;
const QByteArray MasterSalt = QByteArrayLiteral("ovjax7pw-ntekuyd");

[[noreturn]] void unsupportedProfile()
{
    throw FormatError(QStringLiteral("Unsupported encrypted payload profile."));
}

[[noreturn]] void malformed()
{
    throw FormatError(QStringLiteral("Encrypted media object is malformed."));
}

// A missing member is the empty text; any other value is read through its text form.
QByteArray base64Member(const JsonObject& object, const QString& key)
{
    const JsonValue* value = object.find(key);
    if (!value)
        return QByteArray();
    QString text;
    // A null is read as the text "null", which is valid base64 for three bytes. A null nonce
    // therefore passes here and is refused in decrypt by its length, while a boolean or an object
    // is malformed at once.
    if (const QString* s = value->stringPtr())
        text = *s;
    else if (value->isInteger())
        text = QString::number(value->toInteger());
    else if (value->isNull())
        text = QStringLiteral("null");
    else
        malformed();
    std::optional<QByteArray> bytes = ByteCodecs::base64Decode(text);
    if (!bytes)
        malformed();
    return *bytes;
}

void requireText(const JsonObject& object, const char* key, const char* expected)
{
    const JsonValue& value = object.value(QLatin1String(key));
    if (!value.isString() || value.toString() != QLatin1String(expected))
        unsupportedProfile();
}

QByteArray salt16(const JsonObject& object)
{
    const QString* text = object.value(QStringLiteral("salt")).stringPtr();
    if (!text)
        unsupportedProfile();
    const std::optional<QByteArray> salt = ByteCodecs::base64Decode(*text);
    if (!salt || salt->size() != 16)
        throw FormatError(QStringLiteral("Encrypted payload salt length is invalid."));
    return *salt;
}

SecureBuffer decrypt(QByteArrayView key, const QByteArray& nonce, const QString& relativePath, const QByteArray& data)
{
    // Every writer of these objects used 12-byte nonces; the cipher takes no other length.
    if (nonce.size() != CryptoPrimitives::kGcmNonceBytes || data.size() < CryptoPrimitives::kGcmTagBytes)
        throw FormatError(QStringLiteral("Encrypted media object could not be opened."));
    // The tag is the tail of the data: 100 bytes are 84 of ciphertext and 16 of tag. Exactly 16
    // bytes are allowed and stand for an empty file.
    const qsizetype cipherBytes = data.size() - CryptoPrimitives::kGcmTagBytes;
    std::optional<SecureBuffer> plain =
        CryptoPrimitives::aes256GcmDecrypt(key, nonce, relativePath.toUtf8(), QByteArrayView(data).first(cipherBytes),
                                           QByteArrayView(data).sliced(cipherBytes));
    if (!plain)
        throw FormatError(QStringLiteral("Encrypted media object could not be opened."));
    return std::move(*plain);
}
}  // namespace

SecureBuffer MediaBackupCrypto::master(const QString& trimmedCode)
{
    {
        // An unset cache equals no text, so even an empty code is derived before it can match. The
        // caller gets its own buffer because another thread may replace the cached one once the
        // lock is released.
        std::lock_guard lock(_mutex);
        if (_cachedCode == trimmedCode)
            return SecureBuffer(_cachedMaster.view());
    }
    const QByteArray password = (QStringLiteral("tovel-media-v3-master:") + trimmedCode).toUtf8();
    // Derived outside the lock, so the slow rounds do not hold up a caller whose code is cached.
    // Two threads that miss together both derive; code and master are then stored under one lock,
    // so they always belong together.
    SecureBuffer derived = CryptoPrimitives::pbkdf2HmacSha256(password, MasterSalt, Pbkdf2Rounds, 32);
    std::lock_guard lock(_mutex);
    _cachedCode = trimmedCode;
    _cachedMaster = SecureBuffer(derived.view());
    return derived;
}

SecureBuffer MediaBackupCrypto::open(const QString& clinicCode, const QString& relativePath, QByteArrayView bytes)
{
    const JsonReader::Result parsed = JsonReader::read(bytes);
    if (!parsed.ok() || !parsed.value.isObject())
        malformed();
    const JsonObject& object = parsed.value.toObject();
    const QString code = TextUtils::trim(clinicCode);
    const QByteArray nonce = base64Member(object, QStringLiteral("nonce"));
    const QByteArray data = base64Member(object, QStringLiteral("data"));
    // Only a missing "v" means version 1. A "v" of 1, null or "3" as text matches no branch and
    // ends as an unsupported version.
    const JsonValue* version = object.find(QStringLiteral("v"));
    if (!version) {
        QByteArray digest = CryptoPrimitives::sha256((QStringLiteral("tovel-media-v1:") + code).toUtf8());
        const SecureBuffer key(digest);
        SecureBuffer::wipe(digest);
        return decrypt(key.view(), nonce, relativePath, data);
    }
    if (version->isInteger() && version->toInteger() == 3) {
        requireText(object, "alg", "AES-256-GCM");
        requireText(object, "kdf", "HKDF-SHA256");
        const QByteArray salt = salt16(object);
        // The path goes into the key as well as the associated data, so an object copied to
        // another path does not open there.
        const SecureBuffer key = CryptoPrimitives::hkdfSha256(
            master(code).view(), salt, (QStringLiteral("tovel-media-v3:") + relativePath).toUtf8(), 32);
        return decrypt(key.view(), nonce, relativePath, data);
    }
    if (version->isInteger() && version->toInteger() == 2) {
        requireText(object, "alg", "AES-256-GCM");
        requireText(object, "kdf", "PBKDF2-HMAC-SHA256");
        const JsonValue& rounds = object.value(QStringLiteral("iterations"));
        // Checked before deriving, so the object cannot choose how much work is done.
        if (!rounds.isInteger() || rounds.toInteger() != Pbkdf2Rounds)
            unsupportedProfile();
        const QByteArray salt = salt16(object);
        const QByteArray password = (QStringLiteral("tovel-media-v2:") + code).toUtf8();
        const SecureBuffer key = CryptoPrimitives::pbkdf2HmacSha256(password, salt, Pbkdf2Rounds, 32);
        return decrypt(key.view(), nonce, relativePath, data);
    }
    throw FormatError(QStringLiteral("Unsupported encrypted media version."));
}
