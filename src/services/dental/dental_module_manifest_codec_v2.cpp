/*
 * Turns a manifest receipt into its single canonical JSON text and back, and derives from it the
 * bytes a signer signs and the hash that links one manifest to the next. Decoding goes through
 * size, wire preflight, JSON parsing, an exact key and re-encoding test, field types and module
 * states before the value checks in validate. Encoding starts with validate, so the same value
 * rules hold in both directions. claimsObject feeds both the full text and the signed claims,
 * which differ by the signature member alone.
 */
#include "services/dental/dental_module_manifest_codec_v2.h"
#include "services/dental/dental_identifier.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QRegularExpression>

#include <array>

namespace {
// Above this limit neighbouring integers collapse in a double: 2^53 and 2^53 + 1 become the same
// number, so a JSON reader built on doubles could alter a revision and with it the signed text.
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1
constexpr qsizetype kMaxStates = 64;

// Being noreturn, it lets callers use a pointer or optional directly after the check that refuses
// its empty case.
[[noreturn]] void refuse(const char* message) { throw FormatError(QString::fromLatin1(message)); }

// These sixteen keys must stay equal to the fifteen that claimsObject writes plus "signature". A
// key added in one place alone makes decode refuse whatever encode produces.
const std::array<QString, 16>& manifestKeys()
{
    static const std::array<QString, 16> keys{
        QStringLiteral("authorityCertificateId"), QStringLiteral("authorityMode"),
        QStringLiteral("authorizationRevision"),  QStringLiteral("dentalModeEnabled"),
        QStringLiteral("issuedAt"),               QStringLiteral("keyEpoch"),
        QStringLiteral("keyGeneration"),          QStringLiteral("manifestId"),
        QStringLiteral("moduleStates"),           QStringLiteral("previousManifestHash"),
        QStringLiteral("revision"),               QStringLiteral("signature"),
        QStringLiteral("signerDeviceId"),         QStringLiteral("signingKeyId"),
        QStringLiteral("tenantNamespace"),        QStringLiteral("version")};
    return keys;
}

// Upper-case digits are refused, so a hash has one spelling and can be compared as plain text.
bool isHash(const QString& s) { return s.size() == 64 && ByteCodecs::isLowerHex(s); }

// Both ends are included; lowest is 1 for the revision, key generation and key epoch, and 0 for
// the authorization revision.
bool inRange(std::int64_t v, std::int64_t lowest) { return v >= lowest && v <= kMaxSafe; }

// The instant of a timestamp text, when the text is exactly its canonical rendering.
std::optional<Instant> parseIssuedAt(const QString& text)
{
    // The pattern fixes digit counts, not ranges: month 13 gets past it and is left to the steps
    // below. The short captures also keep each toInt within an int.
    static const QRegularExpression shape(QStringLiteral(
        "^([+-][0-9]{6}|-?[0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3}|[0-9]{6})Z$"));
    const auto m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString fraction = m.captured(7);
    // Three digits are milliseconds and six are microseconds: "125" becomes 125000, and "125000"
    // stays 125000.
    const int micro = fraction.size() == 3 ? fraction.toInt() * 1000 : fraction.toInt();
    bool ok = false;
    const Instant instant = Instant::fromUtc(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                             m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(),
                                             micro, &ok);
    // An instant renders in one way, so of ".125" and ".125000" at most one survives this
    // comparison. Without it two texts could stand for the same claims.
    if (!ok || instant.toIsoString() != text)
        return std::nullopt;
    return instant;
}

// Shared by decode, encode and canonicalClaims. It checks form and ranges only: revision 5 with
// "GENESIS" as predecessor passes here, because a manifest's place in the chain is decided by the
// receipt ledger.
void validate(const DentalModuleManifestReceiptV2& receipt)
{
    const DentalModuleManifestClaimsV2& c = receipt.claims;
    const bool metadata = DentalIdentifier::isBounded(c.tenantNamespace) && DentalIdentifier::isBounded(c.signerDeviceId)
                          && DentalIdentifier::isBounded(c.authorityCertificateId) && inRange(c.revision, 1)
                          && (c.previousManifestHash == QLatin1String("GENESIS") || isHash(c.previousManifestHash))
                          && DentalIdentifier::isBounded(c.manifestId, 16) && isHash(c.signingKeyId)
                          && inRange(c.keyGeneration, 1) && inRange(c.keyEpoch, 1) && inRange(c.authorizationRevision, 0)
                          && c.moduleStates.size() <= kMaxStates;
    if (!metadata)
        refuse("Dental manifest metadata is invalid.");
    // An empty result means the combination of dental mode and module states is acceptable.
    if (!DentalModuleRegistry::validateEnabledStates(c.dentalModeEnabled, c.moduleStates).isEmpty())
        refuse("Dental manifest module state is invalid.");
    if (!ProtocolV2Spki::isCanonicalRawP256Signature(receipt.signature))
        refuse("Dental manifest signature is invalid.");
}

// UTF-8 never takes fewer bytes than the text has UTF-16 units, so the byte count is the tighter
// bound: 6000 euro signs are 6000 units but 18000 bytes and are refused. Exactly 16384 bytes still
// passes.
void checkSize(const QString& text, const QByteArray& utf8)
{
    if (text.size() > DentalModuleManifestCodecV2::kMaximumBytes || utf8.size() > DentalModuleManifestCodecV2::kMaximumBytes)
        refuse("Dental manifest exceeds 16 KiB.");
}
}  // namespace

// These names are part of the signed and hashed text, so changing one changes the hash of existing
// manifests.
QString DentalModuleManifestCodecV2::wireName(DentalModuleManifestAuthorityMode mode)
{
    return mode == DentalModuleManifestAuthorityMode::registry ? QStringLiteral("registry") : QStringLiteral("offline");
}

// The match is exact and case-sensitive; "Registry" yields nothing, which decode turns into a
// refusal.
std::optional<DentalModuleManifestAuthorityMode> DentalModuleManifestCodecV2::fromWireName(const QString& name)
{
    if (name == QLatin1String("registry"))
        return DentalModuleManifestAuthorityMode::registry;
    if (name == QLatin1String("offline"))
        return DentalModuleManifestAuthorityMode::offline;
    return std::nullopt;
}

DentalModuleManifestReceiptV2 DentalModuleManifestCodecV2::decode(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Runs before the preflight and the parser, so oversized input costs no parsing.
    checkSize(text, utf8);
    SyncJsonWirePreflight::validate(utf8, kMaximumBytes);
    const JsonReader::Result parsed = JsonReader::read(utf8);
    if (!parsed)
        refuse("Dental manifest is not valid JSON.");
    const JsonObject* object = parsed.value.objectPtr();
    // Sixteen members that include all sixteen distinct keys leave no room for an unknown one. A
    // value that is not an object leaves exact false.
    bool exact = object && object->size() == qsizetype(manifestKeys().size());
    for (const QString& key : manifestKeys())
        exact = exact && object->contains(key);
    // Extra whitespace, a different key order or another number spelling makes the re-encoded text
    // differ. The refusal also covers a null object, which is dereferenced right after.
    if (!exact || SyncCanonicalJson::encode(parsed.value) != text)
        refuse("Dental manifest is not canonical.");
    const JsonObject& o = *object;
    const auto str = [&](const char* key) { return o.value(QString::fromLatin1(key)).isString(); };
    const auto num = [&](const char* key) { return o.value(QString::fromLatin1(key)).isInteger(); };
    const JsonValue& version = o.value(QStringLiteral("version"));
    const JsonValue& mode = o.value(QStringLiteral("authorityMode"));
    // Types are settled here so that the later reads need no checks of their own; in particular,
    // the authority mode is known to map, which allows the optional to be dereferenced below.
    const bool typed = version.isInteger() && version.toInteger() == 2 && mode.isString() && fromWireName(mode.toString())
                       && str("authorityCertificateId") && str("issuedAt") && str("manifestId")
                       && str("previousManifestHash") && str("signature") && str("signerDeviceId")
                       && str("signingKeyId") && str("tenantNamespace") && num("authorizationRevision")
                       && num("keyEpoch") && num("keyGeneration") && num("revision")
                       && o.value(QStringLiteral("dentalModeEnabled")).isBool()
                       && o.value(QStringLiteral("moduleStates")).isObject();
    if (!typed)
        refuse("Dental manifest fields are invalid.");
    const JsonObject& states = o.value(QStringLiteral("moduleStates")).toObject();
    // Checked ahead of the loop, which limits the registry lookups to 64.
    if (states.size() > kMaxStates)
        refuse("Dental manifest has too many module states.");

    DentalModuleManifestReceiptV2 receipt;
    DentalModuleManifestClaimsV2& c = receipt.claims;
    for (const auto& [key, value] : states) {
        // A value that is not a string ends up as the same empty optional as an unknown state
        // name.
        const std::optional<DentalModuleState> state =
            value.isString() ? clinicalValueFromName<DentalModuleState>(value.toString()) : std::nullopt;
        if (!state)
            refuse("Dental module state is invalid.");
        const DentalModuleId id{key};
        // The registry reports an unknown id as ArgumentError, which is turned into a refusal by
        // the codec. Known modules that are not clinicSelectable may not appear in a manifest
        // either.
        try {
            if (!DentalModuleRegistry::require(id).clinicSelectable)
                refuse("Foundation state is invalid.");
        } catch (const ArgumentError&) {
            refuse("Dental module is unknown.");
        }
        c.moduleStates.append({id, *state});
    }
    const std::optional<Instant> issued = parseIssuedAt(o.value(QStringLiteral("issuedAt")).toString());
    if (!issued)
        refuse("Dental manifest timestamp is invalid.");
    receipt.signature = ProtocolV2Framing::requireBase64UrlNoPadding(o.value(QStringLiteral("signature")).toString());

    c.tenantNamespace = o.value(QStringLiteral("tenantNamespace")).toString();
    c.revision = o.value(QStringLiteral("revision")).toInteger();
    c.previousManifestHash = o.value(QStringLiteral("previousManifestHash")).toString();
    c.manifestId = o.value(QStringLiteral("manifestId")).toString();
    c.dentalModeEnabled = o.value(QStringLiteral("dentalModeEnabled")).toBool();
    c.issuedAt = *issued;
    c.signerDeviceId = o.value(QStringLiteral("signerDeviceId")).toString();
    c.signingKeyId = o.value(QStringLiteral("signingKeyId")).toString();
    c.keyGeneration = o.value(QStringLiteral("keyGeneration")).toInteger();
    c.keyEpoch = o.value(QStringLiteral("keyEpoch")).toInteger();
    c.authorizationRevision = o.value(QStringLiteral("authorizationRevision")).toInteger();
    c.authorityMode = *fromWireName(mode.toString());
    c.authorityCertificateId = o.value(QStringLiteral("authorityCertificateId")).toString();
    // Comes last because it needs the complete receipt; identifiers, number ranges, hashes and the
    // signature's form have not been checked before this point.
    validate(receipt);
    return receipt;
}

namespace {
// The fifteen claim members (everything but the signature), in canonical key order once encoded.
JsonObject claimsObject(const DentalModuleManifestClaimsV2& c)
{
    // The reverse of the loop in decode: the list becomes an object keyed by module id, with each
    // state under the name that clinicalValueFromName has to read back.
    JsonObject states;
    for (const auto& [id, state] : c.moduleStates)
        states.insert(id.value, clinicalValueName(state));
    JsonObject o;
    o.insert(QStringLiteral("authorityCertificateId"), c.authorityCertificateId);
    o.insert(QStringLiteral("authorityMode"), DentalModuleManifestCodecV2::wireName(c.authorityMode));
    // std::int64_t is long on some platforms and long long on others; the cast gives JsonValue the
    // same type on each.
    o.insert(QStringLiteral("authorizationRevision"), JsonValue(static_cast<long long>(c.authorizationRevision)));
    o.insert(QStringLiteral("dentalModeEnabled"), c.dentalModeEnabled);
    o.insert(QStringLiteral("issuedAt"), c.issuedAt.toIsoString());
    o.insert(QStringLiteral("keyEpoch"), JsonValue(static_cast<long long>(c.keyEpoch)));
    o.insert(QStringLiteral("keyGeneration"), JsonValue(static_cast<long long>(c.keyGeneration)));
    o.insert(QStringLiteral("manifestId"), c.manifestId);
    o.insert(QStringLiteral("moduleStates"), states);
    o.insert(QStringLiteral("previousManifestHash"), c.previousManifestHash);
    o.insert(QStringLiteral("revision"), JsonValue(static_cast<long long>(c.revision)));
    o.insert(QStringLiteral("signerDeviceId"), c.signerDeviceId);
    o.insert(QStringLiteral("signingKeyId"), c.signingKeyId);
    o.insert(QStringLiteral("tenantNamespace"), c.tenantNamespace);
    // The claims struct has no version field; this literal must match the 2 that decode demands.
    o.insert(QStringLiteral("version"), 2);
    return o;
}
}  // namespace

QString DentalModuleManifestCodecV2::encode(const DentalModuleManifestReceiptV2& receipt)
{
    validate(receipt);
    JsonObject o = claimsObject(receipt.claims);
    o.insert(QStringLiteral("signature"), ProtocolV2Framing::base64UrlNoPadding(receipt.signature));
    const QString text = SyncCanonicalJson::encode(JsonValue(o));
    // The size is known only after encoding, since key names, quotes and escapes count too.
    checkSize(text, text.toUtf8());
    return text;
}

// Catches these two error types only; any other exception still reaches the caller.
std::optional<DentalModuleManifestReceiptV2> DentalModuleManifestCodecV2::tryDecode(const QString& text)
{
    try {
        return decode(text);
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

QString DentalModuleManifestCodecV2::canonicalClaims(const DentalModuleManifestClaimsV2& claims)
{
    // The claims are checked as a receipt would be, with a placeholder canonical signature.
    DentalModuleManifestReceiptV2 probe{claims, QByteArray(64, '\1')};
    // With 64 bytes of value 1, r and s are both nonzero and far below half the P-256 order, so
    // the signature test passes and a refusal can only come from the claims.
    validate(probe);
    const QString text = SyncCanonicalJson::encode(JsonValue(claimsObject(claims)));
    checkSize(text, text.toUtf8());
    return text;
}

// Does not read receipt.signature, so a signer can call it before a signature exists. The label
// keeps these bytes distinct from data signed for other purposes, and its terminating zero is not
// included.
QByteArray DentalModuleManifestCodecV2::signatureInput(const DentalModuleManifestReceiptV2& receipt)
{
    return QByteArray(kSignatureLabel) + ProtocolV2Framing::lengthPrefix(canonicalClaims(receipt.claims).toUtf8());
}

// The hash covers the signature as well. Signing the same claims again with a different signature
// gives another hash, which the ledger treats as a conflicting manifest at that revision.
QString DentalModuleManifestCodecV2::manifestHash(const DentalModuleManifestReceiptV2& receipt)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(encode(receipt).toUtf8()));
}
