/*
 * Turns the stored text of an authority bundle into a trust anchor and the chain it belongs to, or
 * into nothing. load goes through loadBundle, which checks the length and hands over to
 * readBundle; that one reads the outer JSON, has the codec decode the chain, decodes the anchor
 * and lastly compares the two. The helpers report a refusal by throwing, and loadBundle is the
 * place that turns a throw into an empty optional, so they must run inside its try block. No state
 * is kept between calls.
 */
#include "services/dental/offline_dental_authority_bundle_store.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_value.h"
#include "services/dental/offline_dental_authority_bundle.h"
#include "services/dental/offline_dental_authority_certificate_codec.h"
#include "services/security/protocol_v2_framing.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <exception>

namespace {

using Codec = OfflineDentalAuthorityCertificateCodec;

// Any refusal inside the load; load turns it into "no bundle".
struct Refused : std::exception {};
void require(bool ok)
{
    if (!ok)
        throw Refused();
}

[[noreturn]] void fail(const char* message)
{
    throw FormatError(QString::fromLatin1(message));
}

const char* const kAnchorKeys[] = {"certificateId",     "expiresAt",        "initialRevocationRevision",
                                   "initialRevocationSnapshotHash", "initialRevokedDelegationIds", "recoveryPolicy",
                                   "revision",          "rootDigest",       "rootSigningKeyId",
                                   "rootSigningSpki",   "serial",           "tenantNamespace"};

// The anchor object: exactly its twelve members ("Offline authority anchor is invalid."), each of
// its type, a UTC expiry and a known policy ("Offline authority anchor fields are invalid.").
OfflineDentalAuthorityTrustAnchor decodeAnchor(const JsonObject& a)
{
    if (a.size() != 12)
        fail("Offline authority anchor is invalid.");
    // With the size fixed at twelve, finding each listed name also proves that no other member is
    // present. A name added to the list needs the count above changed with it.
    for (const char* k : kAnchorKeys)
        if (!a.contains(QString::fromLatin1(k)))
            fail("Offline authority anchor is invalid.");
    const auto at = [&](const char* k) -> const JsonValue& { return a.value(QLatin1String(k)); };
    const auto policy = OfflineDentalAuthorityRecoveryPolicies::fromWireName(at("recoveryPolicy"));
    // The expiry goes through parseIso, not the stricter parseUtc, so an offset is accepted:
    // "2030-01-01T02:00:00+02:00" gives the same instant as "2030-01-01T00:00:00Z", and it is the
    // instants that are compared with the root later.
    const std::optional<Instant> expires =
        at("expiresAt").isString() ? Codec::parseIso(at("expiresAt").toString()) : std::nullopt;
    bool typed = policy && expires && at("serial").isInteger() && at("revision").isInteger()
                 && at("initialRevocationRevision").isInteger() && at("initialRevokedDelegationIds").isArray();
    for (const char* k : {"certificateId", "tenantNamespace", "rootSigningKeyId", "rootSigningSpki", "rootDigest",
                          "initialRevocationSnapshotHash"})
        typed = typed && at(k).isString();
    // The list is walked only once typed holds, because that includes the test that the value is
    // an array.
    if (typed)
        for (const JsonValue& id : at("initialRevokedDelegationIds").toArray())
            typed = typed && id.isString();
    if (!typed)
        fail("Offline authority anchor fields are invalid.");
    OfflineDentalAuthorityTrustAnchor anchor;
    anchor.rootSigningSpki = ProtocolV2Framing::requireBase64UrlNoPadding(at("rootSigningSpki").toString());
    anchor.certificateId = at("certificateId").toString();
    anchor.tenantNamespace = at("tenantNamespace").toString();
    anchor.rootSigningKeyId = at("rootSigningKeyId").toString();
    anchor.rootDigest = at("rootDigest").toString();
    anchor.serial = at("serial").toInteger();
    anchor.revision = at("revision").toInteger();
    // Neither optional can be empty here: typed is false when the expiry or the policy is missing.
    anchor.expiresAt = *expires;
    anchor.recoveryPolicy = *policy;
    anchor.initialRevocationRevision = at("initialRevocationRevision").toInteger();
    anchor.initialRevocationSnapshotHash = at("initialRevocationSnapshotHash").toString();
    for (const JsonValue& id : at("initialRevokedDelegationIds").toArray())
        anchor.initialRevokedDelegationIds.insert(id.toString());
    return anchor;
}

// The anchor pins exactly this chain's root and revocation snapshot.
void requireAnchorMatchesChain(const OfflineDentalAuthorityTrustAnchor& a, const OfflineDentalAuthorityChain& c)
{
    const auto& root = c.root;
    const auto& snapshot = c.revocationSnapshot;
    // The two hashes are taken over the documents encoded again, so a change to a member not
    // compared by itself, such as the root's issuedAt, still breaks the match. The revoked IDs are
    // compared as sets, so their order in the anchor has no effect.
    const bool matches = a.certificateId == root.certificateId && a.tenantNamespace == root.tenantNamespace
                         && a.rootSigningKeyId == root.rootSigningKeyId && a.rootDigest == Codec::rootFingerprint(root)
                         && a.serial == root.serial && a.revision == root.revision && a.expiresAt == root.expiresAt
                         && a.recoveryPolicy == root.recoveryPolicy && a.initialRevocationRevision == snapshot.revision
                         && a.initialRevocationSnapshotHash == Codec::revocationSnapshotHash(snapshot)
                         && a.initialRevokedDelegationIds
                                == QSet<QString>(snapshot.revokedDelegationIds.cbegin(), snapshot.revokedDelegationIds.cend());
    if (!matches)
        fail("Offline authority bundle binding mismatch.");
}

OfflineDentalAuthorityBundle readBundle(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Counted again in bytes: 20,000 characters of two bytes each pass the length test in
    // loadBundle but make 40,000 bytes, over the 32,768 allowed.
    require(utf8.size() <= OfflineDentalAuthorityBundleStore::kMaximumBundleBytes);
    SyncJsonWirePreflight::validate(utf8, OfflineDentalAuthorityBundleStore::kMaximumBundleBytes);
    const JsonReader::Result bundle = JsonReader::read(utf8);
    require(bundle.ok());
    const JsonObject* b = bundle.value.objectPtr();
    require(b && b->size() == 3 && b->value(QStringLiteral("version")).isInteger()
            && b->value(QStringLiteral("version")).toInteger() == 1 && b->value(QStringLiteral("anchor")).isObject()
            && b->value(QStringLiteral("chain")).isString());
    require(SyncCanonicalJson::encode(bundle.value) == text);
    OfflineDentalAuthorityBundle loaded;
    // The chain member is a string that itself holds JSON, so decodeChain receives its exact text
    // and can compare it with the canonical form.
    loaded.chain = Codec::decodeChain(b->value(QStringLiteral("chain")).toString());
    loaded.anchor = decodeAnchor(b->value(QStringLiteral("anchor")).toObject());
    requireAnchorMatchesChain(loaded.anchor, loaded.chain);
    return loaded;
}

} // namespace

std::optional<OfflineDentalAuthorityBundle> OfflineDentalAuthorityBundleStore::loadBundle(const QString& text)
{
    // The length counts UTF-16 units, and the UTF-8 form never has fewer bytes than that, so
    // oversized text is turned away before it is converted.
    if (text.isEmpty() || text.size() > kMaximumBundleBytes)
        return std::nullopt;
    try {
        return readBundle(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<OfflineDentalAuthorityTrustAnchor> OfflineDentalAuthorityBundleStore::load(const QString& text)
{
    // The chain is decoded and compared here too, although the caller gets the anchor alone.
    const std::optional<OfflineDentalAuthorityBundle> bundle = loadBundle(text);
    return bundle ? std::optional(bundle->anchor) : std::nullopt;
}
