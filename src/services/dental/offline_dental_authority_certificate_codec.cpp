/*
 * Converts root certificates, delegations, revocation snapshots and whole chains between structs
 * and one canonical JSON text each. An encode method validates its struct and then writes it; the
 * matching decode method checks member names and types, fills a struct, encodes that again and
 * demands the text it was given. The value rules therefore live in the validate methods and reach
 * decoding through encoding. A chain embeds the other three documents, each passing through its
 * own encode or decode method, and is then checked for shared identity and order. A failed check
 * throws a FormatError, and signatures are checked for form, not verified.
 */
#include "services/dental/offline_dental_authority_certificate_codec.h"

#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/dental/dental_identifier.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace {

constexpr std::int64_t kMaxSafe = 9'007'199'254'740'991LL;  // 2^53 - 1

[[noreturn]] void fail(const char* message)
{
    throw FormatError(QString::fromLatin1(message));
}

void check(bool ok, const char* message)
{
    if (!ok)
        fail(message);
}

// A SHA-256 digest has 32 bytes and so 64 hex digits. Upper case is refused, which leaves one
// spelling per ID and lets plain string comparison decide equality.
bool isKeyId(const QString& s)
{
    return s.size() == 64 && ByteCodecs::isLowerHex(s);
}

// Both ends are included. Above the upper one, a JSON reader that holds numbers as doubles can no
// longer tell neighbours apart: 9,007,199,254,740,993 would be read as 9,007,199,254,740,992.
bool inRange(std::int64_t v, std::int64_t lowest)
{
    return v >= lowest && v <= kMaxSafe;
}

// Equal times are refused. The two times are compared with each other and not with the clock, so a
// document that has since expired still passes.
bool validTimeRange(const Instant& issued, const Instant& expires)
{
    return issued < expires;
}

// The size tests come first, so an empty or oversized key is not parsed. spkiKeyId answers an
// empty string for a key it cannot parse, which would equal an empty keyId; the validators also
// demand isKeyId, and that rules this case out.
bool validKey(const QByteArray& spki, const QString& keyId)
{
    return !spki.isEmpty() && spki.size() <= ProtocolV2Spki::kMaximumDerBytes
        && OfflineDentalAuthorityCertificateCodec::spkiKeyId(spki) == keyId;
}

QString b64(const QByteArray& bytes)
{
    return ProtocolV2Framing::base64UrlNoPadding(bytes);
}

QString sha256Hex(const QString& text)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(text.toUtf8()));
}

} // namespace

// Takes four-digit or signed six-digit years, up to nine fraction digits and a zone offset, and
// answers nothing on a mismatch instead of throwing. The certificate documents use parseUtc, which
// narrows this to one spelling.
std::optional<Instant> OfflineDentalAuthorityCertificateCodec::parseIso(const QString& text)
{
    static const QRegularExpression shape(QStringLiteral(
        "^([+-][0-9]{6}|-?[0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?"
        "(Z|[+-][0-9]{2}:[0-9]{2})$"));
    const auto m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // Padding and then cutting gives exactly six digits, the microseconds: "5" becomes "500000", a
    // missing fraction "000000", and "123456789" is cut to "123456" without rounding.
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    bool ok = false;
    Instant t = Instant::fromUtc(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                 m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), fraction.toInt(), &ok);
    // The pattern only counts digits, so a month of 13 gets as far as fromUtc; a refusal there,
    // told through ok, becomes an empty answer.
    if (!ok)
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone != QLatin1String("Z")) {
        const int minutes = zone.mid(1, 2).toInt() * 60 + zone.mid(4, 2).toInt();
        // A zone ahead of UTC is taken off the local time and one behind is added: "+02:00" is 120
        // minutes, so 7,200 seconds are subtracted, while "-03:30" adds 12,600.
        t = t.plusSeconds((zone.at(0) == u'+' ? -1 : 1) * std::int64_t(minutes) * 60);
    }
    return t;
}

namespace {

// These names and the ones encodeRoot writes must stay the same set. A name in just one of the two
// places makes decoding fail, either in _decode or at the final comparison. The order of the list
// has no effect, since _decode uses its size and membership. The three lists below are tied to
// their encoders in the same way.
const QStringList& rootKeys()
{
    static const QStringList k{"certificateId", "expiresAt",       "issuedAt", "recoveryPolicy",  "revision", "rootSigningKeyId",
                               "rootSigningSpki", "serial",        "signature", "tenantNamespace", "version"};
    return k;
}

const QStringList& delegationKeys()
{
    static const QStringList k{"authorizationRevision", "certificateId", "delegationId", "deviceId",  "expiresAt",
                               "issuedAt",              "keyEpoch",      "keyGeneration", "signature", "signingKeyId",
                               "signingSpki",           "tenantNamespace", "version"};
    return k;
}

const QStringList& snapshotKeys()
{
    static const QStringList k{"certificateId", "issuedAt",  "previousSnapshotHash", "revokedDelegationIds",
                               "revision",      "signature", "tenantNamespace",      "version"};
    return k;
}

const QStringList& chainKeys()
{
    static const QStringList k{"delegations", "revocationSnapshot", "root", "version"};
    return k;
}

// The type is tested first, so a version given as a string is refused rather than converted.
bool isVersionOne(const JsonValue& v)
{
    return v.isInteger() && v.toInteger() == 1;
}

// Skips the test of the read result because its input is text that one of the encode methods has
// just produced. Text from elsewhere belongs in _decode, which reports a failed read.
JsonObject parsed(const QString& text)
{
    return JsonReader::read(text.toUtf8()).value.toObject();
}

} // namespace

Instant OfflineDentalAuthorityCertificateCodec::parseUtc(const QString& text)
{
    const std::optional<Instant> t = parseIso(text);
    // Writing the instant back must give the same text, so each instant has one accepted spelling.
    // A zone of "+00:00" fails the Z test, and a fraction with a different number of digits than
    // toIsoString writes fails the comparison. The encoders write times with toIsoString, so
    // another spelling could not survive their round trip.
    if (!t || !text.endsWith(u'Z') || t->toIsoString() != text)
        fail("Offline authority timestamp is invalid.");
    return *t;
}

// The ID is the hash of the whole encoded key. The key is parsed just to have a malformed one
// throw, and the parsed result is dropped. Failure gives an empty string instead of an exception,
// which validKey then sees as a mismatch.
QString OfflineDentalAuthorityCertificateCodec::spkiKeyId(const QByteArray& spki)
{
    try {
        const QByteArray copy(spki.constData(), spki.size());
        (void)ProtocolV2Spki::parseP256(copy);
        return ByteCodecs::hexEncode(CryptoPrimitives::sha256(copy));
    } catch (...) {
        return {};
    }
}

JsonObject OfflineDentalAuthorityCertificateCodec::_decode(const QString& text, const QStringList& keys)
{
    const QByteArray utf8 = text.toUtf8();
    if (text.size() > kMaximumDocumentSize || utf8.size() > kMaximumDocumentSize)
        fail("Offline authority certificate exceeds 16 KiB.");
    SyncJsonWirePreflight::validate(utf8, kMaximumDocumentSize);
    const JsonReader::Result r = JsonReader::read(utf8);
    if (!r.ok())
        fail("Offline authority certificate is not JSON.");
    const JsonObject* o = r.value.objectPtr();
    // Equal counts, together with each present key being listed, mean that no listed key is
    // missing either. The decode methods can therefore look up their names without testing for
    // presence.
    check(o && o->size() == keys.size(), "Offline authority certificate shape is invalid.");
    for (const auto& [key, v] : *o)
        check(keys.contains(key), "Offline authority certificate shape is invalid.");
    // Returned as a copy, because o points into r, which ends with this call.
    return *o;
}

// Applies the same limit as _decode, so nothing is written that would be too long to read back.
// For a chain the limit covers the root, the delegations and the snapshot together, and may be
// reached before the bound on the number of delegations.
QString OfflineDentalAuthorityCertificateCodec::_encode(const JsonObject& map)
{
    const QString text = SyncCanonicalJson::encode(JsonValue(map));
    if (text.size() > kMaximumDocumentSize || text.toUtf8().size() > kMaximumDocumentSize)
        fail("Offline authority certificate exceeds 16 KiB.");
    return text;
}

void OfflineDentalAuthorityCertificateCodec::_validateRoot(const OfflineDentalAuthorityRootCertificate& r)
{
    // The tests stop at the first failure, so the names and ranges are settled before the key is
    // parsed. One message covers them all and does not tell which field failed.
    check(DentalIdentifier::isBounded(r.certificateId) && DentalIdentifier::isBounded(r.tenantNamespace)
              && isKeyId(r.rootSigningKeyId) && inRange(r.serial, 1) && inRange(r.revision, 1)
              && validTimeRange(r.issuedAt, r.expiresAt) && validKey(r.rootSigningSpki, r.rootSigningKeyId)
              && ProtocolV2Spki::isCanonicalRawP256Signature(r.signature),
          "Offline authority root is invalid.");
}

void OfflineDentalAuthorityCertificateCodec::_validateDelegation(const OfflineDentalAuthorityDelegation& d)
{
    // authorizationRevision may be 0, while keyGeneration and keyEpoch start at 1. Whether the
    // delegation belongs to a given root is not asked here but in validateChainShape.
    check(DentalIdentifier::isBounded(d.certificateId) && DentalIdentifier::isBounded(d.tenantNamespace)
              && DentalIdentifier::isBounded(d.delegationId) && DentalIdentifier::isBounded(d.deviceId)
              && isKeyId(d.signingKeyId) && inRange(d.keyGeneration, 1) && inRange(d.keyEpoch, 1)
              && inRange(d.authorizationRevision, 0) && validTimeRange(d.issuedAt, d.expiresAt)
              && validKey(d.signingSpki, d.signingKeyId) && ProtocolV2Spki::isCanonicalRawP256Signature(d.signature),
          "Offline authority delegation is invalid.");
}

void OfflineDentalAuthorityCertificateCodec::_validateRevocationSnapshot(const OfflineDentalAuthorityRevocationSnapshot& s)
{
    // The previous hash is either the word GENESIS, in exactly this case, or 64 lower-case hex
    // digits; an empty string is refused. The number of IDs is bounded here, before the loop below
    // looks at them.
    check(DentalIdentifier::isBounded(s.certificateId) && DentalIdentifier::isBounded(s.tenantNamespace)
              && inRange(s.revision, 1)
              && (s.previousSnapshotHash == QLatin1String("GENESIS") || isKeyId(s.previousSnapshotHash))
              && s.revokedDelegationIds.size() <= kMaximumRevokedIds
              && ProtocolV2Spki::isCanonicalRawP256Signature(s.signature),
          "Offline authority revocation snapshot is invalid.");
    // Comparing each ID with its neighbour proves both order and uniqueness: "a", "b", "b" stops
    // at the third, where compare gives 0. The order is by UTF-16 unit, so "B" comes before "a".
    // An empty list passes.
    for (qsizetype i = 0; i < s.revokedDelegationIds.size(); ++i)
        check(DentalIdentifier::isBounded(s.revokedDelegationIds[i])
                  && (i == 0 || QString::compare(s.revokedDelegationIds[i - 1], s.revokedDelegationIds[i], Qt::CaseSensitive) < 0),
              "Offline authority revoked IDs are not canonical.");
}

QString OfflineDentalAuthorityCertificateCodec::encodeRoot(const OfflineDentalAuthorityRootCertificate& r)
{
    // Validating before writing means that a root with a bad range or a mismatched key ID gets no
    // text at all. decodeRoot and rootFingerprint rely on this and do not validate by themselves.
    _validateRoot(r);
    return _encode(JsonObject{{"certificateId", r.certificateId},
                              {"expiresAt", r.expiresAt.toIsoString()},
                              {"issuedAt", r.issuedAt.toIsoString()},
                              {"recoveryPolicy", OfflineDentalAuthorityRecoveryPolicies::wireName(r.recoveryPolicy)},
                              {"revision", r.revision},
                              {"rootSigningKeyId", r.rootSigningKeyId},
                              {"rootSigningSpki", b64(r.rootSigningSpki)},
                              {"serial", r.serial},
                              {"tenantNamespace", r.tenantNamespace},
                              {"version", 1},
                              {"signature", b64(r.signature)}});
}

OfflineDentalAuthorityRootCertificate OfflineDentalAuthorityCertificateCodec::decodeRoot(const QString& text)
{
    const JsonObject o = _decode(text, rootKeys());
    // The lambda hands out references into o, so o has to outlive their use.
    const auto at = [&](const char* k) -> const JsonValue& { return o.value(QLatin1String(k)); };
    const auto policy = OfflineDentalAuthorityRecoveryPolicies::fromWireName(at("recoveryPolicy"));
    for (const char* k : {"certificateId", "tenantNamespace", "rootSigningKeyId", "rootSigningSpki", "issuedAt", "expiresAt", "signature"})
        check(at(k).isString(), "Offline authority root fields are invalid.");
    check(at("serial").isInteger() && at("revision").isInteger() && policy && isVersionOne(at("version")),
          "Offline authority root fields are invalid.");
    OfflineDentalAuthorityRootCertificate r;
    r.rootSigningSpki = ProtocolV2Framing::requireBase64UrlNoPadding(at("rootSigningSpki").toString());
    r.issuedAt = parseUtc(at("issuedAt").toString());
    r.expiresAt = parseUtc(at("expiresAt").toString());
    r.signature = ProtocolV2Framing::requireBase64UrlNoPadding(at("signature").toString());
    r.certificateId = at("certificateId").toString();
    r.tenantNamespace = at("tenantNamespace").toString();
    r.rootSigningKeyId = at("rootSigningKeyId").toString();
    r.serial = at("serial").toInteger();
    r.revision = at("revision").toInteger();
    r.recoveryPolicy = *policy;
    // This one call applies the value rules and the canonical form. A serial of 0 passes the type
    // tests above but makes _validateRoot throw inside encodeRoot; a valid root written with an
    // extra blank gets through that and fails the comparison.
    check(encodeRoot(r) == text, "Offline authority root is not canonical.");
    return r;
}

QString OfflineDentalAuthorityCertificateCodec::encodeDelegation(const OfflineDentalAuthorityDelegation& d)
{
    // As with the root, decodeDelegation and encodeChain depend on this check being made before
    // the text is written.
    _validateDelegation(d);
    return _encode(JsonObject{{"authorizationRevision", d.authorizationRevision},
                              {"certificateId", d.certificateId},
                              {"delegationId", d.delegationId},
                              {"deviceId", d.deviceId},
                              {"expiresAt", d.expiresAt.toIsoString()},
                              {"issuedAt", d.issuedAt.toIsoString()},
                              {"keyEpoch", d.keyEpoch},
                              {"keyGeneration", d.keyGeneration},
                              {"signingKeyId", d.signingKeyId},
                              {"signingSpki", b64(d.signingSpki)},
                              {"tenantNamespace", d.tenantNamespace},
                              {"version", 1},
                              {"signature", b64(d.signature)}});
}

OfflineDentalAuthorityDelegation OfflineDentalAuthorityCertificateCodec::decodeDelegation(const QString& text)
{
    const JsonObject o = _decode(text, delegationKeys());
    const auto at = [&](const char* k) -> const JsonValue& { return o.value(QLatin1String(k)); };
    for (const char* k : {"certificateId", "tenantNamespace", "delegationId", "deviceId", "signingKeyId", "signingSpki",
                          "issuedAt", "expiresAt", "signature"})
        check(at(k).isString(), "Offline authority delegation fields are invalid.");
    // Only types and the version are settled here; the ranges wait for encodeDelegation at the
    // end.
    check(at("keyGeneration").isInteger() && at("keyEpoch").isInteger() && at("authorizationRevision").isInteger()
              && isVersionOne(at("version")),
          "Offline authority delegation fields are invalid.");
    OfflineDentalAuthorityDelegation d;
    d.signingSpki = ProtocolV2Framing::requireBase64UrlNoPadding(at("signingSpki").toString());
    d.issuedAt = parseUtc(at("issuedAt").toString());
    d.expiresAt = parseUtc(at("expiresAt").toString());
    d.signature = ProtocolV2Framing::requireBase64UrlNoPadding(at("signature").toString());
    d.certificateId = at("certificateId").toString();
    d.tenantNamespace = at("tenantNamespace").toString();
    d.delegationId = at("delegationId").toString();
    d.deviceId = at("deviceId").toString();
    d.signingKeyId = at("signingKeyId").toString();
    d.keyGeneration = at("keyGeneration").toInteger();
    d.keyEpoch = at("keyEpoch").toInteger();
    d.authorizationRevision = at("authorizationRevision").toInteger();
    // A keyEpoch of 0 is refused inside encodeDelegation with the message for invalid values,
    // whereas a text that merely differs in layout gets the message given here.
    check(encodeDelegation(d) == text, "Offline authority delegation is not canonical.");
    return d;
}

QString OfflineDentalAuthorityCertificateCodec::encodeRevocationSnapshot(const OfflineDentalAuthorityRevocationSnapshot& s)
{
    _validateRevocationSnapshot(s);
    JsonArray revoked;
    // The IDs are written in the order held, with no sorting, since the validation above has
    // already refused a list out of order.
    for (const QString& id : s.revokedDelegationIds)
        revoked.append(id);
    return _encode(JsonObject{{"certificateId", s.certificateId},
                              {"issuedAt", s.issuedAt.toIsoString()},
                              {"previousSnapshotHash", s.previousSnapshotHash},
                              {"revokedDelegationIds", revoked},
                              {"revision", s.revision},
                              {"tenantNamespace", s.tenantNamespace},
                              {"version", 1},
                              {"signature", b64(s.signature)}});
}

OfflineDentalAuthorityRevocationSnapshot OfflineDentalAuthorityCertificateCodec::decodeRevocationSnapshot(const QString& text)
{
    const JsonObject o = _decode(text, snapshotKeys());
    const auto at = [&](const char* k) -> const JsonValue& { return o.value(QLatin1String(k)); };
    for (const char* k : {"certificateId", "tenantNamespace", "previousSnapshotHash", "issuedAt", "signature"})
        check(at(k).isString(), "Offline authority revocation snapshot fields are invalid.");
    check(at("revision").isInteger() && at("revokedDelegationIds").isArray() && isVersionOne(at("version")),
          "Offline authority revocation snapshot fields are invalid.");
    OfflineDentalAuthorityRevocationSnapshot s;
    for (const JsonValue& id : at("revokedDelegationIds").toArray()) {
        // That the member is an array says nothing about its elements, so each one is tested
        // before it is converted.
        check(id.isString(), "Offline authority revoked ID is invalid.");
        s.revokedDelegationIds.append(id.toString());
    }
    s.issuedAt = parseUtc(at("issuedAt").toString());
    s.signature = ProtocolV2Framing::requireBase64UrlNoPadding(at("signature").toString());
    s.certificateId = at("certificateId").toString();
    s.tenantNamespace = at("tenantNamespace").toString();
    s.previousSnapshotHash = at("previousSnapshotHash").toString();
    s.revision = at("revision").toInteger();
    // IDs out of order or repeated are refused inside encodeRevocationSnapshot, before the texts
    // are compared. They are not put in order, so a wrongly ordered list is an error and not a
    // variant.
    check(encodeRevocationSnapshot(s) == text, "Offline authority revocation snapshot is not canonical.");
    return s;
}

// Checks each document by itself and then ties it to the root through certificateId and
// tenantNamespace. A chain with no delegations passes.
void OfflineDentalAuthorityCertificateCodec::validateChainShape(const OfflineDentalAuthorityChain& chain)
{
    _validateRoot(chain.root);
    check(chain.delegations.size() <= kMaximumDelegations, "Offline authority chain bounds are invalid.");
    QSet<QString> seen;
    // Points at an ID inside the chain's own list, which does not change during the loop; null
    // marks the first round, which has nothing to compare with.
    const QString* previous = nullptr;
    for (const OfflineDentalAuthorityDelegation& d : chain.delegations) {
        _validateDelegation(d);
        // A repeated ID is looked for before the order, so it gets this message: "a", "c", "a"
        // fails here at the third. With "a", "c", "b" the third is new and fails the order test
        // below instead. A delegation of another certificate or tenant is also answered with this
        // message.
        check(d.certificateId == chain.root.certificateId && d.tenantNamespace == chain.root.tenantNamespace
                  && !seen.contains(d.delegationId),
              "Offline authority delegation is duplicated.");
        check(!previous || QString::compare(*previous, d.delegationId, Qt::CaseSensitive) < 0,
              "Offline authority delegations are not canonical.");
        seen.insert(d.delegationId);
        previous = &d.delegationId;
    }
    _validateRevocationSnapshot(chain.revocationSnapshot);
    check(chain.revocationSnapshot.certificateId == chain.root.certificateId
              && chain.revocationSnapshot.tenantNamespace == chain.root.tenantNamespace,
          "Offline authority snapshot provenance is invalid.");
}

QString OfflineDentalAuthorityCertificateCodec::encodeChain(const OfflineDentalAuthorityChain& chain)
{
    validateChainShape(chain);
    QList<OfflineDentalAuthorityDelegation> sorted = chain.delegations;
    // Works on a copy, as the chain is const. The comparison is the one validateChainShape has
    // just applied, so a list that got this far keeps its order.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return QString::compare(a.delegationId, b.delegationId, Qt::CaseSensitive) < 0;
    });
    JsonArray delegations;
    // Each document passes through its own encoder, and so its own checks, and is then parsed back
    // so that it is embedded as a JSON object and not as a string.
    for (const OfflineDentalAuthorityDelegation& d : sorted)
        delegations.append(parsed(encodeDelegation(d)));
    return _encode(JsonObject{{"delegations", delegations},
                              {"revocationSnapshot", parsed(encodeRevocationSnapshot(chain.revocationSnapshot))},
                              {"root", parsed(encodeRoot(chain.root))},
                              {"version", 1}});
}

OfflineDentalAuthorityChain OfflineDentalAuthorityCertificateCodec::decodeChain(const QString& text)
{
    const JsonObject o = _decode(text, chainKeys());
    const auto at = [&](const char* k) -> const JsonValue& { return o.value(QLatin1String(k)); };
    check(isVersionOne(at("version")) && at("root").isObject() && at("delegations").isArray()
              && at("revocationSnapshot").isObject(),
          "Offline authority chain fields are invalid.");
    OfflineDentalAuthorityChain chain;
    // decodeRoot compares against canonical text, so the nested object is encoded again before it
    // is passed on. A difference in layout inside the nested object goes unnoticed here and is
    // caught by the comparison of the whole chain below.
    chain.root = decodeRoot(SyncCanonicalJson::encode(at("root")));
    const JsonArray& delegations = at("delegations").toArray();
    // Tested before the loop, so that no key of an overlong list is parsed.
    check(delegations.size() <= kMaximumDelegations, "Offline authority chain exceeds delegation bound.");
    for (const JsonValue& d : delegations) {
        check(d.isObject(), "Offline authority delegation is invalid.");
        chain.delegations.append(decodeDelegation(SyncCanonicalJson::encode(d)));
    }
    chain.revocationSnapshot = decodeRevocationSnapshot(SyncCanonicalJson::encode(at("revocationSnapshot")));
    validateChainShape(chain);
    // Covers the layout of the entire text, nested documents included, and holds the chain to the
    // size limit once more through _encode.
    check(encodeChain(chain) == text, "Offline authority chain is not canonical.");
    return chain;
}

// The hash is taken over the canonical text, which includes the signature, so two roots that
// differ in nothing but their signature have different fingerprints. An invalid root throws from
// encodeRoot instead of getting a fingerprint.
QString OfflineDentalAuthorityCertificateCodec::rootFingerprint(const OfflineDentalAuthorityRootCertificate& root)
{
    return sha256Hex(encodeRoot(root));
}

QString OfflineDentalAuthorityCertificateCodec::revocationSnapshotHash(const OfflineDentalAuthorityRevocationSnapshot& snapshot)
{
    // Hashing the struct encoded again matches hashing the text it was read from, because
    // decodeRevocationSnapshot accepts no text but the one this encoder writes.
    return sha256Hex(encodeRevocationSnapshot(snapshot));
}
