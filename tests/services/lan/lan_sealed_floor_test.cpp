// The benches' least-work reference for a sealed message is only a reference if it does the
// session's whole work: each of the two opens what the other seals, and the reference refuses
// what the session would.
#include "lan_sealed_floor.h"

#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "services/lan/lan_handshake.h"
#include "services/lan/lan_session_cipher.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"

#include <QtEndian>
#include <gtest/gtest.h>

namespace {

// Both ends of one link. The session and the reference are built from the same three random keys
// and one proof, so either can open what the other seals. Members initialize in declaration order
// and `proof` is computed with `crypto`, so `crypto` has to stay above it.
struct Pair {
    PointyCastleProtocolV2Crypto crypto;
    QByteArray sendKey = SecureRandom::bytes(32);
    QByteArray receiveKey = SecureRandom::bytes(32);
    QByteArray macKey = SecureRandom::bytes(32);
    QByteArray proof = LanHandshake::staticProof(crypto, LanHandshake::clinicKey(crypto, QStringLiteral("CLINIC-42")));

    // The session's side: it sends with what the reference receives with.
    LanSessionCipher session() const
    {
        return LanSessionCipher(crypto, Clock::system(), SecureBuffer(QByteArrayView(receiveKey)),
                                SecureBuffer(QByteArrayView(sendKey)), SecureBuffer(QByteArrayView(macKey)), proof);
    }
    // Filled by position, in the order of Keys: send, receive, hmac, proof. All four are
    // QByteArray, so a swapped pair would still compile and show up only as refused frames.
    LanSealedFloor floor() const { return LanSealedFloor({sendKey, receiveKey, macKey, proof}); }
};

// One message in two forms: `message` for the session and `floor`, with its JSON values written by
// hand, for the reference. The two must be changed together, or the comparisons in the tests fail.
struct Case {
    const char* name;
    JsonObject message;
    LanSealedFloor::Message floor;
    QByteArray bulk;  // the long member's characters
};

QList<Case> cases()
{
    QList<Case> out;
    // 200,003 is not a multiple of 3 or of 4, so the long string does not end on a whole base64
    // block.
    const QByteArray letters(200'003, 'Q');
    // 100,001 bytes leave a remainder of 2 when divided by 3, so the base64 text is 33,334 blocks,
    // 133,336 characters, ending in one '='.
    const QByteArray file = SecureRandom::bytes(100'001);
    const QByteArray chunk = file.toBase64();
    const auto withBulk = [](QList<LanSealedFloor::Member> members, const QByteArray& bulk) {
        LanSealedFloor::Message m;
        m.members = std::move(members);
        m.bulkLength = bulk.size();
        // `bulk` is captured by value because the messages outlive the local arrays in cases(); a
        // reference would dangle once it returns.
        m.bulk = [bulk](qsizetype at, char* w, qsizetype n) { std::memcpy(w, bulk.constData() + at, size_t(n)); };
        return m;
    };
    out.append({"a long string member",
                JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("HARNESS_BENCH"))},
                           {QStringLiteral("data"), JsonValue(QString::fromLatin1(letters))}},
                withBulk({{"type", "\"HARNESS_BENCH\""}, {"data", {}, true}}, letters), letters});
    // Here the long member sits in the middle: "last" comes after it, so sealing has to carry on
    // with ordinary members once the bulk characters are done.
    out.append({"a file chunk",
                JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("FILE_CHUNK"))},
                           {QStringLiteral("token"), JsonValue(QStringLiteral("tok"))},
                           {QStringLiteral("index"), JsonValue(std::int64_t(3))},
                           {QStringLiteral("data"), JsonValue(QString::fromLatin1(chunk))},
                           {QStringLiteral("last"), JsonValue(true)}},
                withBulk({{"type", "\"FILE_CHUNK\""}, {"token", "\"tok\""}, {"index", "3"}, {"data", {}, true}, {"last", "true"}}, chunk),
                chunk});
    // With no bulk member, `bulkLength` stays 0 and the `bulk` function stays empty.
    LanSealedFloor::Message small;
    small.members = {{"type", "\"PING\""}, {"seq", "-12"}};
    out.append({"no long member",
                JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("PING"))}, {QStringLiteral("seq"), JsonValue(std::int64_t(-12))}},
                small, {}});
    return out;
}

// Serves `stream` as a socket would, at most `step` bytes a call: with a step of 7, a request for
// 100 bytes gets 7. At the end it returns 0, which Read defines as the end. `stream` and `at` are
// held by reference and must outlive the returned function.
LanSealedFloor::Read readFrom(const QByteArray& stream, qsizetype& at, qsizetype step)
{
    return [&stream, &at, step](char* w, qsizetype n) {
        const qsizetype take = std::min({n, step, stream.size() - at});
        std::memcpy(w, stream.constData() + at, size_t(take));
        at += take;
        return take;
    };
}

// One session and one reference serve the whole test, so their frame counters keep rising across
// messages and rounds. Frames must therefore be opened in the order they were sealed.
TEST(LanSealedFloor, OpensWhatTheSessionSealsAndSealsWhatItOpens)
{
    const Pair keys;
    LanSessionCipher session = keys.session();
    LanSealedFloor floor = keys.floor();
    const QList<Case> all = cases();

    // The reference seals, the session opens: the same members.
    QByteArray stream;
    const LanSealedFloor::Write into = [&stream](const char* d, qsizetype n) {
        stream.append(d, n);
        return true;
    };
    for (const Case& c : all)
        ASSERT_TRUE(floor.seal(c.floor, into)) << c.name;
    qsizetype at = 0;
    for (const Case& c : all) {
        // The session opens a frame without its 4-byte length prefix, so the prefix is read here
        // to cut the body out and to find the next frame.
        const qsizetype length = qFromBigEndian<quint32>(stream.constData() + at);
        const LanSessionCipher::Opened opened = session.open(QByteArrayView(stream).sliced(at + 4, length));
        at += 4 + length;
        ASSERT_TRUE(opened.message.has_value()) << c.name << ": " << opened.error.toStdString();
        EXPECT_EQ(*opened.message, c.message) << c.name;
    }

    // The session seals, the reference opens, read in parts of every size the socket gives.
    for (const qsizetype step : {qsizetype(1) << 20, qsizetype(4093), qsizetype(7)}) {
        // The three frames lie back to back in one stream, so bytes read past the end of one frame
        // must be kept for the next open(). The small steps do the opposite and spread a frame
        // over many reads.
        QByteArray sealed;
        for (const Case& c : all)
            sealed += *session.sealFrame(c.message);
        qsizetype from = 0;
        const LanSealedFloor::Read read = readFrom(sealed, from, step);
        for (const Case& c : all) {
            LanSealedFloor::Opened opened;
            ASSERT_TRUE(floor.open(read, opened)) << c.name << ": " << floor.error();
            // The equal count also shows that the transport members, such as "_hmac", were left
            // out of `members`.
            ASSERT_EQ(opened.members.size(), c.message.size()) << c.name;
            // Compared before the next open(), because the spans point into the plaintext buffer
            // that it reuses. Keys and strings are all ASCII here, so toLatin1() loses nothing.
            for (const auto& [key, value] : c.message)
                if (value.isString())
                    EXPECT_EQ(opened.text(key.toLatin1()), value.toString().toLatin1()) << c.name;
        }
    }
    // Index 1 is the file chunk, the case whose long member is real base64; Qt's own decoder gives
    // the expected bytes.
    std::vector<unsigned char> decoded;
    ASSERT_TRUE(LanSealedFloor::readBase64(all[1].bulk, decoded));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(decoded.data()), qsizetype(decoded.size())),
              QByteArray::fromBase64(all[1].bulk));
}

TEST(LanSealedFloor, RefusesWhatTheSessionRefuses)
{
    const Pair keys;
    // The long message puts the middle of the frame well inside the ciphertext symbols, where the
    // flipped bit case needs it.
    const Case c = cases().first();
    struct Bad {
        const char* name;
        std::function<void(QByteArray&)> spoil;
        const char* error;
    };
    const QList<Bad> bad{
        {"a flipped bit", [](QByteArray& f) { f[f.size() / 2] = f[f.size() / 2] == 'A' ? 'B' : 'A'; }, "lan_frame_authentication"},
        {"the next counter", [](QByteArray& f) { f[9] = '2'; }, "lan_frame_counter"},
        {"a longer length", [](QByteArray& f) { qToBigEndian<quint32>(10'485'761, f.data()); }, "lan_frame_length"},
    };
    for (const Bad& b : bad) {
        // A new session and reference for each case start the counters afresh, so one refusal
        // cannot affect the next case.
        LanSessionCipher session = keys.session();
        QByteArray frame = *session.sealFrame(c.message);
        b.spoil(frame);
        LanSealedFloor floor = keys.floor();
        qsizetype at = 0;
        LanSealedFloor::Opened opened;
        EXPECT_FALSE(floor.open(readFrom(frame, at, frame.size()), opened)) << b.name;
        EXPECT_STREQ(floor.error(), b.error) << b.name;
    }
    // Another clinic's proof, or another session's HMAC key: well sealed, and refused inside.
    for (const auto& [name, error] : {std::pair{"another proof", "lan_frame_proof"}, std::pair{"another HMAC key", "lan_frame_hmac"}}) {
        // Only the reference's copy of the proof or HMAC key is changed. The AES keys still match,
        // so the frame decrypts and the refusal comes from the checks on the opened object.
        LanSealedFloor::Keys k{keys.sendKey, keys.receiveKey, keys.macKey, keys.proof};
        // Compared as a string_view because `error` is a plain pointer, and == on pointers would
        // compare addresses.
        if (std::string_view(error) == "lan_frame_proof")
            k.proof = QByteArray(keys.proof).replace(0, 1, keys.proof.startsWith('A') ? "B" : "A");
        else
            k.hmac = SecureRandom::bytes(32);
        LanSessionCipher session = keys.session();
        const QByteArray frame = *session.sealFrame(c.message);
        LanSealedFloor floor(k);
        qsizetype at = 0;
        LanSealedFloor::Opened opened;
        EXPECT_FALSE(floor.open(readFrom(frame, at, frame.size()), opened)) << name;
        EXPECT_STREQ(floor.error(), error) << name;
    }
}

}  // namespace
