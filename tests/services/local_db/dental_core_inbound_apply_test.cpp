// A peer's dental core records (findings, plan events, procedures, plan snapshots, images) as
// the sync apply path meets them: a record the core check admits is stored; one it refuses is
// quarantined with the check's code and leaves nothing behind.

#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"

#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync/sync_version.h"
#include "services/sync_state_bootstrapper.h"
#include "support/in_memory_secure_storage.h"
#include "support/instant_bootstrapper.h"

using namespace local_db_service_test;

namespace {

// One tenant id runs through the whole exchange: the stored setting, the sync context, the event
// id, the quarantine writer and each document's tenant_namespace. Keeping them equal means a
// refusal in these tests comes from the record's own content and not from a tenant mismatch.
const QString kCoreTenant = QStringLiteral("6d1c0a52-93f4-4b7e-a2d8-5e0c7b9f3a11");
const QString kCorePeer = QStringLiteral("DEVA1234");

// One object plays both roles, the service's source authority and the context's admission
// registry, so the prepare step and the apply step cannot disagree about who the peer is. The peer
// passes as admitted and as administrator; other ids are turned away.
class DentalCorePeers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    bool isAdmitted(const QString& id) const override { return id == kCorePeer; }
    bool isAdministrator(const QString& id) const override { return id == kCorePeer; }
    // The sense is the reverse of the bool methods: an empty optional means admitted, and a value
    // is the refusal code.
    std::optional<QString> admit(const QString& id) const override
    {
        return id == kCorePeer ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override { return 1; }
    bool admits(const QString& id) const override { return id == kCorePeer; }
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }
};

class DentalCoreInboundApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Half an hour after the 09:30 stamp the documents carry, so the records lie in this
        // device's past.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        const QString folder = dir.path();
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<InMemorySecureStorage>();
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        // Captures a copy of the shared pointer instead of the fixture, so the provider keeps the
        // factory alive by itself.
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            auto& h = dbFeatures;
            // Both hooks are in place before init() and the first settings write, so a
            // bootstrapper made by either is already the test's own. The event hook drops what it
            // gets; the tests read the database instead.
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        service->init();
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kCoreTenant);
        // Differs from kCorePeer, so the delivered events come from another device and not from
        // this one.
        service->saveSetting(QStringLiteral("device_id"), QStringLiteral("DEVB5678"));
        service->inboundApply().configureSourceAuthority(peers);
        // Lets the bootstrap started by the setup finish first, so that it does not run alongside
        // the deliveries and the bindings they capture.
        service->waitForSyncStateBootstrap();
    }
    void TearDown() override
    {
        // SetUp can stop at its first assertion, before a service exists, hence the null checks.
        // The handle is closed and the service released here, while the temporary folder is still
        // there.
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    AuthenticatedSyncContext context(const QString& sourceRef) const
    {
        AuthenticatedSyncContext::Fields f;
        f.transport = SyncTransport::drive;
        f.primaryTenantNamespace = kCoreTenant;
        f.sourceReference = sourceRef;
        f.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
        f.admissionRegistry = peers;
        return AuthenticatedSyncContext(std::move(f));
    }

    // The peer's upsert of one resource, prepared and applied as a Drive event.
    SyncApplyResult deliver(const JsonObject& document, const QString& ref)
    {
        const QString id = document.value(QStringLiteral("id")).toString();
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(document);
        JsonObject payload;
        // The contract's field list drives the loop: a field the stored row lacks is sent as an
        // explicit JSON null, and a column outside the contract is not sent. The 3 here must match
        // the schema version given to the record below.
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        // The counter keeps versions distinct and rising while the clock stands still: the first
        // delivery of a test gets 10:00:00.000001, the second 10:00:00.000002.
        const SyncVersion version(clock->now().micros() + ++n, 0, kCorePeer);
        // The event id is computed from the same action, peer, entity, tenant and version that the
        // record carries; change one of them in both places.
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, kCorePeer, id,
                                                                SyncEntityType::clinicalResource, kCoreTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version, kCorePeer, 3, payload);
        const auto prepared = adapter.prepareV2(context(ref), SyncEventCodec::encodeV2(record));
        // The adapter runs the dental admission chain the apply runs: a record it quarantines
        // must carry the code the apply gives that record, which is still applied here so that
        // the apply's own refusal stays checked.
        const auto* quarantined = std::get_if<QuarantinedSyncEvent>(&prepared);
        // A quarantined answer holds no prepared event, so the record built above is used with the
        // versioned policy. If the adapter answers with neither type, std::get throws.
        const PreparedSyncEvent event =
            quarantined ? PreparedSyncEvent{record, SyncApplyPolicy::versioned} : std::get<PreparedSyncEvent>(prepared);
        // The ref given to the writer is the source_ref the test later looks up in
        // sync_quarantine. The binding is captured afresh for each delivery, because one kept from
        // earlier could have gone stale.
        const SyncApplyResult result = service->inboundApply().applySyncEvent(
            event.record,
            SyncInboundQuarantine::writer(event.record.id(), kCoreTenant, ref, QStringLiteral("drive_event"),
                                          [this] { return clock->now(); }),
            service->captureReadBinding(), event.policy);
        // Runs only when the adapter refused. If the apply stored such a record, the code is empty
        // and the comparison shows "applied" against the adapter's code.
        if (quarantined)
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), quarantined->code.toStdString())
                << id.toStdString();
        return result;
    }

    // Returns the first column only, sorted, so callers need no ORDER BY but must write their
    // expected lists in sorted order.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        for (const SqlRow& r : service->database()->query(sql))
            out << r.at(0).toText();
        out.sort();
        return out;
    }

    // Members are destroyed in reverse order, so the folder goes last and the service goes before
    // the bus it points to.
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<DentalCorePeers> peers = std::make_shared<DentalCorePeers>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    // Its initializer uses clock, so it must stay declared after it.
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
    int n = 0;
};

} // namespace

TEST_F(DentalCoreInboundApplyTest, APeersCoreRecordsMeetTheirAdmission)
{
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    const QString patient = QStringLiteral("P000123");
    const auto resource = [&](const char* id, const char* module, const char* schema, const char* kind,
                              const char* scopeType, const QString& scopeId, JsonObject payload) {
        return JsonObject{{"id", id}, {"tenant_namespace", kCoreTenant}, {"module_id", module}, {"schema_name", schema},
                          {"schema_version", 1}, {"scope_type", scopeType}, {"scope_id", scopeId},
                          {"patient_id", patient}, {"event_kind", kind}, {"payload", std::move(payload)},
                          {"created_at", stamp}, {"recorded_at", stamp}, {"actor_user_id", "user-1"},
                          {"actor_device_id", kCorePeer}};
    };
    const JsonObject finding{{"event_id", "f-1"},       {"patient_id", patient}, {"event_kind", "added"},
                             {"tooth_fdi", 16},         {"finding_kind", "caries"},
                             {"surfaces", JsonArray{"occlusal", "mesial"}}};
    // Only the tooth differs from the good finding. In FDI numbering 16 is a first molar, which
    // has an occlusal surface; 11 is a central incisor, which has none, so the same surfaces
    // become impossible.
    JsonObject impossible = finding;
    impossible.insert(QStringLiteral("tooth_fdi"), 11);
    const JsonObject image{{"media_relative_reference", "dental/P000123/img-1.jpg"},
                           {"mime_type", "image/jpeg"},
                           {"byte_size", 2048},
                           {"width", 640},
                           {"height", 480},
                           {"sha256", QString(64, u'c')},
                           {"teeth", JsonArray{18, 11}}};
    // Numeric order is not the rule, since 18, 11 is accepted and also descends. Along the upper
    // arch the chart runs 18 to 11 and then 21 to 28, so 21 before 11 is out of order.
    JsonObject unordered = image;
    unordered.insert(QStringLiteral("teeth"), JsonArray{21, 11});
    // The same payload serves two rows: under scope plan-1 it matches its plan_id and is applied,
    // under scope plan-2 it is refused.
    const JsonObject plan{{"plan_id", "plan-1"}, {"title", "Upper arch"}};

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    const Row rows[] = {
        {resource("find-1", "dental.core", "dental.finding_event.v1", "added", "patient", patient, finding), "applied"},
        {resource("find-2", "dental.core", "dental.finding_event.v1", "added", "patient", patient, impossible),
         "dental_core_value_malformed"},
        {resource("img-1", "dental.core", "dental.image_metadata.v1", "filed", "patient", patient, image), "applied"},
        {resource("img-2", "dental.core", "dental.image_metadata.v1", "filed", "patient", patient, unordered),
         "dental_core_value_malformed"},
        {resource("plan-ev-1", "dental.core", "dental.plan_event.v1", "plan_created", "treatment_plan", "plan-1", plan),
         "applied"},
        {resource("plan-ev-2", "dental.core", "dental.plan_event.v1", "plan_created", "treatment_plan", "plan-2", plan),
         "dental_core_treatment_plan_scope_mismatch"},
        {resource("find-3", "dental.finance", "dental.finding_event.v1", "added", "patient", patient, finding),
         "dental_core_schema_module_mismatch"},
        // A kind this device does not read yet is kept as it came.
        {resource("plan-ev-3", "dental.core", "dental.plan_event.v1", "plan_archived", "treatment_plan", "plan-1", {}),
         "applied"},
    };
    for (const Row& row : rows) {
        const QString id = row.document.value(QStringLiteral("id")).toString();
        // Unique to each record, for example "f-find-2", so the quarantine query finds that
        // record's entry alone.
        const QString ref = QStringLiteral("f-") + id;
        const SyncApplyResult result = deliver(row.document, ref);
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied)
                << id.toStdString() << " " << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << id.toStdString();
            // The one-element list also proves that the refusal was recorded exactly once. The
            // this-> is needed because the local array rows hides the method.
            EXPECT_EQ(this->rows(QStringLiteral("SELECT error_code FROM sync_quarantine WHERE source_ref = '%1'").arg(ref)),
                      QStringList{QString::fromStdString(expected)})
                << id.toStdString();
        }
    }
    // Of the eight records the four applied ones are stored, which shows that the four refused
    // ones left no row here.
    EXPECT_EQ(this->rows(QStringLiteral("SELECT id FROM clinical_resources")),
              (QStringList{"find-1", "img-1", "plan-ev-1", "plan-ev-3"}));
}

TEST_F(DentalCoreInboundApplyTest, TheClinicDatabaseHasTheLinkRepairTables)
{
    // SQLite names its automatic indexes sqlite_autoindex_ plus the table name, which would match
    // the first pattern, so the second condition removes them. Two tables and three named indexes
    // remain.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM sqlite_master WHERE name LIKE '%link_repairs%' AND name NOT LIKE 'sqlite_%'")),
              (QStringList{"dental_appointment_link_repairs", "dental_specialty_link_repairs",
                           "idx_dental_appointment_link_repairs_tenant_patient",
                           "idx_dental_appointment_link_repairs_tenant_queue",
                           "idx_dental_specialty_link_repairs_patient"}));
}
