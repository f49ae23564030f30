#include "sync_apply_test_support.h"

#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_capability_signer.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/patients/patient_identity_collision_ledger.h"
#include "services/outreach/messaging_opt_out_codec.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_payload_dependencies.h"
#include "services/sync/sync_shared_setting_keys.h"
#include "services/sync/sync_bootstrap_incomplete.h"
#include "services/sync/sync_apply_refusal.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace applytest;
using Outcome = SyncApplyOutcome;
using T = SyncEntityType;

namespace {

class SyncApplyEngineTest : public ::testing::Test {
protected:
    // The payload checks call the opt-out and extension codecs the program installs at start-up;
    // installed here as the program does, so no other test's clean-up decides what is checked.
    void SetUp() override
    {
        SyncPayloadDependencies::installOptOutCanonicalizer(
            [](const QString& text) { return MessagingOptOutCodec::canonicalize(text); });
        SyncPayloadDependencies::installOpaqueExtensionsDecoder(&ClinicalResourceCodec::decodeOpaqueExtensions);
    }

    QTemporaryDir dir;
    DatabaseFactory factory;
    Harness h{factory, dir.filePath("clinic.db")};

    SyncVersion at(int seconds, const char* device = "dev-a", int logical = 0)
    {
        return versionAt(std::int64_t(seconds) * 1'000'000, QString::fromLatin1(device), logical);
    }
    QString code(const SyncApplyResult& r) { return r.errorCode().value_or(QStringLiteral("-")); }
};

TEST_F(SyncApplyEngineTest, AppliedThenDuplicateThenStaleByVersion)
{
    const auto first = patient("P1", "Ananya", at(10));
    const SyncApplyResult r1 = h.apply(first);
    EXPECT_EQ(r1.outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P1'"), u"Ananya");
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients_search"), 1);

    const SyncApplyResult again = h.apply(first);
    EXPECT_EQ(again.outcome(), Outcome::duplicate);
    EXPECT_EQ(again.payloadHash(), r1.payloadHash());
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_applied_events"), 1);

    EXPECT_EQ(h.apply(patient("P1", "Older", at(5, "dev-b"))).outcome(), Outcome::stale);
    EXPECT_EQ(h.apply(patient("P1", "Newer", at(20, "dev-b"))).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P1'"), u"Newer");
    EXPECT_EQ(h.text("SELECT version FROM sync_entity_state WHERE entity_type = 'patient'"), at(20, "dev-b").encode());
    EXPECT_EQ(h.text("SELECT outcome FROM sync_applied_events WHERE version = ?", {at(5, "dev-b").encode()}), u"stale");
    // The local clock moved past the newest version seen.
    EXPECT_GE(h.count("SELECT physical_micros FROM sync_clock WHERE device_id = ?", {kLocal}), at(20).physicalMicros());

    // Same version: a delete wins over a live state; an upsert loses to a tombstone.
    EXPECT_EQ(h.apply(removal(T::patient, "P1", at(20, "dev-b"))).outcome(), Outcome::applied);
    EXPECT_EQ(h.apply(patient("P1", "Newer", at(20, "dev-b"))).outcome(), Outcome::duplicate);
    EXPECT_FALSE(h.text("SELECT deleted_at FROM patients WHERE patient_number = 'P1'").isEmpty());
}

TEST_F(SyncApplyEngineTest, LedgerCollisionsAndMissingBootstrapMarker)
{
    const auto original = bill("B-1", "P1", 500, at(1));
    ASSERT_EQ(h.apply(original).outcome(), Outcome::applied);
    // The same id describing another payload.
    const SyncEventRecord forged(original.id(), T::bill, "B-1", SyncAction::upsert, original.version(),
                                 original.sourceDeviceId(), 3, bill("B-1", "P1", 900, at(1)).payload());
    EXPECT_EQ(code(h.apply(forged)), u"event_id_collision");

    h.db->execute("UPDATE sync_applied_events SET payload_hash = NULL");
    EXPECT_EQ(code(h.apply(original)), u"legacy_ledger_metadata_missing");
    h.db->execute("UPDATE sync_applied_events SET outcome = 'weird'");
    EXPECT_EQ(thrownMessage<StateError>([&] { h.apply(original); }), u"sync_applied_event_outcome_corrupt");

    const auto cases = {QStringLiteral("DELETE FROM device_settings WHERE key = 'sync_state_bootstrap_v1'"),
                        QStringLiteral("UPDATE device_settings SET value = '{\"completed_at\":\"2024-05-06T07:08:09Z\","
                                       "\"schema_version\":1,\"tenant_namespace\":\"clinic-tenant-7f3a\"}' WHERE key = "
                                       "'sync_state_bootstrap_v1'"),
                        QStringLiteral("UPDATE device_settings SET value = '{\"completed_at\":\"2024-05-06T07:08:09.000Z\","
                                       "\"schema_version\":2,\"tenant_namespace\":\"clinic-tenant-7f3a\"}' WHERE key = "
                                       "'sync_state_bootstrap_v1'")};
    for (const QString& breakMarker : cases) {
        h.writeMarker();
        h.db->execute(breakMarker);
        const qint64 before = h.count("SELECT COUNT(*) FROM sync_applied_events");
        EXPECT_THROW(h.apply(patient("P9", "Nobody", at(30))), SyncBootstrapIncomplete) << breakMarker.toStdString();
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_applied_events"), before);
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients WHERE patient_number = 'P9'"), 0);
    }
}

// Every refusal code the validator and the pipeline produce, each from the smallest event
// that shows it; none of them writes a ledger or state row.
TEST_F(SyncApplyEngineTest, QuarantineCodes)
{
    h.authority->administrators = {"dev-a"};
    ASSERT_EQ(h.apply(bill("B-7", "P1", 100, at(1))).outcome(), Outcome::applied);
    ASSERT_EQ(h.apply(patient("P5", "Kiran", at(1))).outcome(), Outcome::applied);
    // A stored row whose national id no rule can keep: a patch that merges onto it is refused.
    h.db->execute("INSERT INTO patients (patient_number, patient_name, national_id) VALUES ('P66', 'Old', 'AB12')");
    const auto withPayload = [](SyncEventRecord r, JsonObject p) {
        return SyncEventRecord(r.id(), r.entityType(), r.entityId(), r.action(), r.version(), r.sourceDeviceId(),
                               r.schemaVersion(), p);
    };
    const SyncEventRecord base = patient("P2", "Meera", at(2));
    JsonObject deleted = base.payload();
    deleted.insert("deleted_at", "2024-05-01T09:30:00.000Z");
    JsonObject nid = base.payload();
    nid.insert("national_id", "12345");
    JsonObject photo = base.payload();
    photo.insert("profile_photo_path", "../etc/passwd");
    const SyncVersion future = versionAt(25LL * 3600 * 1'000'000, "dev-a");
    const SyncEventRecord legacyPatch = record(T::patient, "P77", SyncAction::upsert, at(3),
                                               JsonObject{{"patient_number", "P77"}, {"patient_name", "Only name"}}, 1);

    const struct {
        const char* code;
        SyncEventRecord event;
    } cases[] = {
        {"future_version", patient("P3", "Later", future)},
        {"invalid_event_id", SyncEventRecord(QString(64, u'a'), T::patient, "P2", SyncAction::upsert, at(2), "dev-a", 2,
                                             base.payload())},
        {"invalid_identity", SyncEventRecord(QString(64, u'a'), T::bill, " B-1", SyncAction::upsert, at(2), "dev-a", 3,
                                             bill("B-1", "P1", 1, at(2)).payload())},
        // Ids with a control character: a NUL that would show "P14" for "P14\0x", a unit
        // separator in the owner of a bill, a DEL in a delete's id.
        {"invalid_identity", patient(QStringLiteral("P14") + QChar(u'\0') + u'x', "Cut short", at(2))},
        {"invalid_identity", bill("B-3", QStringLiteral("P14") + QChar(0x1f) + u'x', 100, at(2))},
        {"invalid_identity", removal(T::bill, QStringLiteral("B-") + QChar(0x7f) + u'4', at(2))},
        {"payload_id_mismatch", record(T::bill, "B-2", SyncAction::upsert, at(2), bill("B-1", "P1", 1, at(2)).payload())},
        {"source_version_mismatch",
         SyncEventRecord(base.id(), T::patient, "P2", SyncAction::upsert, at(2), "dev-b", 3, base.payload())},
        {"upsert_is_deleted", withPayload(base, deleted)},
        {"patient_erasure_action_invalid", record(T::patientErasureBarrier, "P2", SyncAction::delete_, at(2),
                                                  JsonObject{{"patient_id", "P2"}, {"deleted_at", iso(at(2))}})},
        {"setting_not_shared", setting("clinic_secret", "x", at(2))},
        {"invalid_setting_value", setting("ratings_cleared_at", "2024-05-01T09:30:00Z", at(2))},
        {"unsafe_path", withPayload(base, photo)},
        {"invalid_payload", withPayload(base, nid)},
        {"patient_national_id_invalid", record(T::patient, "P66", SyncAction::upsert, at(3),
                                               JsonObject{{"patient_number", "P66"}, {"patient_name", "Patched"}}, 1)},
        {"legacy_patch_missing_base", legacyPatch},
        {"message_log_appointment_owner_unproven", message("M-1", "A-404", "reminder", at(2))},
        {"dental_manifest_authority_denied", setting("dental_module_manifest_v2", "{}", at(2))},
        {"dental_procedure_catalog_authority_denied", setting("dental_procedure_catalog_v1", "{}", at(2))},
        {"dental_procedure_catalog_delete_forbidden", removal(T::sharedSetting, "dental_procedure_catalog_v1", at(2))},
        {"bill_authority_denied", bill("B-7", "P1", 999, at(5, "dev-b"))},
        {"bill_authority_denied", removal(T::bill, "B-7", at(6, "dev-b"))},
        {"admission_unknown_device", patient("P4", "Stranger", at(2, "dev-z"))},
        {"patient_identity_collision", patient("P5", "Someone else", at(3, "dev-b"), "2023-01-01T00:00:00.000Z")},
    };
    for (const auto& c : cases) {
        const qint64 ledger = h.count("SELECT COUNT(*) FROM sync_applied_events");
        const qint64 states = h.count("SELECT COUNT(*) FROM sync_entity_state");
        const SyncApplyResult r = h.apply(c.event);
        EXPECT_EQ(r.outcome(), Outcome::quarantined) << c.code;
        EXPECT_EQ(code(r), QString::fromLatin1(c.code));
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_applied_events"), ledger) << c.code;
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_entity_state"), states) << c.code;
    }
    EXPECT_EQ(code(h.apply(patient("P8", "Policy", at(9)), SyncApplyPolicy::fillMissingOnly)), u"invalid_apply_policy");
    // An empty roster admits nobody.
    h.authority->admitted.clear();
    EXPECT_EQ(code(h.apply(patient("P6", "Anyone", at(9)))), u"admission_unknown_device");
}

// The remaining refusals: payload shapes, owners, clinical resources and their deletes, and the
// erasure barrier's media checks. Each event is the smallest that shows its code.
TEST_F(SyncApplyEngineTest, RefusesToStartWithoutEveryRecordFamilyRule)
{
    // The engine writes patients, notes and settings only through the rules it is handed: one
    // missing would leave a kind of event written half by the rules of no family.
    SyncApplyEnvironment environment = h.environment;
    environment.domainRecords.mergeSharedSetting = nullptr;
    EXPECT_EQ(thrownMessage<ArgumentError>([&] {
                  SyncApplyEngine(h.db, QStringLiteral("dev-local"), kTenant, QSet<QString>{}, environment);
              }),
              u"Every record family rule is required.");
    EXPECT_TRUE(LocalDbSyncDomainRecords::make().complete());
}

TEST_F(SyncApplyEngineTest, QuarantineCodesOfShapesOwnersResourcesAndErasureMedia)
{
    const auto withPayload = [](const SyncEventRecord& r, const JsonObject& p) {
        return SyncEventRecord(r.id(), r.entityType(), r.entityId(), r.action(), r.version(), r.sourceDeviceId(),
                               r.schemaVersion(), p);
    };
    const auto changed = [&](const SyncEventRecord& r, std::initializer_list<JsonObject::Member> values) {
        JsonObject p = r.payload();
        for (const auto& [k, v] : values)
            p.insert(k, v);
        return withPayload(r, p);
    };
    ASSERT_EQ(h.apply(bill("B-7", "P1", 100, at(1))).outcome(), Outcome::applied);
    h.db->execute("INSERT INTO appointments (id, patient_id) VALUES ('A-0', '')");

    const auto stamp = QStringLiteral("2024-05-01T00:00:00.000000Z");
    const JsonObject resource = full(T::clinicalResource,
                                     {{"id", "R-1"}, {"tenant_namespace", kTenant}, {"module_id", "dental.core"},
                                      {"schema_name", "dental.tooth_chart.v1"}, {"schema_version", 1},
                                      {"scope_type", "patient"}, {"scope_id", "P1"}, {"patient_id", "P1"},
                                      {"event_kind", "created"}, {"payload_json", "{}"},
                                      {"content_hash", QString(64, u'0')}, {"created_at", stamp},
                                      {"recorded_at", stamp}, {"actor_user_id", "u1"}, {"actor_device_id", "dev-a"}});
    const auto res = [&](std::initializer_list<JsonObject::Member> values) {
        JsonObject p = resource;
        for (const auto& [k, v] : values)
            p.insert(k, v);
        return record(T::clinicalResource, "R-1", SyncAction::upsert, at(2), p);
    };
    JsonObject identity;
    for (const QString& f : SyncPayloadContracts::clinicalResourceDeleteIdentityFields())
        identity.insert(f, resource.value(f));
    identity.insert("deleted_at", stamp);
    const auto resDelete = [&](std::initializer_list<JsonObject::Member> values) {
        JsonObject p = identity;
        for (const auto& [k, v] : values)
            p.insert(k, v);
        return record(T::clinicalResource, "R-1", SyncAction::delete_, at(2), p);
    };
    const SyncEventRecord document = record(
        T::document, "D-1", SyncAction::upsert, at(2),
        full(T::document, {{"id", "D-1"}, {"patient_id", "P1"}, {"file_path", "documents/clinic_local.db"},
                           {"file_name", "clinic_local.db"}, {"doc_type", "report"},
                           {"created_at", "2024-05-01T08:00:00.000Z"}, {"updated_at", iso(at(2))}}));

    const struct {
        const char* code;
        SyncEventRecord event;
    } cases[] = {
        {"signed_control_event_required", record(T::batchManifest, "BM-1", SyncAction::upsert, at(2), JsonObject{{"x", 1}})},
        {"unsupported_schema", [&] {
             const SyncEventRecord r = patient("P2", "Zero", at(2));
             return SyncEventRecord(r.id(), T::patient, "P2", SyncAction::upsert, r.version(), "dev-a", 0, r.payload());
         }()},
        {"invalid_deleted_at",
         record(T::bill, "B-7", SyncAction::delete_, at(2), JsonObject{{"id", "B-7"}, {"deleted_at", "yesterday"}})},
        {"required_value_missing", changed(bill("B-8", "P1", 100, at(2)), {{"patientName", JsonValue()}})},
        {"invalid_value_type", changed(bill("B-8", "P1", 100, at(2)), {{"amount", "a lot"}})},
        {"patient_erasure_timestamp_invalid", changed(barrier("P2", at(2)), {{"erased_at", "2024-05-01"}})},
        {"document_protected_application_path", document},
        {"dental_manifest_delete_forbidden", removal(T::sharedSetting, "dental_module_manifest_v2", at(2))},
        {"patient_owner_rebind", bill("B-7", "P2", 100, at(3))},
        {"patient_owner_unproven", record(T::appointment, "A-0", SyncAction::upsert, at(3),
                                          JsonObject{{"id", "A-0"}, {"notes", "Patched"}}, 1)},
        {"clinical_resource_schema_version_invalid", res({{"schema_version", "one"}})},
        {"clinical_resource_reference_ids_json_invalid", res({{"reference_ids_json", "{}"}})},
        {"clinical_resource_tenant_not_accepted", [&] {
             JsonObject p = resource;
             p.insert("tenant_namespace", "another-clinic");
             return record(T::clinicalResource, "R-1", SyncAction::upsert, at(2), p);
         }()},
        {"clinical_resource_content_hash_invalid", res({{"content_hash", "not-a-hash"}})},
        {"clinical_resource_payload_json_invalid", res({{"payload_json", "[1]"}})},
        {"clinical_resource_envelope_invalid", res({{"created_at", "yesterday"}})},
        {"clinical_resource_content_hash_mismatch", res({})},
        {"clinical_resource_tenant_mismatch", resDelete({{"tenant_namespace", "another-clinic"}})},
        {"clinical_resource_delete_identity_invalid", resDelete({{"module_id", JsonValue()}})},
    };
    for (const auto& c : cases) {
        const qint64 ledger = h.count("SELECT COUNT(*) FROM sync_applied_events");
        const SyncApplyResult r = h.apply(c.event);
        EXPECT_EQ(code(r).toStdString(), c.code);
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_applied_events"), ledger) << c.code;
    }

    // Stored clinical resources that a delete or an erasure cannot take.
    const auto storeResource = [&](const char* id, const char* module, const char* schema, const char* payload) {
        h.db->execute("INSERT INTO clinical_resources (id, tenant_namespace, module_id, schema_name, schema_version, "
                      "scope_type, scope_id, patient_id, event_kind, payload_json, content_hash, created_at, "
                      "recorded_at, actor_user_id, actor_device_id) VALUES (?, ?, ?, ?, 1, 'patient', 'P1', 'P1', "
                      "'created', ?, ?, ?, ?, 'u1', 'dev-a')",
                      {QString::fromLatin1(id), kTenant, QString::fromLatin1(module), QString::fromLatin1(schema),
                       QString::fromLatin1(payload), QString(64, u'0'), stamp, stamp});
    };
    storeResource("R-1", "dental.core", "dental.tooth_chart.v1", "{}");
    const auto domainCode = [&](const SyncEventRecord& e) {
        const QString before = dump(*h.db);
        const QString c = code(h.apply(e));
        EXPECT_EQ(dump(*h.db), before) << c.toStdString();
        return c;
    };
    EXPECT_EQ(domainCode(resDelete({{"schema_name", "dental.perio_chart.v1"}})).toStdString(), "clinical_resource_id_rebind");
    EXPECT_EQ(domainCode(resDelete({})).toStdString(), "clinical_resource_stored_row_corrupt");  // its hash does not verify

    h.db->execute("DELETE FROM clinical_resources");
    storeResource("R-2", "dental.imaging_advanced", "dental.imaging_instance.v1", "{}");
    h.db->execute("UPDATE clinical_resources SET schema_version = 1");
    EXPECT_EQ(domainCode(barrier("P1", at(10))).toStdString(), "imaging_erasure_media_invalid");
    h.db->execute("DELETE FROM clinical_resources");
    // Both name their file under the payload's wire key (an image and an instance of one path).
    const char* media = R"({"media_relative_reference":"CLINIC01/patients/P1/images/x.jpg"})";
    storeResource("R-3", "dental.core", "dental.image_metadata.v1", media);
    storeResource("R-4", "dental.imaging_advanced", "dental.imaging_instance.v1",
                  R"({"byte_length":1,"instance_id":"i","media_id":"m","media_relative_reference":"CLINIC01/patients/P1/images/x.jpg","series_id":"s","sha256":"h","study_id":"t","transfer_syntax_uid":"u"})");
    EXPECT_EQ(domainCode(barrier("P1", at(11))).toStdString(), "dental_image_erasure_patient_mismatch");
    h.db->execute("DELETE FROM clinical_resources");
    storeResource("R-5", "dental.perio", "dental.perio_chart.v1", R"({"photo":"x.jpg"})");
    h.environment.mediaSchemas = {{"dental.perio", "dental.perio_chart.v1", {"photo"}}};
    h.rebuild();
    EXPECT_EQ(domainCode(barrier("P1", at(12))).toStdString(), "patient_resource_media_schema_unavailable");

    // A batch manifest never reaches the domain step through the validator; the writer refuses it too.
    SyncApplyDomainWriter writer(kTenant, {kTenant}, [] { return QStringLiteral("2024-05-01T00:00:00.000Z"); },
                                 LocalDbSyncDomainRecords::make());
    const SyncValidatedEvent manifest{record(T::batchManifest, "BM-1", SyncAction::upsert, at(2), JsonObject{}),
                                      QString(64, u'a'), SyncStoredRow{}, std::nullopt};
    try {
        h.db->transaction([&](Database& tx) {
            writer.upsert(tx, manifest, SyncApplyLedger::logicalIdentity(T::batchManifest, "BM-1"));
        });
        ADD_FAILURE() << "batch manifest written";
    } catch (const SyncApplyRefusal& refusal) {
        EXPECT_EQ(refusal.code(), u"batch_manifest_not_domain_event");
    }
}

// The refusals that need a large payload, an embedded-text decoder, a stored row of another
// tenant or a decodable capability receipt to be reached.
TEST_F(SyncApplyEngineTest, QuarantineCodesOfLimitsExtensionsTenantsAndCapabilityReceipts)
{
    // The payload fits the canonical limits; the event's envelope around it does not.
    // About 150 bytes below the document limit: the envelope around it adds more than that.
    const qsizetype half = (SyncCanonicalJson::MaxDocumentBytes - 15 - 150) / 2;
    const SyncEventRecord big = record(T::sharedSetting, "template_big", SyncAction::upsert, at(1),
                                       JsonObject{{"key", QString(half, u'k')}, {"value", QString(half, u'v')}});
    EXPECT_EQ(code(h.apply(big)).toStdString(), "resource_limit");

    const QString stamp = QStringLiteral("2024-05-01T00:00:00.000000Z");
    JsonObject document{{"id", "R-9"}, {"tenant_namespace", kTenant}, {"module_id", "dental.core"},
                        {"schema_name", "dental.tooth_chart.v1"}, {"schema_version", 1}, {"scope_type", "patient"},
                        {"scope_id", "P1"}, {"patient_id", "P1"}, {"event_kind", "created"}, {"payload", JsonObject{}},
                        {"created_at", stamp}, {"recorded_at", stamp}, {"actor_user_id", "u1"},
                        {"actor_device_id", "dev-a"}};
    const SyncStoredRow row = ClinicalResourceStorageCodec::storageRow(document);
    JsonObject payload;
    for (const auto& [field, unset] : full(T::clinicalResource, {}))
        payload.insert(field, row.contains(field) ? row.value(field).json() : unset);
    const auto resource = [&](std::initializer_list<JsonObject::Member> values) {
        JsonObject p = payload;
        for (const auto& [k, v] : values)
            p.insert(k, v);
        return record(T::clinicalResource, "R-9", SyncAction::upsert, at(2), p);
    };
    // Extension texts the decoder refuses are refused first by the payload contracts, which
    // decode the same text while reading the stored values: the resource check's own
    // "clinical_resource_extensions_json_invalid" only guards values that passed them.
    for (const char* extensions : {"[1]", "{\"payload\":1}", "{\"b\":1, \"a\":2}"})
        EXPECT_EQ(code(h.apply(resource({{"extensions_json", extensions}}))).toStdString(), "invalid_payload")
            << extensions;
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM clinical_resources"), 0);

    // The same resource id stored under an earlier tenant namespace of the clinic.
    h.db->execute("INSERT INTO clinical_resources (id, tenant_namespace, module_id, schema_name, schema_version, "
                  "scope_type, scope_id, patient_id, event_kind, payload_json, content_hash, created_at, recorded_at, "
                  "actor_user_id, actor_device_id) VALUES ('R-9', 'clinic-tenant-old', 'dental.core', "
                  "'dental.tooth_chart.v1', 1, 'patient', 'P1', 'P1', 'created', '{}', ?, ?, ?, 'u1', 'dev-a')",
                  {QString(64, u'0'), stamp, stamp});
    const QString before = dump(*h.db);
    EXPECT_EQ(code(h.apply(resource({}))).toStdString(), "clinical_resource_tenant_collision");
    EXPECT_EQ(dump(*h.db), before);

    // Capability receipts: decodable (their signatures are checked by the adapter, not here),
    // under the clinic's own table of shared keys.
    h.environment.isSharedSettingKey = &SyncSharedSettingKeys::isShared;
    h.rebuild();
    ClinicalResourceCapabilityReceipt receipt;
    receipt.tenantNamespace = kTenant;
    receipt.deviceId = QStringLiteral("dev-a");
    receipt.signingKeyId = QString(64, u'a');
    receipt.keyGeneration = 1;
    receipt.keyEpoch = 1;
    receipt.resourceReaderVersion = 1;
    receipt.appVersion = QStringLiteral("1.4.0");
    receipt.schemaVersion = 1;
    receipt.publishedAt = Instant::fromMicros(kNow.micros() - 3'600'000'000LL);
    receipt.signature = ClinicalResourceCapabilitySigner::placeholderSignature();
    const QString key = ClinicalResourceCapabilityCodec::settingKeyFor(receipt.deviceId, kTenant);
    const auto publish = [&](const QString& value, int when) {
        return h.apply(record(T::sharedSetting, key, SyncAction::upsert, at(when), JsonObject{{"key", key}, {"value", value}}));
    };
    EXPECT_EQ(code(publish(QStringLiteral("not a receipt"), 3)).toStdString(), "clinical_resource_capability_invalid");
    EXPECT_EQ(publish(ClinicalResourceCapabilityCodec::encode(receipt), 4).outcome(), Outcome::applied);
    ClinicalResourceCapabilityReceipt older = receipt;
    older.publishedAt = Instant::fromMicros(receipt.publishedAt.micros() - 60'000'000);
    EXPECT_EQ(code(publish(ClinicalResourceCapabilityCodec::encode(older), 5)).toStdString(),
              "clinical_resource_capability_replayed");
    ClinicalResourceCapabilityReceipt sameInstant = receipt;
    sameInstant.appVersion = QStringLiteral("1.4.1");
    EXPECT_EQ(code(publish(ClinicalResourceCapabilityCodec::encode(sameInstant), 6)).toStdString(),
              "clinical_resource_capability_replayed");
    ClinicalResourceCapabilityReceipt newer = receipt;
    newer.publishedAt = Instant::fromMicros(receipt.publishedAt.micros() + 60'000'000);
    EXPECT_EQ(publish(ClinicalResourceCapabilityCodec::encode(newer), 7).outcome(), Outcome::applied);
}

TEST_F(SyncApplyEngineTest, CollisionRecordedUntilRuledTheSamePatient)
{
    ASSERT_EQ(h.apply(patient("P5", "Kiran", at(1))).outcome(), Outcome::applied);
    const auto other = patient("P5", "Kiran Rao", at(3, "dev-b"), "2023-01-01T00:00:00.000Z");
    EXPECT_EQ(code(h.apply(other)), u"patient_identity_collision");
    // The record survives the quarantine (it is not rolled back with the event).
    const auto listed = PatientIdentityCollisionLedger::list(*h.db);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().incomingName, u"Kiran Rao");
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P5'"), u"Kiran");

    PatientIdentityCollisionLedger::allow(*h.db, "P5", "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(h.apply(other).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P5'"), u"Kiran Rao");
}

// The origin is when and on which device a patient was registered: an equal or blank
// created_at no longer lets a registration made on another device land on the stored patient.
TEST_F(SyncApplyEngineTest, OriginGuardComparesCreationTimeAndDevice)
{
    const QString t1 = QStringLiteral("2024-04-01T10:00:00.000Z");
    const QString t2 = QStringLiteral("2024-04-02T10:00:00.000Z");
    const struct {
        const char* storedCreated;
        const char* storedDevice;
        const char* incomingCreated;
        const char* incomingDevice;
        bool collides;
    } cases[] = {
        {"t1", "dev-a", "t1", "dev-a", false},  // an edit of the same registration
        {"t1", "dev-a", "t1", "dev-b", true},   // equal times, two devices
        {"", "dev-a", "", "dev-b", true},       // blank times, two devices
        {"t1", "dev-a", "t2", "dev-a", true},   // two times
        {"t1", "", "t1", "dev-b", false},       // a row from before devices were recorded
        {"", "", "t2", "dev-b", false},         // nothing to tell them apart
    };
    int n = 100;
    for (const auto& c : cases) {
        const QString number = QStringLiteral("P%1").arg(n++);
        const auto created = [&](const char* t) {
            return QString::fromLatin1(t) == u"t1" ? t1 : QString::fromLatin1(t) == u"t2" ? t2 : QString();
        };
        const auto device = [](const char* d) { return *d ? JsonValue(QString::fromLatin1(d)) : JsonValue(); };
        ASSERT_EQ(h.apply(patient(number, "Asha", at(1), created(c.storedCreated),
                                  {{"created_by_device", device(c.storedDevice)}}))
                      .outcome(),
                  Outcome::applied);
        const SyncApplyResult r = h.apply(patient(number, "Other Asha", at(2, "dev-b"), created(c.incomingCreated),
                                                  {{"created_by_device", device(c.incomingDevice)}}));
        EXPECT_EQ(r.outcome(), c.collides ? Outcome::quarantined : Outcome::applied) << number.toStdString();
        EXPECT_EQ(h.count("SELECT COUNT(*) FROM device_settings WHERE key = ?",
                          {QStringLiteral("patient_identity_collision_") + number}),
                  c.collides ? 1 : 0)
            << number.toStdString();
    }
    // The fingerprint covers both signals, trimmed.
    const SyncStoredRow a{{QStringLiteral("created_at"), t1}, {QStringLiteral("created_by_device"), QStringLiteral("dev-a")}};
    const SyncStoredRow b{{QStringLiteral("created_at"), QStringLiteral(" ") + t1 + QStringLiteral(" ")},
                          {QStringLiteral("created_by_device"), QStringLiteral("dev-a ")}};
    const SyncStoredRow c{{QStringLiteral("created_at"), t1}, {QStringLiteral("created_by_device"), QStringLiteral("dev-b")}};
    EXPECT_EQ(PatientIdentityCollisionLedger::originFingerprint(a), PatientIdentityCollisionLedger::originFingerprint(b));
    EXPECT_NE(PatientIdentityCollisionLedger::originFingerprint(a), PatientIdentityCollisionLedger::originFingerprint(c));
    EXPECT_EQ(PatientIdentityCollisionLedger::originFingerprint(a).size(), 16);
}

TEST_F(SyncApplyEngineTest, SurvivorCollapseAndLegacyMerge)
{
    h.db->execute("INSERT INTO patients (patient_number, patient_name, created_at) VALUES ('7', 'Bare', NULL), "
                  "(' p7 ', 'Spaced', NULL)");
    ASSERT_EQ(h.apply(patient("P7", "Seven", at(1))).outcome(), Outcome::applied);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL"), 1);
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE deleted_at IS NULL"), u"Seven");
    EXPECT_EQ(h.text("SELECT patient_number FROM patients WHERE deleted_at IS NULL"), u"P7");
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients_search"), 1);

    // A schema-1 patch onto the stored row keeps what it does not carry.
    const auto patch = record(T::patient, "P7", SyncAction::upsert, at(2),
                              JsonObject{{"patient_number", "P7"}, {"patient_name", "Seven Patched"}}, 1);
    EXPECT_EQ(h.apply(patch).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT city FROM patients WHERE patient_number = 'P7'"), u"Pune");
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P7'"), u"Seven Patched");

    // Patient state rows under 7 and p7 become one row P7.
    h.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, updated_at) VALUES ('patient', '7', "
                  "'1-0-x', 'x'), ('patient', 'p7', '2-0-x', 'x')");
    EXPECT_EQ(h.apply(patient("P7", "Latest", at(4))).outcome(), Outcome::applied);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'patient'"), 1);
}

TEST_F(SyncApplyEngineTest, MessagingSettingsAreMergedNotReplaced)
{
    // Messaging limits never arrive as ordinary settings: they are shared only through the merge.
    h.environment.isSharedSettingKey = [](const QString& k) {
        return isSharedKey(k) || k == QLatin1String("messaging_send_log_v1");
    };
    h.rebuild();
    h.db->execute("INSERT INTO device_settings (key, value) VALUES ('messaging_send_log_v1', "
                  "'{\"count\":40,\"day\":\"2024-05-01\",\"lastSentMs\":1714555800000}')");
    const auto r = h.apply(setting("messaging_send_log_v1", "{\"count\":3,\"day\":\"2024-05-01\",\"lastSentMs\":1714555000000}", at(1)));
    ASSERT_EQ(r.outcome(), Outcome::applied) << code(r).toStdString();
    EXPECT_TRUE(h.text("SELECT value FROM device_settings WHERE key = 'messaging_send_log_v1'").contains("\"count\":40"));
}

TEST_F(SyncApplyEngineTest, RatingsClearBarrier)
{
    ASSERT_EQ(h.apply(rating("P1", 4, at(1))).outcome(), Outcome::applied);
    ASSERT_EQ(h.apply(rating("P2", 5, at(30))).outcome(), Outcome::applied);
    h.db->execute("INSERT INTO sync_entity_state (entity_type, entity_id, version, updated_at) VALUES ('rating', 'P3', ?, 'x')",
                  {at(2).encode()});
    ASSERT_EQ(h.apply(setting("ratings_cleared_at", "2024-05-01T09:30:10.000Z", at(10))).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT deleted_at FROM star_ratings WHERE patient_id = 'P1'"), iso(at(10)));
    EXPECT_TRUE(h.text("SELECT deleted_at FROM star_ratings WHERE patient_id = 'P2'").isEmpty());
    EXPECT_EQ(h.count("SELECT is_tombstone FROM sync_entity_state WHERE entity_type = 'rating' AND entity_id = 'P3'"), 1);
    EXPECT_EQ(h.text("SELECT outcome FROM sync_applied_events WHERE entity_id = 'P1'"), u"stale");
    EXPECT_EQ(h.text("SELECT outcome FROM sync_applied_events WHERE entity_id = 'P2'"), u"applied");

    // A late rating older than the clear lands already deleted; a newer one applies.
    EXPECT_EQ(h.apply(rating("P4", 3, at(5))).outcome(), Outcome::stale);
    EXPECT_EQ(h.text("SELECT deleted_at FROM star_ratings WHERE patient_id = 'P4'"), iso(at(10)));
    EXPECT_EQ(h.apply(rating("P4", 2, at(11))).outcome(), Outcome::applied);
    EXPECT_TRUE(h.text("SELECT deleted_at FROM star_ratings WHERE patient_id = 'P4'").isEmpty());

    // A blank patient id fails the whole clear.
    h.db->execute("INSERT INTO star_ratings (patient_id) VALUES ('  ')");
    EXPECT_EQ(thrownMessage<StateError>([&] { h.apply(setting("ratings_cleared_at", "2024-05-01T09:31:00.000Z", at(60))); }),
              u"star_ratings_identity_corrupt");
    EXPECT_TRUE(h.text("SELECT deleted_at FROM star_ratings WHERE patient_id = 'P4'").isEmpty());
}

TEST_F(SyncApplyEngineTest, DeletesAreSoftAndApplyWithoutARow)
{
    ASSERT_EQ(h.apply(patient("P1", "Ananya", at(1), "2024-04-01T10:00:00.000Z", {{"national_id", "123456789012"}})).outcome(),
              Outcome::applied);
    EXPECT_EQ(h.text("SELECT national_id FROM patients WHERE patient_number = 'P1'"), u"9012");
    EXPECT_EQ(h.apply(removal(T::patient, "P1", at(2))).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT deleted_at FROM patients WHERE patient_number = 'P1'"), iso(at(2)));
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patients_search"), 0);
    EXPECT_EQ(h.apply(patient("P1", "Ananya", at(1, "dev-b", 5))).outcome(), Outcome::stale);

    EXPECT_EQ(h.apply(removal(T::bill, "B-none", at(3))).outcome(), Outcome::applied);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM bills"), 0);
    EXPECT_EQ(h.count("SELECT is_tombstone FROM sync_entity_state WHERE entity_id = 'B-none'"), 1);

    ASSERT_EQ(h.apply(setting("doctor_profile", "{}", at(4))).outcome(), Outcome::applied);
    EXPECT_EQ(h.apply(removal(T::sharedSetting, "doctor_profile", at(5))).outcome(), Outcome::applied);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM device_settings WHERE key = 'doctor_profile'"), 0);
}

// --- erasure -------------------------------------------------------------------------------------

class SyncErasureTest : public SyncApplyEngineTest {
protected:
    void seedPatient()
    {
        ASSERT_EQ(h.apply(patient("P123", "Ananya", at(1))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(bill("B-1", "P123", 500, at(2))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(appointment("A-1", "123", "Follow-up", at(3))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(rating("P123", 5, at(4))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(message("M-1", "P123", "birthday", at(5))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(message("M-2", "A-1", "reminder", at(6))).outcome(), Outcome::applied);
        ASSERT_EQ(h.apply(patient("P9", "Other", at(1))).outcome(), Outcome::applied);
    }
    // Any trace of the erased patient's data in the domain tables.
    qint64 traces()
    {
        return h.count("SELECT (SELECT COUNT(*) FROM patients WHERE patient_name <> '' AND patient_number = 'P123') + "
                       "(SELECT COUNT(*) FROM bills WHERE amount <> 0 OR patientName <> '') + "
                       "(SELECT COUNT(*) FROM appointments WHERE notes <> '' OR patient_name <> '') + "
                       "(SELECT COUNT(*) FROM star_ratings WHERE rating <> 0) + "
                       "(SELECT COUNT(*) FROM message_logs WHERE message_text IS NOT NULL AND message_text <> '') + "
                       "(SELECT COUNT(*) FROM patients_search WHERE patient_name = 'Ananya')");
    }
};

TEST_F(SyncErasureTest, BarrierScrubsEverythingBoundToThePatient)
{
    seedPatient();
    const auto b = barrier("123", at(10, "dev-b"));
    const SyncApplyResult r = h.apply(b);
    ASSERT_EQ(r.outcome(), Outcome::applied) << code(r).toStdString();
    EXPECT_EQ(traces(), 0);
    EXPECT_EQ(h.text("SELECT patient_id FROM patient_erasure_barriers"), u"P123");
    EXPECT_EQ(h.text("SELECT patientId FROM bills WHERE id = 'B-1'"), u"P123");
    EXPECT_EQ(h.text("SELECT deleted_at FROM bills WHERE id = 'B-1'"), b.payload().value("erased_at").toString());
    EXPECT_EQ(h.text("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'bill'"), b.id());
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P9'"), u"Other");
    // The legacy profile photo paths of both aliases are queued.
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patient_erasure_media_queue WHERE doc_type = 'patient_profile_image'"), 2);
}

// The patient's media filing intents leave with the barrier and their files are queued; one
// of another patient stays. An intent the barrier has no storage key for fails it whole.
TEST_F(SyncErasureTest, BarrierRemovesThePatientsMediaFilingIntents)
{
    SqliteClinicalMediaFilingIntentStore::ensureSchema(*h.db);
    seedPatient();
    const auto intent = [&](const QString& id, const QString& patient, const QString& key) {
        h.db->execute(
            "INSERT INTO clinical_media_filing_intents (resource_id, tenant_namespace, patient_id, media_kind, "
            "replay_content_json, final_path, plaintext_sha256, plaintext_byte_length, identity_fingerprint, "
            "intent_generation, state, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, 'dental_image', '{}', ?, "
            "?, 10, ?, 'gen-1', 'sealed', 'x', 'x', 'x')",
            {id, kTenant, patient, key + u'/' + patient + QStringLiteral("/2026-12-01/images/") + id + QStringLiteral(".jpg"),
             QString(64, u'a'), QString(64, u'b')});
    };
    intent("img-1", "P123", kStorageKey);
    intent("img-2", "P9", kStorageKey);
    const auto b = barrier("P123", at(10, "dev-b"));
    ASSERT_EQ(h.apply(b).outcome(), Outcome::applied);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM clinical_media_filing_intents WHERE patient_id = 'P123'"), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM clinical_media_filing_intents WHERE patient_id = 'P9'"), 1);
    EXPECT_EQ(h.text("SELECT path FROM patient_erasure_media_queue WHERE doc_type = 'dental_image_local'"),
              QString(kStorageKey + QStringLiteral("/P123/2026-12-01/images/img-1.jpg")));

    // Without a storage key the intent cannot be placed: the barrier fails and nothing is written.
    h.currentKey.reset();
    const QString before = dump(*h.db);
    EXPECT_ANY_THROW(h.apply(barrier("P9", at(30, "dev-b"))));
    EXPECT_EQ(dump(*h.db), before);
}

TEST_F(SyncErasureTest, LateEventsNeverBringThePatientBack)
{
    seedPatient();
    const auto b = barrier("P123", at(10, "dev-b"));
    ASSERT_EQ(h.apply(b).outcome(), Outcome::applied);
    const SyncEventRecord late[] = {
        patient("P123", "Ananya Returns", at(20, "dev-c")), bill("B-1", "P123", 900, at(21, "dev-c")),
        bill("B-9", "123", 300, at(22, "dev-c")),           rating("P123", 1, at(23, "dev-c")),
        message("M-1", "P123", "birthday", at(24, "dev-c")),
    };
    for (const auto& e : late)
        EXPECT_EQ(h.apply(e).outcome(), Outcome::stale) << e.entityType().name().toStdString();
    const SyncApplyResult appt = h.apply(appointment("A-7", "P123", "New visit", at(26, "dev-c")));
    EXPECT_EQ(appt.outcome(), Outcome::stale);
    EXPECT_TRUE(appt.privacyCleanupApplied());
    EXPECT_EQ(traces(), 0);
    // The late bill exists only in its erased form, its state the barrier's tombstone.
    EXPECT_EQ(h.count("SELECT amount FROM bills WHERE id = 'B-9'"), 0);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM appointments WHERE id = 'A-7' AND deleted_at IS NOT NULL"), 1);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'bill' AND is_tombstone = 1"), 2);

    // A delete is never held back: it applies and its tombstone is the state, while the row it
    // names keeps the erasure's form and time.
    const auto deleted = removal(T::bill, "B-1", at(25, "dev-c"));
    EXPECT_EQ(h.apply(deleted).outcome(), Outcome::applied);
    EXPECT_EQ(h.text("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'bill' AND entity_id = 'B-1'"),
              deleted.id());
    EXPECT_EQ(h.text("SELECT deleted_at FROM bills WHERE id = 'B-1'"), b.payload().value("erased_at").toString());
    EXPECT_EQ(traces(), 0);
    // An older delete than the barrier is stale; the late upsert's state stays the barrier's.
    EXPECT_EQ(h.apply(removal(T::bill, "B-9", at(5, "dev-c"))).outcome(), Outcome::stale);
    EXPECT_EQ(h.text("SELECT last_event_id FROM sync_entity_state WHERE entity_type = 'bill' AND entity_id = 'B-9'"),
              b.id());
}

TEST_F(SyncErasureTest, FailureMidwayRollsEverythingBackAndTheDriverRetries)
{
    seedPatient();
    const QString before = dump(*h.db);
    // The appointment scrub fails (as a full disk or a broken trigger would) after the
    // barrier row, the patient and the bill were already rewritten.
    h.db->execute("CREATE TRIGGER fail_scrub BEFORE UPDATE ON appointments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    const auto b = barrier("P123", at(10, "dev-b"));
    EXPECT_ANY_THROW(h.receive(b));
    EXPECT_EQ(dump(*h.db), before);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patient_erasure_barriers"), 0);
    EXPECT_EQ(h.text("SELECT error_code FROM sync_quarantine"), u"sync_apply_failed");
    EXPECT_EQ(h.driver->heldCount(), 1);

    // Not due yet: nothing runs. Once due and the fault is gone, the barrier lands whole.
    EXPECT_EQ(h.driver->runDue(), 0);
    h.db->execute("DROP TRIGGER fail_scrub");
    h.clock->set(kNow.plusSeconds(61));
    EXPECT_EQ(h.driver->runDue(), 1);
    EXPECT_EQ(traces(), 0);
    EXPECT_EQ(h.text("SELECT status FROM sync_quarantine"), u"resolved");
    EXPECT_EQ(h.driver->heldCount(), 0);

    // A missing media storage key fails the barrier before anything is written.
    h.currentKey.reset();
    EXPECT_ANY_THROW(h.apply(barrier("P9", at(30, "dev-b"))));
    EXPECT_EQ(h.text("SELECT patient_name FROM patients WHERE patient_number = 'P9'"), u"Other");
}

TEST_F(SyncErasureTest, RefusedBarrierLeavesNothingBehind)
{
    seedPatient();
    h.db->execute(
        "INSERT INTO clinical_resources (id, tenant_namespace, module_id, schema_name, schema_version, scope_type, "
        "scope_id, patient_id, event_kind, payload_json, content_hash, created_at, recorded_at, actor_user_id, "
        "actor_device_id) VALUES ('R-1', 'clinic-tenant-7f3a', 'dental.core', 'dental.image_metadata.v1', 1, "
        "'patient', 'P123', 'P123', 'created', 'not json', ?, '2024-05-01T00:00:00.000000Z', "
        "'2024-05-01T00:00:00.000000Z', 'u1', 'dev-a')",
        {QString(64, u'0')});
    const QString before = dump(*h.db);
    EXPECT_EQ(code(h.apply(barrier("P123", at(10, "dev-b")))), u"dental_image_erasure_media_invalid");
    EXPECT_EQ(dump(*h.db), before);
}

// The watched-folder key is taken from its snapshot only where a barrier is written: a failed
// read fails that barrier whole and leaves a duplicate, stale or refused barrier decided as any
// other event. A key that was read reaches the scope-tag lookup as it was read.
TEST_F(SyncErasureTest, AFailedWatchedFolderKeyReadFailsOnlyABarrierThatIsWritten)
{
    QList<std::optional<QString>> keysSeen;
    h.environment.patientScopeTags = [&](Database&, const QStringList&, const std::optional<QString>& key) {
        keysSeen.append(key);
        return QStringList();
    };
    h.rebuild();
    seedPatient();
    const auto applyWith = [&](const SyncEventRecord& e, const WatchedFolderIndexKeySnapshot& snapshot) {
        return h.engine->apply(e, SyncApplyPolicy::versioned, {}, snapshot);
    };
    const auto withPayloadOf = [](const SyncEventRecord& r, const SyncEventRecord& other) {
        return SyncEventRecord(r.id(), r.entityType(), r.entityId(), r.action(), r.version(), r.sourceDeviceId(),
                               r.schemaVersion(), other.payload());
    };
    const auto first = barrier("P123", at(10, "dev-b"));
    ASSERT_EQ(applyWith(first, WatchedFolderIndexKeySnapshot::ofKey(QStringLiteral("media-key"))).outcome(),
              Outcome::applied);
    ASSERT_EQ(keysSeen.size(), 1);
    EXPECT_EQ(keysSeen.first(), QStringLiteral("media-key"));

    const auto failed =
        WatchedFolderIndexKeySnapshot::ofFailure(std::make_exception_ptr(SecureSettingPersistenceException()));
    SyncEventRecord badTime = barrier("P9", at(12, "dev-b"));
    JsonObject badTimePayload = badTime.payload();
    badTimePayload.insert(QStringLiteral("erased_at"), JsonValue(QStringLiteral("2024-05-01")));
    badTime = SyncEventRecord(badTime.id(), badTime.entityType(), badTime.entityId(), badTime.action(),
                              badTime.version(), badTime.sourceDeviceId(), badTime.schemaVersion(), badTimePayload);
    struct Case {
        const char* name;
        SyncEventRecord event;
        Outcome outcome;
        const char* code;
    };
    const Case cases[] = {
        {"duplicate", first, Outcome::duplicate, "-"},
        {"older barrier", barrier("P123", at(5, "dev-c")), Outcome::stale, "-"},
        {"id collision", withPayloadOf(first, barrier("P123", at(11, "dev-b"))), Outcome::quarantined,
         "event_id_collision"},
        {"invalid payload", badTime, Outcome::quarantined, "patient_erasure_timestamp_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncApplyResult r = applyWith(c.event, failed);
        EXPECT_EQ(r.outcome(), c.outcome);
        EXPECT_EQ(code(r), QString::fromLatin1(c.code));
    }
    EXPECT_EQ(keysSeen.size(), 1);

    // A barrier that would be written raises the read's failure, and nothing of it stays.
    const QString before = dump(*h.db);
    const auto fresh = barrier("P9", at(20, "dev-b"));
    EXPECT_THROW(applyWith(fresh, failed), SecureSettingPersistenceException);
    EXPECT_EQ(dump(*h.db), before);
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = 'P9'"), 0);
    EXPECT_EQ(keysSeen.size(), 1);
    // Delivered again after a read that found no key, it lands, with the key passed on as absent.
    EXPECT_EQ(applyWith(fresh, WatchedFolderIndexKeySnapshot::ofKey(std::nullopt)).outcome(), Outcome::applied);
    ASSERT_EQ(keysSeen.size(), 2);
    EXPECT_EQ(keysSeen.last(), std::nullopt);
}

// --- quarantine writer and retry driver ---------------------------------------------------------

TEST_F(SyncApplyEngineTest, QuarantineScheduleAndAttention)
{
    const Instant now = kNow;
    const auto rec = [&](const char* code, Instant at) {
        return h.db->transaction([&](Database& tx) {
            return SyncInboundQuarantine::record(tx, QString::fromLatin1(code), QString(64, u'b'), at, QString(64, u'c'),
                                                 kTenant, "peer:1", "lan");
        });
    };
    const qint64 delays[] = {60, 300, 1'800, 7'200, 43'200, 43'200, 43'200};
    for (int i = 0; i < 7; ++i) {
        const auto r = rec(i == 3 ? "other_code" : "future_version", now);
        EXPECT_EQ(r.attemptCount, i + 1);
        EXPECT_EQ(r.needsAttention, i + 1 > 5);
        EXPECT_EQ(h.text("SELECT next_attempt_at FROM sync_quarantine"), now.plusSeconds(delays[i]).toIsoString());
    }
    EXPECT_EQ(h.text("SELECT status FROM sync_quarantine"), u"needs_attention");
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM sync_quarantine"), 1);
    EXPECT_EQ(rec("Bad-Code", now).attemptCount, 8);
    EXPECT_EQ(h.text("SELECT error_code FROM sync_quarantine"), u"sync_quarantine_error_invalid");
    EXPECT_EQ(thrownMessage<ArgumentError>([&] {
                  h.db->transaction([&](Database& tx) {
                      SyncInboundQuarantine::record(tx, QString("x"), std::nullopt, now, std::nullopt, kTenant,
                                                    "peer\n1", "lan");
                  });
              }),
              u"Control characters are illegal.");
    EXPECT_TRUE(SyncInboundQuarantine::isTransient(QString("future_version")));
    EXPECT_FALSE(SyncInboundQuarantine::isTransient(std::nullopt));
}

TEST_F(SyncApplyEngineTest, DriverResolvesATransientRefusalOnceItsCauseIsGone)
{
    // A peer's clock is 30 hours ahead: refused now, applied once this device's time has caught up.
    const auto ahead = patient("P1", "Ahead", versionAt(30LL * 3600 * 1'000'000, "dev-a"));
    EXPECT_EQ(code(h.receive(ahead)), u"future_version");
    EXPECT_EQ(h.driver->heldCount(), 1);
    EXPECT_EQ(h.driver->nextDueAt(), kNow.plusSeconds(60));

    // Each due retry counts an attempt and moves the next one out by the schedule.
    h.clock->set(kNow.plusSeconds(61));
    EXPECT_EQ(h.driver->runDue(), 1);
    EXPECT_EQ(h.count("SELECT attempt_count FROM sync_quarantine"), 2);
    EXPECT_EQ(h.driver->nextDueAt(), kNow.plusSeconds(61 + 300));
    EXPECT_EQ(h.driver->runDue(), 0);

    h.clock->set(kNow.plusSeconds(7 * 3600));
    EXPECT_EQ(h.driver->runDue(), 1);
    EXPECT_EQ(h.text("SELECT status FROM sync_quarantine"), u"resolved");
    EXPECT_EQ(h.text("SELECT patient_name FROM patients"), u"Ahead");
    EXPECT_EQ(h.driver->heldCount(), 0);
    EXPECT_FALSE(h.driver->nextDueAt());

    // A permanent refusal stays held and keeps being counted on its schedule.
    EXPECT_EQ(code(h.receive(setting("clinic_secret", "x", versionAt(0, "dev-a")))), u"setting_not_shared");
    EXPECT_EQ(h.driver->heldCount(), 1);
}

}  // namespace
