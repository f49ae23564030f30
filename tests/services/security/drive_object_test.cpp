/*
 * Seals and opens payloads under per-epoch clinic keys and expects altered, mislabelled or
 * oversized input to be refused with DriveObjectRejected. DriveObjectCrypto is the lowest layer
 * and yields one canonical JSON object. DriveArchiveKeyTransfer puts a list of earlier epoch keys
 * inside such an object, while media descriptors are canonical JSON records encoded and decoded
 * without a key. Most refusals start from a valid value, change one detail and go through
 * rejected(), so an unrelated exception type fails the test instead of passing as a refusal. The
 * DebugLog sink is process-wide state that one test sets and must clear again before it ends.
 */
#include "runtime/argument_error.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "security_test_support.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/drive_media_descriptor.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/drive_object_rejected.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// kClinic is the default owner of the keys built below. kOtherClinic appears where the clinic is
// meant to be the one thing that differs.
const QString kClinic = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");
const QString kOtherClinic = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");

// Builds a key of 32 equal bytes together with the commitment that matches it. A fill of 0 means
// "take the byte from the epoch", and only its low eight bits survive: epoch 7 gives 0x07 and
// epoch 300 gives 0x2C, the same bytes as epoch 44. Passing a fill separates key bytes from epoch,
// so epochKey(8, kClinic, 7) has the bytes of epoch 7 under the number 8.
ActiveEpochKey epochKey(qint64 epoch, const QString& clinic = kClinic, char fill = 0)
{
    const PointyCastleProtocolV2Crypto crypto;
    const QByteArray key(32, fill ? fill : char(epoch));
    return ActiveEpochKey(clinic, epoch, key, epochKeyCommitment(key, crypto));
}

// True only when the call throws DriveObjectRejected. A call that returns normally gives false,
// and an unrelated exception such as FormatError is not caught here, so it reaches the test
// framework as a failure.
template <typename F>
bool rejected(F&& call)
{
    try {
        call();
    } catch (const DriveObjectRejected&) {
        return true;
    }
    return false;
}

const ProtocolV2CanonicalJson& json() { return ProtocolV2CanonicalJson::instance(); }

// Decodes a sealed object, lets the callback edit its members and writes it back as canonical
// JSON. Because the result is canonical again, a refusal to open it comes from the edited member
// and not from the formatting.
QByteArray reencoded(const QByteArray& sealed, const std::function<void(JsonObject&)>& change)
{
    JsonObject o = json().decodeAndRequireCanonical(sealed).toObject();
    change(o);
    return json().encode(o);
}

// Each test gets a fresh fixture with the default size limit and a key for epoch 7 whose 32 bytes
// are 0x07. Several cases rely on that byte value to build keys that differ from this one in a
// single property.
class DriveObjectCryptoTest : public ::testing::Test {
protected:
    DriveObjectCrypto crypto;
    const ActiveEpochKey key = epochKey(7);
    const QString objectId = QStringLiteral("segments/2025-03-05/device-1:000042");
};

TEST_F(DriveObjectCryptoTest, SealedObjectLayout)
{
    const QByteArray plaintext = "one sync segment";
    const QByteArray sealed = crypto.seal(key, DriveObjectKind::segment, objectId, plaintext);
    const JsonObject o = json().decodeAndRequireCanonical(sealed).toObject();
    // Nine members and no others, in the sorted order that the canonical form uses. A new member
    // changes the format and must also be reflected in the cases that add or remove one.
    EXPECT_EQ(o.keys(), (QStringList{"clinic_id", "data", "epoch", "kind", "nonce", "object_id", "salt", "tag", "v"}));
    EXPECT_EQ(o.value("v"), JsonValue(4));
    EXPECT_EQ(o.value("clinic_id"), JsonValue(kClinic));
    EXPECT_EQ(o.value("epoch"), JsonValue(7));
    EXPECT_EQ(o.value("kind"), JsonValue("segment"));
    EXPECT_EQ(o.value("object_id"), JsonValue(objectId));
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(*o.value("salt").stringPtr()).size(), 32);
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(*o.value("nonce").stringPtr()).size(), 12);
    // The data member decodes to exactly the plaintext length, because the 16-byte tag is stored
    // in a member of its own and is not appended to the data.
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(*o.value("data").stringPtr()).size(), plaintext.size());
    EXPECT_EQ(ProtocolV2Framing::requireBase64UrlNoPadding(*o.value("tag").stringPtr()).size(), 16);
    EXPECT_EQ(crypto.open(sealed, key, DriveObjectKind::segment, objectId).view(), plaintext);
    // Fresh salt and nonce every time.
    EXPECT_NE(crypto.seal(key, DriveObjectKind::segment, objectId, plaintext), sealed);
    // An empty payload is legal: it seals, opens again and comes back empty.
    EXPECT_TRUE(crypto.open(crypto.seal(key, DriveObjectKind::media, objectId, {}), key, DriveObjectKind::media, objectId)
                    .isEmpty());
}

TEST_F(DriveObjectCryptoTest, EveryFlippedByteIsRejected)
{
    const QByteArray sealed = crypto.seal(key, DriveObjectKind::snapshot, objectId, "snapshot rows");
    // Flipping the low bit often leaves valid JSON, for instance "v":4 becomes "v":5. It can also
    // touch only unused base64 bits: 32 salt bytes take 43 characters, which hold 258 bits, so a
    // final '0' turned into '1' decodes to the same bytes if leftover bits are ignored. That
    // change must be refused too.
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray bad = sealed;
        bad[i] = char(bad[i] ^ 0x01);
        EXPECT_TRUE(rejected([&] { crypto.open(bad, key, DriveObjectKind::snapshot, objectId); })) << "byte " << i;
    }
}

TEST_F(DriveObjectCryptoTest, OpeningChecksEveryMember)
{
    const QByteArray sealed = crypto.seal(key, DriveObjectKind::media, objectId, "encrypted media bytes");
    // Returns an edit that overwrites one member, or adds it when the object has none of that
    // name. Name and value are captured by copy, since the edit runs later, from the table loop.
    auto set = [](const char* member, JsonValue value) {
        return [member, value](JsonObject& o) { o.insert(QString::fromLatin1(member), value); };
    };
    const JsonObject o = json().decodeAndRequireCanonical(sealed).toObject();
    const QString salt = *o.value("salt").stringPtr();
    const QString data = *o.value("data").stringPtr();
    QString otherSalt = salt;
    // Swaps the first character for another one of the base64url alphabet, so the text still
    // decodes to 32 bytes and only the value differs. The first character is used because all six
    // of its bits carry data; the last one has two unused bits.
    otherSalt[0] = otherSalt[0] == u'A' ? u'B' : u'A';
    QString otherData = data;
    otherData[0] = otherData[0] == u'A' ? u'B' : u'A';
    // Each edit leaves the rest of the object as sealed. The wrong-length salt, nonce and tag are
    // valid unpadded base64url, so only the byte count is at fault, and the padded salt still
    // stands for the right 32 bytes but in a spelling the format does not allow. Numbers written
    // as text are refused even when the digits match.
    const struct {
        const char* name;
        std::function<void(JsonObject&)> change;
    } cases[] = {
        {"v 5", set("v", 5)},
        {"v as text", set("v", "4")},
        {"another clinic", set("clinic_id", kOtherClinic)},
        {"another epoch", set("epoch", 8)},
        {"epoch as text", set("epoch", "7")},
        {"another kind", set("kind", "segment")},
        {"another object id", set("object_id", "media/other")},
        {"another salt", set("salt", otherSalt)},
        {"changed data", set("data", otherData)},
        {"31 salt bytes", set("salt", ProtocolV2Framing::base64UrlNoPadding(QByteArray(31, 's')))},
        {"13 nonce bytes", set("nonce", ProtocolV2Framing::base64UrlNoPadding(QByteArray(13, 'n')))},
        {"15 tag bytes", set("tag", ProtocolV2Framing::base64UrlNoPadding(QByteArray(15, 't')))},
        {"padded salt", set("salt", salt + "=")},
        {"a tenth member", set("extra", 1)},
        {"no tag", [](JsonObject& x) { x.remove("tag"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray bad = reencoded(sealed, c.change);
        EXPECT_TRUE(rejected([&] { crypto.open(bad, key, DriveObjectKind::media, objectId); }));
    }
    // Here the object is intact and the caller's expectations differ, apart from the last two
    // entries, which change only the spelling of the JSON. The keys for another clinic and another
    // epoch both keep the 0x07 bytes of the fixture key, so the bytes alone must not be enough to
    // open the object. The key with fill 9 is the opposite case: right clinic and epoch, wrong
    // bytes.
    const struct {
        const char* name;
        std::function<void()> call;
    } contexts[] = {
        {"opened as segment", [&] { crypto.open(sealed, key, DriveObjectKind::segment, objectId); }},
        {"another object id", [&] { crypto.open(sealed, key, DriveObjectKind::media, objectId + "x"); }},
        {"another clinic's key", [&] { crypto.open(sealed, epochKey(7, kOtherClinic), DriveObjectKind::media, objectId); }},
        {"another epoch's key", [&] { crypto.open(sealed, epochKey(8, kClinic, 7), DriveObjectKind::media, objectId); }},
        {"same epoch, other key", [&] { crypto.open(sealed, epochKey(7, kClinic, 9), DriveObjectKind::media, objectId); }},
        {"white space added", [&] { crypto.open(QByteArray(" ") + sealed, key, DriveObjectKind::media, objectId); }},
        {"members re-ordered",
         [&] {
             QByteArray reordered = sealed;
             // The member "v" sorts last, so the object ends in ,"v":4} and this finds where that
             // ending starts. The next line drops the opening brace and the ending, then puts "v"
             // in front: same members and values, but no longer in canonical order.
             const qsizetype at = reordered.indexOf(",\"v\":4}");
             reordered = "{\"v\":4," + reordered.mid(1, at - 1) + "}";
             crypto.open(reordered, key, DriveObjectKind::media, objectId);
         }},
    };
    for (const auto& c : contexts) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(rejected(c.call));
    }
}

TEST_F(DriveObjectCryptoTest, KeyCommitmentAndObjectIds)
{
    const PointyCastleProtocolV2Crypto p;
    // Holds the same key bytes, clinic and epoch as the fixture key but the commitment of a
    // different key. Both sealing and opening must refuse it, so a commitment is checked against
    // the key bytes on each path and not merely stored.
    const ActiveEpochKey mismatched(kClinic, 7, QByteArray(32, '\x07'), epochKeyCommitment(QByteArray(32, '\x08'), p));
    EXPECT_TRUE(rejected([&] { crypto.seal(mismatched, DriveObjectKind::segment, objectId, "x"); }));
    const QByteArray sealed = crypto.seal(key, DriveObjectKind::segment, objectId, "x");
    EXPECT_TRUE(rejected([&] { crypto.open(sealed, mismatched, DriveObjectKind::segment, objectId); }));

    // 255 characters plus one make 256, the longest object id accepted; the list of bad ids below
    // starts with 257.
    const QString longest = QString(255, u'a') + u'Z';
    const QByteArray ok = crypto.seal(key, DriveObjectKind::media, longest, "m");
    EXPECT_EQ(crypto.open(ok, key, DriveObjectKind::media, longest).view(), "m");
    EXPECT_EQ(crypto.open(crypto.seal(key, DriveObjectKind::media, "A-z_0.9:/", "m"), key, DriveObjectKind::media,
                          "A-z_0.9:/")
                  .view(),
              "m");
    // Beyond the length limits, an id may not be empty and may not hold a space, a non-ASCII
    // letter, a backslash or a plus sign. The id sealed just above shows punctuation that is
    // allowed: hyphen, underscore, dot, colon and slash.
    for (const QString& bad : {QString(257, u'a'), QString(), QStringLiteral("has space"), QStringLiteral("caf\u00e9"),
                               QStringLiteral("a\\b"), QStringLiteral("a+b")}) {
        EXPECT_TRUE(rejected([&] { crypto.seal(key, DriveObjectKind::media, bad, "m"); })) << bad.toStdString();
        EXPECT_TRUE(rejected([&] { crypto.open(ok, key, DriveObjectKind::media, bad); }));
    }
}

TEST_F(DriveObjectCryptoTest, SizeBoundsAndTheWorker)
{
    // Both limits equal the padded base64 length of the largest payload plus 4,096 bytes for the
    // rest of the object. For 131,072 bytes that is 43,691 groups of four characters, 174,764, and
    // with 4,096 added 178,860.
    EXPECT_EQ(crypto.maximumSealedBytes(), 44'743'340);
    EXPECT_EQ(DriveObjectCrypto(131'072).maximumSealedBytes(), 178'860);
    EXPECT_THROW(DriveObjectCrypto(0), ArgumentError);
    EXPECT_THROW(DriveObjectCrypto(33'554'433), ArgumentError);

    QStringList lines;
    // The sink writes into a local list by reference, so it has to be removed before this test
    // returns; otherwise a later log line would write to a destroyed list.
    DebugLog::setSink([&](const QString& line) { lines.append(line); });
    DebugLog::setEnabled(true);
    // These sizes sit on either side of the switch to the worker: 65,535 bytes are sealed on the
    // calling thread and 65,536 go to the worker.
    const QByteArray inlinePayload(65'535, 'i');
    const QByteArray workerPayload(65'536, 'w');
    const QByteArray inlineSealed = crypto.seal(key, DriveObjectKind::segment, objectId, inlinePayload);
    // The log text is the only sign of where a job ran, and it is compared as a whole line.
    // Rewording that message in the program makes the worker count below drop to zero.
    const int afterInline = int(lines.count(QStringLiteral("DriveObjectCrypto: job on the drive-v4 worker")));
    const QByteArray workerSealed = crypto.seal(key, DriveObjectKind::segment, objectId, workerPayload);
    const int afterWorker = int(lines.count(QStringLiteral("DriveObjectCrypto: job on the drive-v4 worker")));
    DebugLog::setEnabled(false);
    DebugLog::setSink(nullptr);
    EXPECT_EQ(afterInline, 0);
    // The count is cumulative, so 1 after a count of 0 means that exactly the second seal used the
    // worker.
    EXPECT_EQ(afterWorker, 1);
    // Both sealed objects are longer than 65,535 bytes, so both open on the worker.
    EXPECT_EQ(crypto.open(inlineSealed, key, DriveObjectKind::segment, objectId).view(), inlinePayload);
    EXPECT_EQ(crypto.open(workerSealed, key, DriveObjectKind::segment, objectId).view(), workerPayload);
    // A refusal raised during a worker job has to reach the caller as the same DriveObjectRejected
    // that an inline job throws.
    EXPECT_TRUE(rejected([&] {
        crypto.open(QByteArray(workerSealed).replace("\"v\":4", "\"v\":5"), key, DriveObjectKind::segment, objectId);
    }));

    const QByteArray largest(DriveObjectCrypto::kDefaultMaximumPlaintextBytes, 'L');
    const QByteArray sealedLargest = crypto.seal(key, DriveObjectKind::snapshot, objectId, largest);
    EXPECT_LE(sealedLargest.size(), crypto.maximumSealedBytes());
    EXPECT_EQ(crypto.open(sealedLargest, key, DriveObjectKind::snapshot, objectId).view(), largest);
    // One byte over the largest payload. The limit is inclusive, as the round trip of exactly that
    // size shows.
    EXPECT_TRUE(rejected([&] { crypto.seal(key, DriveObjectKind::snapshot, objectId, largest + 'L'); }));
    EXPECT_TRUE(rejected([&] {
        crypto.open(QByteArray(crypto.maximumSealedBytes() + 1, ' '), key, DriveObjectKind::snapshot, objectId);
    }));
    // A smaller limit refuses a payload above it, also when the object itself is well formed.
    const DriveObjectCrypto small(16);
    // The bound on the sealed size cannot catch this one. A limit of 16 allows 24 + 4,096 sealed
    // bytes, and 17 payload bytes need only 23 characters of data, so the payload length has to be
    // checked separately.
    EXPECT_TRUE(rejected([&] { small.open(crypto.seal(key, DriveObjectKind::segment, "o", QByteArray(17, 'x')), key,
                                          DriveObjectKind::segment, "o"); }));
}

// Reads the epoch an object claims, without a key, so the number is unproven until the object is
// opened with that epoch's key. Three outcomes are kept apart: an epoch for version 4, no value
// for an object with a missing, null or older version, and a rejection for a version or epoch that
// is not acceptable.
TEST(ReadDriveEnvelopeEpochTest, ClaimedEpochs)
{
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({"epoch":7,"v":4})"), 7);
    // White space and member order do not matter here, unlike in open(), which insists on
    // canonical text. The epoch is 2^53 - 1, the largest integer that a double holds without
    // ambiguity.
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({ "v" : 4 , "epoch" : 9007199254740991 })"), 9'007'199'254'740'991LL);
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({"data":"x"})"), std::nullopt);
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({"v":null,"epoch":3})"), std::nullopt);
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({"v":2})"), std::nullopt);
    // With version 3 the epoch is not judged at all: 0.5 gives no value, while for version 4 even
    // 7.0 is rejected because the epoch must be written as an integer.
    EXPECT_EQ(readDriveEnvelopeEpoch(R"({"v":3,"epoch":0.5})"), std::nullopt);
    const DriveObjectCrypto crypto;
    EXPECT_EQ(readDriveEnvelopeEpoch(crypto.seal(epochKey(12), DriveObjectKind::segment, "s", "x")), 12);
    for (const QByteArray& bad : {QByteArray(R"({"v":5,"epoch":7})"), QByteArray(R"({"v":4,"epoch":0})"),
                                  QByteArray(R"({"v":4})"), QByteArray(R"({"v":4,"epoch":"7"})"),
                                  QByteArray(R"({"v":4,"epoch":7.0})"), QByteArray(R"({"v":"4","epoch":7})"),
                                  QByteArray("[4]"), QByteArray("7")}) {
        EXPECT_TRUE(rejected([&] { readDriveEnvelopeEpoch(bad); })) << bad.constData();
    }
    // One byte above the default sealed limit. Text made of spaces is not JSON and would give a
    // FormatError if it were parsed, so the rejection shows that the size is checked first.
    EXPECT_TRUE(rejected([&] { readDriveEnvelopeEpoch(QByteArray(44'743'341, ' ')); }));
    // Malformed text is the JSON reader's format error, not a rejection.
    EXPECT_THROW(readDriveEnvelopeEpoch("{\"v\":4,"), FormatError);
    EXPECT_THROW(readDriveEnvelopeEpoch("\xFF"), FormatError);
}

class DriveArchiveKeyTransferTest : public ::testing::Test {
protected:
    DriveArchiveKeyTransfer transfer;
    // Epoch 300 leaves room for 299 earlier epochs. The tests with 257 keys need this: all their
    // epochs lie below 300, so only the number of keys can be the reason for the refusal.
    const ActiveEpochKey active = epochKey(300);

    // Consecutive, distinct epochs in ascending order, each key with a valid commitment.
    std::vector<ActiveEpochKey> keys(int count, int first = 1)
    {
        std::vector<ActiveEpochKey> out;
        for (int i = 0; i < count; ++i)
            out.push_back(epochKey(first + i));
        return out;
    }

    // A transfer whose plaintext is the given document, sealed the way transfers are.
    QByteArray sealedDocument(const JsonValue& document) const
    {
        // Goes around the checks in transfer.seal(), which would refuse these documents, so that
        // transfer.open() has to find the fault itself. The object id must carry the epoch of the
        // active key, or opening would fail before the document is read.
        return DriveObjectCrypto(DriveArchiveKeyTransfer::kMaximumPlaintextBytes)
            .seal(active, DriveObjectKind::archiveKeyTransfer, "archive-keys/300", json().encode(document));
    }

    // One valid entry as it appears in a transfer: three members, with the epoch as a number and
    // both byte strings as unpadded base64url.
    static JsonObject keyObject(const ActiveEpochKey& k)
    {
        return JsonObject{{"commitment", ProtocolV2Framing::base64UrlNoPadding(k.commitment())},
                          {"epoch", k.epoch()},
                          {"key", ProtocolV2Framing::base64UrlNoPadding(k.key().view())}};
    }
};

TEST_F(DriveArchiveKeyTransferTest, SealsAndOpensUpTo256Keys)
{
    std::vector<ActiveEpochKey> list = keys(256);
    std::reverse(list.begin(), list.end());  // sealing sorts
    const QByteArray sealed = transfer.seal(active, list);
    EXPECT_LE(sealed.size(), 178'860);
    const std::vector<ActiveEpochKey> opened = transfer.open(active, sealed);
    ASSERT_EQ(opened.size(), 256u);
    // The list went in from 256 down to 1 and comes out ascending. Entries carry no clinic id, so
    // the clinic of an opened key cannot come from the entry itself.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(opened[i].epoch(), i + 1);
        EXPECT_EQ(opened[i].clinicId(), kClinic);
        EXPECT_EQ(opened[i].key().view(), epochKey(i + 1).key().view());
        EXPECT_EQ(opened[i].commitment(), epochKey(i + 1).commitment());
    }
    EXPECT_TRUE(rejected([&] { transfer.seal(active, keys(257)); }));

    const QByteArray empty = transfer.seal(active, {});
    EXPECT_TRUE(transfer.open(active, empty).empty());
    // Opens the envelope directly to see the raw plaintext. An empty list is a valid transfer and
    // still states its version.
    const SecureBuffer plaintext = DriveObjectCrypto(131'072).open(empty, active, DriveObjectKind::archiveKeyTransfer,
                                                                   "archive-keys/300");
    EXPECT_EQ(plaintext.view(), R"({"keys":[],"v":1})");
}

TEST_F(DriveArchiveKeyTransferTest, SealingValidatesTheList)
{
    const PointyCastleProtocolV2Crypto p;
    const ActiveEpochKey wrongCommitment(kClinic, 5, QByteArray(32, 'a'), epochKeyCommitment(QByteArray(32, 'b'), p));
    // The repeated epoch 3 is not next to its twin and has other key bytes, so neither the
    // position nor differing bytes excuse a duplicate. A transfer holds only epochs strictly below
    // the sealing one: 299 would pass, 300 and 301 do not.
    const struct {
        const char* name;
        std::vector<ActiveEpochKey> list;
    } cases[] = {
        {"an epoch twice", {epochKey(3), epochKey(4), epochKey(3, kClinic, 9)}},
        {"the sealing epoch", {epochKey(300, kClinic, 1)}},
        {"above the sealing epoch", {epochKey(301)}},
        {"another clinic", {epochKey(3, kOtherClinic)}},
        {"a commitment that does not match", {wrongCommitment}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(rejected([&] { transfer.seal(active, c.list); }));
    }
}

TEST_F(DriveArchiveKeyTransferTest, OpeningRejectsTheWholeTransferForOneBadEntry)
{
    const PointyCastleProtocolV2Crypto p;
    auto doc = [](JsonArray list) { return JsonValue(JsonObject{{"keys", list}, {"v", 1}}); };
    // This and the variants that follow start from a valid entry for epoch 2 and spoil one member,
    // so each document fails for one reason.
    JsonObject shortKey = keyObject(epochKey(2));
    shortKey.insert("key", ProtocolV2Framing::base64UrlNoPadding(QByteArray(31, 'k')));
    JsonObject badCommitment = keyObject(epochKey(2));
    badCommitment.insert("commitment", ProtocolV2Framing::base64UrlNoPadding(epochKeyCommitment(QByteArray(32, 'z'), p)));
    JsonObject fourMembers = keyObject(epochKey(2));
    fourMembers.insert("clinic_id", kClinic);
    JsonObject epochText = keyObject(epochKey(2));
    epochText.insert("epoch", "2");
    JsonObject paddedKey = keyObject(epochKey(2));
    // 32 bytes take 43 characters, so one "=" gives correctly padded base64 of the same key. It is
    // still refused, which keeps a single spelling for each key.
    paddedKey.insert("key", *paddedKey.value("key").stringPtr() + "=");
    // The 31-byte key follows a valid entry for epoch 1: one bad entry discards the whole
    // transfer, and the good key is not returned. Order is part of the format when opening, so 5
    // before 4 is refused although sealing would have sorted such a list.
    const struct {
        const char* name;
        JsonValue document;
    } cases[] = {
        {"out of order", doc(JsonArray{keyObject(epochKey(5)), keyObject(epochKey(4))})},
        {"an epoch repeated", doc(JsonArray{keyObject(epochKey(4)), keyObject(epochKey(4))})},
        {"the sealing epoch", doc(JsonArray{keyObject(epochKey(300))})},
        {"above the sealing epoch", doc(JsonArray{keyObject(epochKey(301))})},
        {"epoch 0", doc(JsonArray{JsonObject{{"commitment", ProtocolV2Framing::base64UrlNoPadding(epochKey(1).commitment())},
                                             {"epoch", 0},
                                             {"key", ProtocolV2Framing::base64UrlNoPadding(epochKey(1).key().view())}}})},
        {"a 31-byte key", doc(JsonArray{keyObject(epochKey(1)), shortKey})},
        {"a commitment that does not match", doc(JsonArray{badCommitment})},
        {"a fourth member", doc(JsonArray{fourMembers})},
        {"an epoch as text", doc(JsonArray{epochText})},
        {"a padded key", doc(JsonArray{paddedKey})},
        {"v 2", JsonValue(JsonObject{{"keys", JsonArray()}, {"v", 2}})},
        {"keys not a list", JsonValue(JsonObject{{"keys", JsonObject()}, {"v", 1}})},
        {"a third member", JsonValue(JsonObject{{"keys", JsonArray()}, {"v", 1}, {"w", 1}})},
        {"a list, not an object", JsonValue(JsonArray{1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray sealed = sealedDocument(c.document);
        EXPECT_TRUE(rejected([&] { transfer.open(active, sealed); }));
    }
    // Plaintext that is not canonical JSON.
    const QByteArray spaced = DriveObjectCrypto(131'072).seal(active, DriveObjectKind::archiveKeyTransfer,
                                                              "archive-keys/300", R"({"keys": [],"v":1})");
    EXPECT_TRUE(rejected([&] { transfer.open(active, spaced); }));
    // 257 well-formed keys.
    JsonArray many;
    // Epochs 1 to 257 are ascending and below 300, so the count is the only rule broken.
    for (int i = 1; i <= 257; ++i)
        many.append(keyObject(epochKey(i)));
    EXPECT_TRUE(rejected([&] { transfer.open(active, sealedDocument(doc(many))); }));
}

TEST_F(DriveArchiveKeyTransferTest, OpensOnlyUnderItsOwnEpochKeyAndSurvivesNoFlippedByte)
{
    const ActiveEpochKey twelve = epochKey(12);
    const QByteArray sealed = transfer.seal(twelve, keys(3));
    EXPECT_EQ(transfer.open(twelve, sealed).size(), 3u);
    EXPECT_EQ(readDriveEnvelopeEpoch(sealed), 12);
    EXPECT_TRUE(json().decodeAndRequireCanonical(sealed).toObject().value("object_id") == JsonValue("archive-keys/12"));
    // The first two keys repeat the byte 12 of the sealing key and differ only in epoch or clinic;
    // the third has the right epoch and clinic but other bytes.
    EXPECT_TRUE(rejected([&] { transfer.open(epochKey(13, kClinic, 12), sealed); }));
    EXPECT_TRUE(rejected([&] { transfer.open(epochKey(12, kOtherClinic), sealed); }));
    EXPECT_TRUE(rejected([&] { transfer.open(epochKey(12, kClinic, 99), sealed); }));
    // Sealed as another kind under the right key: still no transfer.
    const QByteArray asSegment = DriveObjectCrypto().seal(twelve, DriveObjectKind::segment, "archive-keys/12",
                                                          R"({"keys":[],"v":1})");
    // The key, the object id and the plaintext all fit an empty transfer; only the kind differs,
    // and that is enough to refuse it.
    EXPECT_TRUE(rejected([&] { transfer.open(twelve, asSegment); }));
    for (qsizetype i = 0; i < sealed.size(); ++i) {
        QByteArray bad = sealed;
        bad[i] = char(bad[i] ^ 0x01);
        // ASSERT ends the test at the first byte that slips through, so a broken check does not
        // print a failure for each position.
        ASSERT_TRUE(rejected([&] { transfer.open(twelve, bad); })) << "byte " << i;
    }
}

TEST(DriveMediaDescriptorTest, RoundTripAndRules)
{
    const DriveMediaDescriptor good{QStringLiteral("9b2f6c1e-3d4a-4e5f-8a7b-0c1d2e3f4a5b"),
                                    QStringLiteral("CLINIC_A/PT-0001/2025-03-05/xray/scan.png"), QString(64, u'a'), 1024};
    const QByteArray bytes = encodeDriveMediaDescriptor(good);
    // Pins the exact bytes: sorted members, no white space and a version member that the
    // descriptor struct does not hold.
    EXPECT_EQ(bytes, QByteArray(R"({"byte_length":1024,"content_hash":")") + QByteArray(64, 'a')
                         + R"(","object_id":"9b2f6c1e-3d4a-4e5f-8a7b-0c1d2e3f4a5b","relative_path":"CLINIC_A/PT-0001/2025-03-05/xray/scan.png","v":1})");
    EXPECT_EQ(decodeDriveMediaDescriptor(bytes), good);
    QByteArray spaced = bytes;
    spaced.insert(1, ' ');
    EXPECT_TRUE(rejected([&] { decodeDriveMediaDescriptor(spaced); }));

    // Copies the valid descriptor and applies one change, so each case below differs from an
    // accepted record in one field.
    auto with = [&](std::function<void(DriveMediaDescriptor&)> change) {
        DriveMediaDescriptor d = good;
        change(d);
        return d;
    };
    auto path = [&](const QString& p) { return with([p](DriveMediaDescriptor& d) { d.relativePath = p; }); };
    // The path has two length limits: 2,049 letters of two UTF-8 bytes each are well under 4,096
    // UTF-16 units but come to 4,098 bytes. The reserved database name is matched regardless of
    // case, in subfolders and with a suffix such as -wal. The UUID cases change the version digit
    // from 4 to 1 and the variant digit from 8 to c.
    const struct {
        const char* name;
        DriveMediaDescriptor descriptor;
        bool accepted;
    } cases[] = {
        {"a '.' segment", path("CLINIC_A/./scan.png"), false},
        {"an empty segment", path("CLINIC_A//scan.png"), false},
        {"a leading slash", path("/CLINIC_A/scan.png"), false},
        {"a trailing slash", path("CLINIC_A/scan/"), false},
        {"a drive letter", path("C:/CLINIC_A/scan.png"), false},
        {"a backslash", path("CLINIC_A\\scan.png"), false},
        {"leading white space", path(" CLINIC_A/scan.png"), false},
        {"trailing no-break space", path("CLINIC_A/scan.png\u00a0"), false},
        {"a '..' segment", path("CLINIC_A/../scan.png"), false},
        {"the database file", path("clinic_local.db"), false},
        {"the database WAL in a folder", path("backup/CLINIC_LOCAL.DB-wal"), false},
        {"the text payload sentinel", path("text_payload"), false},
        {"a NUL", path(QStringLiteral("a") + QChar(0) + "b"), false},
        {"empty path", path(""), false},
        {"4,096 UTF-16 units", path(QString(4'096, u'p')), true},
        {"4,097 UTF-16 units", path(QString(4'097, u'p')), false},
        {"over 4,096 UTF-8 bytes", path(QString(2'049, QChar(0xE9))), false},
        {"a single name", path("scan.png"), true},
        {"byte length 0", with([](DriveMediaDescriptor& d) { d.byteLength = 0; }), false},
        {"byte length 15 MiB", with([](DriveMediaDescriptor& d) { d.byteLength = 15'728'640; }), true},
        {"byte length 15 MiB + 1", with([](DriveMediaDescriptor& d) { d.byteLength = 15'728'641; }), false},
        {"upper-case hash", with([](DriveMediaDescriptor& d) { d.contentHash = QString(64, u'A'); }), false},
        {"63-digit hash", with([](DriveMediaDescriptor& d) { d.contentHash = QString(63, u'a'); }), false},
        {"version-1 UUID",
         with([](DriveMediaDescriptor& d) { d.objectId = QStringLiteral("9b2f6c1e-3d4a-1e5f-8a7b-0c1d2e3f4a5b"); }), false},
        {"variant c", with([](DriveMediaDescriptor& d) { d.objectId = QStringLiteral("9b2f6c1e-3d4a-4e5f-ca7b-0c1d2e3f4a5b"); }),
         false},
        {"upper-case UUID", with([](DriveMediaDescriptor& d) { d.objectId = d.objectId.toUpper(); }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_EQ(decodeDriveMediaDescriptor(encodeDriveMediaDescriptor(c.descriptor)), c.descriptor);
        } else {
            EXPECT_TRUE(rejected([&] { encodeDriveMediaDescriptor(c.descriptor); }));
            // The decoder applies the same rules to bytes that are otherwise canonical.
            const QByteArray forged = json().encode(JsonObject{{"byte_length", c.descriptor.byteLength},
                                                               {"content_hash", c.descriptor.contentHash},
                                                               {"object_id", c.descriptor.objectId},
                                                               {"relative_path", c.descriptor.relativePath},
                                                               {"v", 1}});
            EXPECT_TRUE(rejected([&] { decodeDriveMediaDescriptor(forged); }));
        }
    }
    // Escapes count towards the 8,192-byte record: U+0001 is written as six bytes.
    const DriveMediaDescriptor escapedFits = path(QString(1'300, QChar(0x01)));
    EXPECT_EQ(decodeDriveMediaDescriptor(encodeDriveMediaDescriptor(escapedFits)), escapedFits);
    // The other parts of this record take 178 bytes. With 1,300 escapes it comes to 7,800 + 178 =
    // 7,978 and fits; with 1,400 it is 8,578 and does not, although the path is far below its own
    // length limits.
    EXPECT_TRUE(rejected([&] { encodeDriveMediaDescriptor(path(QString(1'400, QChar(0x01)))); }));
    EXPECT_TRUE(rejected([&] { decodeDriveMediaDescriptor(QByteArray(8'193, ' ')); }));
    EXPECT_TRUE(rejected([&] { decodeDriveMediaDescriptor(R"({"byte_length":1.5})"); }));
    // Invalid UTF-8 is a rejection here, whereas readDriveEnvelopeEpoch lets the reader's
    // FormatError through. Callers of the two functions have to expect different exceptions.
    EXPECT_TRUE(rejected([&] { decodeDriveMediaDescriptor("\xFF"); }));
}

}  // namespace
