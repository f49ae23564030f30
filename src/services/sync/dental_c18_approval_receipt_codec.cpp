/*
 * Converts a C18 approval receipt to its canonical JSON text and back, and hashes that text.
 * Encoding and decoding share one set of field checks and one size check, so a receipt that cannot
 * be written is not accepted when read either. Decoding goes from the raw text to the parsed
 * object, then to the key set and canonical form, then to the field types, and only then fills the
 * receipt and checks its values. Each stage relies on the one before it, so their order matters.
 */
#include "services/sync/dental_c18_approval_receipt_codec.h"

#include "runtime/argument_error.h"
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/dental/offline_dental_authority_certificate_codec.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QRegularExpression>

namespace {

constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991LL;  // 2^53 - 1
const QString kScope = QStringLiteral("dental.core.c18");

[[noreturn]] void fail(const char* message) { throw FormatError(QString::fromLatin1(message)); }

void check(bool ok, const char* message)
{
    if (!ok)
        fail(message);
}

bool isIdentifier(const QString& text)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$"));
    return identifier.match(text).hasMatch();
}

bool isHash(const QString& text)
{
    static const QRegularExpression hash(QStringLiteral("^[0-9a-f]{64}$"));
    return hash.match(text).hasMatch();
}

QString timestamp(const Instant& instant) { return instant.toIsoString(); }

}  // namespace

const QStringList& DentalC18ApprovalReceiptCodec::wireKeys()
{
    // Decoding compares a document's key count and names with this list, so a key added to the
    // claims must be added here too, or encoded receipts would no longer decode.
    static const QStringList keys{"clinicalDecision", "clinicalKeyId", "clinicalSignature", "evidenceDigest", "issuedAt",
                                  "legalDecision",    "legalKeyId",    "legalSignature",    "receiptId",      "revision",
                                  "scope",            "tenantNamespace", "validUntil",      "version"};
    return keys;
}

bool DentalC18ApprovalReceiptCodec::validEpochMilliseconds(const Instant& instant)
{
    return instant.millis() >= 1 && instant.millis() <= kMaxSafe;
}

Instant DentalC18ApprovalReceiptCodec::parseUtc(const QString& text)
{
    // Formatting the parsed instant again and comparing it with the input leaves one accepted
    // spelling per instant; a text that parses but is written differently is refused.
    const std::optional<Instant> instant = OfflineDentalAuthorityCertificateCodec::parseIso(text);
    if (!instant || !text.endsWith(u'Z') || instant->toIsoString() != text)
        fail("C18 approval receipt timestamp is invalid.");
    return *instant;
}

// Checks form and ranges only. The decisions are not looked at, so a receipt with a pending or
// revoked decision passes, and the signatures are tested for their shape without a key. An expiry
// equal to the issue time is refused, and the current time plays no part.
void DentalC18ApprovalReceiptCodec::_validateReceipt(const DentalC18ApprovalReceipt& r)
{
    check(isIdentifier(r.tenantNamespace) && r.scope == kScope && r.revision >= 1 && r.revision <= kMaxSafe
              && isIdentifier(r.receiptId) && isHash(r.evidenceDigest) && isIdentifier(r.clinicalKeyId)
              && isIdentifier(r.legalKeyId) && validEpochMilliseconds(r.issuedAt)
              && validEpochMilliseconds(r.validUntil) && r.issuedAt < r.validUntil
              && ProtocolV2Spki::isCanonicalRawP256Signature(r.clinicalSignature)
              && ProtocolV2Spki::isCanonicalRawP256Signature(r.legalSignature),
          "C18 approval receipt metadata is invalid.");
}

void DentalC18ApprovalReceiptCodec::_checkEncodedSize(const QString& text)
{
    // The limit applies to UTF-8 bytes as well as to UTF-16 units: 6,000 characters of three bytes
    // each are only 6,000 units but 18,000 bytes, and are refused.
    const QByteArray utf8 = text.toUtf8();
    if (text.size() > kMaximumDocumentSize || utf8.size() > kMaximumDocumentSize)
        fail("C18 approval receipt exceeds 16 KiB.");
    SyncJsonWirePreflight::validate(utf8, kMaximumDocumentSize);
}

JsonObject DentalC18ApprovalReceiptCodec::_claims(const DentalC18ApprovalReceipt& r)
{
    JsonObject claims{{"clinicalDecision", DentalC18ApprovalDecisions::wireName(r.clinicalDecision)},
                      {"clinicalKeyId", r.clinicalKeyId},
                      {"evidenceDigest", r.evidenceDigest},
                      {"issuedAt", timestamp(r.issuedAt)},
                      {"legalDecision", DentalC18ApprovalDecisions::wireName(r.legalDecision)},
                      {"legalKeyId", r.legalKeyId},
                      {"receiptId", r.receiptId},
                      {"revision", JsonValue(static_cast<long long>(r.revision))},
                      {"scope", r.scope},
                      {"tenantNamespace", r.tenantNamespace},
                      {"validUntil", timestamp(r.validUntil)},
                      {"version", 1}};
    // A signature of 64 bytes becomes 86 characters here, since the padding is left out.
    claims.insert(QStringLiteral("clinicalSignature"), ProtocolV2Framing::base64UrlNoPadding(r.clinicalSignature));
    claims.insert(QStringLiteral("legalSignature"), ProtocolV2Framing::base64UrlNoPadding(r.legalSignature));
    return claims;
}

QString DentalC18ApprovalReceiptCodec::encode(const DentalC18ApprovalReceipt& receipt)
{
    // Checking first means an invalid receipt has no text, and so no hash either, because
    // receiptHash goes through this method.
    _validateReceipt(receipt);
    const QString text = SyncCanonicalJson::encode(JsonValue(_claims(receipt)));
    _checkEncodedSize(text);
    return text;
}

DentalC18ApprovalReceipt DentalC18ApprovalReceiptCodec::decode(const QString& text)
{
    _checkEncodedSize(text);
    const JsonReader::Result parsed = JsonReader::read(text.toUtf8());
    if (!parsed.ok())
        fail("C18 approval receipt is not valid JSON.");
    const JsonObject* object = parsed.value.objectPtr();
    // A root that is not an object gives a null pointer here. It makes the flag false, which skips
    // the loop and ends in the check below, before the lookup lambda could dereference it.
    bool canonical = object && object->size() == wireKeys().size();
    if (canonical)
        for (const auto& [key, value] : *object)
            canonical = canonical && wireKeys().contains(key);
    if (canonical) {
        try {
            // Writing the parsed value again and comparing it with the input lets at most one text
            // through for a given value, so extra white space or another key order fails. A
            // FormatError from the encoder is reported as "not canonical" instead of with its own
            // message.
            canonical = SyncCanonicalJson::encode(parsed.value) == text;
        } catch (const FormatError&) {
            canonical = false;
        }
    }
    check(canonical, "C18 approval receipt is not canonical.");
    const auto at = [&](const char* key) -> const JsonValue& { return object->value(QLatin1String(key)); };
    const auto clinical = DentalC18ApprovalDecisions::fromWireName(at("clinicalDecision"));
    const auto legal = DentalC18ApprovalDecisions::fromWireName(at("legalDecision"));
    // The types are settled before any field is converted. Both decisions must be present here
    // because the optionals are dereferenced further down.
    bool typed = at("version").isInteger() && at("version").toInteger() == 1 && at("revision").isInteger() && clinical
                 && legal;
    for (const char* key : {"tenantNamespace", "scope", "receiptId", "evidenceDigest", "issuedAt", "validUntil",
                            "clinicalKeyId", "legalKeyId", "clinicalSignature", "legalSignature"})
        typed = typed && at(key).isString();
    check(typed, "C18 approval receipt fields are invalid.");

    DentalC18ApprovalReceipt r;
    // These four conversions can throw their own errors, so a bad timestamp or signature text is
    // reported before the general metadata check runs.
    r.issuedAt = parseUtc(at("issuedAt").toString());
    r.validUntil = parseUtc(at("validUntil").toString());
    r.clinicalSignature = ProtocolV2Framing::requireBase64UrlNoPadding(at("clinicalSignature").toString());
    r.legalSignature = ProtocolV2Framing::requireBase64UrlNoPadding(at("legalSignature").toString());
    r.tenantNamespace = at("tenantNamespace").toString();
    r.scope = at("scope").toString();
    r.revision = at("revision").toInteger();
    r.receiptId = at("receiptId").toString();
    r.evidenceDigest = at("evidenceDigest").toString();
    r.clinicalDecision = *clinical;
    r.legalDecision = *legal;
    r.clinicalKeyId = at("clinicalKeyId").toString();
    r.legalKeyId = at("legalKeyId").toString();
    // Patterns, ranges and the fixed scope are enforced only here; up to this point the fields are
    // merely of the right type. The scope is copied from the document so that this check tests
    // what was sent, not the struct's default.
    _validateReceipt(r);
    return r;
}

std::optional<DentalC18ApprovalReceipt> DentalC18ApprovalReceiptCodec::tryDecode(const QString& text)
{
    // Only these two error types become an empty result; any other exception still reaches the
    // caller.
    try {
        return decode(text);
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

QString DentalC18ApprovalReceiptCodec::receiptHash(const DentalC18ApprovalReceipt& receipt)
{
    // The hashed text includes both signatures, so signing the same claims again with a different
    // signature gives a different receipt hash.
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(encode(receipt).toUtf8()));
}
