/*
 * These tests drive a signed capability receipt through its whole life: a publisher has a signer
 * sign it and stores the text in settings, the codec decodes it, and a verifier checks it against
 * a trusted key. The fixture shares one settings map, one local trust and one settable clock,
 * while a new publisher is built for each call, so what carries over between publishes lives in
 * those shared objects. A successful signing also registers the device's key in the local trust,
 * so a test has to publish before it can verify. The later tests cover the codec's limits, key
 * choice with a roster, and signing through a device-key gateway.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_local_trust.h"
#include "services/clinical_resources/clinical_resource_capability_publisher.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"
#include "services/clinical_resources/clinical_resource_capability_verifier.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/sync/sync_canonical_json.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// A software P-256 device key standing in for the device-key gateway.
class SoftwareDeviceKeys final : public ClinicalResourceCapabilityDeviceKeys {
public:
    // The private scalar is the seed byte repeated 32 times, so equal seeds give equal keys and a
    // different seed stands for a different device key.
    explicit SoftwareDeviceKeys(char seed, std::int64_t generation = 1)
        : _scalar(32, seed), _generation(generation)
    {
    }
    ClinicalResourceCapabilityKeyBundle ensureDevicePublicKeyBundle() override
    {
        // The key id is derived from the public key itself, as the lowercase hex SHA-256 of its
        // SPKI bytes. The generation is not part of it, so changing only the generation keeps the
        // same id.
        const QByteArray spki = P256PublicKey::forScalar(_scalar).spki();
        return {spki, QString::fromLatin1(QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toHex()), _generation};
    }
    QByteArray signDeviceMessage(const QByteArray& message) override
    {
        // The signature is 64 raw bytes, r in the first 32 and s in the last 32. Signing is
        // deterministic, so the same key and message give the same bytes on each run.
        QByteArray signature = P256Ecdsa::signDeterministic(_scalar, message);
        // For ECDSA, s and n - s both satisfy the verification equation, so a refusal of this
        // signature comes from a rule on the range of s, not from broken mathematics.
        if (highS) {  // the same signature with s replaced by n - s
            static const QByteArray n = QByteArray::fromHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
            QByteArray s(32, '\0');
            int borrow = 0;
            // Big-endian subtraction from the last byte to the first, carrying a borrow. If the
            // last byte of s is 0x60, then 0x51 - 0x60 = -15, so the byte stored is 241 and the
            // next byte to the left gives up one more.
            for (int i = 31; i >= 0; --i) {
                int d = static_cast<unsigned char>(n[i]) - static_cast<unsigned char>(signature[32 + i]) - borrow;
                borrow = d < 0;
                s[i] = char(d + (borrow ? 256 : 0));
            }
            // r is kept as it was; only the s half is exchanged.
            signature = signature.left(32) + s;
        }
        return signature;
    }
    // Read on each signing call, so a test can switch it on and off after the signer has been
    // built.
    bool highS = false;

private:
    QByteArray _scalar;
    std::int64_t _generation;
};

// Settings held in a map, with a counter that lets a test tell a skipped publish from a repeated
// one even when the stored text would look the same.
class MemorySettings final : public ClinicalResourceCapabilitySettings {
public:
    std::optional<QString> readCapability(const QString& key) override
    {
        // A missing key gives nullopt, which keeps it distinct from a key stored with an empty
        // value.
        return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
    }
    void writeCapability(const QString& key, const QString& value) override
    {
        values.insert(key, value);
        // Counts each write, including one that overwrites an existing key, so it can be larger
        // than the number of entries.
        ++writes;
    }
    QHash<QString, QString> values;
    int writes = 0;
};

// A roster that starts without peers. Tests fill the public map directly, and peerCount, admits
// and peer then answer from it, so the three cannot disagree.
class EmptyRoster final : public ClinicalResourceCapabilityRosterView {
public:
    int peerCount() const override { return peers.size(); }
    bool admits(const QString& id) const override { return peers.contains(id); }
    std::optional<Peer> peer(const QString& id) const override
    {
        return peers.contains(id) ? std::optional<Peer>(peers.value(id)) : std::nullopt;
    }
    // The same epoch that the fixture's publisher puts into its receipts.
    std::int64_t keyEpoch() const override { return 3; }
    std::int64_t authorizationRevision() const override { return 0; }
    QHash<QString, Peer> peers;
};

// A whole second, 1,765,000,000 s after the Unix epoch, so the receipt's timestamp ends in .000Z,
// which the tests below match as text.
const Instant kNow = Instant::fromMicros(1'765'000'000'000'000LL);

class CapabilityReceipts : public ::testing::Test {
protected:
    // Builds a new publisher on each call over the shared settings, signer and clock. Whether a
    // receipt is due can therefore depend only on what is stored, the time and the arguments.
    // Epoch 3 and revision 0 must agree with the trusted key for verification to pass.
    ClinicalResourceCapabilityPublisher publisher(const QString& appVersion = QStringLiteral("1.4.0+27"))
    {
        return ClinicalResourceCapabilityPublisher(settings, {QStringLiteral("tenant-a"), QStringLiteral("device-1"), 3, 0},
                                                   signer, ClinicalResourceCapabilityPublisher::publishedModuleReaderVersions,
                                                   appVersion, clock);
    }
    // Gives a null string until something has been published under the fixture's key.
    QString stored() const { return settings.values.value(key); }
    // Dereferences the lookup without a check, so call it only after a successful signing has
    // registered device-1.
    ClinicalResourceCapabilityTrustedKey trusted() const { return *trust.forDevice(QStringLiteral("device-1")); }
    std::optional<ClinicalResourceCapabilityReceipt> verify(const QString& text, Instant at) const
    {
        return ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-a")}, text, QStringLiteral("device-1"),
                                                                    QStringLiteral("tenant-a"), at, trusted());
    }

    // Members are initialised in declaration order: the signer is built from the keys and the
    // trust, so both must stay above it.
    SoftwareDeviceKeys keys{'\x11'};
    ClinicalResourceCapabilityLocalTrust trust;
    DeviceClinicalResourceCapabilitySigner signer{keys, trust};
    MemorySettings settings;
    SettableClock clock{kNow};
    // Tenant comes first, then device. It has to spell the same identity that publisher() uses, or
    // stored() would find nothing.
    const QString key = QStringLiteral("clinical_resource_capability_v2_tenant-a:device-1");
};

} // namespace

TEST_F(CapabilityReceipts, PublishedReceiptRoundTripsAndVerifiesWithinItsWindow)
{
    ASSERT_TRUE(publisher().publishIfDue());
    const auto receipt = ClinicalResourceCapabilityCodec::decode(stored(), QStringLiteral("device-1"), QStringLiteral("tenant-a"));
    // Encoding the decoded receipt must give back the identical text, so no field is lost or
    // written differently on the way.
    EXPECT_EQ(ClinicalResourceCapabilityCodec::encode(receipt), stored());
    EXPECT_TRUE(ClinicalResourceCapabilityCodec::isCanonicalSettingValue(key, stored()));
    // The text is still a good receipt, but it names device-1, so it is refused under a key that
    // ends in device-2.
    EXPECT_FALSE(ClinicalResourceCapabilityCodec::isCanonicalSettingValue(
        QStringLiteral("clinical_resource_capability_v2_tenant-a:device-2"), stored()));
    EXPECT_EQ(receipt.signingKeyId, keys.ensureDevicePublicKeyBundle().signingKeyId);
    EXPECT_EQ(receipt.moduleReaderVersions.value(QStringLiteral("dental.finance")), 2);
    EXPECT_EQ(receipt.moduleReaderVersions.size(), 16);
    EXPECT_TRUE(stored().contains(QStringLiteral("\"publishedAt\":\"2025-12-06T05:46:40.000Z\"")));

    constexpr std::int64_t hour = 3'600;
    // The window is closed at both ends: age 0 and age exactly 48 hours pass, while 48 hours and
    // one second fails.
    EXPECT_TRUE(verify(stored(), kNow));
    EXPECT_TRUE(verify(stored(), kNow.plusSeconds(47 * hour)));
    EXPECT_TRUE(verify(stored(), kNow.plusSeconds(48 * hour)));
    EXPECT_FALSE(verify(stored(), kNow.plusSeconds(48 * hour + 1)));
    EXPECT_FALSE(verify(stored(), kNow.plusSeconds(49 * hour)));
    EXPECT_FALSE(verify(stored(), kNow.plusSeconds(-1)));  // no clock-skew allowance for a receipt from the future

    // From here one input is changed at a time from a combination that passed above, so each
    // refusal can be put down to that single change. Here the trusted epoch is 4 against 3 in the
    // receipt.
    ClinicalResourceCapabilityTrustedKey other = trusted();
    other.keyEpoch = 4;
    EXPECT_FALSE(ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-a")}, stored(), QStringLiteral("device-1"),
                                                                      QStringLiteral("tenant-a"), kNow, other));
    other = trusted();
    other.authorizationRevision = 5;
    EXPECT_FALSE(ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-a")}, stored(), QStringLiteral("device-1"),
                                                                      QStringLiteral("tenant-a"), kNow, other));
    other = trusted();
    // Only the key bytes change; the key id in the trusted entry still matches the receipt, so the
    // refusal has to come from the signature check.
    other.publicKey = SoftwareDeviceKeys('\x22').ensureDevicePublicKeyBundle().signingPublicKey;
    EXPECT_FALSE(ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-a")}, stored(), QStringLiteral("device-1"),
                                                                      QStringLiteral("tenant-a"), kNow, other));
    EXPECT_FALSE(ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-b")}, stored(), QStringLiteral("device-1"),
                                                                      QStringLiteral("tenant-a"), kNow, trusted()));
}

TEST_F(CapabilityReceipts, RepublishesOnlyWhenStaleChangedOrFromTheFuture)
{
    ASSERT_TRUE(publisher().publishIfDue());
    EXPECT_EQ(settings.writes, 1);
    // At 23 hours the stored receipt is still fresh enough, although verification would accept it
    // for up to 48. Republishing well before expiry keeps a valid receipt in place.
    clock.set(kNow.plusSeconds(23 * 3'600));
    EXPECT_FALSE(publisher().publishIfDue());
    // A rotated device key alone changes nothing that is compared.
    SoftwareDeviceKeys rotated('\x33', 2);
    DeviceClinicalResourceCapabilitySigner rotatedSigner(rotated, trust);
    EXPECT_FALSE(ClinicalResourceCapabilityPublisher(settings, {QStringLiteral("tenant-a"), QStringLiteral("device-1"), 3, 0},
                                                     rotatedSigner, ClinicalResourceCapabilityPublisher::publishedModuleReaderVersions,
                                                     QStringLiteral("1.4.0+27"), clock)
                     .publishIfDue());
    // The clock still stands at 23 hours, so the changed app version is the only reason for this
    // second write. The new receipt is dated 23 hours after the start.
    EXPECT_TRUE(publisher(QStringLiteral("1.4.1")).publishIfDue());
    // Age counts from the last write, not the first: the clock goes to 48 hours and the stored
    // receipt is dated 23, which makes it 25 hours old and due again.
    clock.set(kNow.plusSeconds(23 * 3'600 + 25 * 3'600));
    EXPECT_TRUE(publisher(QStringLiteral("1.4.1")).publishIfDue());
    // A stored receipt dated after now is replaced.
    clock.set(kNow);
    EXPECT_TRUE(publisher(QStringLiteral("1.4.1")).publishIfDue());
    // The first publish, the new version, the stale receipt and the future-dated one make four
    // writes; the two calls that returned false added none.
    EXPECT_EQ(settings.writes, 4);
}

TEST_F(CapabilityReceipts, DecodeRefusesEveryDeviation)
{
    ASSERT_TRUE(publisher().publishIfDue());
    const QString good = stored();
    // Edits a copy of the good text. If the searched text were absent, the copy would stay
    // unchanged and be accepted, so a case whose pattern no longer matches the encoding fails
    // instead of passing unnoticed.
    const auto replaced = [&](const char* from, const char* to) {
        QString t = good;
        t.replace(QString::fromUtf8(from), QString::fromUtf8(to));
        return t;
    };
    // Returns the error text, or "<accepted>" when decoding succeeds, so good and bad inputs can
    // share one table.
    const auto decodeMessage = [](const QString& text) {
        return thrownMessage<FormatError>([&] {
                   ClinicalResourceCapabilityCodec::decode(text, QStringLiteral("device-1"), QStringLiteral("tenant-a"));
               }).toStdString();
    };
    // Inserted right after the opening brace, where "aaa" sorts before "appVersion". The keys stay
    // in order, so the case tests the unknown key and not the ordering.
    const QString extra = QString(good).insert(1, QStringLiteral("\"aaa\":1,"));
    // Relies on appVersion being the first key in the text and on the fixture's default version
    // string.
    const QString moved = replaced("{\"appVersion\":\"1.4.0+27\",", "{") ;
    struct Case {
        const char* name;
        QString text;
        const char* message;
    };
    // Each row but the first breaks one thing, and the expected message shows which check caught
    // it. The tenant, epoch and module edits leave the JSON layout intact, so they get past the
    // canonical-form check and reach the check on values.
    const Case cases[] = {
        {"good", good, "<accepted>"},
        {"space", replaced("\"deviceId\":", "\"deviceId\": "), "Capability receipt is not canonical."},
        {"extra key", extra, "Capability receipt is not canonical."},
        {"missing key", moved, "Capability receipt is not canonical."},
        {"not json", QStringLiteral("{"), "Capability receipt is not valid JSON."},
        {"other tenant", replaced("\"tenantNamespace\":\"tenant-a\"", "\"tenantNamespace\":\"tenant-b\""),
         "Capability receipt fields are invalid."},
        {"version as text", replaced("\"schemaVersion\":39", "\"schemaVersion\":\"39\""), "Capability receipt fields are invalid."},
        {"module zero", replaced("\"dental.finance\":2", "\"dental.finance\":0"), "Module reader capability is invalid."},
        {"micro digits", replaced(".000Z", ".000000Z"), "Capability receipt timestamp is invalid."},
        {"epoch zero", replaced("\"keyEpoch\":3", "\"keyEpoch\":0"), "Capability receipt metadata is invalid."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeMessage(c.text), c.message) << c.name;

    auto receipt = ClinicalResourceCapabilityCodec::decode(good, QStringLiteral("device-1"), QStringLiteral("tenant-a"));
    receipt.moduleReaderVersions.clear();
    receipt.authorizationRevision = 0;
    // An empty module map and revision 0 are both allowed. The receipt was edited without being
    // signed again and still decodes: decode is given no public key, so a decoded receipt is well
    // formed but not yet verified.
    EXPECT_EQ(decodeMessage(ClinicalResourceCapabilityCodec::encode(receipt)), "<accepted>");
    // The space makes the name invalid. Encode applies the module rule too, so a bad entry is
    // stopped before any text is produced.
    receipt.moduleReaderVersions.insert(QStringLiteral("dental core"), 1);
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceCapabilityCodec::encode(receipt); }),
              QStringLiteral("Module reader capability is invalid."));
}

TEST_F(CapabilityReceipts, SixteenKibibytesIsTheLimit)
{
    ASSERT_TRUE(publisher().publishIfDue());
    auto receipt = ClinicalResourceCapabilityCodec::decode(stored(), QStringLiteral("device-1"), QStringLiteral("tenant-a"));
    // Pad with module entries of 128-character names until one more byte would not fit.
    int n = 0;
    // One letter, five zero-padded digits and 122 fillers make 128 characters. The padding keeps
    // the length constant as the counter grows, so each entry adds the same number of bytes.
    const auto name = [](int i) { return QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0')) + QString(122, u'x'); };
    // An entry takes 133 bytes: 128 for the name, two quotes, a colon, one digit and a comma. The
    // test uses 136, so the loop stops slightly early and cannot pass the limit.
    while (ClinicalResourceCapabilityCodec::encode(receipt).toUtf8().size() + 136 <= ClinicalResourceCapabilityCodec::MaxBytes)
        receipt.moduleReaderVersions.insert(name(n++), 1);
    const qsizetype size = ClinicalResourceCapabilityCodec::encode(receipt).toUtf8().size();
    // The loop ended because size + 136 went over the limit, so between 0 and 135 bytes remain.
    const qsizetype room = ClinicalResourceCapabilityCodec::MaxBytes - size;  // below one entry's 136 bytes
    // Grow one value's digits and the app version to land exactly on the limit.
    receipt.appVersion = receipt.appVersion + QString(int(std::min<qsizetype>(room, 100)), u'9');
    // Measured again after the app version has taken up to 100 bytes. With 110 bytes of room, for
    // example, 10 are left for the digits.
    qsizetype left = ClinicalResourceCapabilityCodec::MaxBytes - ClinicalResourceCapabilityCodec::encode(receipt).toUtf8().size();
    // Keeps the powers of ten below within range: at most 10^17 is needed, which fits a signed
    // 64-bit integer and is exact as a double.
    ASSERT_LE(left, 16);
    // Inserting under an existing name replaces its value, so only the digits change the size.
    // With 10 left, 1 becomes 10000000000, which has 11 digits and so adds exactly 10 bytes.
    receipt.moduleReaderVersions.insert(name(0), std::int64_t(std::pow(10, left)));  // "1" grows by `left` digits
    const QString exact = ClinicalResourceCapabilityCodec::encode(receipt);
    ASSERT_EQ(exact.toUtf8().size(), ClinicalResourceCapabilityCodec::MaxBytes);
    // A receipt of exactly the maximum size is still accepted; the limit is inclusive.
    EXPECT_TRUE(ClinicalResourceCapabilityCodec::tryDecode(exact, QStringLiteral("device-1"), QStringLiteral("tenant-a")));
    // One more digit makes the text a single byte too long, which pins the boundary from the other
    // side.
    receipt.moduleReaderVersions.insert(name(0), std::int64_t(std::pow(10, left + 1)));
    EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicalResourceCapabilityCodec::encode(receipt); }),
              QStringLiteral("Capability receipt exceeds 16 KiB."));
}

TEST(CapabilitySettingKeys, SignedAndLegacyShapes)
{
    using C = ClinicalResourceCapabilityCodec;
    const QString signedPrefix = QStringLiteral("clinical_resource_capability_v2_");
    // The identity comes back as device then tenant, the reverse of their order in the key.
    EXPECT_EQ(C::signedSettingIdentity(signedPrefix + QStringLiteral("t1:d1")),
              std::make_optional(std::make_pair(QStringLiteral("d1"), QStringLiteral("t1"))));
    // In turn: a third part, an empty tenant, an empty device, no separator, a space inside a
    // name, and a name starting with a dot.
    for (const char* rest : {"t1:d1:x", ":d1", "t1:", "t1", "t 1:d1", ".t:d1"})
        EXPECT_FALSE(C::isSignedSettingKey(signedPrefix + QString::fromLatin1(rest))) << rest;
    EXPECT_TRUE(C::isLegacySettingKey(QStringLiteral("clinical_resource_capability_d1")));
    // The signed prefix itself begins with the legacy prefix, so a plain prefix test would take
    // this key for a legacy one. It is neither: without a colon it is not a valid signed key.
    EXPECT_FALSE(C::isLegacySettingKey(signedPrefix + QStringLiteral("d1")));
    EXPECT_FALSE(C::isCanonicalSettingValue(QStringLiteral("clinical_resource_capability_d1"), QStringLiteral("{}")));
    // Arguments go in as device then tenant, while the key is written tenant first; swapping them
    // would build a valid-looking key for the wrong identity.
    EXPECT_EQ(C::settingKeyFor(QStringLiteral("d1"), QStringLiteral("t1")), signedPrefix + QStringLiteral("t1:d1"));
    EXPECT_EQ(thrownMessage<ArgumentError>([] { C::settingKeyFor(QStringLiteral("d 1"), QStringLiteral("t1")); }),
              QStringLiteral("Must be a bounded identifier."));
}

TEST_F(CapabilityReceipts, SignerRefusesAHighSSignatureAndTrustFollowsTheRoster)
{
    // The signer uses the fixture's key object itself, so this switch affects a signer that
    // already exists.
    keys.highS = true;
    EXPECT_EQ(thrownMessage<StateError>([&] { publisher().publishIfDue(); }),
              QStringLiteral("Capability signer returned an invalid signature."));
    // The refused signature must leave no trace in the trust: the key is registered only once a
    // signature has been accepted.
    EXPECT_FALSE(trust.forDevice(QStringLiteral("device-1")));
    keys.highS = false;
    // Nothing but the signature form has changed since the failure. A fresh receipt in settings
    // would make this call return false, so success also shows that the failed attempt stored
    // none.
    ASSERT_TRUE(publisher().publishIfDue());

    EmptyRoster roster;
    // With no peers in the roster, the key comes from the local trust, which knows only device-1
    // here.
    EXPECT_EQ(ClinicalResourceCapabilityTrust::trustedCapabilityKey(roster, QStringLiteral("device-1"), trust), trusted());
    EXPECT_FALSE(ClinicalResourceCapabilityTrust::trustedCapabilityKey(roster, QStringLiteral("device-2"), trust));
    const auto bundle = SoftwareDeviceKeys('\x44').ensureDevicePublicKeyBundle();
    roster.peers.insert(QStringLiteral("device-2"), {QStringLiteral("device-2"), bundle.signingKeyId, 1, bundle.signingPublicKey});
    // With a roster, the local trust is never asked, even for this device.
    EXPECT_FALSE(ClinicalResourceCapabilityTrust::trustedCapabilityKey(roster, QStringLiteral("device-1"), trust));
    const auto peerKey = ClinicalResourceCapabilityTrust::trustedCapabilityKey(roster, QStringLiteral("device-2"), trust);
    ASSERT_TRUE(peerKey);
    // The epoch is the roster's own 3, not the 1 given in the peer entry.
    EXPECT_EQ(peerKey->keyEpoch, 3);
    EXPECT_FALSE(peerKey->authorizationRevision);
}

TEST_F(CapabilityReceipts, SignerBoundToTheDeviceKeyGatewaySignsWithTheStoredDeviceKey)
{
    const PointyCastleProtocolV2Crypto crypto;
    // Shared ownership lets several gateways below work over the same stored keys, as separate
    // runs of the program would.
    auto store = std::make_shared<InMemorySecureStorage>();
    SoftwareDeviceKeyGateway gateway(crypto, SerializedSecureStorage(store));
    DeviceClinicalResourceCapabilitySigner gatewaySigner(gateway, trust);
    const ClinicalResourceCapabilitySigningContext identity{QStringLiteral("tenant-a"), QStringLiteral("device-1"), 3, 0};
    // Uses the fixture's settings and clock but takes the signer as an argument. The gateway
    // signer registers in the fixture's trust, so stored(), trusted() and verify() work on its
    // result.
    auto publish = [&](DeviceClinicalResourceCapabilitySigner& with) {
        return ClinicalResourceCapabilityPublisher(settings, identity, with,
                                                   ClinicalResourceCapabilityPublisher::publishedModuleReaderVersions,
                                                   QStringLiteral("1.4.0+27"), clock)
            .publishIfDue();
    };

    ASSERT_TRUE(publish(gatewaySigner));
    // The signing key was created in secure storage on first use and is the one the receipt names.
    EXPECT_TRUE(store->contains(SoftwareDeviceKeyGateway::kSigningKey));
    // Asking again after the publish must return the key already stored; a newly made one would
    // fail the comparisons below.
    const DevicePublicKeyBundle bundle = gateway.ensureKeyBundle();
    const auto receipt = ClinicalResourceCapabilityCodec::decode(stored(), QStringLiteral("device-1"), QStringLiteral("tenant-a"));
    EXPECT_EQ(receipt.signingKeyId, bundle.signingKeyId());
    EXPECT_EQ(receipt.keyGeneration, bundle.keyGeneration());
    EXPECT_NE(receipt.signature, ClinicalResourceCapabilitySigner::placeholderSignature());
    EXPECT_EQ(trusted().publicKey, bundle.signingSpki());
    EXPECT_EQ(trusted().keyId, bundle.signingKeyId());
    EXPECT_TRUE(verify(stored(), kNow));
    // A different key under the same id does not verify the receipt.
    ClinicalResourceCapabilityTrustedKey other = trusted();
    other.publicKey = SoftwareDeviceKeys('\x22').ensureDevicePublicKeyBundle().signingPublicKey;
    EXPECT_FALSE(ClinicalResourceCapabilityVerifier().verifyCanonical({QStringLiteral("tenant-a")}, stored(), QStringLiteral("device-1"),
                                                                      QStringLiteral("tenant-a"), kNow, other));

    // A second gateway over the same store (the next start) signs with the same stored key.
    SoftwareDeviceKeyGateway restarted(crypto, SerializedSecureStorage(store));
    // Starts empty, so the key found in it later can only have come from this second signer.
    ClinicalResourceCapabilityLocalTrust restartedTrust;
    DeviceClinicalResourceCapabilitySigner restartedSigner(restarted, restartedTrust);
    // The receipt passed in already carries a signature; signing it again is allowed and names the
    // same key.
    const auto resigned = restartedSigner.sign(receipt);
    EXPECT_EQ(resigned.signingKeyId, receipt.signingKeyId);
    EXPECT_EQ(restartedTrust.forDevice(QStringLiteral("device-1"))->publicKey, bundle.signingSpki());

    // A failing store is the gateway's failure, unchanged, and nothing is registered.
    store->setUnavailable(true);
    ClinicalResourceCapabilityLocalTrust failingTrust;
    // Building the gateway and signer over the failing store does not throw; the error appears
    // when sign needs the key.
    SoftwareDeviceKeyGateway unavailable(crypto, SerializedSecureStorage(store));
    DeviceClinicalResourceCapabilitySigner failingSigner(unavailable, failingTrust);
    EXPECT_EQ(thrownMessage<StateError>([&] { failingSigner.sign(receipt); }), QStringLiteral("secure_storage_unavailable"));
    EXPECT_FALSE(failingTrust.forDevice(QStringLiteral("device-1")));
}
