#include "services/dental/offline_dental_authority_bundle_store.h"
#include "services/dental/dental_identifier.h"

#include "runtime/byte_codecs.h"
#include "runtime/instant.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "services/security/crypto_primitives.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_spki.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QRegularExpression>
#include <QSet>

#include <exception>

namespace {
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

// Any refusal inside the load; load turns it into "no bundle".
struct Refused : std::exception {};
[[noreturn]] void refuse() { throw Refused(); }
void require(bool ok)
{
    if (!ok)
        refuse();
}

bool isKeyId(const QString& s) { return s.size() == 64 && ByteCodecs::isLowerHex(s); }

QString sha256Hex(const QByteArray& bytes) { return ByteCodecs::hexEncode(CryptoPrimitives::sha256(bytes)); }

// An instant from ISO-8601 text with a "Z" or a numeric offset and up to nine fraction digits.
std::optional<Instant> parseIso(const QString& text)
{
    static const QRegularExpression shape(QStringLiteral(
        "^([+-][0-9]{6}|-?[0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{1,9}))?"
        "(Z|[+-][0-9]{2}:[0-9]{2})$"));
    const auto m = shape.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString fraction = (m.captured(7) + QStringLiteral("000000")).left(6);
    bool ok = false;
    Instant t = Instant::fromUtc(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(),
                                 m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt(), fraction.toInt(), &ok);
    if (!ok)
        return std::nullopt;
    const QString zone = m.captured(8);
    if (zone != QLatin1String("Z")) {
        const int minutes = zone.mid(1, 2).toInt() * 60 + zone.mid(4, 2).toInt();
        t = t.plusSeconds((zone.at(0) == u'+' ? -1 : 1) * std::int64_t(minutes) * 60);
    }
    return t;
}

// A timestamp of a certificate document: only its canonical rendering.
Instant canonicalTime(const JsonValue& v)
{
    require(v.isString());
    const std::optional<Instant> t = parseIso(v.toString());
    require(t && v.toString().endsWith(u'Z') && t->toIsoString() == v.toString());
    return *t;
}

QByteArray base64(const JsonValue& v)
{
    require(v.isString());
    return ProtocolV2Framing::requireBase64UrlNoPadding(v.toString());
}

std::int64_t counter(const JsonValue& v, std::int64_t lowest)
{
    require(v.isInteger() && v.toInteger() >= lowest && v.toInteger() <= kMaxSafe);
    return v.toInteger();
}

QString identifier(const JsonValue& v)
{
    require(v.isString() && DentalIdentifier::isBounded(v.toString()));
    return v.toString();
}

// A signing key and the id it must carry: the lower-case hex SHA-256 of its DER bytes.
void requireKey(const JsonValue& spkiText, const JsonValue& keyId)
{
    const QByteArray spki = base64(spkiText);
    require(!spki.isEmpty() && spki.size() <= ProtocolV2Spki::kMaximumDerBytes);
    (void)ProtocolV2Spki::parseP256(spki);
    require(keyId.isString() && isKeyId(keyId.toString()) && sha256Hex(spki) == keyId.toString());
}

void requireSignature(const JsonValue& v) { require(ProtocolV2Spki::isCanonicalRawP256Signature(base64(v))); }

const JsonObject& document(const JsonValue& v, std::initializer_list<const char*> keys)
{
    const JsonObject* o = v.objectPtr();
    require(o && o->size() == qsizetype(keys.size()));
    for (const char* k : keys)
        require(o->contains(QString::fromLatin1(k)));
    require(o->value(QStringLiteral("version")).isInteger() && o->value(QStringLiteral("version")).toInteger() == 1);
    const QString text = SyncCanonicalJson::encode(v);
    require(text.size() <= OfflineDentalAuthorityBundleStore::kMaximumDocumentBytes
            && text.toUtf8().size() <= OfflineDentalAuthorityBundleStore::kMaximumDocumentBytes);
    return *o;
}

bool isPolicy(const JsonValue& v)
{
    return v.isString()
           && (v.toString() == QLatin1String("recovery_package_required")
               || v.toString() == QLatin1String("signed_license_recovery_required"));
}

struct Root {
    QString certificateId, tenantNamespace, keyId, spki, policy, fingerprint;
    std::int64_t serial = 0, revision = 0;
    Instant expiresAt;
};

Root readRoot(const JsonValue& v)
{
    const JsonObject& o = document(v, {"certificateId", "expiresAt", "issuedAt", "recoveryPolicy", "revision",
                                       "rootSigningKeyId", "rootSigningSpki", "serial", "signature", "tenantNamespace",
                                       "version"});
    Root r;
    r.certificateId = identifier(o.value(QStringLiteral("certificateId")));
    r.tenantNamespace = identifier(o.value(QStringLiteral("tenantNamespace")));
    requireKey(o.value(QStringLiteral("rootSigningSpki")), o.value(QStringLiteral("rootSigningKeyId")));
    r.keyId = o.value(QStringLiteral("rootSigningKeyId")).toString();
    r.spki = o.value(QStringLiteral("rootSigningSpki")).toString();
    r.serial = counter(o.value(QStringLiteral("serial")), 1);
    r.revision = counter(o.value(QStringLiteral("revision")), 1);
    const Instant issued = canonicalTime(o.value(QStringLiteral("issuedAt")));
    r.expiresAt = canonicalTime(o.value(QStringLiteral("expiresAt")));
    require(issued < r.expiresAt);
    require(isPolicy(o.value(QStringLiteral("recoveryPolicy"))));
    r.policy = o.value(QStringLiteral("recoveryPolicy")).toString();
    requireSignature(o.value(QStringLiteral("signature")));
    r.fingerprint = sha256Hex(SyncCanonicalJson::encodeUtf8(v));
    return r;
}

QString readDelegation(const JsonValue& v, const Root& root)
{
    const JsonObject& o = document(v, {"authorizationRevision", "certificateId", "delegationId", "deviceId", "expiresAt",
                                       "issuedAt", "keyEpoch", "keyGeneration", "signature", "signingKeyId",
                                       "signingSpki", "tenantNamespace", "version"});
    require(identifier(o.value(QStringLiteral("certificateId"))) == root.certificateId);
    require(identifier(o.value(QStringLiteral("tenantNamespace"))) == root.tenantNamespace);
    const QString id = identifier(o.value(QStringLiteral("delegationId")));
    (void)identifier(o.value(QStringLiteral("deviceId")));
    requireKey(o.value(QStringLiteral("signingSpki")), o.value(QStringLiteral("signingKeyId")));
    (void)counter(o.value(QStringLiteral("keyGeneration")), 1);
    (void)counter(o.value(QStringLiteral("keyEpoch")), 1);
    (void)counter(o.value(QStringLiteral("authorizationRevision")), 0);
    require(canonicalTime(o.value(QStringLiteral("issuedAt"))) < canonicalTime(o.value(QStringLiteral("expiresAt"))));
    requireSignature(o.value(QStringLiteral("signature")));
    return id;
}

struct Snapshot {
    std::int64_t revision = 0;
    QStringList revoked;
    QString hash;
};

Snapshot readSnapshot(const JsonValue& v, const Root& root)
{
    const JsonObject& o = document(v, {"certificateId", "issuedAt", "previousSnapshotHash", "revokedDelegationIds",
                                       "revision", "signature", "tenantNamespace", "version"});
    require(identifier(o.value(QStringLiteral("certificateId"))) == root.certificateId);
    require(identifier(o.value(QStringLiteral("tenantNamespace"))) == root.tenantNamespace);
    Snapshot s;
    s.revision = counter(o.value(QStringLiteral("revision")), 1);
    const JsonValue& previous = o.value(QStringLiteral("previousSnapshotHash"));
    require(previous.isString() && (previous.toString() == QLatin1String("GENESIS") || isKeyId(previous.toString())));
    (void)canonicalTime(o.value(QStringLiteral("issuedAt")));
    const JsonArray* ids = o.value(QStringLiteral("revokedDelegationIds")).arrayPtr();
    require(ids && ids->size() <= 256);
    for (const JsonValue& id : *ids) {
        const QString text = identifier(id);
        require(s.revoked.isEmpty() || QString::compare(s.revoked.last(), text, Qt::CaseSensitive) < 0);
        s.revoked.append(text);
    }
    requireSignature(o.value(QStringLiteral("signature")));
    s.hash = sha256Hex(SyncCanonicalJson::encodeUtf8(v));
    return s;
}

OfflineDentalAuthorityTrustAnchor readBundle(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    require(utf8.size() <= OfflineDentalAuthorityBundleStore::kMaximumBundleBytes);
    SyncJsonWirePreflight::validate(utf8, OfflineDentalAuthorityBundleStore::kMaximumBundleBytes);
    const JsonReader::Result bundle = JsonReader::read(utf8);
    require(bundle.ok());
    const JsonObject* b = bundle.value.objectPtr();
    require(b && b->size() == 3 && b->value(QStringLiteral("version")).isInteger()
            && b->value(QStringLiteral("version")).toInteger() == 1 && b->value(QStringLiteral("anchor")).isObject()
            && b->value(QStringLiteral("chain")).isString());
    require(SyncCanonicalJson::encode(bundle.value) == text);

    // The chain: its own canonical document, each member canonical, delegations ascending.
    const QString chainText = b->value(QStringLiteral("chain")).toString();
    const QByteArray chainUtf8 = chainText.toUtf8();
    require(chainText.size() <= OfflineDentalAuthorityBundleStore::kMaximumDocumentBytes
            && chainUtf8.size() <= OfflineDentalAuthorityBundleStore::kMaximumDocumentBytes);
    SyncJsonWirePreflight::validate(chainUtf8, OfflineDentalAuthorityBundleStore::kMaximumDocumentBytes);
    const JsonReader::Result chain = JsonReader::read(chainUtf8);
    require(chain.ok());
    const JsonObject& c = document(chain.value, {"delegations", "revocationSnapshot", "root", "version"});
    require(SyncCanonicalJson::encode(chain.value) == chainText);
    const Root root = readRoot(c.value(QStringLiteral("root")));
    const JsonArray* delegations = c.value(QStringLiteral("delegations")).arrayPtr();
    require(delegations && delegations->size() <= 64);
    QString previous;
    QSet<QString> seen;
    for (const JsonValue& d : *delegations) {
        const QString id = readDelegation(d, root);
        require(!seen.contains(id) && (previous.isEmpty() || QString::compare(previous, id, Qt::CaseSensitive) < 0));
        seen.insert(id);
        previous = id;
    }
    const Snapshot snapshot = readSnapshot(c.value(QStringLiteral("revocationSnapshot")), root);

    // The anchor: exactly its twelve members, pinning that root and that snapshot.
    const JsonObject& a = b->value(QStringLiteral("anchor")).toObject();
    require(a.size() == 12);
    for (const char* k : {"certificateId", "expiresAt", "initialRevocationRevision", "initialRevocationSnapshotHash",
                          "initialRevokedDelegationIds", "recoveryPolicy", "revision", "rootDigest", "rootSigningKeyId",
                          "rootSigningSpki", "serial", "tenantNamespace"})
        require(a.contains(QString::fromLatin1(k)));
    const auto str = [&](const char* k) {
        const JsonValue& v = a.value(QString::fromLatin1(k));
        require(v.isString());
        return v.toString();
    };
    const auto integer = [&](const char* k) {
        const JsonValue& v = a.value(QString::fromLatin1(k));
        require(v.isInteger());
        return v.toInteger();
    };
    OfflineDentalAuthorityTrustAnchor anchor;
    anchor.certificateId = str("certificateId");
    anchor.tenantNamespace = str("tenantNamespace");
    anchor.rootDigest = str("rootDigest");
    anchor.serial = integer("serial");
    anchor.revision = integer("revision");
    const std::optional<Instant> expires = parseIso(str("expiresAt"));
    require(expires.has_value() && isPolicy(a.value(QStringLiteral("recoveryPolicy"))));
    (void)ProtocolV2Framing::requireBase64UrlNoPadding(str("rootSigningSpki"));
    QSet<QString> revoked;
    const JsonArray* ids = a.value(QStringLiteral("initialRevokedDelegationIds")).arrayPtr();
    require(ids != nullptr);
    for (const JsonValue& id : *ids) {
        require(id.isString());
        revoked.insert(id.toString());
    }
    require(anchor.certificateId == root.certificateId && anchor.tenantNamespace == root.tenantNamespace
            && str("rootSigningKeyId") == root.keyId && anchor.rootDigest == root.fingerprint
            && anchor.serial == root.serial && anchor.revision == root.revision && *expires == root.expiresAt
            && a.value(QStringLiteral("recoveryPolicy")).toString() == root.policy
            && integer("initialRevocationRevision") == snapshot.revision
            && str("initialRevocationSnapshotHash") == snapshot.hash
            && revoked == QSet<QString>(snapshot.revoked.cbegin(), snapshot.revoked.cend()));
    return anchor;
}
}  // namespace

std::optional<OfflineDentalAuthorityTrustAnchor> OfflineDentalAuthorityBundleStore::load(const QString& text)
{
    if (text.isEmpty() || text.size() > kMaximumBundleBytes)
        return std::nullopt;
    try {
        return readBundle(text);
    } catch (...) {
        return std::nullopt;
    }
}
