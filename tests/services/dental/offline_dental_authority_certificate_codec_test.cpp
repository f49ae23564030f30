// The documents of an offline dental authority: each value round-trips through its one canonical
// text; shape, type, rule and canonical-form failures carry their fixed messages.

#include "offline_bundle_fixture.h"

#include "runtime/format_error.h"
#include "services/dental/offline_dental_authority_certificate_codec.h"
#include "runtime/json_reader.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using Codec = OfflineDentalAuthorityCertificateCodec;

namespace {

// Gives the raw key bytes, since the codec's value types hold bytes; the fixture's counterpart
// gives base64url text.
QByteArray keyOf(char seed)
{
    return P256PublicKey::forScalar(QByteArray(32, seed)).spki();
}

QString idOf(const QByteArray& spki)
{
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(spki));
}

// Decoding the fixture's signature keeps one definition of an acceptable signature for both the
// typed values and the JSON text.
QByteArray sig()
{
    return ProtocolV2Framing::requireBase64UrlNoPadding(offlinebundle::signature());
}

// Whole seconds in UTC, which the codec writes with a fixed three-digit fraction, such as
// 2024-05-01T09:30:00.000Z.
const Instant kIssued = Instant::fromUtc(2024, 5, 1, 9, 30, 0);
const Instant kExpires = Instant::fromUtc(2030, 1, 1);

// Serial and revision are left at the type's own defaults, which have to be valid because the
// tests encode this value unchanged. The key id is derived from the key, so a test that replaces
// the key must derive the id again.
OfflineDentalAuthorityRootCertificate root()
{
    OfflineDentalAuthorityRootCertificate r;
    r.certificateId = QStringLiteral("offline.cert-1");
    r.tenantNamespace = QStringLiteral("clinic-1");
    r.rootSigningSpki = keyOf('\x11');
    r.rootSigningKeyId = idOf(r.rootSigningSpki);
    r.issuedAt = kIssued;
    r.expiresAt = kExpires;
    r.signature = sig();
    return r;
}

// Certificate and tenant match those of the root helper, as a chain requires. All ids share one
// signing key, so two delegations differ only in their id.
OfflineDentalAuthorityDelegation delegation(const char* id)
{
    OfflineDentalAuthorityDelegation d;
    d.certificateId = QStringLiteral("offline.cert-1");
    d.tenantNamespace = QStringLiteral("clinic-1");
    d.delegationId = QString::fromLatin1(id);
    d.deviceId = QStringLiteral("device-1");
    d.signingSpki = keyOf('\x22');
    d.signingKeyId = idOf(d.signingSpki);
    d.issuedAt = kIssued;
    d.expiresAt = kExpires;
    d.signature = sig();
    return d;
}

// The list is kept in the order given, so a caller can also build a snapshot that the encoder must
// refuse.
OfflineDentalAuthorityRevocationSnapshot snapshot(QStringList revoked = {QStringLiteral("d-2")})
{
    OfflineDentalAuthorityRevocationSnapshot s;
    s.certificateId = QStringLiteral("offline.cert-1");
    s.tenantNamespace = QStringLiteral("clinic-1");
    s.previousSnapshotHash = QStringLiteral("GENESIS");
    s.revokedDelegationIds = std::move(revoked);
    s.issuedAt = kIssued;
    s.signature = sig();
    return s;
}

OfflineDentalAuthorityChain chain()
{
    // Delegations stand in ascending id order, and the snapshot revokes the second of them.
    return {root(), {delegation("d-1"), delegation("d-2")}, snapshot()};
}

// Turns an outcome into a comparable string: ok when the call returns, otherwise the code of the
// FormatError. Another exception type is not caught here and fails the running test, so it cannot
// pass for an expected refusal.
template <class F>
std::string failure(F&& f)
{
    try {
        f();
        return "ok";
    } catch (const FormatError& e) {
        return e.code().toStdString();
    }
}

// A document text with one member changed (or removed when the value is "absent").
QString edited(const QString& text, const char* key, const JsonValue& value)
{
    // The text is parsed, changed and encoded canonically again. A refusal is then due to the
    // changed member and not to spacing or order. The input must be a JSON object.
    JsonObject o = JsonReader::read(text.toUtf8()).value.toObject();
    // The string absent is a marker for removal, so this helper cannot store that word as a
    // member's value.
    if (value.isString() && value.toString() == u"absent")
        o.remove(QLatin1String(key));
    else
        o.insert(QLatin1String(key), value);
    return SyncCanonicalJson::encode(JsonValue(o));
}

} // namespace

// Goes from value to text to value and, for root and chain, back to text again. Comparing the
// texts as well shows that decoding loses nothing that encoding would write.
TEST(OfflineDentalAuthorityCertificateCodec, ValuesRoundTripThroughTheirOneCanonicalText)
{
    const QString rootText = Codec::encodeRoot(root());
    // Fixes the written time form: three fractional digits and a Z, even when the fraction is
    // zero.
    EXPECT_TRUE(rootText.contains(u"\"expiresAt\":\"2030-01-01T00:00:00.000Z\"")) << rootText.toStdString();
    EXPECT_EQ(Codec::decodeRoot(rootText), root());
    EXPECT_EQ(Codec::encodeRoot(Codec::decodeRoot(rootText)), rootText);
    EXPECT_EQ(Codec::decodeDelegation(Codec::encodeDelegation(delegation("d-1"))), delegation("d-1"));
    EXPECT_EQ(Codec::decodeRevocationSnapshot(Codec::encodeRevocationSnapshot(snapshot())), snapshot());
    const QString chainText = Codec::encodeChain(chain());
    EXPECT_EQ(Codec::decodeChain(chainText), chain());
    EXPECT_EQ(Codec::encodeChain(Codec::decodeChain(chainText)), chainText);
    // The fingerprint is the SHA-256 of the complete canonical text in UTF-8, with the signature
    // member included. Changing how a root is written would therefore change every pinned digest.
    EXPECT_EQ(Codec::rootFingerprint(root()), ByteCodecs::hexEncode(CryptoPrimitives::sha256(rootText.toUtf8())));
    EXPECT_EQ(Codec::revocationSnapshotHash(snapshot()).size(), 64);

    // The fixture's bundle chain, written independently, decodes.
    const JsonObject bundle = JsonReader::read(offlinebundle::bundle().toUtf8()).value.toObject();
    // The chain is stored as a string inside the bundle, so it is taken out as text and decoded in
    // a second step. Agreement here shows that codec and fixture share one format.
    const OfflineDentalAuthorityChain stored = Codec::decodeChain(bundle.value(QStringLiteral("chain")).toString());
    EXPECT_EQ(stored.delegations.size(), 2);
    EXPECT_EQ(stored.revocationSnapshot.revokedDelegationIds, QStringList{QStringLiteral("d-2")});
}

// Value rules are checked while encoding, so an invalid value cannot be written at all. Each row
// changes one thing in an otherwise valid value and expects the exact message or ok.
TEST(OfflineDentalAuthorityCertificateCodec, ValueRulesAndTheirMessages)
{
    // Each of these four helpers makes a fresh value, applies the change and reports what encoding
    // it does. Nothing carries over from one row to the next. The change parameter is auto, so any
    // callable that takes the value by reference fits.
    const auto rootWith = [](auto change) {
        auto r = root();
        change(r);
        return failure([&] { Codec::encodeRoot(r); });
    };
    const auto delegationWith = [](auto change) {
        auto d = delegation("d-1");
        change(d);
        return failure([&] { Codec::encodeDelegation(d); });
    };
    const auto snapshotWith = [](auto change) {
        auto s = snapshot();
        change(s);
        return failure([&] { Codec::encodeRevocationSnapshot(s); });
    };
    // The first valid chain has matching certificate, tenant and ascending ids. The message about
    // duplicates also covers a delegation that belongs to another certificate, so the text alone
    // does not tell these two causes apart.
    const auto chainWith = [](auto change) {
        auto c = chain();
        change(c);
        return failure([&] { Codec::encodeChain(c); });
    };
    using R = OfflineDentalAuthorityRootCertificate;
    using D = OfflineDentalAuthorityDelegation;
    using S = OfflineDentalAuthorityRevocationSnapshot;
    using C = OfflineDentalAuthorityChain;
    // The calls run while the array is being initialised; the loop below only compares strings.
    // Among the bounds shown, revision may reach 9007199254740991 but not one more, an expiry
    // equal to the issue time is refused, and authorizationRevision may be 0 while keyEpoch and
    // keyGeneration may not. Equal neighbours in the revoked list are refused just like descending
    // ones, so that order is strict, and an empty list is fine.
    const std::pair<std::string, const char*> cases[] = {
        {rootWith([](R& r) { r.rootSigningKeyId = idOf(keyOf('\x33')); }), "Offline authority root is invalid."},
        {rootWith([](R& r) {
             // The bytes have the length of an encoded uncompressed P-256 key but not its
             // structure. The id is derived again from them, so a wrong id cannot be the reason
             // for the refusal.
             r.rootSigningSpki = QByteArray(91, '\x01');
             r.rootSigningKeyId = idOf(r.rootSigningSpki);
         }),
         "Offline authority root is invalid."},
        {rootWith([](R& r) { r.expiresAt = r.issuedAt; }), "Offline authority root is invalid."},
        {rootWith([](R& r) { r.serial = 0; }), "Offline authority root is invalid."},
        {rootWith([](R& r) { r.revision = 9'007'199'254'740'992LL; }), "Offline authority root is invalid."},
        {rootWith([](R& r) { r.certificateId = QStringLiteral(".cert"); }), "Offline authority root is invalid."},
        {rootWith([](R& r) { r.signature = QByteArray(64, '\0'); }), "Offline authority root is invalid."},
        {rootWith([](R& r) { r.revision = 9'007'199'254'740'991LL; }), "ok"},
        {delegationWith([](D& d) { d.authorizationRevision = 0; }), "ok"},
        {delegationWith([](D& d) { d.keyEpoch = 0; }), "Offline authority delegation is invalid."},
        {delegationWith([](D& d) { d.keyGeneration = 0; }), "Offline authority delegation is invalid."},
        {delegationWith([](D& d) { d.deviceId = QString(); }), "Offline authority delegation is invalid."},
        {snapshotWith([](S& s) { s.previousSnapshotHash = QStringLiteral("genesis"); }),
         "Offline authority revocation snapshot is invalid."},
        {snapshotWith([](S& s) { s.previousSnapshotHash = QString(64, u'A'); }),
         "Offline authority revocation snapshot is invalid."},
        {snapshotWith([](S& s) { s.previousSnapshotHash = QString(64, u'a'); }), "ok"},
        {snapshotWith([](S& s) { s.revokedDelegationIds = {"d-2", "d-1"}; }), "Offline authority revoked IDs are not canonical."},
        {snapshotWith([](S& s) { s.revokedDelegationIds = {"d-1", "d-1"}; }), "Offline authority revoked IDs are not canonical."},
        {snapshotWith([](S& s) { s.revokedDelegationIds = {}; }), "ok"},
        {snapshotWith([](S& s) {
             // Fills the list with 257 ids, d-000 to d-256. Padding to three digits keeps text
             // order equal to number order (unpadded, d-10 would sort before d-2), so the list is
             // strictly ascending and only its length can be at fault.
             s.revokedDelegationIds.clear();
             for (int i = 0; i < 257; ++i)
                 s.revokedDelegationIds << QStringLiteral("d-%1").arg(i, 3, 10, QChar(u'0'));
         }),
         "Offline authority revocation snapshot is invalid."},
        {chainWith([](C& c) { c.delegations[1].certificateId = QStringLiteral("other"); }),
         "Offline authority delegation is duplicated."},
        {chainWith([](C& c) { c.delegations[1].delegationId = QStringLiteral("d-1"); }),
         "Offline authority delegation is duplicated."},
        {chainWith([](C& c) { std::swap(c.delegations[0], c.delegations[1]); }),
         "Offline authority delegations are not canonical."},
        {chainWith([](C& c) { c.revocationSnapshot.tenantNamespace = QStringLiteral("clinic-2"); }),
         "Offline authority snapshot provenance is invalid."},
        {chainWith([](C& c) {
             // Makes 65 valid delegations, d-000 to d-064, padded for the same reason. The ids are
             // ascending and distinct, which leaves the count as the one broken rule.
             c.delegations.clear();
             for (int i = 0; i < 65; ++i)
                 c.delegations << delegation(QStringLiteral("d-%1").arg(i, 3, 10, QChar(u'0')).toLatin1().constData());
         }),
         "Offline authority chain bounds are invalid."},
    };
    // Rows have no names, so the zero-based index is what identifies a failing one. Inserting a
    // row shifts the numbers after it.
    int row = 0;
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected) << "row " << row;
        ++row;
    }
}

// Covers decoding, where size, JSON syntax, member set, field types, value rules and canonical
// form each have a message of their own. Starting from encoded text means every change is made to
// something that would decode.
TEST(OfflineDentalAuthorityCertificateCodec, DocumentsThatAreNotTheCanonicalTextAreRefused)
{
    const QString rootText = Codec::encodeRoot(root());
    const QString delegationText = Codec::encodeDelegation(delegation("d-1"));
    const QString snapshotText = Codec::encodeRevocationSnapshot(snapshot());
    const QString chainText = Codec::encodeChain(chain());
    // A space is added wherever a string value is followed by another member. The JSON means the
    // same, so the refusal comes from comparing the text with its canonical form.
    QString spaced = rootText;
    spaced.replace(QStringLiteral("\",\""), QStringLiteral("\", \""));
    // Moves certificateId from the front to the end and keeps every member and value. The search
    // text has to match the start of the encoded root exactly; if it did not, the insert would add
    // a second certificateId.
    QString reordered = rootText;
    reordered.replace(QStringLiteral("{\"certificateId\":\"offline.cert-1\","), QStringLiteral("{"));
    // One before the end is the position just ahead of the closing brace.
    reordered.insert(reordered.size() - 1, QStringLiteral(",\"certificateId\":\"offline.cert-1\""));
    // One character more than 16 KiB: 16 × 1024 = 16384. The text is only spaces and so not JSON
    // either, yet the size message is expected, which shows that length is checked before parsing.
    QString big(16'385, u' ');
    // The rows separate type failures from rule failures. A keyEpoch of 1.5 is not an integer and
    // gives the fields message, while 0 is an integer out of range and gives the invalid message.
    // A missing or extra member is a shape failure. Timestamps must use the exact written form: no
    // fraction, six digits or +00:00 are refused even though they name a valid instant.
    const std::pair<std::string, const char*> cases[] = {
        {failure([&] { Codec::decodeRoot(edited(rootText, "extra", 1)); }), "Offline authority certificate shape is invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "serial", "absent")); }), "Offline authority certificate shape is invalid."},
        {failure([&] { Codec::decodeRoot(QStringLiteral("[1]")); }), "Offline authority certificate shape is invalid."},
        {failure([&] { Codec::decodeRoot(QStringLiteral("{\"a\":tru}")); }), "Offline authority certificate is not JSON."},
        {failure([&] { Codec::decodeRoot(big); }), "Offline authority certificate exceeds 16 KiB."},
        {failure([&] { Codec::decodeRoot(spaced); }), "Offline authority root is not canonical."},
        {failure([&] { Codec::decodeRoot(reordered); }), "Offline authority root is not canonical."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "version", 2)); }), "Offline authority root fields are invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "recoveryPolicy", "none")); }), "Offline authority root fields are invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "serial", "1")); }), "Offline authority root fields are invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "issuedAt", "2024-05-01T09:30:00Z")); }),
         "Offline authority timestamp is invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "issuedAt", "2024-05-01T09:30:00.000+00:00")); }),
         "Offline authority timestamp is invalid."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "rootSigningSpki", "a+b")); }), "Expected unpadded base64url."},
        {failure([&] { Codec::decodeRoot(edited(rootText, "rootSigningKeyId", QString(64, u'0'))); }),
         "Offline authority root is invalid."},
        {failure([&] { Codec::decodeDelegation(edited(delegationText, "keyEpoch", 0)); }), "Offline authority delegation is invalid."},
        {failure([&] { Codec::decodeDelegation(edited(delegationText, "keyEpoch", 1.5)); }),
         "Offline authority delegation fields are invalid."},
        {failure([&] { Codec::decodeDelegation(edited(delegationText, "expiresAt", "2030-01-01T00:00:00.000000Z")); }),
         "Offline authority timestamp is invalid."},
        {failure([&] { Codec::decodeRevocationSnapshot(edited(snapshotText, "revokedDelegationIds", JsonArray{1})); }),
         "Offline authority revoked ID is invalid."},
        {failure([&] { Codec::decodeRevocationSnapshot(edited(snapshotText, "revokedDelegationIds", "d-1")); }),
         "Offline authority revocation snapshot fields are invalid."},
        {failure([&] { Codec::decodeChain(edited(chainText, "root", "x")); }), "Offline authority chain fields are invalid."},
        {failure([&] { Codec::decodeChain(edited(chainText, "delegations", JsonArray{1})); }),
         "Offline authority delegation is invalid."},
        {failure([&] {
             // Each delegation is encoded by the codec and read back as JSON, so both are valid on
             // their own. Only their order, d-2 before d-1, breaks the chain.
             JsonArray reversed;
             reversed.append(JsonReader::read(Codec::encodeDelegation(delegation("d-2")).toUtf8()).value);
             reversed.append(JsonReader::read(Codec::encodeDelegation(delegation("d-1")).toUtf8()).value);
             Codec::decodeChain(edited(chainText, "delegations", reversed));
         }),
         "Offline authority delegations are not canonical."},
    };
    int row = 0;
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected) << "row " << row;
        ++row;
    }
}
