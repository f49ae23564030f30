/*
 * Pins down the byte format of key envelopes and the exact error for each way it can be broken.
 * Fixed private scalars give the same keys, ids and signatures on every run, from which the
 * fixture builds a header and a signed envelope around it. The strictness tests change one thing
 * in those good bytes and compare the message, which shows that the intended check refused them.
 * Nothing is encrypted here: ciphertext and tag are constant bytes of the right length. The last
 * test stands apart from the fixture and covers the active epoch key's limits and copying.
 */
#include "runtime/format_error.h"
#include "security_test_support.h"
#include "services/security/active_epoch_key.h"
#include "services/security/envelope_commitment_invalid.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <functional>

using sectest::hex;
using sectest::hexOf;

namespace {

// The expected hashes below depend on these ids. kClinic and kRecipientDevice also need at least
// one hex letter, since the upper-case cases would otherwise pass in an unchanged, valid id.
const QString kClinic = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");
const QString kPending = QStringLiteral("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
const QString kCoordinatorDevice = QStringLiteral("0f1e2d3c-4b5a-4968-8776-655443322110");
const QString kRecipientDevice = QStringLiteral("5b4a3f2e-1d0c-4b7a-8f6e-5d4c3b2a1f0e");

// Members are initialised in the order they are declared, and later ones use earlier ones: scalars
// give SPKIs, SPKIs give key ids, and the epoch key gives the commitment. A member moved above one
// it depends on would read it before it is built.
class KeyEnvelopeV2CodecTest : public ::testing::Test {
protected:
    PointyCastleProtocolV2Crypto crypto;
    KeyEnvelopeV2Codec codec{crypto};
    const ProtocolV2CanonicalJson& json = ProtocolV2CanonicalJson::instance();

    // Three different scalars keep the coordinator, recipient and ephemeral keys distinct, so a
    // header that mixed them up would fail the comparisons.
    const QByteArray coordinatorScalar = QByteArray(32, '\x11');
    const QByteArray recipientScalar = QByteArray(32, '\x22');
    const QByteArray ephemeralScalar = QByteArray(32, '\x33');
    const QByteArray coordinatorSpki = P256PublicKey::forScalar(coordinatorScalar).spki();
    const QByteArray recipientSpki = P256PublicKey::forScalar(recipientScalar).spki();
    const QByteArray ephemeralSpki = P256PublicKey::forScalar(ephemeralScalar).spki();
    const QString coordinatorKeyId = keyIdForSpki(coordinatorSpki, crypto);
    const QString recipientKeyId = keyIdForSpki(recipientSpki, crypto);
    // The bytes run from 0x00 to 0x1f, each different, so a lost or swapped byte changes the
    // commitment.
    const QByteArray epochKey = [] {
        QByteArray k;
        for (int i = 0; i < 32; ++i)
            k.append(char(i));
        return k;
    }();
    const QByteArray commitment = epochKeyCommitment(epochKey, crypto);
    // Exactly 12 bytes; the tests below show 11 refused on encoding and 13 on decoding.
    const QByteArray nonce = QByteArray(12, '\x5a');

    // The default epoch of 12 is part of the expected salt and info hashes and of the header text
    // checked below.
    KeyEnvelopeContext context(qint64 epoch = 12) const
    {
        return KeyEnvelopeContext(kClinic, kPending, epoch, kCoordinatorDevice, coordinatorKeyId, commitment);
    }
    EpochRecipient recipient() const
    {
        return EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice, recipientKeyId, recipientSpki);
    }
    QByteArray header() const { return codec.encodeHeader(context(), ephemeralSpki, nonce, recipient()); }

    // Signing takes two passes, because signatureInput() needs a whole envelope. The first one
    // carries 64 constant bytes as its signature; they do not affect the result, since the input
    // covers only header, ciphertext and tag. The second carries the real signature.
    KeyEnvelopeV2 envelope(const QByteArray& canonicalHeader) const
    {
        const QByteArray ciphertext(32, '\x7c');
        const QByteArray tag(16, '\x3e');
        const KeyEnvelopeV2 unsigned_(canonicalHeader, ciphertext, tag, QByteArray(64, '\x01'));
        // Deterministic signing keeps the encoded envelope, and with it the size arithmetic on it,
        // the same on every run.
        const QByteArray signature = P256Ecdsa::signDeterministic(coordinatorScalar, codec.signatureInput(unsigned_));
        return KeyEnvelopeV2(canonicalHeader, ciphertext, tag, signature);
    }

    // The canonical bytes of a decoded document after a change.
    QByteArray edited(const QByteArray& canonical, const std::function<void(JsonObject&)>& change) const
    {
        // Encoding again makes the changed document canonical, so a refusal comes from the changed
        // member and not from the form of the text. Changes to the form itself have to be made on
        // the raw bytes instead.
        JsonObject o = json.decodeAndRequireCanonical(canonical).toObject();
        change(o);
        return json.encode(o);
    }
};

TEST_F(KeyEnvelopeV2CodecTest, DerivedBytesMatchIndependentVectors)
{
    // Computed with Python's hashlib from the layouts (label ‖ id16 ‖ id16 ‖ u64; label ‖ lp(...) ...).
    EXPECT_EQ(hexOf(commitment), QStringLiteral("a90211b8ead3b4e136293febbf616ff2da99ba4aa3231cb191de10cd463ba14f"));
    // The salt is taken from the context alone; the recipient enters only through the info below.
    EXPECT_EQ(hexOf(codec.salt(context())), QStringLiteral("114061923f3f764f6ae50f953a3224219267154a06591090344227fef78663ae"));
    EXPECT_EQ(coordinatorKeyId, QStringLiteral("76805a63a6980c18075424a13f32772d02d7c71b4965754c1ce84f5841220327"));
    EXPECT_EQ(recipientKeyId, QStringLiteral("bfcba2b742a807bbb72b522fa4694c4604ff68ebd21b048c56d53dc18a94d5c4"));
    const QByteArray info = codec.info(context(), recipient());
    // The length is checked beside the hash because it tells a lost or added field from one that
    // merely has other content.
    EXPECT_EQ(info.size(), 298);
    EXPECT_EQ(hexOf(crypto.sha256(info)), QStringLiteral("30e6fad412963352fb0c3c7cd113b178d62be3f7e0ca6ae49ea33db33d7dd00f"));

    const KeyEnvelopeV2 e = envelope(header());
    // The expected value is put together with the same framing helper, so this checks the label,
    // the order of the parts and that the signature is left out, not the prefix encoding itself.
    EXPECT_EQ(codec.signatureInput(e), QByteArray("Halvyra/v2/key-envelope/signature") + ProtocolV2Framing::lengthPrefix(e.canonicalHeader())
                                           + ProtocolV2Framing::lengthPrefix(e.ciphertext()) + ProtocolV2Framing::lengthPrefix(e.tag()));

    // One byte either side of the required 32. This error has its own type, unlike the format
    // errors in the other tests.
    EXPECT_THROW(epochKeyCommitment(QByteArray(31, 'k'), crypto), EnvelopeCommitmentInvalid);
    EXPECT_THROW(epochKeyCommitment(QByteArray(33, 'k'), crypto), EnvelopeCommitmentInvalid);
}

TEST_F(KeyEnvelopeV2CodecTest, HeaderAndEnvelopeRoundTrip)
{
    const QByteArray bytes = header();
    // Ids, key ids and byte fields are compared one by one, so two members of the same shape that
    // were swapped in encoding or decoding would show.
    const KeyEnvelopeHeader h = codec.decodeHeader(bytes);
    EXPECT_EQ(h.clinicId, kClinic);
    EXPECT_EQ(h.pendingId, kPending);
    EXPECT_EQ(h.epoch, 12);
    EXPECT_EQ(h.recipientType, KeyEnvelopeRecipientType::device);
    EXPECT_EQ(h.recipientId, kRecipientDevice);
    EXPECT_EQ(h.recipientKeyId, recipientKeyId);
    EXPECT_EQ(h.coordinatorId, kCoordinatorDevice);
    EXPECT_EQ(h.coordinatorSigningKeyId, coordinatorKeyId);
    EXPECT_EQ(h.ephemeralSpki, ephemeralSpki);
    EXPECT_EQ(h.keyCommitment, commitment);
    EXPECT_EQ(h.nonce, nonce);
    // Texts only: the epoch is the decimal text, members in canonical order.
    EXPECT_TRUE(bytes.startsWith("{\"aead\":\"A256GCM\",\"clinic_id\":\"3f2b8c1e-"));
    EXPECT_TRUE(bytes.contains("\"epoch\":\"12\""));
    // The closing brace in the pattern proves that version is the last member; the reordering case
    // below relies on that as well.
    EXPECT_TRUE(bytes.endsWith("\"recipient_type\":\"device\",\"version\":\"2\"}"));

    const KeyEnvelopeV2 e = envelope(bytes);
    const QByteArray encoded = codec.encodeEnvelope(e);
    const KeyEnvelopeV2 decoded = codec.decodeEnvelope(encoded);
    EXPECT_EQ(decoded.canonicalHeader(), e.canonicalHeader());
    EXPECT_EQ(decoded.ciphertext(), e.ciphertext());
    EXPECT_EQ(decoded.tag(), e.tag());
    EXPECT_EQ(decoded.coordinatorSignature(), e.coordinatorSignature());
    // Decoding must lose nothing: the signature covers the header's exact bytes, so a header that
    // came back in another form would no longer match it.
    EXPECT_EQ(codec.encodeEnvelope(decoded), encoded);

    // An offline recovery coordinator and recipient are valid too.
    const QString offline = QStringLiteral("offline_recovery:") + coordinatorKeyId;
    // The two recovery roles write their ids differently. The coordinator's is the prefix followed
    // by its own signing key id, while the recipient's is the bare key id.
    const KeyEnvelopeContext recovery(kClinic, kPending, 3, offline, coordinatorKeyId, commitment);
    const EpochRecipient recoveryRecipient(KeyEnvelopeRecipientType::offlineRecovery, recipientKeyId, recipientKeyId,
                                           recipientSpki);
    const KeyEnvelopeHeader rh = codec.decodeHeader(codec.encodeHeader(recovery, ephemeralSpki, nonce, recoveryRecipient));
    EXPECT_EQ(rh.coordinatorId, offline);
    EXPECT_EQ(rh.recipientType, KeyEnvelopeRecipientType::offlineRecovery);
}

TEST_F(KeyEnvelopeV2CodecTest, HeaderDecodingIsStrict)
{
    const QByteArray good = header();
    // Adds the member or replaces its value. Both are captured by value because the returned
    // function runs later, when this call's parameters are gone.
    auto set = [](const char* member, JsonValue v) {
        return [member, v](JsonObject& o) { o.insert(QString::fromLatin1(member), v); };
    };
    auto drop = [](const char* member) { return [member](JsonObject& o) { o.remove(QString::fromLatin1(member)); }; };
    // A P-256 SPKI of this form has 91 bytes, so this one is short by a single byte.
    const QString b64Of90 = ProtocolV2Framing::base64UrlNoPadding(ephemeralSpki.left(90));
    QByteArray offCurve = ephemeralSpki;
    // Byte 90 is the last one, the low end of the y coordinate. Flipping a bit there leaves the
    // length and the DER structure intact, so only the check that the point lies on the curve can
    // refuse it.
    offCurve[90] = char(offCurve[90] ^ 1);
    // The epoch cases fall into three groups. Text such as "03" or "-3" is not a plain decimal;
    // "0" is well formed but below the lowest epoch; 9007199254740992 is 2^53, one above the
    // highest. The 20-digit value exceeds even an unsigned 64-bit integer, so it must be refused
    // as too large and not wrap to a small number.
    const struct {
        const char* name;
        // Switching only recipient_type to offline_recovery leaves the device's UUID in
        // recipient_id, which shows that the rule for the id follows the type.
        std::function<void(JsonObject&)> change;
        // The whole message is compared, so a change to its wording, or to which check runs first,
        // has to be carried into this table.
        const char* message;
    } cases[] = {
        {"a 17th member", set("extra", "x"), "unexpected key-envelope members"},
        {"a member missing", drop("nonce"), "unexpected key-envelope members"},
        {"epoch as a number", set("epoch", 3), "invalid key-envelope decimal"},
        {"epoch 03", set("epoch", "03"), "invalid key-envelope decimal"},
        {"epoch empty", set("epoch", ""), "invalid key-envelope decimal"},
        {"epoch 3a", set("epoch", "3a"), "invalid key-envelope decimal"},
        {"epoch -3", set("epoch", "-3"), "invalid key-envelope decimal"},
        {"epoch 0", set("epoch", "0"), "invalid key-envelope context"},
        {"epoch 2^53", set("epoch", "9007199254740992"), "invalid key-envelope integer"},
        {"epoch of 20 digits", set("epoch", "99999999999999999999"), "invalid key-envelope integer"},
        {"version 3", set("version", "3"), "unsupported key-envelope profile"},
        {"version as number", set("version", 2), "unsupported key-envelope profile"},
        {"kdf spelling", set("kdf", "HKDF-SHA256"), "unsupported key-envelope profile"},
        {"aead", set("aead", "A128GCM"), "unsupported key-envelope profile"},
        {"kind", set("kind", "clinic_key"), "unsupported key-envelope profile"},
        {"key agreement", set("key_agreement", "ECDH-P384"), "unsupported key-envelope profile"},
        {"recipient type case", set("recipient_type", "Device"), "invalid key-envelope recipient type"},
        {"clinic id as number", set("clinic_id", 5), "expected key-envelope string"},
        {"recipient id as null", set("recipient_id", nullptr), "expected key-envelope string"},
        {"clinic id upper case", set("clinic_id", kClinic.toUpper()), "expected canonical UUID"},
        {"pending id not a UUID", set("pending_id", "pending"), "expected canonical UUID"},
        {"coordinator id free text", set("coordinator_id", "device-1"), "invalid key-envelope context"},
        {"coordinator key id upper case", set("coordinator_signing_key_id", coordinatorKeyId.toUpper()),
         "invalid key-envelope context"},
        {"recipient key id short", set("recipient_key_id", recipientKeyId.left(63)), "invalid key-envelope header values"},
        {"device recipient upper case", set("recipient_id", kRecipientDevice.toUpper()), "expected canonical UUID"},
        {"recovery recipient with a UUID", set("recipient_type", "offline_recovery"), "invalid recovery recipient ID"},
        {"spki as number", set("ephemeral_spki", 1), "expected key-envelope base64url"},
        {"padded spki", set("ephemeral_spki", ProtocolV2Framing::base64UrlNoPadding(ephemeralSpki) + "="),
         "Expected unpadded base64url."},
        {"90-byte spki", set("ephemeral_spki", b64Of90), "invalid key-envelope byte length"},
        {"spki off the curve", set("ephemeral_spki", ProtocolV2Framing::base64UrlNoPadding(offCurve)),
         "Invalid P-256 public point."},
        {"31-byte commitment", set("key_commitment", ProtocolV2Framing::base64UrlNoPadding(commitment.left(31))),
         "invalid key-envelope byte length"},
        {"13-byte nonce", set("nonce", ProtocolV2Framing::base64UrlNoPadding(QByteArray(13, 'n'))),
         "invalid key-envelope byte length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the good header, so changes do not add up.
        const QByteArray bytes = edited(good, c.change);
        EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeHeader(bytes); }), QString::fromLatin1(c.message));
    }

    // These two are changed as raw bytes, since edited() would encode them again and undo the
    // change. The space goes right after the opening brace, where JSON allows it but the canonical
    // form does not.
    QByteArray spaced = good;
    spaced.insert(1, ' ');
    QByteArray reordered = good;
    // Moves aead from first to last place. Members and values stay the same, so only their order
    // is wrong.
    reordered.replace("\"aead\":\"A256GCM\",", "").replace("\"version\":\"2\"}", "\"version\":\"2\",\"aead\":\"A256GCM\"}");
    // The empty and the 8,193-byte input get the message for the length limit, not one from the
    // parser. The array is canonical JSON, so it passes that step and is refused for not being an
    // object.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* message;
    } raw[] = {
        {"white space", spaced, "Protocol JSON is not canonical."},
        {"members out of order", reordered, "Protocol JSON is not canonical."},
        {"empty", QByteArray(), "invalid canonical key-envelope header"},
        {"8,193 bytes", QByteArray(8'193, ' '), "invalid canonical key-envelope header"},
        {"an array", "[]", "invalid key-envelope header"},
    };
    for (const auto& c : raw) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeHeader(c.bytes); }), QString::fromLatin1(c.message));
    }
}

TEST_F(KeyEnvelopeV2CodecTest, EnvelopeDecodingIsStrict)
{
    const KeyEnvelopeV2 e = envelope(header());
    const QByteArray good = codec.encodeEnvelope(e);
    auto set = [](const char* member, JsonValue v) {
        return [member, v](JsonObject& o) { o.insert(QString::fromLatin1(member), v); };
    };
    // The signature is r followed by s, 32 bytes each.
    const QByteArray r = e.coordinatorSignature().left(32);
    const QByteArray s = e.coordinatorSignature().mid(32);
    // N - s: the same signature in high-S form.
    const QByteArray n = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    QByteArray highS(32, '\0');
    int borrow = 0;
    // Subtracts byte by byte from the lowest end, as on paper. If n has 0x51 (81) and s has 0x60
    // (96), d is -15; the mask stores 0xf1 (241) and the next byte up pays the borrow. Since s is
    // smaller than N, no borrow is left at the end.
    for (int i = 31; i >= 0; --i) {
        int d = int(quint8(n[i])) - int(quint8(s[i])) - borrow;
        borrow = d < 0;
        highS[i] = char(d & 0xFF);
    }
    const QString highSText = ProtocolV2Framing::base64UrlNoPadding(r + highS);
    // The oversized header becomes 10,924 base64url characters, which keeps the envelope below its
    // own limit of 16,384 bytes, so the header's limit is the one that refuses it. The header with
    // a leading space shows that decoding an envelope checks the inner header as well.
    const struct {
        const char* name;
        std::function<void(JsonObject&)> change;
        const char* message;
    } cases[] = {
        {"version 1", set("version", "1"), "unsupported key-envelope version"},
        {"extra member", set("pad", "x"), "unexpected key-envelope members"},
        {"ciphertext of 31 bytes", set("ciphertext", ProtocolV2Framing::base64UrlNoPadding(QByteArray(31, 'c'))),
         "invalid key-envelope byte length"},
        {"tag as number", set("tag", 16), "expected key-envelope base64url"},
        {"signature of 63 bytes", set("coordinator_signature", ProtocolV2Framing::base64UrlNoPadding(QByteArray(63, 's'))),
         "invalid key-envelope byte length"},
        {"high-S signature", set("coordinator_signature", highSText), "invalid key-envelope signature"},
        {"header of 8,193 bytes", set("canonical_header", ProtocolV2Framing::base64UrlNoPadding(QByteArray(8'193, '{'))),
         "invalid key-envelope byte length"},
        {"header not canonical", set("canonical_header", ProtocolV2Framing::base64UrlNoPadding(" " + e.canonicalHeader())),
         "Protocol JSON is not canonical."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bytes = edited(good, c.change);
        EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeEnvelope(bytes); }), QString::fromLatin1(c.message));
    }
    // The high-S signature is refused when encoding as well.
    const KeyEnvelopeV2 highSEnvelope(e.canonicalHeader(), e.ciphertext(), e.tag(), r + highS);
    // Building the object succeeds, as its sizes are right; the form of s is tested when it is
    // encoded.
    EXPECT_EQ(thrownMessage<FormatError>([&] { codec.encodeEnvelope(highSEnvelope); }), QStringLiteral("invalid key-envelope signature"));

    // Length is tested before any parsing: 16,384 bytes pass that step, 16,385 do not.
    QByteArray padded = good;
    // Goes in just before the closing brace. The text around the x characters takes 8 bytes, 7
    // before and 1 after, hence the - 8. The name zz sorts after version, so the document stays
    // canonical and the refusal is about the extra member.
    padded.insert(padded.size() - 1, ",\"zz\":\"" + QByteArray(16'384 - good.size() - 8, 'x') + "\"");
    ASSERT_EQ(padded.size(), 16'384);
    EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeEnvelope(padded); }), QStringLiteral("unexpected key-envelope members"));
    // The added space makes 16,385 bytes, and the message changes from the member check to the
    // length check.
    EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeEnvelope(padded + ' '); }), QStringLiteral("invalid canonical key envelope"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeEnvelope({}); }), QStringLiteral("invalid canonical key envelope"));
    // A bare string is valid JSON but not an object, and it gets the same message as a wrong
    // length.
    EXPECT_EQ(thrownMessage<FormatError>([&] { codec.decodeEnvelope("\"text\""); }), QStringLiteral("invalid canonical key envelope"));

    // The envelope's own bounds.
    for (const auto& bad : {std::make_tuple(QByteArray(), 32, 16, 64), std::make_tuple(QByteArray(8'193, 'h'), 32, 16, 64),
                            std::make_tuple(QByteArray("h"), 31, 16, 64), std::make_tuple(QByteArray("h"), 32, 17, 64),
                            std::make_tuple(QByteArray("h"), 32, 16, 65)}) {
        // Each row holds a header and the sizes of ciphertext, tag and signature, and breaks one
        // limit: an empty header, one of 8,193 bytes, then sizes of 31, 17 and 65 where 32, 16 and
        // 64 are required.
        EXPECT_EQ(thrownMessage<FormatError>([&] {
                      KeyEnvelopeV2(std::get<0>(bad), QByteArray(std::get<1>(bad), 'c'), QByteArray(std::get<2>(bad), 't'),
                                    QByteArray(std::get<3>(bad), 's'));
                  }),
                  QStringLiteral("invalid bounded key envelope"));
    }
}

TEST_F(KeyEnvelopeV2CodecTest, ContextRecipientAndCoordinatorRules)
{
    // A valid P-256 key that belongs to neither party. It parses, so the cases using it fail on
    // the comparison with the key id and not earlier.
    const QByteArray otherSpki = P256PublicKey::forScalar(QByteArray(32, '\x44')).spki();
    const QString offline = QStringLiteral("offline_recovery:");
    // The last argument of EnvelopeCoordinatorKey selects the rule for the id. With true, the id
    // must be the prefix plus the coordinator's own key id. With false it must be a UUID, so an
    // otherwise correct recovery id is refused.
    const struct {
        const char* name;
        // The calls capture by reference and run in the loop below, while the locals they use
        // still exist. The 91 bytes of 0x30 have the length of a real SPKI, so that case is
        // refused for its DER and not for its size.
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"device recipient upper case",
         [&] { codec.validateRecipient(EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice.toUpper(), recipientKeyId, recipientSpki)); },
         "expected canonical UUID"},
        {"agreement key of another key id",
         [&] { codec.validateRecipient(EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice, recipientKeyId, otherSpki)); },
         "recipient SPKI/key ID mismatch"},
        {"recipient key id not hex",
         [&] { codec.validateRecipient(EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice, "k", recipientSpki)); },
         "invalid recipient key ID"},
        {"recovery recipient id a UUID",
         [&] { codec.validateRecipient(EpochRecipient(KeyEnvelopeRecipientType::offlineRecovery, kRecipientDevice, recipientKeyId, recipientSpki)); },
         "invalid offline recovery recipient ID"},
        {"agreement key not an SPKI",
         [&] { codec.validateRecipient(EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice, recipientKeyId, "junk")); },
         "Invalid canonical DER."},
        {"offline coordinator with another key id",
         [&] { codec.validateCoordinator(EnvelopeCoordinatorKey(offline + recipientKeyId, coordinatorKeyId, coordinatorSpki, true)); },
         "invalid offline recovery coordinator"},
        {"coordinator key id of another key",
         [&] { codec.validateCoordinator(EnvelopeCoordinatorKey(kCoordinatorDevice, coordinatorKeyId, otherSpki, false)); },
         "coordinator SPKI/key ID mismatch"},
        {"coordinator key id malformed",
         [&] { codec.validateCoordinator(EnvelopeCoordinatorKey(kCoordinatorDevice, "abc", coordinatorSpki, false)); },
         "invalid coordinator key ID"},
        {"device coordinator not a UUID",
         [&] { codec.validateCoordinator(EnvelopeCoordinatorKey(offline + coordinatorKeyId, coordinatorKeyId, coordinatorSpki, false)); },
         "expected canonical UUID"},
        {"header nonce of 11 bytes", [&] { codec.encodeHeader(context(), ephemeralSpki, QByteArray(11, 'n'), recipient()); },
         "invalid key-envelope nonce"},
        {"ephemeral key not P-256", [&] { codec.encodeHeader(context(), QByteArray(91, '\x30'), nonce, recipient()); },
         "Invalid canonical DER."},
        {"context epoch 0", [&] { codec.salt(context(0)); }, "invalid key-envelope context"},
        {"context epoch 2^53", [&] { codec.salt(context(9'007'199'254'740'992LL)); }, "invalid key-envelope context"},
        {"commitment of 31 bytes",
         [&] { KeyEnvelopeContext(kClinic, kPending, 1, kCoordinatorDevice, coordinatorKeyId, commitment.left(31)); },
         "invalid epoch-key commitment"},
        {"info validates the recipient",
         [&] { codec.info(context(), EpochRecipient(KeyEnvelopeRecipientType::device, kRecipientDevice, coordinatorKeyId, recipientSpki)); },
         "recipient SPKI/key ID mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The calls build their arguments inside the function, so an error thrown by a
        // constructor, as for the 31-byte commitment, is caught here too.
        EXPECT_EQ(thrownMessage<FormatError>(c.call), QString::fromLatin1(c.message));
    }
    // The accepted counterparts of the refused cases above: an exception from either call would
    // fail the test.
    codec.validateCoordinator(EnvelopeCoordinatorKey(offline + coordinatorKeyId, coordinatorKeyId, coordinatorSpki, true));
    codec.validateCoordinator(EnvelopeCoordinatorKey(kCoordinatorDevice, coordinatorKeyId, coordinatorSpki, false));
}

TEST(ActiveEpochKeyTest, ShapesAndCopies)
{
    const QString clinic = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");
    QByteArray key(32, 'k');
    // 9,007,199,254,740,991 is 2^53 - 1, the highest epoch accepted; the rows below refuse the
    // next one.
    const ActiveEpochKey a(clinic, 9'007'199'254'740'991LL, key, QByteArray(32, 'c'));
    // Changing the caller's array after construction must not reach the stored key.
    key[0] = 'X';
    EXPECT_EQ(a.key().view(), QByteArray(32, 'k'));
    const ActiveEpochKey b = a.snapshot();
    EXPECT_EQ(b.key().view(), a.key().view());
    // Equal content would also hold for a shared buffer; different addresses show that the
    // snapshot has bytes of its own.
    EXPECT_NE(b.key().data(), a.key().data());
    for (const auto& bad : {std::make_tuple(clinic.toUpper(), 1LL, 32, 32), std::make_tuple(clinic, 0LL, 32, 32),
                            std::make_tuple(clinic, 9'007'199'254'740'992LL, 32, 32), std::make_tuple(clinic, 1LL, 31, 32),
                            std::make_tuple(clinic, 1LL, 32, 33)}) {
        // All rows give the same message, so each one breaks a single value: an upper-case clinic
        // id, epoch 0, epoch 2^53, a 31-byte key and a 33-byte commitment.
        EXPECT_EQ(thrownMessage<FormatError>([&] {
                      ActiveEpochKey(std::get<0>(bad), std::get<1>(bad), QByteArray(std::get<2>(bad), 'k'),
                                     QByteArray(std::get<3>(bad), 'c'));
                  }),
                  QStringLiteral("invalid active epoch key"));
    }
}

}  // namespace
