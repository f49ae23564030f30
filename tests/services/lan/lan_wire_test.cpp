/*
 * Checks the LAN wire formats from the outside in: the discovery datagram, the length-prefixed
 * frame stream, the sealed session frames and the handshake that derives their keys. The cipher
 * tests skip the handshake and give two ciphers fixed, mirrored keys and one settable clock, so a
 * test can decrypt a frame by hand or make it stale. Counters run on within a cipher, so the order
 * of seal and open calls in a test is part of what it checks. Refusals are compared by their exact
 * error text, which shows which check stopped the frame.
 */
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "services/lan/lan_discovery_datagram.h"
#include "services/lan/lan_frame_reader.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_session_cipher.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "support/settable_clock.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace {

TEST(LanDiscoveryDatagram, OnlyTheExactShapeIsTaken)
{
    // Each of the six fields has its own value, so two fields read in the wrong order would show.
    const auto d = LanDiscoveryDatagram::parse("CLINIC_SYNC_V1|group-1|reg-a|AAAA0001|41235|2");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->clinicGroupId, QStringLiteral("group-1"));
    EXPECT_EQ(d->primaryId, QStringLiteral("reg-a"));
    EXPECT_EQ(d->localId, QStringLiteral("AAAA0001"));
    EXPECT_EQ(d->tcpPort, 41235);
    // Encoding gives back the same bytes. This fits the refusal of port "041235" below: read as a
    // number, it would be written back as "41235".
    EXPECT_EQ(d->encode(), QByteArray("CLINIC_SYNC_V1|group-1|reg-a|AAAA0001|41235|2"));

    const QByteArray longId(129, 'x');
    // Each entry breaks the shape in its own way: another version tag, five or seven fields, an
    // empty group, a space in an id, a port of 0, of 65536 or with a leading zero, another last
    // field, a byte pair outside ASCII, an id of 129 characters, and 500 trailing spaces.
    for (const QByteArray& bad : {QByteArray("CLINIC_SYNC_V2|g|a|b|41235|2"), QByteArray("CLINIC_SYNC_V1|g|a|b|41235"),
                                  QByteArray("CLINIC_SYNC_V1|g|a|b|41235|2|extra"), QByteArray("CLINIC_SYNC_V1||a|b|41235|2"),
                                  QByteArray("CLINIC_SYNC_V1|g|a b|b|41235|2"), QByteArray("CLINIC_SYNC_V1|g|a|b|0|2"),
                                  QByteArray("CLINIC_SYNC_V1|g|a|b|65536|2"), QByteArray("CLINIC_SYNC_V1|g|a|b|041235|2"),
                                  QByteArray("CLINIC_SYNC_V1|g|a|b|41235|3"), QByteArray("CLINIC_SYNC_V1|g|a|\xc3\xa9|41235|2"),
                                  QByteArray("CLINIC_SYNC_V1|g|") + longId + "|b|41235|2",
                                  QByteArray("CLINIC_SYNC_V1|g|a|b|41235|2") + QByteArray(500, ' ')})
        EXPECT_FALSE(LanDiscoveryDatagram::parse(bad).has_value()) << bad.left(80).constData();
}

TEST(LanFrameReader, SplitsAStreamAndRefusesALengthBeforeReadingIt)
{
    // One reader takes the whole stream, so it has to carry a half-read length or payload from one
    // call to the next. feed() appends to frames, which is why the list ends with all three.
    LanFrameReader reader;
    const QByteArray stream = LanFrameReader::frame("one") + LanFrameReader::frame("second") + LanFrameReader::frame("3");
    QList<QByteArray> frames;
    // Byte by byte, the frames come out whole and in order.
    for (char c : stream)
        ASSERT_TRUE(reader.feed(QByteArrayView(&c, 1), frames));
    EXPECT_EQ(frames, (QList<QByteArray>{"one", "second", "3"}));
    EXPECT_EQ(reader.pendingBytes(), 0);

    // Only the four length bytes are fed, big-endian: 00a00000 is 10 x 1,048,576 = 10,485,760, the
    // largest length taken, and 00a00001 is one more. A refusal therefore comes before any payload
    // is received or room for it is needed.
    struct Case {
        const char* name;
        QByteArray header;
        bool ok;
    };
    for (const Case& c : {Case{"zero", QByteArray::fromHex("00000000"), false},
                          Case{"10,485,761", QByteArray::fromHex("00a00001"), false},
                          Case{"4 GiB", QByteArray::fromHex("ffffffff"), false},
                          Case{"10,485,760", QByteArray::fromHex("00a00000"), true}}) {
        LanFrameReader r;
        QList<QByteArray> out;
        EXPECT_EQ(r.feed(c.header, out), c.ok) << c.name;
        EXPECT_TRUE(out.isEmpty()) << c.name;
        if (!c.ok) {
            // A refused length leaves nothing buffered.
            EXPECT_EQ(r.pendingBytes(), 0) << c.name;
            // The frame fed here is a good one, but after a bad length the reader cannot know
            // where the next frame begins, so the failure is final for that reader.
            EXPECT_FALSE(r.feed(LanFrameReader::frame("later"), out)) << c.name;  // stays failed
        }
    }
}

// Large frames whose arrays are taken again for later frames: a frame still held by whoever
// reads it is never written over, whatever the reader keeps for the next ones.
TEST(LanFrameReader, AFrameStillHeldIsNeverWrittenAgain)
{
    LanFrameReader reader;
    QList<QByteArray> held;
    QList<QByteArray> expected;
    // Sizes alternate between 200,000 and 201,000 bytes and each round has its own letter, 'a' to
    // 'f', so a frame written over by a later one differs at once from its expected copy.
    for (int round = 0; round < 6; ++round) {
        const QByteArray payload(200'000 + (round % 2) * 1000, char('a' + round));
        expected.append(payload);
        QList<QByteArray> frames;
        const QByteArray stream = LanFrameReader::frame(payload);
        // In pieces, as a socket gives them.
        for (qsizetype at = 0; at < stream.size(); at += 65'536)
            ASSERT_TRUE(reader.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(65'536, stream.size() - at)), frames));
        ASSERT_EQ(frames.size(), 1);
        // frames ends with the round, so after it this entry is the test's only hold on the
        // frame's array.
        held.append(frames[0]);
        // The reader lets go of some (the first, third, ...), keeps the others.
        if (round % 2 == 1)
            held[round - 1] = QByteArray();
    }
    // Rounds 0, 2 and 4 were let go and are null by now; 1, 3 and 5 were held to the end and must
    // still have their own letters.
    for (int round = 0; round < 6; ++round)
        if (!held[round].isNull())
            EXPECT_EQ(held[round], expected[round]) << round;
}

// Two ends of one session without a handshake. Both share the crypto and the clock, which are
// declared before the ciphers and so outlive them.
struct CipherPair {
    PointyCastleProtocolV2Crypto crypto;
    SettableClock clock{Instant::fromMicros(1'800'000'000'000'000)};
    std::unique_ptr<LanSessionCipher> a;
    std::unique_ptr<LanSessionCipher> b;

    explicit CipherPair(const QString& codeA = QStringLiteral("CLINIC-42"), const QString& codeB = QStringLiteral("CLINIC-42"))
    {
        const SecureBuffer ka = LanHandshake::clinicKey(crypto, codeA);
        const SecureBuffer kb = LanHandshake::clinicKey(crypto, codeB);
        const QByteArray k1(32, '\x11'), k2(32, '\x22'), mac(32, '\x33');
        // The first key seals and the second opens, so b gets them swapped: a seals under 0x11 and
        // b opens under 0x11. The MAC key is the same for both.
        a = std::make_unique<LanSessionCipher>(crypto, clock, SecureBuffer(QByteArrayView(k1)), SecureBuffer(QByteArrayView(k2)),
                                               SecureBuffer(QByteArrayView(mac)), LanHandshake::staticProof(crypto, ka));
        // The clinic code goes only into the proof here, not into the session keys. Ends with
        // different codes can thus still decrypt each other's frames, which lets a test reach the
        // proof check.
        b = std::make_unique<LanSessionCipher>(crypto, clock, SecureBuffer(QByteArrayView(k2)), SecureBuffer(QByteArrayView(k1)),
                                               SecureBuffer(QByteArrayView(mac)), LanHandshake::staticProof(crypto, kb));
    }
};

// Carries none of the members the cipher adds, so an opened message can be compared with it
// directly.
JsonObject sample()
{
    return JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_EVENT"))},
                      {QStringLiteral("event_type"), JsonValue(QStringLiteral("sync_pulse"))},
                      {QStringLiteral("payload"), JsonValue(JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p1"))}})}};
}

TEST(LanSessionCipher, SealedMessagesOpenOnceInOrderWithTheirTransportMembersChecked)
{
    CipherPair pair;
    JsonObject spoofed = sample();
    // Both names belong to the transport. Sealing has to put its own values in their place, or the
    // forged ones would reach the other side and fail the check there.
    spoofed.insert(QStringLiteral("license_key"), JsonValue(QStringLiteral("forged")));
    spoofed.insert(QStringLiteral("_hmac"), JsonValue(QStringLiteral("forged")));
    const auto first = pair.a->seal(spoofed);
    const auto second = pair.a->seal(sample());
    ASSERT_TRUE(first && second);
    // Nothing readable travels: no member name or value of the message is in the frame.
    EXPECT_FALSE(first->contains("sync_pulse"));
    EXPECT_FALSE(first->contains("license_key"));

    const auto opened = pair.b->open(*first);
    ASSERT_TRUE(opened.message.has_value()) << opened.error.toStdString();
    EXPECT_EQ(*opened.message, sample());  // the sender's own transport members were replaced, then removed

    // The first frame has counter 1 and b now expects 2. The refusal does not move the expected
    // counter, as the second frame still opens on the next line.
    EXPECT_EQ(pair.b->open(*first).error, QStringLiteral("lan_frame_counter"));  // replayed
    ASSERT_TRUE(pair.b->open(*second).message.has_value());

    // Out of order: the third frame before a dropped one.
    const auto third = pair.a->seal(sample());
    // b has opened two frames and expects counter 3, so the fourth frame is refused even though it
    // is genuine.
    const auto fourth = pair.a->seal(sample());
    EXPECT_EQ(pair.b->open(*fourth).error, QStringLiteral("lan_frame_counter"));

    // A flipped bit of the ciphertext fails authentication.
    QByteArray flipped = *third;
    // The searched text is 5 characters long, so 10 lands on the sixth symbol of the ciphertext.
    // Swapping in 'A' or 'B' keeps it a valid symbol, and the third frame has the expected
    // counter, so only authentication is left to refuse it.
    const qsizetype at = flipped.indexOf("\"c\":\"") + 10;
    flipped[at] = flipped[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(pair.b->open(flipped).error, QStringLiteral("lan_frame_authentication"));

    // Closed: keys gone, nothing sealed or opened.
    pair.b->close();
    EXPECT_FALSE(pair.b->seal(sample()).has_value());
    // The untouched third frame is used, so being closed is the only reason for the refusal.
    EXPECT_EQ(pair.b->open(*third).error, QStringLiteral("lan_frame_closed"));
}

TEST(LanSessionCipher, AnotherClinicCodeOrAStaleClockIsRefused)
{
    // The session keys of both ends match here and only the codes differ, so the frame decrypts
    // and is stopped by the clinic proof.
    CipherPair other(QStringLiteral("CLINIC-42"), QStringLiteral("CLINIC-43"));
    EXPECT_EQ(other.b->open(*other.a->seal(sample())).error, QStringLiteral("lan_frame_proof"));

    CipherPair pair;
    const auto sealed = pair.a->seal(sample());
    // 300,001,000 microseconds is five minutes and one millisecond. The clock moves after sealing,
    // so the timestamp inside the frame is that old when b reads it.
    pair.clock.set(pair.clock.now().plusMicros(300'001'000));
    EXPECT_EQ(pair.b->open(*sealed).error, QStringLiteral("lan_frame_timestamp"));
    // A message of nearly the largest size (one big member, as a media file's data) goes through.
    CipherPair fresh;
    JsonObject large = sample();
    // 7 x 1,048,576 = 7,340,032 characters grow by a third in base64url, to about 9.79 million,
    // which still fits the frame reader's limit of 10,485,760.
    large.insert(QStringLiteral("data"), JsonValue(QString(7 * 1024 * 1024, u'x')));
    const auto opened = fresh.b->open(*fresh.a->seal(large));
    ASSERT_TRUE(opened.message.has_value()) << opened.error.toStdString();
    EXPECT_EQ(opened.message->value(QStringLiteral("data")).toString().size(), 7 * 1024 * 1024);
    // A frame too large to seal is not sealed.
    JsonObject big = sample();
    // The value alone fills the whole plaintext limit, so the other members and the JSON around it
    // put the message over.
    big.insert(QStringLiteral("data"), JsonValue(QString(LanSessionCipher::MaxPlaintextBytes, u'x')));
    EXPECT_FALSE(pair.a->seal(big).has_value());
}

// The layout on the wire: the frame is exactly the JSON writer's text of {"n", "c"}, and its
// plaintext the writer's text of the message followed by its transport members, with the HMAC
// over the sorted text without `_hmac`. A frame another writer spaced, ordered or escaped
// differently still opens.
TEST(LanSessionCipher, FramesAreTheWritersTextAndOtherSpellingsOfThemOpen)
{
    CipherPair pair;
    JsonObject message = sample();
    // Besides its bulk, the value ends in a two-byte UTF-8 character and two characters that JSON
    // must escape, so a sealer that copies long text has to get these right too.
    message.insert(QStringLiteral("data"), JsonValue(QString(300'000, u'Q') + QStringLiteral("é\"\\")));
    // A member whose objects are out of key order (its sorted text differs from its own).
    message.insert(QStringLiteral("unsorted"),
                   JsonValue(JsonObject{{QStringLiteral("zeta"), JsonValue(std::int64_t(1))},
                                        {QStringLiteral("alpha"), JsonValue(JsonArray{JsonValue(JsonObject{
                                                                      {QStringLiteral("y"), JsonValue(2.5)},
                                                                      {QStringLiteral("b"), JsonValue(QStringLiteral("\u0001"))}})})}}));
    // Two rounds, so that the counter is seen to change in the frame, in the nonce and in the
    // authenticated data.
    for (std::int64_t counter = 1; counter <= 2; ++counter) {
        const auto frame = pair.a->seal(message);
        ASSERT_TRUE(frame.has_value());
        const JsonReader::Result outer = JsonReader::read(*frame);
        ASSERT_TRUE(outer.ok() && outer.value.isObject());
        // Reading the frame and writing it again gives the same bytes, so it has no extra spaces
        // and no escapes the writer would not use.
        EXPECT_EQ(JsonWriter::write(outer.value), *frame);
        const JsonObject o = outer.value.toObject();
        ASSERT_EQ(o.size(), 2);
        EXPECT_EQ(o.value(QStringLiteral("n")).toInteger(), counter);

        const QByteArray sealed = ProtocolV2Framing::requireBase64UrlNoPadding(o.value(QStringLiteral("c")).toString());
        // The 12-byte nonce is four zero bytes followed by the counter as eight big-endian bytes;
        // for counter 2 that is eleven zero bytes and then 02.
        QByteArray nonce(12, '\0');
        qToBigEndian<quint64>(quint64(counter), nonce.data() + 4);
        // Decrypts by hand with a's sealing key. The last 16 bytes are the GCM tag, and the
        // counter is also bound in as authenticated data. Since b is not involved, its counter
        // does not move and it can still open this frame below.
        const SecureBuffer plain = pair.crypto.aes256GcmDecrypt(
            QByteArray(32, '\x11'), nonce, QByteArrayLiteral("Halvyra/v2/lan-frame") + ProtocolV2Framing::uint64(counter),
            QByteArrayView(sealed).first(sealed.size() - 16), QByteArrayView(sealed).last(16));
        const JsonReader::Result inner = JsonReader::read(plain.view());
        ASSERT_TRUE(inner.ok() && inner.value.isObject());
        EXPECT_EQ(JsonWriter::write(inner.value), plain.view().toByteArray());
        QStringList keys;
        JsonObject withoutMac;
        for (const auto& [key, value] : inner.value.toObject()) {
            keys.append(key);
            if (key != QLatin1String("_hmac"))
                withoutMac.insert(key, value);
        }
        // The message's own members come first in their own order, with the transport members
        // after them and _hmac last.
        EXPECT_EQ(keys, (QStringList{"type", "event_type", "payload", "data", "unsorted", "license_key", "_hmac_nonce", "_hmac_ts", "_hmac"}));
        // The HMAC input has its keys sorted, unlike the plaintext, so the deliberately unsorted
        // member gives another result if the plaintext's own order is hashed. 0x33 is the pair's
        // MAC key.
        const auto sorted = JsonWriter::writeSorted(JsonValue(withoutMac), {64, 1'000'000, 1'000'000, 8'000'000, 8'000'000});
        ASSERT_TRUE(sorted.has_value());
        EXPECT_EQ(ProtocolV2Framing::base64UrlNoPadding(pair.crypto.hmacSha256(*sorted, QByteArray(32, '\x33'))),
                  inner.value.toObject().value(QStringLiteral("_hmac")).toString());

        const auto opened = pair.b->open(*frame);
        ASSERT_TRUE(opened.message.has_value()) << opened.error.toStdString();
        EXPECT_EQ(*opened.message, message);
    }

    // Other spellings of the same frames: members swapped and spaced, a symbol escaped.
    const auto third = pair.a->seal(message);
    const auto fourth = pair.a->seal(message);
    ASSERT_TRUE(third && fourth);
    const QString c3 = JsonReader::read(*third).value.toObject().value(QStringLiteral("c")).toString();
    // The counter is written out as 3 because the loop has used 1 and 2; the ciphertext is taken
    // over unchanged.
    const QByteArray respaced = "{ \"c\" : \"" + c3.toLatin1() + "\" ,\n \"n\" : 3 }";
    const auto opened3 = pair.b->open(respaced);
    ASSERT_TRUE(opened3.message.has_value()) << opened3.error.toStdString();
    QByteArray escaped = *fourth;
    const qsizetype at = escaped.indexOf("\"c\":\"") + 5;
    escaped.replace(at, 1, QByteArray("\\u00") + QByteArray(1, escaped[at]).toHex());
    const auto opened4 = pair.b->open(escaped);
    ASSERT_TRUE(opened4.message.has_value()) << opened4.error.toStdString();
    EXPECT_EQ(*opened4.message, message);
    // And spelled wrongly: a counter with a leading zero, a symbol outside the alphabet.
    const auto fifth = pair.a->seal(message);
    QByteArray zero = *fifth;
    // JSON allows no leading zero in a number. Had the replacement matched nothing, the frame
    // would open and the next check would fail.
    zero.replace("{\"n\":5,", "{\"n\":05,");
    EXPECT_EQ(pair.b->open(zero).error, QStringLiteral("lan_frame_malformed"));
    QByteArray badSymbol = *fifth;
    // '+' belongs to the ordinary base64 alphabet but not to the URL one.
    badSymbol[badSymbol.indexOf("\"c\":\"") + 5] = '+';
    EXPECT_EQ(pair.b->open(badSymbol).error, QStringLiteral("lan_frame_malformed"));
    // The same frame unaltered still opens, so the two malformed ones neither used up counter 5
    // nor ended the session.
    ASSERT_TRUE(pair.b->open(*fifth).message.has_value());
}

TEST(LanHandshake, BothSidesDeriveTheSameKeysOnlyUnderTheSameClinicCode)
{
    PointyCastleProtocolV2Crypto crypto;
    // The two sides differ in every id, key and nonce, so mixing them up changes the transcript.
    LanHandshake::Side i{2, "reg-a", "AAAA0001", "key-a", 1, QByteArray(91, 'i'), QByteArray(32, '1')};
    LanHandshake::Side r{2, "reg-b", "BBBB0002", "key-b", 1, QByteArray(91, 'r'), QByteArray(32, '2')};
    const SecureBuffer secret(QByteArrayView(QByteArray(32, '\x5a')));
    // The secret and both sides are the same in all three derivations and only the clinic code
    // varies. Spaces around the code do not count, so k1 and k2 agree, while one changed letter
    // gives k3 other keys.
    const auto k1 = LanHandshake::sessionKeys(crypto, secret, i, r, LanHandshake::clinicKey(crypto, QStringLiteral(" CODE ")));
    const auto k2 = LanHandshake::sessionKeys(crypto, secret, i, r, LanHandshake::clinicKey(crypto, QStringLiteral("CODE")));
    const auto k3 = LanHandshake::sessionKeys(crypto, secret, i, r, LanHandshake::clinicKey(crypto, QStringLiteral("CODF")));
    EXPECT_TRUE(k1.initiatorToResponder.constantTimeEquals(k2.initiatorToResponder.view()));
    // Each direction has its own key. Both ends count their frames from 1, so one shared key would
    // use the same nonce twice.
    EXPECT_FALSE(k1.initiatorToResponder.constantTimeEquals(k1.responderToInitiator.view()));
    EXPECT_FALSE(k1.initiatorToResponder.constantTimeEquals(k3.initiatorToResponder.view()));
    // The transcript binds the local id: another alias, another transcript.
    LanHandshake::Side alias = i;
    alias.localDeviceId = QStringLiteral("CCCC0003");
    EXPECT_NE(LanHandshake::transcript("ack", i, r), LanHandshake::transcript("ack", alias, r));
    // Round trip of the stated fields, and refusal of a side with a missing or bad member.
    const auto back = LanHandshake::Side::fromJson(i.toJson());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->transcriptFields(), i.transcriptFields());
    JsonObject bad = i.toJson();
    // Everything else in the object is still valid, so the refusal comes from the zero generation
    // alone.
    bad.insert(QStringLiteral("key_generation"), JsonValue(qint64(0)));
    EXPECT_FALSE(LanHandshake::Side::fromJson(bad).has_value());
    // Starts again from the good object, so that the zero generation is not what refuses the short
    // nonce.
    bad = i.toJson();
    bad.insert(QStringLiteral("nonce"), JsonValue(QStringLiteral("AAAA")));
    EXPECT_FALSE(LanHandshake::Side::fromJson(bad).has_value());
}

}  // namespace
