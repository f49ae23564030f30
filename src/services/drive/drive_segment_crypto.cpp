/*
 * Opens sealed sync segments: openSegment reads the JSON container, picks the key derivation by
 * its "v" member and hands key, nonce and data to open, which authenticates, decrypts and parses
 * the event list. The versions differ only in how the key is made and which profile members they
 * must state. The object's only state is the last v3 master key with its clinic code, guarded by
 * the mutex.
 */
#include "services/drive/drive_segment_crypto.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "runtime/text_utils.h"
#include "services/security/crypto_primitives.h"

namespace {
// Used for the v3 master key and for v2 segment keys, and v2 containers must state this same
// number. Another value would leave existing segments of both versions unopenable.
constexpr int Pbkdf2Rounds = 120'000;
// Part of what the GCM tag covers, so it must equal the sealing side's bytes exactly or every
// segment fails authentication.
const QByteArray AssociatedData = QByteArrayLiteral("drive_sync_segment");
const QByteArray MasterSalt = QByteArrayLiteral("yzmuq3fb-gakpewo");

[[noreturn]] void unsupportedProfile()
{
    throw FormatError(QStringLiteral("Unsupported encrypted payload profile."));
}

QByteArray base64Member(const JsonObject& container, const QString& key)
{
    const JsonValue& value = container.value(key);
    // An explicit null is not a missing member: it falls through to the text check and is refused
    // as malformed. The empty result for a missing one is turned down later by the size checks in
    // open.
    if (value.isNull() && !container.contains(key))
        return QByteArray();  // a missing member counts as the empty text
    const QString* text = value.stringPtr();
    if (!text)
        throw FormatError(QStringLiteral("Encrypted segment is malformed."));
    std::optional<QByteArray> bytes = ByteCodecs::base64Decode(*text);
    if (!bytes)
        throw FormatError(QStringLiteral("Encrypted segment is malformed."));
    return *bytes;
}

QByteArray salt16(const JsonObject& container)
{
    const QString* text = container.value(QStringLiteral("salt")).stringPtr();
    if (!text)
        unsupportedProfile();
    const std::optional<QByteArray> salt = ByteCodecs::base64Decode(*text);
    if (!salt)
        unsupportedProfile();
    if (salt->size() != 16)
        throw FormatError(QStringLiteral("Encrypted payload salt length is invalid."));
    return *salt;
}

// The text comparison alone is not enough; the member must also be a JSON string.
void requireText(const JsonObject& container, const char* key, const char* expected)
{
    if (container.value(QLatin1String(key)).toString() != QLatin1String(expected) || !container.value(QLatin1String(key)).isString())
        unsupportedProfile();
}

// The data member is the ciphertext followed directly by the tag: with a 16-byte tag, 100 bytes
// split into 84 of ciphertext and 16 of tag. The size check comes first because the split would
// otherwise go negative.
QList<JsonObject> open(QByteArrayView key, const QByteArray& nonce, const QByteArray& data)
{
    if (nonce.size() != CryptoPrimitives::kGcmNonceBytes || data.size() < CryptoPrimitives::kGcmTagBytes)
        throw FormatError(QStringLiteral("Encrypted segment could not be opened."));
    const qsizetype cipherBytes = data.size() - CryptoPrimitives::kGcmTagBytes;
    const std::optional<SecureBuffer> plain = CryptoPrimitives::aes256GcmDecrypt(
        key, nonce, AssociatedData, QByteArrayView(data).first(cipherBytes), QByteArrayView(data).sliced(cipherBytes));
    if (!plain)
        throw FormatError(QStringLiteral("Encrypted segment could not be opened."));
    const JsonReader::Result parsed = JsonReader::read(plain->view());
    if (!parsed.ok() || !parsed.value.isArray())
        throw FormatError(QStringLiteral("Encrypted segment does not hold a list of events."));
    QList<JsonObject> events;
    // List items that are not objects are skipped without an error, so the result can be shorter
    // than the list, or empty.
    for (const JsonValue& item : parsed.value.toArray())
        if (item.isObject())
            events.append(item.toObject());
    return events;
}
}  // namespace

// Derives outside the lock, so a slow derivation does not hold up threads that find their code in
// the cache. Two threads may derive the same key at once, which costs time but gives equal
// results. Callers get their own buffer, so a later change of the cached code does not touch it.
SecureBuffer DriveSegmentCrypto::master(const QString& trimmedCode)
{
    {
        std::lock_guard lock(_mutex);
        // The cached code is an optional, so nothing matches before the first derivation, not even
        // an empty code.
        if (_cachedCode == trimmedCode)
            return SecureBuffer(_cachedMaster.view());
    }
    const QByteArray password = TextUtils::trim(QStringLiteral("tessaro-drive-sync-v3-master:") + trimmedCode).toUtf8();
    SecureBuffer derived = CryptoPrimitives::pbkdf2HmacSha256(password, MasterSalt, Pbkdf2Rounds, 32);
    std::lock_guard lock(_mutex);
    // Code and key are replaced under one lock, so a reader never pairs a code with another code's
    // key.
    _cachedCode = trimmedCode;
    _cachedMaster = SecureBuffer(derived.view());
    return derived;
}

QList<JsonObject> DriveSegmentCrypto::openSegment(const QString& clinicCode, const QByteArray& bytes)
{
    const JsonReader::Result parsed = JsonReader::read(bytes);
    if (!parsed.ok() || !parsed.value.isObject())
        throw FormatError(QStringLiteral("Encrypted segment is malformed."));
    const JsonObject& container = parsed.value.toObject();
    const QString code = TextUtils::trim(clinicCode);
    const QByteArray nonce = base64Member(container, QStringLiteral("nonce"));
    const QByteArray data = base64Member(container, QStringLiteral("data"));
    const JsonValue* version = container.find(QStringLiteral("v"));
    // Only an absent "v" selects this branch. A "v" that is present but not the integer 2 or 3,
    // such as the text "3", ends in the unsupported version error.
    if (!version) {
        QByteArray digest = CryptoPrimitives::sha256((QStringLiteral("tessaro-drive-sync-v1:") + code).toUtf8());
        const SecureBuffer key(digest);
        // Leaves no second copy of the key in the ordinary byte array.
        SecureBuffer::wipe(digest);
        return open(key.view(), nonce, data);
    }
    if (version->isInteger() && version->toInteger() == 3) {
        requireText(container, "alg", "AES-256-GCM");
        requireText(container, "kdf", "HKDF-SHA256");
        const QByteArray salt = salt16(container);
        // The slow PBKDF2 step depends on the clinic code alone, and the segment's salt enters
        // only in the fast HKDF step, so consecutive segments of one clinic share one master key.
        // The temporary returned by master lives until the call ends, which keeps its view valid.
        const SecureBuffer key = CryptoPrimitives::hkdfSha256(master(code).view(), salt, "tessaro-drive-sync-v3:segment", 32);
        return open(key.view(), nonce, data);
    }
    if (version->isInteger() && version->toInteger() == 2) {
        requireText(container, "alg", "AES-256-GCM");
        requireText(container, "kdf", "PBKDF2-HMAC-SHA256");
        const JsonValue& rounds = container.value(QStringLiteral("iterations"));
        if (!rounds.isInteger() || rounds.toInteger() != Pbkdf2Rounds)
            unsupportedProfile();
        const QByteArray salt = salt16(container);
        const QByteArray password = TextUtils::trim(QStringLiteral("tessaro-drive-sync-v2:") + code).toUtf8();
        // Here the salt goes into PBKDF2 itself, so each v2 segment pays for all the rounds and
        // nothing can be cached.
        const SecureBuffer key = CryptoPrimitives::pbkdf2HmacSha256(password, salt, Pbkdf2Rounds, 32);
        return open(key.view(), nonce, data);
    }
    throw FormatError(QStringLiteral("Unsupported encrypted segment version."));
}
