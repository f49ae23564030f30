// Golden envelopes: each expected text below was written by hand from the envelope
// rules (nine keys, canonical key order by UTF-16 code unit, no blanks, canonical
// number and string forms) and its digest computed with sha256sum over the text.
// The event ids were computed the same way, with
//   printf '%s' 'tessaro-sync-event-v2|clinic-tenant-7f3a|dev-a1|<type>|<id>|<action>|<version>' | sha256sum
#include "services/compression_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

namespace {
using namespace synctest;

// One row of the table: the inputs of a record and the exact output expected for it. The payload
// is a builder rather than a ready object, so it runs when recordOf calls it inside a test, after
// SetUp has installed the extensions decoder, and not while the static table is being initialised.
struct Golden {
    const char* name;
    SyncEntityType type;
    const char* entityId;
    SyncAction action;
    // Three parts joined by dashes: microseconds since the Unix epoch, a logical counter and the
    // device name. The name may hold dashes itself, so in 1714555800250000-0-dev-a1 the first two
    // dashes separate the parts and dev-a1 stays whole.
    const char* version;
    std::int64_t schemaVersion;
    // Appears twice in a row, here and inside the envelope text. It does not cover the payload, so
    // a changed payload needs a new envelope and digest, while a changed version, action or entity
    // id needs a new event id as well.
    const char* id;
    std::function<JsonObject()> payload;
    // UTF-8 text that is compared both as a string and byte for byte, so a blank or line break
    // added to the literal for legibility makes the tests fail.
    const char* envelope;
    const char* sha256;
};

// The national id is cut to its last four digits, so 987654321234 travels as 1234. The age text "
// 034 " becomes the number 34, the mobile loses its plus sign and blanks, and the empty blob in
// remarks comes out as an empty string, not as null. The pincode stays text although it is all
// digits.
JsonObject patientPayload()
{
    // From a stored row: compressed texts as blobs, a local-only column, a raw
    // 12-digit national id and a mobile as typed, all brought to payload form.
    const auto z = [](const char* text) { return SyncStoredValue::blob(CompressionEngine::compressText(QString::fromUtf8(text))); };
    // Null and empty text must stay apart on the way to the envelope: contact_number is "" and
    // abha_number is null here, and the expected text shows them the same way. The order of the
    // columns does not matter, since the canonical encoder sorts the payload's keys.
    const SyncStoredRow row{
        {"patient_number", "P12"}, {"patient_name", "Asha Rao"}, {"mobile_number", "+91 98765 43210"},
        {"contact_number", ""}, {"email_address", z("asha@example.in")}, {"secondary_mobile", ""},
        {"gender", "Female"}, {"address", z("12 MG Road")}, {"locality", "Indiranagar"}, {"city", "Bengaluru"},
        {"pincode", "560038"}, {"national_id", "987654321234"}, {"allergies", "Penicillin"},
        {"no_known_drug_allergies", 0}, {"retention_profile", nullptr}, {"retention_hold", 0},
        {"abha_number", nullptr}, {"abha_address", nullptr}, {"date_of_birth", "1990-04-12"}, {"age", " 034 "},
        {"anniversary_date", nullptr}, {"blood_group", "B+"}, {"remarks", SyncStoredValue::blob(QByteArray())},
        {"diagnosis", z("Hypertension")}, {"medical_history", ""}, {"referred_by", ""}, {"groups", ""},
        {"patient_notes", z("रोगी को बुखार है")}, {"profile_photo_path", nullptr},
        {"created_at", "2024-05-01T09:30:00.250Z"}, {"updated_at", "2024-05-01T09:30:00.250Z"},
        {"created_by_device", "dev-a1"}, {"deleted_at", nullptr}, {"display_number", "P12"},
    };
    // The set of keys changes here too: display_number is dropped as local-only, and
    // profile_photo_content_hash, which the row does not carry, is added as null.
    return SyncPayloadContracts::encodeUpsert(SyncEntityType::patient, row);
}

// created_at is not an input of a row: it is derived from the version, so 1714555800250000
// microseconds give 2024-05-01T09:30:00.250Z in the first envelope. Editing a row by hand has a
// fixed order: the event id first, then the envelope text that contains it, then the digest of
// that text. The batch test matches results to this table by index.
const Golden kGoldens[] = {
    {"patient", SyncEntityType::patient, "P12", SyncAction::upsert, "1714555800250000-0-dev-a1", 3,
     "b79fb32b847a0ac7c5b3b9ad66abfc6d967eb4a50ad5cd1fe47670ea641cdd87", patientPayload,
     R"json({"action":"upsert","created_at":"2024-05-01T09:30:00.250Z","entity_id":"P12","entity_type":"patient","id":"b79fb32b847a0ac7c5b3b9ad66abfc6d967eb4a50ad5cd1fe47670ea641cdd87","payload":{"abha_address":null,"abha_number":null,"address":"12 MG Road","age":34,"allergies":"Penicillin","anniversary_date":null,"blood_group":"B+","city":"Bengaluru","contact_number":"","created_at":"2024-05-01T09:30:00.250Z","created_by_device":"dev-a1","date_of_birth":"1990-04-12","deleted_at":null,"diagnosis":"Hypertension","email_address":"asha@example.in","gender":"Female","groups":"","locality":"Indiranagar","medical_history":"","mobile_number":"919876543210","national_id":"1234","no_known_drug_allergies":0,"patient_name":"Asha Rao","patient_notes":"रोगी को बुखार है","patient_number":"P12","pincode":"560038","profile_photo_content_hash":null,"profile_photo_path":null,"referred_by":"","remarks":"","retention_hold":0,"retention_profile":null,"secondary_mobile":"","updated_at":"2024-05-01T09:30:00.250Z"},"schema_version":3,"source_device_id":"dev-a1","version":"1714555800250000-0-dev-a1"})json",
     "10774f750aa5da68e4f38ca93ee4ce3dff3102621cac79b9d345c4ba2ec6dbfb"},
    {"bill", SyncEntityType::bill, "B-1001", SyncAction::upsert, "1714555860000000-0-dev-a1", 3,
     "ee7199da069604055c0916bfa5aff7c53d9378d5853149d4cabf46c3b2e39b05",
     [] {
         // Pins the two number forms. The real 1500.0 is written as 1500.0 and the integer 1000 as
         // 1000, so turning one kind into the other changes the digest even though the values are
         // equal. The nested services object is sorted as well: x_ray is listed first here, yet
         // consultation comes first in the text.
         return JsonObject{
             {"id", "B-1001"}, {"patientId", "P12"}, {"patientName", "Asha Rao"}, {"patientPhone", "919876543210"},
             {"patientAge", 34}, {"patientGender", "Female"}, {"amount", 1500.0}, {"description", "Consultation"},
             {"date", "2024-05-01"}, {"status", "paid"}, {"createdBy", "dev-a1"}, {"paymentMode", "UPI"},
             {"type", "OPD"}, {"isSeen", false}, {"invoiceNo", "INV-1001"}, {"transactionId", nullptr},
             {"consultingDoctor", "Dr. Mehta"}, {"referredBy", nullptr},
             {"services", JsonObject{{"x_ray", 500.5}, {"consultation", 1000}}},
             {"updated_at", "2024-05-01T09:31:00.000Z"}, {"deleted_at", nullptr},
         };
     },
     R"json({"action":"upsert","created_at":"2024-05-01T09:31:00.000Z","entity_id":"B-1001","entity_type":"bill","id":"ee7199da069604055c0916bfa5aff7c53d9378d5853149d4cabf46c3b2e39b05","payload":{"amount":1500.0,"consultingDoctor":"Dr. Mehta","createdBy":"dev-a1","date":"2024-05-01","deleted_at":null,"description":"Consultation","id":"B-1001","invoiceNo":"INV-1001","isSeen":false,"patientAge":34,"patientGender":"Female","patientId":"P12","patientName":"Asha Rao","patientPhone":"919876543210","paymentMode":"UPI","referredBy":null,"services":{"consultation":1000,"x_ray":500.5},"status":"paid","transactionId":null,"type":"OPD","updated_at":"2024-05-01T09:31:00.000Z"},"schema_version":3,"source_device_id":"dev-a1","version":"1714555860000000-0-dev-a1"})json",
     "2c4d2c39a9062f10e33b3efa46055d395c830d783e64294ac445ef2e8987abf4"},
    {"appointment delete", SyncEntityType::appointment, "A-77", SyncAction::delete_, "1714644000000125-3-dev-a1", 3,
     "913b11120eddc18f928e556e70c38e3f7ee47b5f067db374773a9d37826d25e4",
     [] {
         // A delete carries just the entity's id and the time of deletion. The two times in this
         // envelope differ on purpose: deleted_at keeps the text passed in, with three decimals,
         // while created_at comes from a version ending in 000125 microseconds and therefore needs
         // six, 10:00:00.000125Z. The logical counter 3 does not affect either of them.
         return SyncPayloadContracts::encodeDelete(QStringLiteral("2024-05-02T10:00:00.000Z"), QStringLiteral("A-77"),
                                                   SyncEntityType::appointment);
     },
     R"json({"action":"delete","created_at":"2024-05-02T10:00:00.000125Z","entity_id":"A-77","entity_type":"appointment","id":"913b11120eddc18f928e556e70c38e3f7ee47b5f067db374773a9d37826d25e4","payload":{"deleted_at":"2024-05-02T10:00:00.000Z","id":"A-77"},"schema_version":3,"source_device_id":"dev-a1","version":"1714644000000125-3-dev-a1"})json",
     "954480c7dad1fff4cf0d2a20ac883574e9fd2c2103103209992cb250d023bdad"},
    {"document", SyncEntityType::document, "D-5", SyncAction::upsert, "1714555920000000-0-dev-a1", 3,
     "6273686b29f1031f894a2608c86f76bbff32cf445b5e8d4f189edaf8f34c11b9",
     [] {
         // Handed to the record as it stands, without a pass through encodeUpsert, so the values
         // must already be in payload form. The slashes in file_path are written plainly in the
         // canonical text, not as a backslash and a slash.
         return JsonObject{
             {"id", "D-5"}, {"patient_id", "P12"}, {"file_path", "CLINIC1/P12/2024-05-01/prescriptions/rx.jpg"},
             {"media_content_hash", "54cdeffff1292dcf6497bbb7dc17aaaf6d6d82510d201efa1ede6c0d75a3415c"},
             {"file_name", "rx.jpg"}, {"doc_type", "prescription"}, {"file_content", nullptr},
             {"created_at", "2024-05-01T09:32:00.000Z"}, {"updated_at", "2024-05-01T09:32:00.000Z"},
             {"search_tags", "fever"}, {"deleted_at", nullptr},
         };
     },
     R"json({"action":"upsert","created_at":"2024-05-01T09:32:00.000Z","entity_id":"D-5","entity_type":"document","id":"6273686b29f1031f894a2608c86f76bbff32cf445b5e8d4f189edaf8f34c11b9","payload":{"created_at":"2024-05-01T09:32:00.000Z","deleted_at":null,"doc_type":"prescription","file_content":null,"file_name":"rx.jpg","file_path":"CLINIC1/P12/2024-05-01/prescriptions/rx.jpg","id":"D-5","media_content_hash":"54cdeffff1292dcf6497bbb7dc17aaaf6d6d82510d201efa1ede6c0d75a3415c","patient_id":"P12","search_tags":"fever","updated_at":"2024-05-01T09:32:00.000Z"},"schema_version":3,"source_device_id":"dev-a1","version":"1714555920000000-0-dev-a1"})json",
     "561e677ad71f73ec124cb0a11aa50e12c4acaf86feece8c4d10f08467c1f4fd4"},
    {"rating at version 2", SyncEntityType::rating, "P12", SyncAction::upsert, "1714557600000000-0-dev-a1", 2,
     "f7ef45c249eee102115785102b61accafe80c26fc252558c10597717c8ee034c",
     [] {
         // Schema version 2 is the lowest the codec accepts, and the envelope must state the
         // record's own version instead of raising it to 3. The patient_id has to equal the entity
         // id, P12, or encoding refuses the record.
         return JsonObject{
             {"patient_id", "P12"}, {"patient_name", "Asha Rao"}, {"patient_phone", "919876543210"}, {"rating", 5},
             {"rated_at", "2024-05-01T10:00:00.000Z"}, {"updated_at", "2024-05-01T10:00:00.000Z"},
             {"deleted_at", nullptr},
         };
     },
     R"json({"action":"upsert","created_at":"2024-05-01T10:00:00.000Z","entity_id":"P12","entity_type":"rating","id":"f7ef45c249eee102115785102b61accafe80c26fc252558c10597717c8ee034c","payload":{"deleted_at":null,"patient_id":"P12","patient_name":"Asha Rao","patient_phone":"919876543210","rated_at":"2024-05-01T10:00:00.000Z","rating":5,"updated_at":"2024-05-01T10:00:00.000Z"},"schema_version":2,"source_device_id":"dev-a1","version":"1714557600000000-0-dev-a1"})json",
     "f214c4035849df33f69ec1cf4f963ed3cdc81bf02a41c3ccf203aa17b9ed35d5"},
    {"message log", SyncEntityType::messageLog, "ML-9", SyncAction::upsert, "1714557900000000-1-dev-a1", 3,
     "65764c0cd3bc85beb0af2f4604f16ed217b13b4a5072ea296409f4cb9f362658",
     [] {
         return JsonObject{
             {"sync_id", "ML-9"}, {"target_id", "919876543210"}, {"message_type", "whatsapp"},
             {"message_text", "Reminder:\t\"Visit\" at 10/05\x1f\n"}, {"status", "sent"},
             {"sent_at", "2024-05-01T10:05:00.000Z"}, {"updated_at", "2024-05-01T10:05:00.000Z"},
             {"deleted_at", nullptr},
         };
     },
     R"json({"action":"upsert","created_at":"2024-05-01T10:05:00.000Z","entity_id":"ML-9","entity_type":"message_log","id":"65764c0cd3bc85beb0af2f4604f16ed217b13b4a5072ea296409f4cb9f362658","payload":{"deleted_at":null,"message_text":"Reminder:\t\"Visit\" at 10/05\u001f\n","message_type":"whatsapp","sent_at":"2024-05-01T10:05:00.000Z","status":"sent","sync_id":"ML-9","target_id":"919876543210","updated_at":"2024-05-01T10:05:00.000Z"},"schema_version":3,"source_device_id":"dev-a1","version":"1714557900000000-1-dev-a1"})json",
     "28a4b3166ec8bf6a9d52662a7f64a6e95d28a10103a73a80f8097d501fc55290"},
    {"clinical resource", SyncEntityType::clinicalResource, "CR-1", SyncAction::upsert, "1714556400000000-0-dev-a1", 3,
     "6c86db83f0b173795a1e3711905578a0901846f0321fc2fc991588f5c8591d0e",
     [] {
         // Built from a row without extensions_json: the contract adds "{}".
         const SyncStoredRow row{
             {"id", "CR-1"}, {"tenant_namespace", "clinic-tenant-7f3a"}, {"module_id", "dental.charting"},
             {"schema_name", "dental.tooth_finding"}, {"schema_version", 1}, {"scope_type", "patient"},
             {"scope_id", "P12"}, {"patient_id", "P12"}, {"parent_resource_id", nullptr},
             {"root_resource_id", "CR-1"}, {"event_kind", "recorded"}, {"payload_json", "{\"tooth\":\"16\"}"},
             {"content_hash", "bd92bf433b51116a86cf27c268bd4e2b21b78eb456d1ff44cee22c50eeb730e3"},
             {"created_at", "2024-05-01T09:40:00.000000Z"}, {"recorded_at", "2024-05-01T09:40:00.000000Z"},
             {"actor_user_id", "user-1"}, {"actor_device_id", "dev-a1"}, {"correction_of_id", nullptr},
             {"supersedes_id", nullptr}, {"reference_ids_json", "[]"}, {"deleted_at", nullptr},
             {"updated_at", "2024-05-01T09:41:00.000000Z"},
         };
         // The row's updated_at does not reach the payload. payload_json stays a string, so its
         // inner quotes are escaped in the envelope instead of its members being merged into the
         // outer object. The payload's schema_version of 1 belongs to the resource and is
         // independent of the envelope's 3. Likewise the payload's created_at keeps its six
         // decimals while the envelope's own created_at has three.
         return SyncPayloadContracts::encodeUpsert(SyncEntityType::clinicalResource, row);
     },
     R"json({"action":"upsert","created_at":"2024-05-01T09:40:00.000Z","entity_id":"CR-1","entity_type":"clinical_resource","id":"6c86db83f0b173795a1e3711905578a0901846f0321fc2fc991588f5c8591d0e","payload":{"actor_device_id":"dev-a1","actor_user_id":"user-1","content_hash":"bd92bf433b51116a86cf27c268bd4e2b21b78eb456d1ff44cee22c50eeb730e3","correction_of_id":null,"created_at":"2024-05-01T09:40:00.000000Z","deleted_at":null,"event_kind":"recorded","extensions_json":"{}","id":"CR-1","module_id":"dental.charting","parent_resource_id":null,"patient_id":"P12","payload_json":"{\"tooth\":\"16\"}","recorded_at":"2024-05-01T09:40:00.000000Z","reference_ids_json":"[]","root_resource_id":"CR-1","schema_name":"dental.tooth_finding","schema_version":1,"scope_id":"P12","scope_type":"patient","supersedes_id":null,"tenant_namespace":"clinic-tenant-7f3a"},"schema_version":3,"source_device_id":"dev-a1","version":"1714556400000000-0-dev-a1"})json",
     "f999fe551c38c67aedce6f45a1ab86ebfd5797c7b86cd8f096433efc2f9d811d"},
    {"patient erasure barrier", SyncEntityType::patientErasureBarrier, "P99", SyncAction::upsert,
     "1714561200000000-0-dev-a1", 3, "43ef09eb2001a92ebe0caec2c9e69c8948c98f489d23447c2fdbfb05ab71cbaf",
     [] { return JsonObject{{"patient_id", "P99"}, {"erased_at", "2024-05-01T11:00:00.000000Z"}}; },
     R"json({"action":"upsert","created_at":"2024-05-01T11:00:00.000Z","entity_id":"P99","entity_type":"patient_erasure","id":"43ef09eb2001a92ebe0caec2c9e69c8948c98f489d23447c2fdbfb05ab71cbaf","payload":{"erased_at":"2024-05-01T11:00:00.000000Z","patient_id":"P99"},"schema_version":3,"source_device_id":"dev-a1","version":"1714561200000000-0-dev-a1"})json",
     "e757131f83c00f2b42b1105c564e5a9df45bfa92a7d4f7f92ea85bbe4cc1d008"},
    {"shared setting", SyncEntityType::sharedSetting, "messaging_send_log_v1", SyncAction::upsert,
     "1714562000000000-0-dev-a1", 3, "44cd9a25467ede86c5e6998d07aead2ab243d5446a2f8c64b4239bb16e257905",
     [] {
         // Written with blanks and members out of order; the contract canonicalises it.
         const SyncStoredRow row{{"key", "messaging_send_log_v1"},
                                 {"value", "{ \"lastSentMs\": 1714555800250, \"count\": 3, \"day\": \"2024-05-01\" }"}};
         // The value is JSON held in a string, so the envelope encoder does not sort inside it.
         // Its members come out as day, count, lastSentMs, which is the contract's order for this
         // setting and not alphabetical; under the envelope's key order count would come before
         // day.
         return SyncPayloadContracts::encodeUpsert(SyncEntityType::sharedSetting, row);
     },
     R"json({"action":"upsert","created_at":"2024-05-01T11:13:20.000Z","entity_id":"messaging_send_log_v1","entity_type":"setting","id":"44cd9a25467ede86c5e6998d07aead2ab243d5446a2f8c64b4239bb16e257905","payload":{"key":"messaging_send_log_v1","value":"{\"day\":\"2024-05-01\",\"count\":3,\"lastSentMs\":1714555800250}"},"schema_version":3,"source_device_id":"dev-a1","version":"1714562000000000-0-dev-a1"})json",
     "5d4d0ef3a29979317be94562a6c1f10741e49958f2ce6acba59cce35eaf2bade"},
};

// The decoder is installed before each test and removed after it, so no test depends on what an
// earlier one left behind. The payload builders must run between the two calls, which holds
// because the tests reach them through recordOf.
class SyncEnvelopeGolden : public ::testing::Test {
protected:
    void SetUp() override { installTestExtensionsDecoder(); }
    void TearDown() override { removeTestExtensionsDecoder(); }

    // Builds a fresh record on each call, payload included, so two records of the same row share
    // no payload object and comparing them compares contents. The source is kDevice for each row,
    // and therefore the versions in the table must end in that same device name.
    static SyncEventRecord recordOf(const Golden& g)
    {
        const SyncVersion version = SyncVersion::parse(QString::fromLatin1(g.version));
        return SyncEventRecord(QString::fromLatin1(g.id), g.type, QString::fromUtf8(g.entityId), g.action, version,
                               kDevice, g.schemaVersion, g.payload());
    }
};

// Checks four things separately, so a failure shows which stage moved: the derived event id, the
// canonical text, the digest and the UTF-8 bytes.
TEST_F(SyncEnvelopeGolden, EncodingGivesTheHandWrittenTextsAndDigests)
{
    for (const Golden& g : kGoldens) {
        SCOPED_TRACE(g.name);
        const SyncEventRecord record = recordOf(g);
        // Derives the id anew from the record's fields. The envelope merely repeats the id stored
        // in the record, so a change in the derivation would not show in the comparisons below.
        EXPECT_EQ(SyncEventStore::eventIdFor(record.action(), record.sourceDeviceId(), record.entityId(),
                                             record.entityType(), kTenant, record.version()),
                  QString::fromLatin1(g.id));
        const JsonObject envelope = SyncEventCodec::encodeV2(record);
        EXPECT_EQ(SyncCanonicalJson::encode(envelope), QString::fromUtf8(g.envelope));
        // The digest is taken from the object, not from the literal. If the text matches and this
        // line fails, either the digest in the table was not recomputed or the hashing no longer
        // runs over the canonical text.
        EXPECT_EQ(SyncCanonicalJson::sha256Hex(envelope), QString::fromLatin1(g.sha256));
        // encodeV2WithText is a second way to the same output and must agree with encodeV2 to the
        // byte. The Devanagari notes of the patient row make this a check of the UTF-8 conversion
        // as well.
        EXPECT_EQ(SyncEventCodec::encodeV2WithText(record).canonicalUtf8, QByteArray(g.envelope));
    }
}

TEST_F(SyncEnvelopeGolden, TheTextsDecodeBackToTheSameRecords)
{
    for (const Golden& g : kGoldens) {
        SCOPED_TRACE(g.name);
        // Starts from the literal bytes rather than from encoder output, so an error made alike in
        // the encoder and the decoder cannot cancel out.
        const SyncEventRecord decoded = SyncEventCodec::decodeV2Bytes(QByteArray(g.envelope), tenants());
        EXPECT_EQ(decoded, recordOf(g));
        // Encoding the decoded record again shows that nothing was normalised while reading. If
        // the bill's 1500.0 came back as the integer 1500, the text would lose its ".0" and the
        // digest would change.
        EXPECT_EQ(SyncCanonicalJson::sha256Hex(SyncEventCodec::encodeV2(decoded)), QString::fromLatin1(g.sha256));
    }
}

// Mixes upserts with a delete and schema version 2 with 3, so a batch must not assume that its
// events are of one kind. Decoding has two stages: the batch codec returns envelope objects, and
// SyncEventCodec then turns each into a record.
TEST_F(SyncEnvelopeGolden, AllNineTravelInOneBatch)
{
    QList<SyncEventRecord> records;
    for (const Golden& g : kGoldens)
        records << recordOf(g);
    const JsonObject message = SyncPeerBatchCodec::encodeV2(records);
    const QByteArray wire = SyncCanonicalJson::encodeUtf8(message);
    const QList<JsonObject> envelopes = SyncPeerBatchCodec::decodeV2Bytes(wire);
    // An assertion that ends the test, because the loop uses one index for the envelopes, the
    // records and the table. The index also requires the batch to keep the order in which the
    // records were added.
    ASSERT_EQ(envelopes.size(), records.size());
    for (qsizetype i = 0; i < envelopes.size(); ++i) {
        EXPECT_EQ(SyncCanonicalJson::encode(envelopes[i]), QString::fromUtf8(kGoldens[i].envelope));
        EXPECT_EQ(SyncEventCodec::decodeV2(envelopes[i], tenants()), records[i]);
    }
}
} // namespace
