/*
 * Checks what the bundle store returns for good and bad bundle text. The first test loads one
 * bundle both ways, as an anchor alone and as anchor plus chain, and compares the pins with hashes
 * recomputed from the decoded chain. The second feeds the store texts that each depart from a
 * loadable bundle and expects an empty result, with no reason reported. All bundles come from the
 * fixture, which recomputes the digests after an edit, so most cases have correct pins and fail on
 * a later rule.
 */
#include "services/dental/offline_dental_authority_bundle_store.h"

#include "offline_bundle_fixture.h"
#include "services/dental/offline_dental_authority_bundle.h"
#include "services/dental/offline_dental_authority_certificate_codec.h"

#include <gtest/gtest.h>

// A stored offline authority bundle loads only whole: canonical documents of the right form,
// and an anchor that pins exactly its chain's root and revocation snapshot.
using offlinebundle::Options;

TEST(OfflineDentalAuthorityBundleStore, AWellFormedBundleGivesItsPinnedRoot)
{
    // Serial and revision get different values, 3 and 4, so a mix-up between the two fields would
    // show.
    Options o;
    o.serial = 3;
    o.revision = 4;
    const auto anchor = OfflineDentalAuthorityBundleStore::load(offlinebundle::bundle(o));
    ASSERT_TRUE(anchor);
    EXPECT_EQ(anchor->tenantNamespace, o.tenant);
    EXPECT_EQ(anchor->certificateId, o.certificate);
    EXPECT_EQ(anchor->serial, 3);
    EXPECT_EQ(anchor->revision, 4);
    EXPECT_EQ(anchor->rootDigest.size(), 64);

    // The whole bundle: the anchor's pins and the chain they were matched against.
    const auto bundle = OfflineDentalAuthorityBundleStore::loadBundle(offlinebundle::bundle(o));
    ASSERT_TRUE(bundle);
    // The fingerprint is recomputed from the decoded root, so this ties the pin to the codec's own
    // hashing and not just to the fixture's.
    EXPECT_EQ(bundle->anchor.rootDigest, OfflineDentalAuthorityCertificateCodec::rootFingerprint(bundle->chain.root));
    EXPECT_EQ(bundle->anchor.initialRevocationSnapshotHash,
              OfflineDentalAuthorityCertificateCodec::revocationSnapshotHash(bundle->chain.revocationSnapshot));
    EXPECT_EQ(bundle->anchor.initialRevokedDelegationIds, QSet<QString>{QStringLiteral("d-2")});
    // The fixture writes this expiry with a +05:30 offset, so equality shows that the offset was
    // applied.
    EXPECT_EQ(bundle->anchor.expiresAt, Instant::fromUtc(2030, 1, 1));
    EXPECT_EQ(bundle->anchor.rootSigningSpki, bundle->chain.root.rootSigningSpki);
    EXPECT_EQ(bundle->chain.delegations.size(), 2);
}

TEST(OfflineDentalAuthorityBundleStore, AnythingElseLoadsAsNoBundle)
{
    // Builds a default bundle with a single edit, so each case below differs from a loadable one
    // only in what its lambda touches.
    const auto edited = [](std::function<void(JsonObject&, JsonObject&, JsonObject&)> edit) {
        Options o;
        o.edit = std::move(edit);
        return offlinebundle::bundle(o);
    };
    QString spaced = offlinebundle::bundle();
    // The space lands just after the opening brace. The text is still valid JSON with the same
    // content, so only the canonical-form rule can refuse it.
    spaced.insert(1, u' ');
    Options unsorted;
    unsorted.delegations = {QStringLiteral("d-2"), QStringLiteral("d-1")};
    Options descending;
    descending.revoked = {QStringLiteral("d-2"), QStringLiteral("d-1")};
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"empty", QString()},
        {"not JSON", QStringLiteral("{\"version\":1")},
        {"not canonical", spaced},
        {"delegations out of order", offlinebundle::bundle(unsorted)},
        {"revoked ids out of order", offlinebundle::bundle(descending)},
        {"anchor of another root",
         edited([](JsonObject&, JsonObject&, JsonObject& a) { a.insert(QStringLiteral("rootDigest"), QString(64, u'a')); })},
        {"anchor of another snapshot",
         edited([](JsonObject&, JsonObject&, JsonObject& a) {
             // The snapshot keeps revision 1 and its hash still matches, so the disagreement is in
             // the revision number alone.
             a.insert(QStringLiteral("initialRevocationRevision"), 2);
         })},
        {"anchor expiring at another time",
         edited([](JsonObject&, JsonObject&, JsonObject& a) {
             // One millisecond later than the root's expiry is enough to break the match.
             a.insert(QStringLiteral("expiresAt"), QStringLiteral("2030-01-01T00:00:00.001Z"));
         })},
        {"a root key id that is not its key's",
         edited([](JsonObject& r, JsonObject&, JsonObject& a) {
             // Root and anchor get the same wrong id, so they agree with each other and the fault
             // left is that the id is not the hash of the key.
             r.insert(QStringLiteral("rootSigningKeyId"), QString(64, u'b'));
             a.insert(QStringLiteral("rootSigningKeyId"), QString(64, u'b'));
         })},
        {"a root that expires before it is issued",
         edited([](JsonObject& r, JsonObject&, JsonObject& a) {
             // One second before the issue time of 09:30:00. Both documents change together, to
             // keep the anchor's expiry equal to the root's.
             r.insert(QStringLiteral("expiresAt"), QStringLiteral("2024-05-01T09:29:59.000Z"));
             a.insert(QStringLiteral("expiresAt"), QStringLiteral("2024-05-01T09:29:59.000Z"));
         })},
        {"a non-canonical timestamp",
         edited([](JsonObject& r, JsonObject&, JsonObject&) {
             // This is the same instant with six fractional digits where the documents use three.
             // The anchor has no issue time, so only the root needs the change.
             r.insert(QStringLiteral("issuedAt"), QStringLiteral("2024-05-01T09:30:00.000000Z"));
         })},
        {"a high-S signature",
         edited([](JsonObject&, JsonObject& s, JsonObject&) {
             // Every byte is 0xff, so the s half lies far above half the curve order.
             s.insert(QStringLiteral("signature"), ProtocolV2Framing::base64UrlNoPadding(QByteArray(64, '\xff')));
         })},
        {"an unknown recovery policy",
         edited([](JsonObject& r, JsonObject&, JsonObject& a) {
             // The anchor repeats the policy, so it has to change along with the root or the two
             // would disagree first.
             r.insert(QStringLiteral("recoveryPolicy"), QStringLiteral("none"));
             a.insert(QStringLiteral("recoveryPolicy"), QStringLiteral("none"));
         })},
        {"an extra anchor member",
         edited([](JsonObject&, JsonObject&, JsonObject& a) { a.insert(QStringLiteral("note"), QStringLiteral("x")); })},
    };
    // The case name is streamed because a failed expectation shows nothing else that tells the
    // rows apart.
    for (const Case& c : cases)
        EXPECT_FALSE(OfflineDentalAuthorityBundleStore::load(c.text)) << c.name;
}
