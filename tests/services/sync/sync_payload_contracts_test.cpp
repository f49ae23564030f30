/*
 * Drives both directions of the sync payload contract: decodeForStorage turns a payload into a
 * stored row, while encodeUpsert and encodeDelete turn stored values into payloads. Inputs start
 * complete, built from the contract's own field lists, and each case then spoils one thing, so the
 * exact exception text shows which rule fired. Most cases share no state. The exceptions are the
 * clinical-resource fixture, which installs and removes an extensions decoder around each test,
 * and the last test, which swaps the opt-out canonicalizer and leaves the messaging codec
 * installed.
 */
#include "runtime/format_error.h"
#include "runtime/unsupported_error.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/compression_engine.h"
#include "services/sync/sync_payload_contracts.h"
#include "support/thrown_message.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

namespace {
using namespace synctest;
using C = SyncPayloadContracts;
using T = SyncEntityType;

// A payload holding every field of the set, each null except the given ones.
JsonObject payloadOf(T type, std::int64_t version, std::initializer_list<JsonObject::Member> values = {})
{
    // The names come from the contract itself, so the result has no missing or unknown field until
    // a test adds or removes one.
    JsonObject p;
    for (const QString& f : C::upsertFieldsFor(type, version))
        p.insert(f, JsonValue());
    // Runs after the nulls so that a given value replaces its null. A name outside the set is
    // added as an extra: a version-3 bill has 21 fields, and {"extra", 1} makes it 22.
    for (const auto& [k, v] : values)
        p.insert(k, v);
    return p;
}

// Copies the values as they are, nulls included. A null column still counts as present in the
// field checks; only a removed one is reported as missing.
SyncStoredRow rowOf(const JsonObject& payload)
{
    SyncStoredRow row;
    for (const auto& [k, v] : payload)
        row.insert(k, v);
    return row;
}

TEST(SyncPayloadContracts, FieldSetsPerTypeAndVersion)
{
    // The counts pin each contract: a field added to or dropped from a set fails here first.
    // Appointments differ most between versions, with 26 fields against 9, while bills, ratings,
    // message logs and settings keep the same count.
    const struct {
        T type;
        int v3;
        int v2;
        const char* idField;
    } cases[] = {
        {T::patient, 34, 27, "patient_number"}, {T::bill, 21, 21, "id"},       {T::appointment, 26, 9, "id"},
        {T::document, 11, 10, "id"},           {T::rating, 7, 7, "patient_id"}, {T::messageLog, 8, 8, "sync_id"},
        {T::sharedSetting, 2, 2, "key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(C::upsertFieldsFor(c.type).size(), c.v3) << c.type.entityType().toStdString();
        EXPECT_EQ(C::upsertFieldsFor(c.type, 2).size(), c.v2);
        // Version 1 shares the version-2 list, and a version above 3 falls back to the version-3
        // list instead of being refused.
        EXPECT_EQ(C::upsertFieldsFor(c.type, 1), C::upsertFieldsFor(c.type, 2));
        EXPECT_EQ(C::upsertFieldsFor(c.type, 7), C::upsertFieldsFor(c.type, 3));
        EXPECT_EQ(C::canonicalIdField(c.type), QLatin1String(c.idField));
        // The canonical ID field is also the first entry of the list, so the order of the list is
        // part of the contract.
        EXPECT_EQ(C::upsertFieldsFor(c.type).front(), QLatin1String(c.idField));
    }
    // Kept out of the table above because clinical resources have no version-2 set; asking for one
    // throws, as checked below.
    EXPECT_EQ(C::upsertFieldsFor(T::clinicalResource).size(), 22);
    EXPECT_EQ(C::upsertFieldsFor(T::patientErasureBarrier), QStringList({"patient_id", "erased_at"}));
    EXPECT_EQ(C::canonicalIdField(T::patientErasureBarrier), u"patient_id");
    // These thirteen fields plus deleted_at make the fourteen members of a clinical-resource
    // delete payload.
    EXPECT_EQ(C::clinicalResourceDeleteIdentityFields().size(), 13);
    EXPECT_EQ(C::coreEnvelopeNames().size(), 20);
    // Comparing QStringLists compares order as well as names, so moving a field fails this check
    // too.
    EXPECT_EQ(C::upsertFieldsFor(T::appointment, 2),
              QStringList({"id", "patient_id", "patient_name", "patient_mobile", "appointment_date", "notes",
                           "created_at", "updated_at", "deleted_at"}));

    EXPECT_EQ(thrownMessage<FormatError>([] { C::upsertFieldsFor(T::batchManifest); }),
              u"Batch manifests have no legacy domain payload contract.");
    EXPECT_EQ(thrownMessage<FormatError>([] { C::canonicalIdField(T::batchManifest); }), u"Batch manifests have no legacy domain ID field.");
    EXPECT_EQ(thrownMessage<FormatError>([] { C::upsertFieldsFor(T::clinicalResource, 2); }),
              u"Clinical-resource payloads require sync schema version 3 or later.");
    // The payload is empty, yet the message is about the version: the version is judged before
    // missing fields are looked for.
    EXPECT_EQ(thrownMessage<FormatError>([] { C::decodeForStorage(SyncAction::upsert, T::patientErasureBarrier, {}, 2); }),
              u"Patient-erasure barriers require sync schema version 3 or later.");
    EXPECT_EQ(thrownMessage<FormatError>([] { C::decodeForStorage(SyncAction::upsert, T::rating, {}, 0); }),
              u"Unsupported sync schema version 0.");
    // Encoding refuses version 4, whereas decoding accepts later versions; the rating delete
    // decoded at version 5 in the next test gets as far as its field check.
    EXPECT_EQ(thrownMessage<FormatError>([] { C::encodeUpsert(T::rating, {}, 4); }), u"Unsupported sync schema version 4.");
}

TEST(SyncPayloadContracts, FieldChecksByVersion)
{
    // Version 2 payloads carry exactly the version-2 set; version 3 allows more.
    const JsonObject v2WithAllergies = payloadOf(T::patient, 2, {{"patient_number", "P1"}, {"allergies", "Dust"}});
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::patient, v2WithAllergies, 2); }),
              u"Invalid patient v2 fields; missing=[] unknown=[allergies].");
    // The same 28 members pass at version 3 although that set has 34. Newer fields may be absent
    // there, but the rating case below shows that absent older ones are still refused.
    EXPECT_EQ(C::decodeForStorage(SyncAction::upsert, T::patient, v2WithAllergies, 3).value("allergies").json(),
              JsonValue("Dust"));

    const JsonObject appointmentV2 = payloadOf(T::appointment, 2, {{"id", "A-1"}});
    const SyncStoredRow stored = C::decodeForStorage(SyncAction::upsert, T::appointment, appointmentV2, 3);
    // The nine version-2 fields stay nine. Fields the sender did not have are left out of the row,
    // not filled with null, so "not sent" stays distinct from "sent as null".
    EXPECT_EQ(stored.size(), 9);
    EXPECT_FALSE(stored.contains("note_plan"));

    const JsonObject billExtra = payloadOf(T::bill, 3, {{"id", "B-1"}, {"services", JsonObject()}, {"extra", 1}});
    // At version 3 an unknown member is dropped before it can reach a row as a column name; at
    // version 2 the same payload is refused.
    EXPECT_FALSE(C::decodeForStorage(SyncAction::upsert, T::bill, billExtra, 3).contains("extra"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::bill, billExtra, 2); }),
              u"Invalid bill v2 fields; missing=[] unknown=[extra].");

    JsonObject missing = payloadOf(T::rating, 3);
    missing.remove("rating");
    missing.remove("patient_name");
    // All missing names are gathered into one message, and their order there does not follow the
    // order of removal.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::rating, missing, 3); }),
              u"Invalid rating v3 payload; missing=[patient_name, rating].");
    // A delete needs its ID field and deleted_at and none of the other upsert fields. The message
    // carries the version passed in, here 5.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::delete_, T::rating, JsonObject{{"patient_id", "P1"}}, 5); }),
              u"Invalid rating v5 payload; missing=[deleted_at].");

    // Encoding checks the row from version 2, less the local-only columns.
    SyncStoredRow row = rowOf(payloadOf(T::rating, 3, {{"patient_id", "P1"}}));
    // A local-only column is neither reported as unknown nor sent: the row holds eight columns and
    // the payload has seven.
    row.insert("display_number", "P1");
    EXPECT_EQ(C::encodeUpsert(T::rating, row).size(), 7);
    row.insert("bogus", 1);
    row.remove("rated_at");
    // The message lists both faults at once but leaves out display_number, which stays exempt. It
    // says v2 although the call names no version.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::rating, row); }),
              u"Invalid rating v2 fields; missing=[rated_at] unknown=[bogus].");
    // Seven fields less rated_at leaves six. Version 1 raises no error for the missing field and
    // drops bogus and display_number.
    EXPECT_EQ(C::encodeUpsert(T::rating, row, 1).size(), 6) << "version 1 takes what the row has";
}

TEST(SyncPayloadContracts, VersionOneReadsTheOtherSpelling)
{
    // Bills are stored under camelCase names and ratings under snake_case ones, so each sample is
    // written in the opposite style. Most fields are absent, which version 1 also accepts.
    const JsonObject bill{{"id", "B-1"}, {"patient_id", "P7"}, {"patient_name", "Ravi"}, {"is_seen", true},
                          {"invoice_no", "I-9"}, {"services", "{\"a\":1}"}};
    const SyncStoredRow stored = C::decodeForStorage(SyncAction::upsert, T::bill, bill, 1);
    EXPECT_EQ(stored.value("patientId").json(), JsonValue("P7"));
    EXPECT_EQ(stored.value("patientName").json(), JsonValue("Ravi"));
    EXPECT_EQ(stored.value("isSeen").json(), JsonValue(true));
    EXPECT_EQ(stored.value("invoiceNo").json(), JsonValue("I-9"));
    EXPECT_EQ(stored.value("services").json(), JsonValue("{\"a\":1}")) << "version-1 text is kept as it came";
    // The value moves to the stored name; keeping both spellings would leave a column the bill
    // contract does not list.
    EXPECT_FALSE(stored.contains("patient_id"));

    const JsonObject rating{{"patientId", "P7"}, {"ratedAt", "2024-05-01"}, {"rating", 4}};
    const SyncStoredRow r = C::decodeForStorage(SyncAction::upsert, T::rating, rating, 1);
    EXPECT_EQ(r.value("patient_id").json(), JsonValue("P7"));
    EXPECT_EQ(r.value("rated_at").json(), JsonValue("2024-05-01"));
    // Only the first 27 characters are compared, enough to show that version 2 refuses the
    // spelling without repeating the long list of names.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::bill, bill, 2); }).left(27),
              u"Invalid bill v2 fields; mis");
}

TEST(SyncPayloadContracts, CanonicalAge)
{
    // Text is trimmed and judged by value, not length: " 007 " gives 7, and 21 zeros before a 1
    // still give 1. Blank text means null. 9223372036854775807 is the largest signed 64-bit value,
    // so the next number is refused. Only ASCII digits count, and a double, a bool or a blob is
    // refused even when it looks like 42. The result column is read only where message is null.
    const struct {
        SyncStoredValue input;
        JsonValue result;
        const char* message;
    } cases[] = {
        {SyncStoredValue(), JsonValue(), nullptr},
        {" 007 ", 7, nullptr},
        {"", JsonValue(), nullptr},
        {"  ", JsonValue(), nullptr},
        {42, 42, nullptr},
        {0, 0, nullptr},
        {"9223372036854775807", qint64(9223372036854775807LL), nullptr},
        {QString(21, u'0') + u'1', 1, nullptr},
        {"9223372036854775808", JsonValue(), "Age is outside the signed-64-bit range."},
        {"10000000000000000000", JsonValue(), "Age is outside the signed-64-bit range."},
        {"4x", JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {"-1", JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {"\u0664\u0662", JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {-1, JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {42.0, JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {true, JsonValue(), "Age must be a nonnegative decimal integer or null."},
        {SyncStoredValue::blob("42"), JsonValue(), "Age must be a nonnegative decimal integer or null."},
    };
    for (const auto& c : cases) {
        if (c.message)
            EXPECT_EQ(thrownMessage<FormatError>([&] { C::canonicalAge(c.input); }), QLatin1String(c.message));
        else
            EXPECT_EQ(C::canonicalAge(c.input), c.result);
    }
    // From version 2 a payload's age must already be an integer.
    const JsonObject p = payloadOf(T::patient, 2, {{"patient_number", "P1"}, {"age", "42"}});
    // The text "42" is refused here and converted to 42 at version 1 below, so the lenient reading
    // belongs to the oldest payloads alone.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::patient, p, 2); }),
              u"age must be a canonical integer or null.");
    EXPECT_EQ(C::decodeForStorage(SyncAction::upsert, T::patient, p, 1).value("age").json(), JsonValue(42));
    // 3.0 is a whole number but arrives as a floating value, which the check refuses; bills use
    // the same rule under their own field name.
    const JsonObject bill = payloadOf(T::bill, 3, {{"id", "B"}, {"patientAge", 3.0}, {"services", JsonObject()}});
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::bill, bill, 3); }),
              u"patientAge must be a canonical integer or null.");
}

TEST(SyncPayloadContracts, PatientValueForms)
{
    // Starts each case from a complete patient, so the value under test is the only thing that can
    // be refused.
    const auto decodePatient = [](std::initializer_list<JsonObject::Member> values) {
        JsonObject p = payloadOf(T::patient, 3, {{"patient_number", "P1"}});
        for (const auto& [k, v] : values)
            p.insert(k, v);
        return C::decodeForStorage(SyncAction::upsert, T::patient, p, 3);
    };
    // A blank phone becomes empty text, unlike a blank national ID, which becomes null a few lines
    // below.
    EXPECT_EQ(decodePatient({{"mobile_number", "  "}}).value("mobile_number").json(), JsonValue(""));
    // The space and the leading 0 are dropped and 91 is put in front: 098765 43210 becomes
    // 919876543210.
    EXPECT_EQ(decodePatient({{"contact_number", "098765 43210"}}).value("contact_number").json(),
              JsonValue("919876543210"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodePatient({{"secondary_mobile", "call me"}}); }), u"patient_phone_invalid");
    // The digits would be valid as text, but a JSON number is not accepted as a phone.
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodePatient({{"mobile_number", 9876543210LL}}); }), u"patient_phone_invalid");
    // Twelve digits go in and four are stored, so the full number does not reach the row. Any
    // length other than 4 or 12 is refused, as with the five digits below.
    EXPECT_EQ(decodePatient({{"national_id", "123412341234"}}).value("national_id").json(), JsonValue("1234"));
    EXPECT_EQ(decodePatient({{"national_id", " "}}).value("national_id").json(), JsonValue());
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodePatient({{"national_id", "12345"}}); }),
              u"National ID must be blank, 4 ASCII digits, or 12 ASCII digits");

    // Long texts are plain text in payloads and zlib blobs when stored.
    const QString notes = QString::fromUtf16(u"\u0930\u094b\u0917\u0940 \u2014 fever for 3 days");
    const SyncStoredValue stored = decodePatient({{"patient_notes", notes}}).value("patient_notes");
    ASSERT_TRUE(stored.isBlob());
    // Decompressing gives back the exact text; the Devanagari letters and the dash would show any
    // loss in the character encoding.
    EXPECT_EQ(CompressionEngine::decompressTextStrict(*stored.blobPtr()), notes);
    // Empty text is stored as a blob of zero bytes, neither null nor a compressed empty stream.
    EXPECT_EQ(decodePatient({{"remarks", ""}}).value("remarks"), SyncStoredValue::blob(QByteArray()));
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodePatient({{"diagnosis", 5}}); }), u"diagnosis must be logical text.");
}

TEST(SyncPayloadContracts, CompressedTextsLeaveTheRowOnlyWhenTheyDecode)
{
    SyncStoredRow row = rowOf(payloadOf(T::patient, 3, {{"patient_number", "P1"}}));
    row.insert("address", SyncStoredValue::blob(CompressionEngine::compressText(QStringLiteral("12 MG Road"))));
    // A compressed column may also hold its bytes as a list of integers; encoding reads that list
    // like a blob.
    row.insert("remarks", JsonArray{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}); // zlib of "" as a byte list
    const JsonObject payload = C::encodeUpsert(T::patient, row);
    EXPECT_EQ(payload.value("address"), JsonValue("12 MG Road"));
    EXPECT_EQ(payload.value("remarks"), JsonValue(""));

    // A damaged blob is refused: sending it as empty text would erase the note on
    // every other device.
    QByteArray damaged = CompressionEngine::compressText(QStringLiteral("Allergic to sulfa drugs"));
    // Flips bits in the second-last byte, which in a zlib stream belongs to the closing checksum.
    // The compressed text itself is untouched, so only a decoder that verifies the checksum
    // notices.
    damaged[damaged.size() - 2] = char(damaged[damaged.size() - 2] ^ 0x55);
    row.insert("medical_history", SyncStoredValue::blob(damaged));
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::patient, row); }), u"compressed_patient_text_invalid");
    // 300 does not fit in a byte, so the list is refused as the wrong kind of value and not as a
    // damaged stream.
    row.insert("medical_history", JsonArray{300});
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::patient, row); }), u"medical_history must be text or a compressed BLOB.");
    row.insert("medical_history", 12);
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::patient, row); }), u"medical_history must be text or a compressed BLOB.");
    // Puts the column back to null so that locality is the only bad value left; otherwise the
    // earlier message would appear again.
    row.insert("medical_history", nullptr);
    // Locality is not one of the compressed texts, so its blob is not unpacked and fails on the
    // way to JSON, which has no byte type.
    row.insert("locality", SyncStoredValue::blob("raw"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::patient, row); }), u"Unsupported canonical JSON value ByteArray.");
}

TEST(SyncPayloadContracts, BillServices)
{
    const auto billRow = [](const SyncStoredValue& services) {
        SyncStoredRow row = rowOf(payloadOf(T::bill, 3, {{"id", "B-1"}}));
        row.insert("services", services);
        return row;
    };
    // Blank text in the row counts as a bill without services and is sent as an empty object.
    EXPECT_EQ(C::encodeUpsert(T::bill, billRow(" ")).value("services"), JsonValue(JsonObject()));
    EXPECT_EQ(C::encodeUpsert(T::bill, billRow("{\"xray\":500}")).value("services"),
              JsonValue(JsonObject{{"xray", 500}}));
    // Two messages divide the failures: text that parses to something other than an object is not
    // a logical map, while text that cannot be parsed does not contain a JSON object.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::bill, billRow("[1]")); }), u"services must be a logical map.");
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::bill, billRow("{oops")); }), u"services must contain a JSON object.");
    // A repeated key is refused outright, so neither 1 nor 2 is silently picked.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::bill, billRow("{\"a\":1,\"a\":2}")); }),
              u"services must contain a JSON object.");
    // Forty nested arrays are well-formed JSON, yet they get the parse message and not the one [1]
    // gets: the reader refuses nesting this deep.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::bill, billRow(QString(40, u'[') + QString(40, u']'))); }),
              u"services must contain a JSON object.");
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeUpsert(T::bill, billRow(5)); }), u"services must be a logical map.");

    // Passes the version to both the builder and the decoder, so the field set matches and only
    // services can fail.
    const auto decodeBill = [](const JsonValue& services, std::int64_t version) {
        const JsonObject p = payloadOf(T::bill, version, {{"id", "B-1"}, {"services", services}});
        return C::decodeForStorage(SyncAction::upsert, T::bill, p, version).value("services").json();
    };
    // Stored as compact JSON text with the members in the order they came.
    EXPECT_EQ(decodeBill(JsonObject{{"scan", 1.5}, {"consult", 300}}, 3), JsonValue("{\"scan\":1.5,\"consult\":300}"));
    // JSON text is accepted from a stored row but not from a version-3 payload, where services
    // must already be an object.
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodeBill("{\"a\":1}", 3); }), u"services must be a logical map.");
    // Version 1 keeps its services text unchanged, but still has to be able to parse it.
    EXPECT_EQ(thrownMessage<FormatError>([&] { decodeBill("{bad", 1); }), u"services must contain a JSON object.");
}

TEST(SyncPayloadContracts, MediaReferencesStayInsideTheClinicMedia)
{
    const QString hash(64, u'a');
    const auto document = [&](const JsonValue& path, const JsonValue& contentHash) {
        return payloadOf(T::document, 3, {{"id", "D-1"}, {"file_path", path}, {"media_content_hash", contentHash}});
    };
    // The hash decides whether the path is checked: C:/Users/x/scan.pdf passes with a null hash
    // and fails with one. With a hash the path must be relative, free of .. steps in either slash
    // style, and must not be empty, hold a NUL, name the clinic database's files or be
    // text_payload. The hash must be 64 lowercase hex digits, so 64 capitals, 63 letters or a
    // number fail.
    const struct {
        JsonValue path;
        JsonValue hash;
        bool ok;
    } cases[] = {
        {"CLINIC/P1/2024-05-01/documents/scan.pdf", hash, true},
        {"C:/Users/x/scan.pdf", JsonValue(), true},
        {"C:/Users/x/scan.pdf", hash, false},
        {"c:scan.pdf", hash, false},
        {"/etc/passwd", hash, false},
        {"\\\\server\\share\\x", hash, false},
        {"CLINIC/../../x", hash, false},
        {"CLINIC\\..\\x", hash, false},
        {"text_payload", hash, false},
        {"CLINIC/Clinic_Local.db-wal", hash, false},
        {"", hash, false},
        {QStringView(u"a\u0000b", 3).toString(), hash, false},
        {5, hash, false},
        {"CLINIC/x.pdf", QString(64, u'A'), false},
        {"CLINIC/x.pdf", QString(63, u'a'), false},
        {"CLINIC/x.pdf", 5, false},
    };
    for (const auto& c : cases) {
        // All refusals share one text, so the path is printed on failure to identify the case; an
        // accepted payload shows up as <accepted>.
        const QString r = thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::document, document(c.path, c.hash), 3); });
        EXPECT_EQ(r, c.ok ? QStringLiteral("<accepted>") : QStringLiteral("media_version_reference_invalid"))
            << c.path.toString().toStdString();
    }
    // A patient photo path without a hash gets an explicit null hash.
    JsonObject patient = payloadOf(T::patient, 2, {{"patient_number", "P1"}, {"profile_photo_path", "a.jpg"}});
    const SyncStoredRow stored = C::decodeForStorage(SyncAction::upsert, T::patient, patient, 2);
    // Presence and null are asserted separately: an absent column says nothing about the hash, an
    // explicit null says there is none.
    ASSERT_TRUE(stored.contains("profile_photo_content_hash"));
    EXPECT_TRUE(stored.value("profile_photo_content_hash").isNull());
    // Encoding at version 3 fills the missing hash column with null as well.
    SyncStoredRow row = rowOf(payloadOf(T::document, 2, {{"id", "D-1"}}));
    EXPECT_TRUE(C::encodeUpsert(T::document, row).contains("media_content_hash"));
}

// Clinical-resource payloads are tested with an extensions decoder in place. It is installed
// before each test and removed afterwards, so tests outside this fixture do not come to depend on
// it.
class ClinicalResourceContracts : public ::testing::Test {
protected:
    void SetUp() override { installTestExtensionsDecoder(); }
    void TearDown() override { removeTestExtensionsDecoder(); }
    // Static so that the lambdas without captures in the tests below can call it. The extensions
    // start as an empty object, and extra members replace or add to the defaults.
    static JsonObject payload(std::initializer_list<JsonObject::Member> extra = {})
    {
        JsonObject p = payloadOf(T::clinicalResource, 3, {{"id", "CR-1"}, {"extensions_json", "{}"}});
        for (const auto& [k, v] : extra)
            p.insert(k, v);
        return p;
    }
};

TEST_F(ClinicalResourceContracts, ExtraKeysBecomeCanonicalExtensions)
{
    const SyncStoredRow stored = C::decodeForStorage(
        SyncAction::upsert, T::clinicalResource,
        payload({{"extensions_json", "{\"b\":1}"}, {"zeta", JsonObject{{"y", 2}, {"x", 1}}}, {"alpha", true},
                 {"updated_at", "2024-05-01"}}),
        3);
    // b comes from the extensions text, alpha and zeta from the top level. Keys are sorted at
    // every depth, so zeta's y and x change places too.
    EXPECT_EQ(stored.value("extensions_json").json(), JsonValue("{\"alpha\":true,\"b\":1,\"zeta\":{\"x\":1,\"y\":2}}"));
    EXPECT_FALSE(stored.contains("zeta"));
    // updated_at is dropped altogether; the expected text above shows that it is not moved into
    // the extensions either.
    EXPECT_FALSE(stored.contains("updated_at"));
    // Not every extra key may become an extension: payload is refused where zeta and alpha were
    // taken in.
    EXPECT_EQ(thrownMessage<FormatError>([] { C::decodeForStorage(SyncAction::upsert, T::clinicalResource, payload({{"payload", 1}}), 3); }),
              u"clinical_resource_extensions_shadow");
    // With b given as 1 in the extensions and 2 at the top level, the payload is refused; neither
    // value wins.
    EXPECT_EQ(thrownMessage<FormatError>([] {
                  C::decodeForStorage(SyncAction::upsert, T::clinicalResource,
                                      payload({{"extensions_json", "{\"b\":1}"}, {"b", 2}}), 3);
              }),
              u"clinical_resource_extensions_shadow");
    EXPECT_EQ(thrownMessage<FormatError>([] {
                  C::decodeForStorage(SyncAction::upsert, T::clinicalResource, payload({{"extensions_json", 5}}), 3);
              }),
              u"clinical_resource_extensions_invalid");
    JsonObject noExtensions = payload();
    noExtensions.remove("extensions_json");
    // Without extensions and without extra keys the column stays absent; no empty object is made
    // up for it.
    EXPECT_FALSE(C::decodeForStorage(SyncAction::upsert, T::clinicalResource, noExtensions, 3).contains("extensions_json"));
}

TEST_F(ClinicalResourceContracts, DeletesCarryTheStoredIdentity)
{
    SyncStoredRow identity;
    // Gives each field its own value, such as actor_user_id-value, while id must equal the entity
    // ID passed to encodeDelete.
    for (const QString& f : C::clinicalResourceDeleteIdentityFields())
        identity.insert(f, f == u"id" ? JsonValue("CR-1") : JsonValue(f + QStringLiteral("-value")));
    const JsonObject p = C::encodeDelete(QStringLiteral("2024-05-01T09:30:00.000000Z"), QStringLiteral("CR-1"),
                                         T::clinicalResource, identity);
    EXPECT_EQ(p.size(), 14);
    EXPECT_EQ(p.value("deleted_at"), JsonValue("2024-05-01T09:30:00.000000Z"));
    // Decoding keeps all fourteen members, whereas a patient delete is cut down to two.
    EXPECT_EQ(C::decodeForStorage(SyncAction::delete_, T::clinicalResource, p, 3).size(), 14);

    EXPECT_EQ(thrownMessage<FormatError>([] { C::encodeDelete("2024-05-01", "CR-1", T::clinicalResource); }),
              u"Clinical-resource delete requires immutable envelope identity.");
    SyncStoredRow partial = identity;
    partial.remove("actor_user_id");
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeDelete("2024-05-01", "CR-1", T::clinicalResource, partial); }),
              u"Clinical-resource delete identity is incomplete.");
    // A complete identity is not enough: its id, CR-1, has to match the entity being deleted,
    // CR-2.
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeDelete("2024-05-01", "CR-2", T::clinicalResource, identity); }),
              u"Clinical-resource delete identity does not match its entity ID.");
}

TEST(SyncPayloadContracts, DeleteRules)
{
    EXPECT_EQ(C::encodeDelete("2024-05-01T09:30:00.000Z", "messaging_send_log_v1", T::sharedSetting),
              (JsonObject{{"key", "messaging_send_log_v1"}, {"deleted_at", "2024-05-01T09:30:00.000Z"}}));
    // The delete is keyed by the type's own ID field. The time "t" is accepted, so deleted_at is
    // checked for being blank, not for being a date.
    EXPECT_EQ(C::encodeDelete("t", "P1", T::patient), (JsonObject{{"patient_number", "P1"}, {"deleted_at", "t"}}));
    // Some records may not be deleted whatever the time given: two setting keys and the erasure
    // barriers. For the rest, blank includes the ideographic space U+3000, not just ASCII spaces.
    const struct {
        const char* id;
        const char* deletedAt;
        T type;
        const char* message;
    } cases[] = {
        {"messaging_opt_out_v1", "t", T::sharedSetting, "Messaging opt-outs cannot be deleted; remove one number at a time."},
        {"dental_module_manifest_v2", "t", T::sharedSetting, "Signed dental-module manifests are disabled by a later receipt."},
        {"P1", "t", T::patientErasureBarrier, "Patient-erasure barriers cannot be deleted."},
        {" ", "t", T::bill, "Delete payload requires a canonical ID and deleted_at."},
        {"B-1", "\u3000", T::bill, "Delete payload requires a canonical ID and deleted_at."},
        {"X", "t", T::batchManifest, "Batch manifests have no legacy domain ID field."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(thrownMessage<FormatError>([&] { C::encodeDelete(QString::fromUtf8(c.deletedAt), QString::fromUtf8(c.id), c.type); }),
                  QLatin1String(c.message))
            << c.id;
    // The opt-out rule holds for received deletes as well, so a peer cannot remove the list by
    // sending what encodeDelete refuses to build.
    EXPECT_EQ(thrownMessage<FormatError>([] {
                  C::decodeForStorage(SyncAction::delete_, T::sharedSetting,
                                      JsonObject{{"key", "messaging_opt_out_v1"}, {"deleted_at", "t"}}, 3);
              }),
              u"Messaging opt-outs cannot be deleted; remove one number at a time.");
    EXPECT_EQ(thrownMessage<FormatError>([] {
                  C::decodeForStorage(SyncAction::delete_, T::patientErasureBarrier,
                                      JsonObject{{"patient_id", "P1"}, {"deleted_at", "t"}}, 3);
              }),
              u"Patient-erasure barriers are upsert-only.");
    // A delete keeps its values exactly as they came.
    const SyncStoredRow d = C::decodeForStorage(SyncAction::delete_, T::patient,
                                                JsonObject{{"patient_number", " p1"}, {"deleted_at", 5}, {"x", 1}}, 3);
    // The leading space and the numeric deleted_at survive, since the phone, age and text rules
    // for upserts do not run here. Only the unknown x is dropped.
    EXPECT_EQ(d, (SyncStoredRow{{"patient_number", " p1"}, {"deleted_at", 5}}));
}

TEST(SyncPayloadContracts, SharedSettingValuesAreCanonicalised)
{
    const auto setting = [](const char* key, const JsonValue& value) {
        return JsonObject{{"key", key}, {"value", value}};
    };
    const SyncStoredRow sendLog = C::decodeForStorage(
        SyncAction::upsert, T::sharedSetting,
        setting("messaging_send_log_v1", "{\"count\":0,\"lastSentMs\":0,\"day\":\"\"}"), 3);
    // Members are rewritten in the fixed order day, count, lastSentMs, so devices holding the same
    // values store the same text.
    EXPECT_EQ(sendLog.value("value").json(), JsonValue("{\"day\":\"\",\"count\":0,\"lastSentMs\":0}"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::sharedSetting, setting("messaging_send_log_v1", 5), 3); }),
              u"messaging_send_log_value_invalid");
    EXPECT_EQ(thrownMessage<FormatError>([&] { C::decodeForStorage(SyncAction::upsert, T::sharedSetting, setting("messaging_opt_out_v1", 5), 3); }),
              u"messaging_opt_out_value_invalid");
    // Other keys pass unchanged.
    EXPECT_EQ(C::decodeForStorage(SyncAction::upsert, T::sharedSetting, setting("doctor_profile", " x "), 3)
                  .value("value")
                  .json(),
              JsonValue(" x "));

    // The opt-out list codec belongs to messaging; until it is installed such a
    // value is not passed through unchecked.
    SyncPayloadDependencies::installOptOutCanonicalizer(nullptr);
    // The error type differs on purpose from the others: the value is not malformed, there is just
    // no codec installed to judge it.
    EXPECT_THROW(C::decodeForStorage(SyncAction::upsert, T::sharedSetting, setting("messaging_opt_out_v1", "[]"), 3),
                 UnsupportedError);
    SyncPayloadDependencies::installOptOutCanonicalizer([](const QString& text) { return text.trimmed(); });
    // Encoding runs the value through whichever function is installed: this one only trims, so "
    // [] " becomes [].
    EXPECT_EQ(C::encodeUpsert(T::sharedSetting, rowOf(setting("messaging_opt_out_v1", " [] "))).value("value"),
              JsonValue("[]"));
    // The program's own codec, as its installers put it in place.
    SyncPayloadDependencies::installOptOutCanonicalizer(
        [](const QString& text) { return MessagingOptOutCodec::canonicalize(text); });
    // The real codec normalises each number as patient phones are, turning 9876543210 into
    // 919876543210. It remains installed when the test ends.
    EXPECT_EQ(C::encodeUpsert(T::sharedSetting, rowOf(setting("messaging_opt_out_v1", "[\"9876543210\"]"))).value("value"),
              JsonValue("[\"919876543210\"]"));
}
} // namespace
