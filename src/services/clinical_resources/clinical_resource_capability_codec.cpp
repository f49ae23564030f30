/*
 * Builds and checks the text form of capability receipts, the bytes their signature covers and the
 * setting keys they are stored under. Writing goes from field validation through one claims object
 * to canonical JSON, with the signature added last; the signature input uses the same object
 * without it. Reading accepts only text that encodes back to itself, then rebuilds the receipt and
 * runs the validation that encode uses. Malformed identifiers raise ArgumentError and the other
 * checks here raise FormatError, which tryDecode turns into an empty result. The functions keep no
 * state between calls.
 */
#include "services/clinical_resources/clinical_resource_capability_codec.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/text_utils.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_canonical_json.h"

namespace {

// The signed prefix itself begins with the legacy prefix, so a test for legacy keys must rule out
// signed ones first.
const QString kSignedPrefix = QStringLiteral("clinical_resource_capability_v2_");
const QString kLegacyPrefix = QStringLiteral("clinical_resource_capability_");
// Starts the signed bytes, so a signature made over the same claims under another label does not
// verify here. Changing it invalidates the signatures already stored.
const QByteArray kSignatureLabel = QByteArrayLiteral("Halvyra/v2/clinical-resource-capability/signature");

[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

void requireIdentifier(const QString& value, const char* name)
{
    if (!ClinicalResourceCapabilityCodec::isIdentifier(value))
        throw ArgumentError(QString::fromLatin1(name), QStringLiteral("Must be a bounded identifier."));
}

// Both ends are included. The upper limit is 2^53 - 1, up to which a JSON reader that holds
// numbers as doubles keeps each integer exact.
bool inRange(std::int64_t v, std::int64_t low)
{
    return v >= low && v <= ClinicalResourceCapabilityCodec::MaxSafeInteger;
}

// Checks everything except the signature and publishedAt, so it also works on a receipt that is
// still to be signed.
void validateClaimFields(const ClinicalResourceCapabilityReceipt& r)
{
    requireIdentifier(r.tenantNamespace, "tenantNamespace");
    requireIdentifier(r.deviceId, "deviceId");
    // A revision may be 0, but generations, epochs and versions start at 1. The key id must be 64
    // lowercase hex digits, and the app version is limited by its UTF-8 bytes, not its characters:
    // 100 two-byte letters make 200 bytes and fail.
    const bool metadataOk = r.signingKeyId.size() == 64 && ByteCodecs::isLowerHex(r.signingKeyId)
                            && inRange(r.keyGeneration, 1) && inRange(r.keyEpoch, 1)
                            && inRange(r.authorizationRevision, 0) && inRange(r.resourceReaderVersion, 1)
                            && inRange(r.schemaVersion, 1) && TextUtils::isCanonical(r.appVersion)
                            && r.appVersion.toUtf8().size() <= 128;
    if (!metadataOk)
        fail("Capability receipt metadata is invalid.");
    // An empty map passes; a single bad module id or a version below 1 refuses the whole receipt.
    for (auto it = r.moduleReaderVersions.cbegin(); it != r.moduleReaderVersions.cend(); ++it)
        if (!ClinicalResourceCapabilityCodec::isIdentifier(it.key()) || !inRange(it.value(), 1))
            fail("Module reader capability is invalid.");
}

// Checks the form of the signature only. Whether it matches the claims is not tested in this
// codec.
void validateReceipt(const ClinicalResourceCapabilityReceipt& r)
{
    validateClaimFields(r);
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(r.signature))
        fail("Capability receipt signature is invalid.");
}

// Gives the eleven signed members. The signature is left out because it cannot cover itself;
// encode adds it as the twelfth. A member added here changes the signed bytes and must also join
// the key list in decode, which demands the exact set.
JsonObject claimsObject(const ClinicalResourceCapabilityReceipt& r)
{
    JsonObject modules;
    for (auto it = r.moduleReaderVersions.cbegin(); it != r.moduleReaderVersions.cend(); ++it)
        modules.insert(it.key(), static_cast<long long>(it.value()));
    return {
        {QStringLiteral("appVersion"), r.appVersion},
        {QStringLiteral("authorizationRevision"), static_cast<long long>(r.authorizationRevision)},
        {QStringLiteral("deviceId"), r.deviceId},
        {QStringLiteral("keyEpoch"), static_cast<long long>(r.keyEpoch)},
        {QStringLiteral("keyGeneration"), static_cast<long long>(r.keyGeneration)},
        {QStringLiteral("moduleReaderVersions"), modules},
        {QStringLiteral("publishedAt"), r.publishedAt.toIsoString()},
        {QStringLiteral("resourceReaderVersion"), static_cast<long long>(r.resourceReaderVersion)},
        {QStringLiteral("schemaVersion"), static_cast<long long>(r.schemaVersion)},
        {QStringLiteral("signingKeyId"), r.signingKeyId},
        {QStringLiteral("tenantNamespace"), r.tenantNamespace},
    };
}

QString bounded(const JsonObject& object)
{
    // The limit applies to the encoded UTF-8 text. encode calls this after adding the signature,
    // so claims that just fit on their own can still be too long as a full receipt.
    const QString text = SyncCanonicalJson::encode(object);
    if (TextUtils::utf8Length(text) > ClinicalResourceCapabilityCodec::MaxBytes)
        fail("Capability receipt exceeds 16 KiB.");
    return text;
}

} // namespace

bool ClinicalResourceCapabilityCodec::isIdentifier(QStringView text)
{
    if (text.isEmpty() || text.size() > 128)
        return false;
    // The first character must be a letter or digit, so "a-1" passes and "-a1" does not. Only
    // ASCII passes, which makes the 128 limit a byte limit too, and the colon is excluded so that
    // it can separate the two ids in a setting key.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-')))
            return false;
    }
    return true;
}

QString ClinicalResourceCapabilityCodec::settingKeyFor(const QString& deviceId, const QString& tenantNamespace)
{
    requireIdentifier(deviceId, "deviceId");
    requireIdentifier(tenantNamespace, "tenantNamespace");
    // The tenant comes before the device in the key, the reverse of the parameter order.
    return kSignedPrefix + tenantNamespace + u':' + deviceId;
}

std::optional<std::pair<QString, QString>> ClinicalResourceCapabilityCodec::signedSettingIdentity(const QString& key)
{
    if (!key.startsWith(kSignedPrefix))
        return std::nullopt;
    const QStringView rest = QStringView(key).mid(kSignedPrefix.size());
    const qsizetype colon = rest.indexOf(u':');
    // Exactly one colon is allowed. After the prefix, "t1:d1" splits into tenant t1 and device d1,
    // while "t1" and "t1:d1:x" give none.
    if (colon < 0 || rest.indexOf(u':', colon + 1) >= 0)
        return std::nullopt;
    const QStringView tenant = rest.left(colon);
    const QStringView device = rest.mid(colon + 1);
    if (!isIdentifier(tenant) || !isIdentifier(device))
        return std::nullopt;
    // The pair is device first, then tenant, although the key holds them the other way round.
    // Callers that use first and second depend on this.
    return std::make_pair(device.toString(), tenant.toString());
}

bool ClinicalResourceCapabilityCodec::isSignedSettingKey(const QString& key)
{
    return signedSettingIdentity(key).has_value();
}

// Without the second test, the signed prefix followed by "d1" would count as a legacy key, because
// "v2_d1" is itself an identifier. With it, such a key is neither kind, as it also lacks the colon
// of a signed key.
bool ClinicalResourceCapabilityCodec::isLegacySettingKey(const QString& key)
{
    return key.startsWith(kLegacyPrefix) && !key.startsWith(kSignedPrefix)
           && isIdentifier(QStringView(key).mid(kLegacyPrefix.size()));
}

bool ClinicalResourceCapabilityCodec::isCanonicalSettingValue(const QString& key, const QString& value)
{
    // The ids come from the key, so a receipt stored under another device's or tenant's key is
    // refused. A legacy key has no such identity and gives false for any value.
    const auto identity = signedSettingIdentity(key);
    return identity && tryDecode(value, identity->first, identity->second).has_value();
}

std::optional<Instant> ClinicalResourceCapabilityCodec::parsePublishedAt(QStringView text)
{
    std::optional<Instant> instant;
    // The millisecond form is padded to the six-digit form for the parser: the 24 characters
    // "2024-01-02T03:04:05.678Z" become "2024-01-02T03:04:05.678000Z". Other lengths leave the
    // instant empty.
    if (text.size() == 24 && text.endsWith(u'Z'))
        instant = ClinicalResourceCodec::parseTimestamp(text.left(23).toString() + QStringLiteral("000Z"));
    else if (text.size() == 27)
        instant = ClinicalResourceCodec::parseTimestamp(text);
    // Writing the instant back must give the same text, so each instant has one accepted spelling.
    // "05.678000Z" is refused because its zero microseconds should have been left out, while
    // "05.678001Z" is kept.
    if (!instant || instant->toIsoString() != text)
        return std::nullopt;
    return instant;
}

// Does not look at the signature, so the signer and a verifier can derive the same text from a
// receipt.
QString ClinicalResourceCapabilityCodec::canonicalClaims(const ClinicalResourceCapabilityReceipt& receipt)
{
    validateClaimFields(receipt);
    return bounded(claimsObject(receipt));
}

QByteArray ClinicalResourceCapabilityCodec::signatureInput(const ClinicalResourceCapabilityReceipt& receipt)
{
    // The length prefix marks where the claims start and how long they are, so label and claims
    // cannot run into each other. A verifier must build the same bytes, including the prefix.
    return kSignatureLabel + ProtocolV2Framing::lengthPrefix(canonicalClaims(receipt).toUtf8());
}

QString ClinicalResourceCapabilityCodec::encode(const ClinicalResourceCapabilityReceipt& receipt)
{
    validateReceipt(receipt);
    JsonObject object = claimsObject(receipt);
    object.insert(QStringLiteral("signature"), ProtocolV2Framing::base64UrlNoPadding(receipt.signature));
    return bounded(object);
}

ClinicalResourceCapabilityReceipt ClinicalResourceCapabilityCodec::decode(const QString& encoded,
                                                                          const QString& expectedDeviceId,
                                                                          const QString& expectedTenantNamespace)
{
    // The expected ids come from the caller and are checked before the text is looked at, so a bad
    // one raises ArgumentError whatever the receipt holds.
    requireIdentifier(expectedTenantNamespace, "expectedTenantNamespace");
    requireIdentifier(expectedDeviceId, "expectedDeviceId");
    // Tested before parsing, so oversized text never reaches the JSON reader.
    if (TextUtils::utf8Length(encoded) > MaxBytes)
        fail("Capability receipt exceeds 16 KiB.");
    const JsonReader::Result read = JsonReader::read(encoded.toUtf8());
    if (!read.ok())
        fail("Capability receipt is not valid JSON.");
    const JsonObject* object = read.value.objectPtr();
    static const QStringList keys = {
        QStringLiteral("appVersion"),       QStringLiteral("authorizationRevision"), QStringLiteral("deviceId"),
        QStringLiteral("keyEpoch"),         QStringLiteral("keyGeneration"),         QStringLiteral("moduleReaderVersions"),
        QStringLiteral("publishedAt"),      QStringLiteral("resourceReaderVersion"), QStringLiteral("schemaVersion"),
        QStringLiteral("signature"),        QStringLiteral("signingKeyId"),          QStringLiteral("tenantNamespace"),
    };
    // Equal size together with every listed key present means exactly these twelve members. A
    // top-level value that is not an object leaves the pointer null and fails here.
    bool canonical = object && object->size() == keys.size();
    for (qsizetype i = 0; canonical && i < keys.size(); ++i)
        canonical = object->contains(keys[i]);
    try {
        // Encoding the parsed value must reproduce the input exactly, which refuses extra spaces
        // or a different key order. One receipt therefore has one stored text.
        canonical = canonical && SyncCanonicalJson::encode(read.value) == encoded;
    } catch (const FormatError&) {
        // A value the canonical encoder cannot write is reported as not canonical, in place of the
        // encoder's own error.
        canonical = false;
    }
    if (!canonical)
        fail("Capability receipt is not canonical.");

    // The pointer is not null here, since a null object made canonical false and fail does not
    // return.
    const JsonObject& o = *object;
    const auto str = [&](const char* key) { return o.value(QString::fromLatin1(key)).stringPtr(); };
    const auto isInt = [&](const char* key) { return o.value(QString::fromLatin1(key)).isInteger(); };
    const QString* tenant = str("tenantNamespace");
    const QString* device = str("deviceId");
    // Checks the types of all members before any is converted, and ties the receipt to the
    // expected tenant and device. The ranges come later, in validateReceipt.
    if (!tenant || *tenant != expectedTenantNamespace || !device || *device != expectedDeviceId || !str("signingKeyId")
        || !str("appVersion") || !str("publishedAt") || !str("signature") || !isInt("keyGeneration")
        || !isInt("keyEpoch") || !isInt("authorizationRevision") || !isInt("resourceReaderVersion")
        || !isInt("schemaVersion") || !o.value(QStringLiteral("moduleReaderVersions")).isObject())
        fail("Capability receipt fields are invalid.");

    ClinicalResourceCapabilityReceipt r;
    // A bad module entry is only noted here and reported after the remaining fields are read, so
    // an invalid timestamp is reported ahead of it.
    bool setAside = false;
    for (const auto& [key, value] : o.value(QStringLiteral("moduleReaderVersions")).toObject()) {
        if (isIdentifier(key) && value.isInteger() && inRange(value.toInteger(), 1))
            r.moduleReaderVersions.insert(key, value.toInteger());
        else
            setAside = true;
    }
    const std::optional<Instant> published = parsePublishedAt(*str("publishedAt"));
    if (!published)
        fail("Capability receipt timestamp is invalid.");
    r.signature = ProtocolV2Framing::requireBase64UrlNoPadding(*str("signature"));
    r.tenantNamespace = *tenant;
    r.deviceId = *device;
    r.signingKeyId = *str("signingKeyId");
    r.keyGeneration = o.value(QStringLiteral("keyGeneration")).toInteger();
    r.keyEpoch = o.value(QStringLiteral("keyEpoch")).toInteger();
    r.authorizationRevision = o.value(QStringLiteral("authorizationRevision")).toInteger();
    r.resourceReaderVersion = o.value(QStringLiteral("resourceReaderVersion")).toInteger();
    r.appVersion = *str("appVersion");
    r.schemaVersion = o.value(QStringLiteral("schemaVersion")).toInteger();
    r.publishedAt = *published;
    // Must stay ahead of the return: the bad entries were left out of the map, so validateReceipt
    // would not notice them.
    if (setAside)
        fail("Module reader capability is invalid.");
    validateReceipt(r);
    return r;
}

std::optional<ClinicalResourceCapabilityReceipt> ClinicalResourceCapabilityCodec::tryDecode(
    const QString& encoded, const QString& expectedDeviceId, const QString& expectedTenantNamespace)
{
    try {
        // Only the two error types of a refused receipt become an empty result; other exceptions
        // pass through to the caller.
        return decode(encoded, expectedDeviceId, expectedTenantNamespace);
    } catch (const FormatError&) {
    } catch (const ArgumentError&) {
    }
    return std::nullopt;
}
