/*
 * Builds one offline authority bundle as canonical JSON text for the tests that read it. The
 * bundle function lays out root, delegations, revocation snapshot and anchor from an Options
 * value, lets the caller's edit change three of them, and then fills in the anchor's digests. That
 * order matters, because the digests have to cover the edited documents. Keys come from fixed
 * scalars and the signature is constant, so equal options give equal text. The chain goes into the
 * outer object as a string of canonical JSON, so a reader has to parse twice.
 */
#pragma once

// Offline dental authority bundles for tests: well-formed documents (real P-256 keys, low-S
// signature forms that nothing verifies) in canonical JSON, with the knobs the tests turn.

#include "runtime/byte_codecs.h"
#include "runtime/json_value.h"
#include "services/security/crypto_primitives.h"
#include "services/security/p256_public_key.h"
#include "services/security/protocol_v2_framing.h"
#include "services/sync/sync_canonical_json.h"

#include <functional>

namespace offlinebundle {

// The defaults make a bundle that loads. Both lists are written in the order given and are not
// sorted here, so a test gets an out-of-order document just by listing d-2 before d-1.
struct Options {
    QString tenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    QString certificate = QStringLiteral("offline.cert-1");
    qint64 serial = 1;
    qint64 revision = 1;
    QStringList delegations{QStringLiteral("d-1"), QStringLiteral("d-2")};
    QStringList revoked{QStringLiteral("d-2")};
    // Last changes to the documents, before they are written.
    std::function<void(JsonObject& root, JsonObject& snapshot, JsonObject& anchor)> edit;
};

// The private scalar is the seed byte repeated 32 times, so a seed names the same key on every
// run. The seed must give a scalar that is valid on P-256; zero, for example, has no public key.
inline QString spkiOf(char seed)
{
    QByteArray scalar(32, seed);
    return ProtocolV2Framing::base64UrlNoPadding(P256PublicKey::forScalar(scalar).spki());
}

// The hash covers the decoded key bytes and not their base64url text. The result is 64 lowercase
// or uppercase hex digits as ByteCodecs writes them, and it must agree with the id a reader
// derives from the same key.
inline QString keyIdOf(const QString& spki)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(ProtocolV2Framing::requireBase64UrlNoPadding(spki)));
}

// The 64 bytes are two 32-byte big-endian halves. Setting the last byte of each half, at indexes
// 31 and 63, gives r = 1 and s = 1: both are non-zero and s is far below half the curve order,
// which is the low-S form.
inline QString signature()
{
    QByteArray sig(64, '\0');
    sig[31] = 1;
    sig[63] = 1;
    return ProtocolV2Framing::base64UrlNoPadding(sig);
}

// Hashing the canonical encoding makes the digest depend on the content alone, so it equals the
// hash of the text that is later embedded for the same value.
inline QString sha(const JsonValue& v)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(SyncCanonicalJson::encodeUtf8(v)));
}

// The result is the finished text. An edit that leaves the two digests alone still gives an anchor
// that pins the edited root and snapshot.
inline QString bundle(const Options& o = {})
{
    const QString rootSpki = spkiOf('\x11');
    JsonObject root{{QStringLiteral("certificateId"), o.certificate},
                    {QStringLiteral("expiresAt"), QStringLiteral("2030-01-01T00:00:00.000Z")},
                    {QStringLiteral("issuedAt"), QStringLiteral("2024-05-01T09:30:00.000Z")},
                    {QStringLiteral("recoveryPolicy"), QStringLiteral("recovery_package_required")},
                    {QStringLiteral("revision"), JsonValue(static_cast<long long>(o.revision))},
                    {QStringLiteral("rootSigningKeyId"), keyIdOf(rootSpki)},
                    {QStringLiteral("rootSigningSpki"), rootSpki},
                    {QStringLiteral("serial"), JsonValue(static_cast<long long>(o.serial))},
                    {QStringLiteral("signature"), signature()},
                    {QStringLiteral("tenantNamespace"), o.tenant},
                    {QStringLiteral("version"), 1}};
    JsonArray delegations;
    for (const QString& id : o.delegations) {
        // Each delegation carries the same signing key, so entries differ only in delegationId.
        const QString spki = spkiOf('\x22');
        delegations.append(JsonObject{{QStringLiteral("authorizationRevision"), 0},
                                      {QStringLiteral("certificateId"), o.certificate},
                                      {QStringLiteral("delegationId"), id},
                                      {QStringLiteral("deviceId"), QStringLiteral("device-1")},
                                      {QStringLiteral("expiresAt"), QStringLiteral("2029-01-01T00:00:00.000Z")},
                                      {QStringLiteral("issuedAt"), QStringLiteral("2024-05-01T09:30:00.000Z")},
                                      {QStringLiteral("keyEpoch"), 1},
                                      {QStringLiteral("keyGeneration"), 1},
                                      {QStringLiteral("signature"), signature()},
                                      {QStringLiteral("signingKeyId"), keyIdOf(spki)},
                                      {QStringLiteral("signingSpki"), spki},
                                      {QStringLiteral("tenantNamespace"), o.tenant},
                                      {QStringLiteral("version"), 1}});
    }
    JsonArray revoked;
    for (const QString& id : o.revoked)
        revoked.append(id);
    // The snapshot is issued one day after the root and names GENESIS as its predecessor, being
    // the first of its line.
    JsonObject snapshot{{QStringLiteral("certificateId"), o.certificate},
                        {QStringLiteral("issuedAt"), QStringLiteral("2024-05-02T09:30:00.000Z")},
                        {QStringLiteral("previousSnapshotHash"), QStringLiteral("GENESIS")},
                        {QStringLiteral("revokedDelegationIds"), revoked},
                        {QStringLiteral("revision"), 1},
                        {QStringLiteral("signature"), signature()},
                        {QStringLiteral("tenantNamespace"), o.tenant},
                        {QStringLiteral("version"), 1}};
    // The expiry is the root's instant in another notation: 05:30 at offset +05:30 is 00:00 UTC. A
    // reader therefore has to compare instants here, not strings. The two empty digests are
    // placeholders that are filled in below.
    JsonObject anchor{{QStringLiteral("certificateId"), o.certificate},
                      {QStringLiteral("expiresAt"), QStringLiteral("2030-01-01T05:30:00+05:30")},
                      {QStringLiteral("initialRevocationRevision"), 1},
                      {QStringLiteral("initialRevocationSnapshotHash"), QString()},
                      {QStringLiteral("initialRevokedDelegationIds"), revoked},
                      {QStringLiteral("recoveryPolicy"), QStringLiteral("recovery_package_required")},
                      {QStringLiteral("revision"), JsonValue(static_cast<long long>(o.revision))},
                      {QStringLiteral("rootDigest"), QString()},
                      {QStringLiteral("rootSigningKeyId"), keyIdOf(rootSpki)},
                      {QStringLiteral("rootSigningSpki"), rootSpki},
                      {QStringLiteral("serial"), JsonValue(static_cast<long long>(o.serial))},
                      {QStringLiteral("tenantNamespace"), o.tenant}};
    // This runs before hashing, so a changed root or snapshot is still pinned correctly and a test
    // reaches the rule it aims at instead of a digest mismatch. Delegations are not handed to the
    // edit; they vary only through Options.
    if (o.edit)
        o.edit(root, snapshot, anchor);
    // Only an empty digest is computed, so a wrong value that the edit put in survives into the
    // bundle.
    if (anchor.value(QStringLiteral("rootDigest")).toString().isEmpty())
        anchor.insert(QStringLiteral("rootDigest"), sha(root));
    if (anchor.value(QStringLiteral("initialRevocationSnapshotHash")).toString().isEmpty())
        anchor.insert(QStringLiteral("initialRevocationSnapshotHash"), sha(snapshot));
    const JsonObject chain{{QStringLiteral("delegations"), delegations},
                           {QStringLiteral("revocationSnapshot"), snapshot},
                           {QStringLiteral("root"), root},
                           {QStringLiteral("version"), 1}};
    const JsonObject b{{QStringLiteral("anchor"), anchor},
                       {QStringLiteral("chain"), SyncCanonicalJson::encode(JsonValue(chain))},
                       {QStringLiteral("version"), 1}};
    return SyncCanonicalJson::encode(JsonValue(b));
}

}  // namespace offlinebundle
