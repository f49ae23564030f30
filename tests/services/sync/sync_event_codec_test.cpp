/*
 * Holds the event codec to its refusals as much as to its output: most tests take a valid record
 * or envelope, alter one thing and compare the exact FormatError message, which also fixes the
 * order in which the checks run. Small builders supply the valid starting point, and they share
 * one version constant, so its time, device and the ids derived from it must stay in step with the
 * literals in the tests. The last part runs each record through two routes, a full encode and
 * decode and the cheaper receivable encoding, and requires the same verdict from both.
 */
#include "runtime/format_error.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_payload_contracts.h"
#include "support/thrown_message.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
using namespace synctest;

// In microseconds this is 2024-05-01T09:30:00.250Z, the created_at that several expectations below
// spell out. Its last part has to equal kDevice, since a record whose source differs from its
// version's is refused.
const QString kVersion = QStringLiteral("1714555800250000-0-dev-a1");

// A complete live rating: deleted_at is present but null. The patient id is a parameter so that a
// test can make it disagree with the entity id while the rest of the payload remains valid.
JsonObject ratingPayload(const char* patientId = "P12")
{
    return JsonObject{{"patient_id", patientId}, {"patient_name", "Asha Rao"}, {"patient_phone", "919876543210"},
                      {"rating", 5}, {"rated_at", "2024-05-01T10:00:00.000Z"},
                      {"updated_at", "2024-05-01T10:00:00.000Z"}, {"deleted_at", nullptr}};
}

// The entity id is fixed at P12, so a payload for another patient can be built here but is refused
// when encoded.
SyncEventRecord rating(const JsonObject& payload = ratingPayload(), const QString& version = kVersion)
{
    return makeRecord(SyncEntityType::rating, QStringLiteral("P12"), SyncAction::upsert, version, payload);
}

// The payload's id matches the entity id, which leaves the deletion time as the one thing that can
// be wrong. It is a JsonValue so that null and numbers can be passed too.
SyncEventRecord deleteWith(const JsonValue& deletedAt)
{
    return makeRecord(SyncEntityType::appointment, QStringLiteral("A-7"), SyncAction::delete_, kVersion,
                      JsonObject{{"id", "A-7"}, {"deleted_at", deletedAt}});
}

// Gives the message of the FormatError, or the marker "<accepted>" when decoding succeeds, so an
// unexpected success shows up as a plain text difference.
QString decodeRefusal(const JsonObject& envelope, const QSet<QString>& accepted = tenants())
{
    return thrownMessage<FormatError>([&] { SyncEventCodec::decodeV2(envelope, accepted); });
}

// Takes the envelope by value, so the caller's good envelope can serve many cases. Inserting under
// an existing key replaces its value, which keeps the set of nine keys intact.
JsonObject with(JsonObject envelope, const QString& key, const JsonValue& value)
{
    envelope.insert(key, value);
    return envelope;
}

TEST(SyncEventRecord, HoldsItsPayloadAsAnImmutableSnapshot)
{
    JsonObject payload = ratingPayload();
    const SyncEventRecord record = rating(payload);
    EXPECT_TRUE(SyncCanonicalJson::isSnapshot(record.payload()));
    // ratingPayload inserts deleted_at last, yet it is the smallest key and must come first. The
    // snapshot is therefore ordered when the record is built, not just when it is encoded.
    EXPECT_EQ(record.payload().keys().front(), u"deleted_at") << "canonical key order";
    payload.insert("rating", 1);
    EXPECT_EQ(record.payload().value("rating"), JsonValue(5)) << "the caller's map is not shared";
    // Passing a snapshot on does not copy or traverse it again.
    const SyncEventRecord again(record.id(), record.entityType(), record.entityId(), record.action(), record.version(),
                                record.sourceDeviceId(), 3, record.payload());
    // Comparing identities rather than contents is the point here: equal contents would also
    // result from a second copy.
    EXPECT_EQ(again.payload().identity(), record.payload().identity());

    // Accepts any JSON value so that arrays and text can reach the constructor. Nothing is encoded
    // in these checks, so the refusals come from building the record.
    const auto build = [&](const JsonValue& p) {
        return SyncEventRecord(record.id(), record.entityType(), record.entityId(), record.action(), record.version(),
                               record.sourceDeviceId(), 3, p);
    };
    EXPECT_EQ(thrownMessage<FormatError>([&] { build(JsonArray{1}); }), u"A JSON object is required.");
    EXPECT_EQ(thrownMessage<FormatError>([&] { build("text"); }), u"A JSON object is required.");
    // Starts with an empty array and wraps it 17 times, giving 18 nested arrays inside the payload
    // object.
    JsonValue deep = JsonArray{};
    for (int i = 0; i < 17; ++i)
        deep = JsonArray{deep};
    EXPECT_EQ(thrownMessage<FormatError>([&] { build(JsonObject{{"x", deep}}); }), u"Canonical JSON exceeds the depth limit.");
}

// The missing and the unknown keys are reported in a single message, and the unknown ones are
// sorted: extra is inserted before another, but another is named first. A value that is not an
// object is refused before its keys are looked at.
TEST(SyncEventCodec, EnvelopeHasExactlyTheNineKeys)
{
    JsonObject envelope = SyncEventCodec::encodeV2(rating());
    EXPECT_EQ(envelope.keys(), SyncEventCodec::envelopeKeys());
    envelope.remove(QStringLiteral("created_at"));
    envelope.insert(QStringLiteral("extra"), 1);
    envelope.insert(QStringLiteral("another"), 1);
    EXPECT_EQ(decodeRefusal(envelope), u"Invalid v2 event envelope; missing=[created_at] unknown=[another, extra].");
    EXPECT_EQ(thrownMessage<FormatError>([] { SyncEventCodec::decodeV2(JsonArray{}, tenants()); }),
              u"A v2 sync event must be a JSON object.");
}

// Strict about form even where the meaning is unchanged. 3.0 is refused as a schema version
// because it is a real, and 15:00:00.250+05:30 is the same instant as 09:30:00.250Z but not the
// same text as the created_at derived from the version. Six decimals for a whole millisecond fail
// for the same reason.
TEST(SyncEventCodec, DecodingRefusesEachMalformedMember)
{
    const JsonObject good = SyncEventCodec::encodeV2(rating());
    const struct {
        const char* key;
        JsonValue value;
        const char* message;
    } cases[] = {
        {"schema_version", 1, "Sync schema version must be an integer of at least 2."},
        {"schema_version", 3.0, "Sync schema version must be an integer of at least 2."},
        {"schema_version", "3", "Sync schema version must be an integer of at least 2."},
        {"id", 7, "Sync event id must be text."},
        {"source_device_id", nullptr, "Sync event source_device_id must be text."},
        {"action", "remove", "Unknown sync action."},
        {"entity_type", "Rating", "Unknown sync entity type."},
        {"entity_id", JsonArray{}, "Sync event entity_id must be text."},
        {"version", "0012-0-dev-a1", "Sync version is not canonical."},
        {"version", "1714555800250000-x-dev-a1", "Invalid legacy sync version."},
        {"payload", "{}", "Sync event payload must be a JSON object."},
        {"created_at", 1714555800250, "Sync event created_at must be text."},
        {"created_at", "2024-05-01T09:30:00.250000Z", "Sync event created_at does not match its version."},
        {"created_at", "2024-05-01T15:00:00.250+05:30", "Sync event created_at does not match its version."},
        {"source_device_id", "dev-b2", "Sync source must be canonical and match the event version."},
        {"entity_id", "P12 ", "Sync entity ID is not canonical."},
        {"id", "B79FB32B847A0AC7C5B3B9AD66ABFC6D967EB4A50AD5CD1FE47670EA641CDD87",
         "Sync event ID must be 64 lowercase hexadecimal characters."},
    };
    // The event id is not recomputed after a member is replaced. Cases such as "P12 " would
    // therefore also break the tenant proof, and the messages expected here show that the checks
    // on form come before it.
    for (const auto& c : cases) {
        EXPECT_EQ(decodeRefusal(with(good, QString::fromLatin1(c.key), c.value)), QLatin1String(c.message)) << c.key;
    }
}

// Passes the fields straight to the constructor, with the event id chosen by the caller. The
// constructor lets faulty ids, versions and sources through, so the refusals below come from the
// codec.
SyncEventRecord raw(const QString& id, SyncEntityType type, const QString& entityId, SyncAction action,
                    const SyncVersion& version, const QString& source, std::int64_t schemaVersion,
                    const JsonObject& payload)
{
    return SyncEventRecord(id, type, entityId, action, version, source, schemaVersion, payload);
}

// A record with several faults reports the first check that fails. The batch manifest case has a
// bad id, a blank before the entity id, an empty source and schema version 0, and still gets the
// manifest message. An encoder is not told the tenant, so an id that is well formed but belongs to
// other fields is not noticed at this stage.
TEST(SyncEventCodec, RecordChecksRunInBothDirectionsInOrder)
{
    const SyncEventRecord good = rating();
    const SyncVersion v = good.version();
    // This payload is complete and satisfies the rating contract on its own. It fails just because
    // P13 is not the entity id, which separates that check from the contract check.
    JsonObject otherPatient = ratingPayload("P13");
    JsonObject missingRating = ratingPayload();
    missingRating.remove(QStringLiteral("rating"));
    JsonObject deadUpsert = ratingPayload();
    deadUpsert.insert(QStringLiteral("deleted_at"), "2024-05-01T10:00:00.000Z");
    // The source message covers more than a mismatch. "dev-a1 " agrees with its version but ends
    // in a blank, and a negative physical or logical part is refused with the same text. A
    // no-break space before the entity id counts as a blank like an ordinary one.
    const struct {
        const char* what;
        SyncEventRecord record;
        const char* message;
    } cases[] = {
        {"batch manifest first", raw("x", SyncEntityType::batchManifest, " P12", SyncAction::upsert, v, "", 0, {}),
         "Batch manifests require the signed canonical event codec."},
        {"schema version", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 1, ratingPayload()),
         "Sync schema version must be at least 2."},
        {"id", raw(good.id().toUpper(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, ratingPayload()),
         "Sync event ID must be 64 lowercase hexadecimal characters."},
        {"short id", raw(good.id().left(63), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, ratingPayload()),
         "Sync event ID must be 64 lowercase hexadecimal characters."},
        {"entity id", raw(good.id(), SyncEntityType::rating, "\u00a0P12", SyncAction::upsert, v, kDevice, 3, ratingPayload()),
         "Sync entity ID is not canonical."},
        {"source", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, "dev-b2", 3, ratingPayload()),
         "Sync source must be canonical and match the event version."},
        {"version source", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert,
                               SyncVersion(1, 0, "dev-a1 "), "dev-a1 ", 3, ratingPayload()),
         "Sync source must be canonical and match the event version."},
        {"negative physical", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert,
                                  SyncVersion(-1, 0, kDevice), kDevice, 3, ratingPayload()),
         "Sync source must be canonical and match the event version."},
        {"negative logical", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert,
                                 SyncVersion(1, -1, kDevice), kDevice, 3, ratingPayload()),
         "Sync source must be canonical and match the event version."},
        {"contract", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, missingRating),
         "Invalid rating v3 payload; missing=[rating]."},
        {"payload id", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, otherPatient),
         "Sync payload patient_id must exactly match the entity ID."},
        {"live upsert", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, deadUpsert),
         "A sync upsert must be live."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncEventCodec::encodeV2(c.record); }), QLatin1String(c.message)) << c.what;

    // The same faults inside an envelope are refused with the same messages.
    const JsonObject envelope = SyncEventCodec::encodeV2(good);
    EXPECT_EQ(decodeRefusal(with(envelope, "payload", otherPatient)),
              u"Sync payload patient_id must exactly match the entity ID.");
    EXPECT_EQ(decodeRefusal(with(envelope, "payload", missingRating)), u"Invalid rating v3 payload; missing=[rating].");
    EXPECT_EQ(decodeRefusal(with(envelope, "payload", deadUpsert)), u"A sync upsert must be live.");
    // The name batch_manifest is a known entity type, unlike "Rating" above, so it passes the
    // parsing of the member and is stopped by the record check. The id no longer fits the changed
    // type either, but that proof comes later.
    EXPECT_EQ(decodeRefusal(with(envelope, "entity_type", "batch_manifest")),
              u"Batch manifests require the signed canonical event codec.");
}

// Three or six decimals and a closing Z are required, so 09:30:00Z and an offset of +00:00 are
// refused although they name a UTC time. Text that is no valid timestamp at all, such as month 13
// or "yesterday", gets the timestamp parser's own message instead. A null message in the table
// marks an accepted value.
TEST(SyncEventCodec, DeletesNeedACanonicalUtcDeletedAt)
{
    const struct {
        JsonValue deletedAt;
        const char* message;
    } cases[] = {
        {"2024-05-01T09:30:00.000Z", nullptr},
        {"2024-05-01T09:30:00.000000Z", nullptr},
        {"2024-05-01T09:30:00.000125Z", nullptr},
        {"2024-05-01T09:30:00Z", "A sync delete requires a canonical UTC deleted_at."},
        {"2024-05-01T09:30:00.000+00:00", "A sync delete requires a canonical UTC deleted_at."},
        {"2024-05-01T09:30:00.000Z ", "A sync delete requires a canonical UTC deleted_at."},
        {1714555800000, "A sync delete requires a canonical UTC deleted_at."},
        {nullptr, "A sync delete requires a canonical UTC deleted_at."},
        {"2024-13-01T00:00:00.000Z", "Timestamp components are out of range."},
        {"yesterday", "Timestamp is not supported ISO text."},
    };
    for (const auto& c : cases) {
        const QString expected = c.message ? QString::fromLatin1(c.message) : QStringLiteral("<accepted>");
        EXPECT_EQ(thrownMessage<FormatError>([&] { SyncEventCodec::encodeV2(deleteWith(c.deletedAt)); }), expected);
    }
    // A valid envelope is made first and its payload swapped afterwards, because the encoder would
    // not produce one with the short deletion time. This shows that a receiver applies the rule as
    // well.
    const JsonObject envelope = SyncEventCodec::encodeV2(deleteWith("2024-05-01T09:30:00.000Z"));
    EXPECT_EQ(decodeRefusal(with(envelope, "payload", JsonObject{{"id", "A-7"}, {"deleted_at", "2024-05-01T09:30:00Z"}})),
              u"A sync delete requires a canonical UTC deleted_at.");
}

TEST(SyncEventCodec, CreatedAtFollowsTheVersionToTheMicrosecond)
{
    // Whole milliseconds give three decimals and other values six: 250000 microseconds become .250
    // and 250125 become .250125.
    EXPECT_EQ(SyncEventCodec::encodeV2(rating()).value("created_at"), JsonValue("2024-05-01T09:30:00.250Z"));
    EXPECT_EQ(SyncEventCodec::encodeV2(rating(ratingPayload(), "1714555800250125-0-dev-a1")).value("created_at"),
              JsonValue("2024-05-01T09:30:00.250125Z"));
    // The last instant accepted: 8,640,000,000,000,000,000 microseconds are exactly 100,000,000
    // days after the epoch. Years beyond 9999 are written with a sign and six digits. One
    // microsecond more still fits a signed 64-bit integer and parses as a version, so the limit
    // needs a check of its own.
    EXPECT_EQ(SyncEventCodec::createdAtFor(8'640'000'000'000'000'000LL), u"+275760-09-13T00:00:00.000Z");
    const QString beyond = QStringLiteral("8640000000000000001-0-dev-a1");
    EXPECT_EQ(thrownMessage<FormatError>([&] { SyncEventCodec::encodeV2(rating(ratingPayload(), beyond)); }),
              u"Sync version timestamp is out of range.");
    // The encoder refuses such a version, so the envelope is patched by hand. Its id is derived
    // again for the new version, which rules out a tenant mismatch as the cause. created_at still
    // holds the old time, and the range message shows that the limit is tested before the two are
    // compared.
    JsonObject envelope = SyncEventCodec::encodeV2(rating());
    const SyncVersion far = SyncVersion::parse(beyond);
    envelope.insert("version", beyond);
    envelope.insert("id", SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, u"P12", SyncEntityType::rating,
                                                     kTenant, far));
    EXPECT_EQ(decodeRefusal(envelope), u"Sync version timestamp is out of range.");
}

// The tenant is not written in this envelope. Decoding derives the event id for the accepted
// namespaces and looks for the one carried, so the id alone ties the event to a tenant.
TEST(SyncEventCodec, TheIdProvesTheTenant)
{
    const JsonObject envelope = SyncEventCodec::encodeV2(rating());
    EXPECT_EQ(SyncEventCodec::decodeV2(envelope, tenants()), rating());
    EXPECT_EQ(decodeRefusal(envelope, {QStringLiteral("another-clinic")}),
              u"Sync event ID does not match an authenticated tenant.");
    // The current namespace and an alias: an id made under either is accepted.
    EXPECT_EQ(SyncEventCodec::decodeV2(envelope, {QStringLiteral("old-alias"), kTenant}), rating());
    // The empty set is passed explicitly, which replaces the default of tenants(). Without an
    // accepted tenant decoding refuses the event instead of skipping the proof.
    EXPECT_EQ(decodeRefusal(envelope, {}), u"No authenticated tenant was accepted.");
    // Every accepted tenant is checked, also after one has matched.
    EXPECT_EQ(decodeRefusal(envelope, {kTenant, QStringLiteral(" padded")}),
              u"Accepted tenant namespaces must be canonical.");
    // Changing a field the id covers breaks the proof.
    const SyncVersion v = SyncVersion::parse(kVersion);
    // The same action, device, entity and version under another namespace give a different id.
    // With this id the envelope is refused for the usual tenants and accepted for another-clinic,
    // though nothing else in it has changed.
    const QString other = SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, u"P12", SyncEntityType::rating,
                                                     QStringLiteral("another-clinic"), v);
    EXPECT_EQ(decodeRefusal(with(envelope, "id", other)), u"Sync event ID does not match an authenticated tenant.");
    EXPECT_EQ(SyncEventCodec::decodeV2(with(envelope, "id", other), {QStringLiteral("another-clinic")}).id(), other);
}

TEST(SyncEventCodec, BytesPassThePreflightAndTheStrictReaderFirst)
{
    const QByteArray good = SyncEventCodec::encodeV2WithText(rating()).canonicalUtf8;
    EXPECT_EQ(SyncEventCodec::decodeV2Bytes(good, tenants()), rating());

    // The repeated key has the same value both times, so a lenient reader would take it without
    // any visible effect. The strict reader has to refuse it all the same.
    QByteArray repeated = good;
    repeated.replace("\"action\":\"upsert\",", "\"action\":\"upsert\",\"action\":\"upsert\",");
    QByteArray deep = good;
    deep.replace("\"rating\":5", "\"rating\":" + QByteArray(17, '[') + QByteArray(17, ']'));
    // The bytes C0 80 are an overlong UTF-8 form of the NUL character, which is not valid UTF-8.
    // They replace one letter inside a string, so the JSON around them stays well formed.
    QByteArray badUtf8 = good;
    badUtf8.replace("Asha", "A\xc0\x80ha");
    // 2,097,153 bytes are one more than 2 MiB. The truncated case loses just the final closing
    // brace.
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"repeated key", repeated},
        {"too deep", deep},
        {"overlong UTF-8", badUtf8},
        {"lone low surrogate", QByteArray(R"({"id":"\udc00"})")},
        {"too large", QByteArray(2'097'153, ' ')},
        {"truncated", good.left(good.size() - 1)},
        {"not JSON", QByteArray("action=upsert")},
    };
    for (const auto& c : cases)
        EXPECT_THROW(SyncEventCodec::decodeV2Bytes(c.bytes, tenants()), FormatError) << c.what;
}

// The verdict of the full read-back that the store used to run: the sender's encoding, then the
// receiver's byte path over its text. Empty when both accept.
QString readBackVerdict(const SyncEventRecord& record, const QString& tenant)
{
    // A refusal by the encoder is returned before the decoder runs, so the verdict is the first
    // fault in the order of sending and receiving. FormatError alone becomes a verdict; another
    // exception leaves the function and fails the test.
    try {
        const SyncEventCodec::EncodedEnvelope encoded = SyncEventCodec::encodeV2WithText(record);
        SyncEventCodec::decodeV2Bytes(encoded.canonicalUtf8, {tenant});
        return {};
    } catch (const FormatError& e) {
        return e.message();
    }
}

// The facts are claims about checks already made on the record. They may save work, but they must
// not change the verdict, which is why the test calls this once with default facts and once with
// those from factsOf.
QString receivableVerdict(const SyncEventRecord& record, const QString& tenant,
                          const SyncEventCodec::LocalRecordFacts& facts)
{
    try {
        SyncEventCodec::encodeV2Receivable(record, tenant, facts);
        return {};
    } catch (const FormatError& e) {
        return e.message();
    }
}

// What the event store can claim of a record: only what holds.
SyncEventCodec::LocalRecordFacts factsOf(const SyncEventRecord& record, const QString& tenant)
{
    SyncEventCodec::LocalRecordFacts facts;
    try {
        // Throws when the payload breaks its contract, and then the assignment below is not
        // reached and the fact keeps its default. Claiming the fact regardless would tell the
        // encoder that a faulty payload had been checked.
        SyncPayloadContracts::checkForStorage(record.action(), record.entityType(), record.payload(),
                                              record.schemaVersion());
        facts.payloadContractsChecked = true;
    } catch (const FormatError&) {
    }
    try {
        // Compares instead of assuming: for the record tested against another tenant the derived
        // id differs, and the fact is false. If the derivation itself throws, the fact is left
        // unclaimed.
        facts.idDerivedForTenant = SyncEventStore::eventIdFor(record.action(), record.sourceDeviceId(), record.entityId(),
                                                              record.entityType(), tenant, record.version())
            == record.id();
    } catch (const HalvyraError&) {
    }
    return facts;
}

// A setting can carry nested JSON as its value, which makes it the vehicle for the depth, number
// and size cases. The key serves both as entity id and as the payload's key so that the two agree.
SyncEventRecord settingWith(const JsonValue& value, const QString& key = QStringLiteral("clinic_profile_v1"))
{
    return makeRecord(SyncEntityType::sharedSetting, key, SyncAction::upsert, kVersion,
                      JsonObject{{QStringLiteral("key"), key}, {QStringLiteral("value"), value}});
}

// The count includes the innermost empty array, so 1 gives [] and 3 gives [[[]]]. The loop starts
// at 1 for that reason.
JsonValue nestedArrays(int levels)
{
    JsonValue v = JsonArray();
    for (int i = 1; i < levels; ++i)
        v = JsonArray{v};
    return v;
}

// The cheaper receiver check gives the full read-back's verdict on every record, with and without
// the facts a writer may claim; on the ones both accept it writes the same text, and the payload's
// range in it is the payload's own canonical text.
TEST(SyncEventCodec, TheReceivableEncodingGivesTheReadBacksVerdicts)
{
    // Builds the string from single UTF-16 units, which allows lone and reversed surrogates that a
    // normal text literal cannot express.
    const auto text = [](std::initializer_list<char16_t> units) {
        QString out;
        for (const char16_t u : units)
            out.append(QChar(u));
        return out;
    };
    const auto ratingNamed = [](const QString& name) {
        JsonObject p = ratingPayload();
        p.insert(QStringLiteral("patient_name"), name);
        return rating(p);
    };
    JsonObject extraKey = ratingPayload();
    extraKey.insert(QString(QChar(0xD800)), 1);
    const SyncEventRecord good = rating();
    const SyncVersion v = good.version();
    const QString unicodeEscape = QStringLiteral("\\ud800 and \\\"");
    // The accepted flag states the outcome independently, so both routes being wrong in the same
    // way still fails. Several cases sit at a limit: 15 nested arrays pass and 16 do not; 400,000
    // control characters grow to six bytes each, 2,400,000 in all; three strings of 699,000
    // characters come to 2,097,010 bytes with their quotes, commas and brackets, which leaves 142
    // bytes below 2 MiB, less than the envelope needs.
    const struct {
        const char* what;
        SyncEventRecord record;
        QString tenant;
        bool accepted;
    } cases[] = {
        {"plain rating", good, kTenant, true},
        {"lone high surrogate", ratingNamed(text({u'A', 0xD800, u'b'})), kTenant, false},
        {"lone low surrogate", ratingNamed(text({u'A', 0xDC00})), kTenant, false},
        {"high surrogate at the end", ratingNamed(text({u'A', 0xD800})), kTenant, false},
        {"high surrogate before a control character", ratingNamed(text({0xD800, u'\n'})), kTenant, false},
        {"reversed pair", ratingNamed(text({0xDC00, 0xD800})), kTenant, false},
        {"proper pair, Devanagari, controls", ratingNamed(text({0xD83D, 0xDE00, 0x0926, 0x0001, u'\t', 0x007F})), kTenant, true},
        {"escapes spelt out in the text", ratingNamed(unicodeEscape), kTenant, true},
        {"lone surrogate in a key", rating(extraKey), kTenant, false},
        {"lone surrogate in a setting's nested key", settingWith(JsonObject{{QString(QChar(0xDFFF)), 1}}), kTenant, false},
        {"tenant with a blank", good, QStringLiteral(" clinic-tenant-7f3a"), false},
        {"another tenant", good, QStringLiteral("another-clinic"), false},
        {"empty tenant", good, QString(), false},
        {"contract fault first", raw(good.id(), SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3,
                                     JsonObject{{"patient_id", "P12"}}),
         kTenant, false},
        {"id of another tenant", raw(SyncEventStore::eventIdFor(SyncAction::upsert, kDevice, u"P12", SyncEntityType::rating,
                                                                u"another-clinic", v),
                                     SyncEntityType::rating, "P12", SyncAction::upsert, v, kDevice, 3, ratingPayload()),
         kTenant, false},
        {"a delete", deleteWith("2024-05-01T09:30:00.000Z"), kTenant, true},
        {"a delete without milliseconds", deleteWith("2024-05-01T09:30:00Z"), kTenant, false},
        {"nested schema_version key", settingWith(JsonObject{{"schema_version", 9}, {"payload", "x"}}), kTenant, true},
        {"integers at the ends", settingWith(JsonArray{JsonValue(std::numeric_limits<qint64>::min()),
                                                       JsonValue(std::numeric_limits<qint64>::max()), 0}),
         kTenant, true},
        {"reals", settingWith(JsonArray{0.5, -0.0, 1e300, 1e21, 123456789012345680000.0, 2.2250738585072014e-308}),
         kTenant, true},
        {"a subnormal real", settingWith(JsonArray{5e-324}), kTenant, true},
        {"a real and a lone surrogate", settingWith(JsonArray{JsonValue(0.5), JsonValue(text({0xD800}))}), kTenant, false},
        {"deepest array", settingWith(nestedArrays(15)), kTenant, true},
        {"one level too deep", settingWith(nestedArrays(16)), kTenant, false},
        // Payloads within the limits on their own that the envelope around them takes past one.
        {"tokens past the limit in the envelope", settingWith(JsonArray(std::vector<JsonValue>(
                                                      8, JsonArray(std::vector<JsonValue>(4'094, JsonValue(7)))))),
         kTenant, false},
        {"control characters that escape past the event limit", settingWith(QString(400'000, QChar(0x01))), kTenant, false},
        {"an event over the event limit", settingWith(JsonArray{QString(699'000, u'x'), QString(699'000, u'y'),
                                                               QString(699'000, u'z')}),
         kTenant, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString expected = readBackVerdict(c.record, c.tenant);
        // Tests the reference itself before anything is compared with it, and prints its message
        // if a record expected to pass was refused.
        EXPECT_EQ(expected.isEmpty(), c.accepted) << expected.toStdString();
        // Compares whole messages, so a record with more than one fault must report the same one
        // on both routes. With default facts the encoder has no claims to rely on.
        EXPECT_EQ(receivableVerdict(c.record, c.tenant, {}), expected);
        EXPECT_EQ(receivableVerdict(c.record, c.tenant, factsOf(c.record, c.tenant)), expected);
        // A refused record has no envelope, so the comparison of texts below applies to accepted
        // ones.
        if (!expected.isEmpty())
            continue;
        const SyncEventCodec::ReceivableEnvelope encoded =
            SyncEventCodec::encodeV2Receivable(c.record, c.tenant, factsOf(c.record, c.tenant));
        EXPECT_EQ(encoded.canonicalUtf8, SyncEventCodec::encodeV2WithText(c.record).canonicalUtf8);
        // The payload's bytes are a range of the envelope text and must equal an encoding of the
        // payload alone. The case with nested schema_version and payload keys guards this: a range
        // found by searching for a key name could start or end at the inner one.
        EXPECT_EQ(encoded.payloadUtf8(), SyncCanonicalJson::encodeUtf8(c.record.payload()));
    }
}
} // namespace
