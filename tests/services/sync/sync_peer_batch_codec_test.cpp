/*
 * Tests the codec that wraps sync event envelopes into peer messages, and the status message that
 * closes a history. Most refusal tests compare the text of the FormatError with an expected code,
 * so the codes themselves are held fixed here. Messages the encoder would refuse to build come
 * from batchOf and envelopesOf, which lets the decoder's own limits be tested. The batch decoder
 * returns envelopes as JSON objects; turning one into a record is a second step through
 * SyncEventCodec::decodeV2.
 */
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "support/thrown_message.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

namespace {
using namespace synctest;

// Microseconds since the Unix epoch: 1,714,555,800 seconds is 2024-05-01T09:30:00Z, the timestamp
// the single-event test expects in its message.
constexpr std::int64_t kT0 = 1714555800000000;

// Builds count records with distinct keys and times: i = 7 gives template_007 at kT0 + 7
// microseconds. Padding to three digits keeps the keys equally long up to i = 999.
QList<SyncEventRecord> settings(int count, qsizetype valueLength = 8)
{
    QList<SyncEventRecord> out;
    for (int i = 0; i < count; ++i)
        out << settingRecord(QStringLiteral("template_%1").arg(i, 3, 10, QChar(u'0')), valueLength, kT0 + i);
    return out;
}

// A SYNC_EVENT_BATCH message around envelopes, built without the encoder's checks.
JsonObject batchOf(const JsonArray& events)
{
    return JsonObject{{"type", "SYNC_EVENT_BATCH"},
                      {"event_type", "sync_v2_only"},
                      {"payload", JsonObject()},
                      {"sync_batch_v2", JsonObject{{"schema_version", 2}, {"events", events}}}};
}

JsonArray envelopesOf(const QList<SyncEventRecord>& records)
{
    JsonArray events;
    for (const SyncEventRecord& r : records)
        events.append(SyncEventCodec::encodeV2(r));
    return events;
}

QString decodeRefusal(const JsonObject& message)
{
    return thrownMessage<FormatError>([&] { SyncPeerBatchCodec::decodeV2(message); });
}

TEST(SyncPeerBatchCodec, SyncEventCarriesOneEnvelope)
{
    const SyncEventRecord record = settings(1).front();
    const JsonObject message = SyncPeerBatchCodec::encodeEventV2(record);
    // The key list is compared in order, so this fixes the sequence of the members as well as
    // their names.
    EXPECT_EQ(message.keys(), QStringList({"type", "event_type", "payload", "timestamp", "sync_event_v2"}));
    EXPECT_EQ(message.value("type"), JsonValue("SYNC_EVENT"));
    EXPECT_EQ(message.value("event_type"), JsonValue("sync_v2_only"));
    EXPECT_EQ(message.value("payload"), JsonValue(JsonObject()));
    EXPECT_EQ(message.value("timestamp"), JsonValue("2024-05-01T09:30:00.000Z"));
    EXPECT_EQ(SyncEventCodec::decodeV2(message.value("sync_event_v2"), tenants()), record);

    // Reuses the id, entity id, version and payload of the valid record but is a batchManifest. In
    // the batch call below, one manifest next to an ordinary record is enough to refuse the whole
    // batch.
    const SyncEventRecord manifest(record.id(), SyncEntityType::batchManifest, record.entityId(), SyncAction::upsert,
                                   record.version(), record.sourceDeviceId(), 3, record.payload());
    EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::encodeEventV2(manifest); }),
              u"sync_peer_batch_manifest_requires_signed_codec");
    EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::encodeV2({record, manifest}); }),
              u"sync_peer_batch_manifest_requires_signed_codec");
}

TEST(SyncPeerBatchCodec, BatchSizeBoundsOnBothSides)
{
    const QList<SyncEventRecord> hundred = settings(100);
    const JsonObject message = SyncPeerBatchCodec::encodeV2(hundred);
    const QList<JsonObject> envelopes = SyncPeerBatchCodec::decodeV2(message);
    ASSERT_EQ(envelopes.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(SyncEventCodec::decodeV2(envelopes[i], tenants()), hundred[i]);

    const QList<SyncEventRecord> hundredOne = settings(101);
    EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::encodeV2(hundredOne); }), u"sync_peer_batch_count_invalid");
    EXPECT_EQ(thrownMessage<FormatError>([] { SyncPeerBatchCodec::encodeV2({}); }), u"sync_peer_batch_count_invalid");
    // encodeV2 refuses both lists, so these messages come from batchOf: 101 envelopes is one over
    // the upper bound, and an empty array gives the same code.
    EXPECT_EQ(decodeRefusal(batchOf(envelopesOf(hundredOne))), u"sync_peer_batch_count_invalid");
    EXPECT_EQ(decodeRefusal(batchOf(JsonArray())), u"sync_peer_batch_count_invalid");
}

TEST(SyncPeerBatchCodec, EnvelopeBytesBoundOnBothSides)
{
    // Two envelopes whose canonical texts together take exactly 2,097,152 bytes: the
    // size of an envelope is its size with an empty value plus the value's length.
    const auto base = [](const QString& key, std::int64_t t) {
        // Measures with the same key and time that the real record will use, so the value is the
        // only part that differs in length.
        return SyncEventCodec::encodeV2WithText(settingRecord(key, 0, t)).canonicalUtf8.size();
    };
    const QString keyA = QStringLiteral("template_a"), keyB = QStringLiteral("template_b");
    const qsizetype lengthA = 1'048'000;
    // Value B takes what is left: 2,097,152 - 1,048,000 = 1,049,152, less the two envelopes' sizes
    // with empty values. One more character in B makes 2,097,153 bytes, which is what overLimit
    // holds.
    const qsizetype lengthB = SyncPeerBatchCodec::maxBatchEnvelopeBytes - base(keyA, kT0) - base(keyB, kT0 + 1) - lengthA;
    const QList<SyncEventRecord> atLimit = {settingRecord(keyA, lengthA, kT0), settingRecord(keyB, lengthB, kT0 + 1)};
    const QList<SyncEventRecord> overLimit = {settingRecord(keyA, lengthA, kT0),
                                              settingRecord(keyB, lengthB + 1, kT0 + 1)};
    // Checks the arithmetic above against a literal number, so a changed maxBatchEnvelopeBytes
    // stops the test here instead of quietly moving the limit under test.
    ASSERT_EQ(SyncEventCodec::encodeV2WithText(atLimit[0]).canonicalUtf8.size()
                  + SyncEventCodec::encodeV2WithText(atLimit[1]).canonicalUtf8.size(),
              2'097'152);

    const JsonObject message = SyncPeerBatchCodec::encodeV2(atLimit);
    EXPECT_EQ(SyncPeerBatchCodec::decodeV2(message).size(), 2);
    // Through the wire form as well: the message text sits a little above the
    // envelopes' own bytes (so above the canonical document limit; the transport
    // writes it with the plain writer) and still passes the reader's bound.
    const QByteArray wire = JsonWriter::write(message);
    EXPECT_GT(wire.size(), SyncCanonicalJson::MaxDocumentBytes);
    EXPECT_EQ(SyncPeerBatchCodec::decodeV2Bytes(wire).size(), 2);

    EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::encodeV2(overLimit); }), u"sync_peer_batch_bytes_exceeded");
    // The same pair goes to the decoder through batchOf, so a sender that skips the encoder's
    // check is still refused.
    EXPECT_EQ(decodeRefusal(batchOf(envelopesOf(overLimit))), u"sync_peer_batch_bytes_exceeded");
}

TEST(SyncPeerBatchCodec, WrapperAndTransportMembers)
{
    const JsonObject message = SyncPeerBatchCodec::encodeV2(settings(2));
    JsonObject withTransport = message;
    for (const char* name : {"_hmac", "_hmac_nonce", "_hmac_ts", "license_key"})
        withTransport.insert(QString::fromLatin1(name), "x");
    EXPECT_EQ(SyncPeerBatchCodec::decodeV2(withTransport).size(), 2);

    // Works on a copy of message. insert replaces a member that exists, such as type, and adds one
    // that does not, such as hmac.
    const auto withMember = [&](const char* key, const JsonValue& value) {
        JsonObject m = message;
        m.insert(QString::fromLatin1(key), value);
        return m;
    };
    JsonObject withoutPayload = message;
    withoutPayload.remove("payload");
    // The core rows also show the order of checks: schema_version 3 with an empty events array
    // gives the core code and not the count code, so the core is judged first. The version 2.0 is
    // refused although it equals 2, because an integer is required. An events value that is not an
    // array falls under the count code.
    const struct {
        const char* what;
        JsonObject message;
        const char* code;
    } cases[] = {
        {"extra member", withMember("hmac", "x"), "sync_peer_batch_wrapper_invalid"},
        {"license prefix only", withMember("license_key2", "x"), "sync_peer_batch_wrapper_invalid"},
        {"missing payload", withoutPayload, "sync_peer_batch_wrapper_invalid"},
        {"type", withMember("type", "SYNC_EVENT"), "sync_peer_batch_wrapper_invalid"},
        {"event type", withMember("event_type", "legacy"), "sync_peer_batch_wrapper_invalid"},
        {"legacy payload", withMember("payload", JsonObject{{"patient_number", "P1"}}),
         "sync_peer_batch_legacy_payload_invalid"},
        {"payload not object", withMember("payload", JsonArray()), "sync_peer_batch_legacy_payload_invalid"},
        {"core extra", withMember("sync_batch_v2", JsonObject{{"schema_version", 2}, {"events", JsonArray()}, {"x", 1}}),
         "sync_peer_batch_core_invalid"},
        {"core version", withMember("sync_batch_v2", JsonObject{{"schema_version", 3}, {"events", JsonArray()}}),
         "sync_peer_batch_core_invalid"},
        {"core real version", withMember("sync_batch_v2", JsonObject{{"schema_version", 2.0}, {"events", JsonArray()}}),
         "sync_peer_batch_core_invalid"},
        {"core not object", withMember("sync_batch_v2", JsonArray()), "sync_peer_batch_core_invalid"},
        {"events not array", withMember("sync_batch_v2", JsonObject{{"schema_version", 2}, {"events", JsonObject()}}),
         "sync_peer_batch_count_invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeRefusal(c.message), QLatin1String(c.code)) << c.what;
}

TEST(SyncPeerBatchCodec, EachEnvelopeIsCheckedForShapeAndRepeatedIds)
{
    const JsonArray good = envelopesOf(settings(2));
    // Puts the bad envelope in second place behind a valid one, so a decoder that looked only at
    // the first would let it through.
    const auto replaced = [&](const JsonValue& second) {
        JsonArray events = good;
        events.set(1, second);
        return batchOf(events);
    };
    JsonObject ten = good.at(1).toObject();
    ten.insert("extra", 1);
    // Removing one member and adding another keeps their number unchanged, so the refusal has to
    // come from the names.
    JsonObject misspelt = good.at(1).toObject();
    misspelt.remove("created_at");
    misspelt.insert("createdAt", "2024-05-01T09:30:00.000Z");
    JsonObject v1 = good.at(1).toObject();
    v1.insert("schema_version", 1);
    JsonObject idNumber = good.at(1).toObject();
    idNumber.insert("id", 5);
    // Shape and id have separate codes. An id of 5 leaves the member names intact and gets the id
    // code, as does the repeated id, where the second envelope is an exact copy of the valid first
    // one.
    const struct {
        const char* what;
        JsonObject message;
        const char* code;
    } cases[] = {
        {"ten members", replaced(ten), "sync_peer_batch_event_invalid"},
        {"misspelt member", replaced(misspelt), "sync_peer_batch_event_invalid"},
        {"not an object", replaced("envelope"), "sync_peer_batch_event_invalid"},
        {"schema version 1", replaced(v1), "sync_peer_batch_event_invalid"},
        {"id not text", replaced(idNumber), "sync_peer_batch_event_id_invalid"},
        {"repeated id", replaced(good.at(0)), "sync_peer_batch_event_id_invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeRefusal(c.message), QLatin1String(c.code)) << c.what;
}

TEST(SyncPeerBatchCodec, BytesGoThroughTheStrictReader)
{
    const QByteArray wire = SyncCanonicalJson::encodeUtf8(SyncPeerBatchCodec::encodeV2(settings(3)));
    EXPECT_EQ(SyncPeerBatchCodec::decodeV2Bytes(wire).size(), 3);
    QByteArray repeated = wire;
    // Writes event_type twice with the same value, so the repetition is refused and not the
    // content. The search text relies on event_type being the first key in the canonical form; the
    // assertion below catches a replacement that matched nothing.
    repeated.replace("{\"event_type\"", "{\"event_type\":\"sync_v2_only\",\"event_type\"");
    ASSERT_NE(repeated, wire);
    EXPECT_THROW(SyncPeerBatchCodec::decodeV2Bytes(repeated), FormatError);
    EXPECT_THROW(SyncPeerBatchCodec::decodeV2Bytes(QByteArray("[]")), FormatError);
    EXPECT_THROW(SyncPeerBatchCodec::decodeV2Bytes(QByteArray(30, '[') + QByteArray(30, ']')), FormatError);
    EXPECT_THROW(SyncPeerBatchCodec::decodeV2Bytes(QByteArray(SyncPeerBatchCodec::maxBatchMessageBytes + 1, ' ')),
                 FormatError);
}

TEST(SyncPeerBatchCodec, HistoryStatusAgreesWithItsCount)
{
    // Status and count have to agree: complete and peer_upgrade_required go with 0,
    // peer_history_incomplete with a count above 0. So complete with 3 is refused, and so is
    // peer_history_incomplete with 0. The match is case-sensitive, and interrupted is not a status
    // that can be sent.
    const struct {
        const char* status;
        std::int64_t count;
        bool valid;
    } cases[] = {
        {"complete", 0, true},
        {"peer_history_incomplete", 3, true},
        {"peer_upgrade_required", 0, true},
        {"complete", 3, false},
        {"peer_history_incomplete", 0, false},
        {"peer_upgrade_required", 1, false},
        {"interrupted", 0, false},
        {"complete", -1, false},
        {"Complete", 0, false},
    };
    for (const auto& c : cases) {
        const QString status = QString::fromLatin1(c.status);
        if (!c.valid) {
            EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::encodeHistoryStatus(c.count, status); }),
                      u"sync_peer_history_status_invalid")
                << c.status << c.count;
            // The decoder gets a message written by hand, since the encoder has just refused to
            // make one.
            EXPECT_EQ(thrownMessage<FormatError>([&] {
                          SyncPeerBatchCodec::decodeHistoryStatus(JsonObject{
                              {"type", "SYNC_HISTORY_STATUS"}, {"status", status}, {"exact_envelope_unavailable", qint64(c.count)}});
                      }),
                      u"sync_peer_history_status_invalid");
            continue;
        }
        JsonObject message = SyncPeerBatchCodec::encodeHistoryStatus(c.count, status);
        EXPECT_EQ(message.keys(), QStringList({"type", "status", "exact_envelope_unavailable"}));
        message.insert("_hmac", "x");
        message.insert("license_key", "y");
        EXPECT_EQ(SyncPeerBatchCodec::decodeHistoryStatus(message), std::make_pair(c.count, status));
    }
    const JsonObject good = SyncPeerBatchCodec::encodeHistoryStatus(0, QStringLiteral("complete"));
    // Each pair alters one member of a good message. The last puts the real number 0.0 in place of
    // the integer 0, which is refused even though the values are equal.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, JsonValue>>{
             {"extra", 1}, {"type", "SYNC_EVENT"}, {"status", 1}, {"exact_envelope_unavailable", 0.0}}) {
        JsonObject bad = good;
        bad.insert(QString::fromLatin1(key), value);
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncPeerBatchCodec::decodeHistoryStatus(bad); }), u"sync_peer_history_status_invalid")
            << key;
    }
}
} // namespace
