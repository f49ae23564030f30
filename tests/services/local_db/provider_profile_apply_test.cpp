// Provider profiles a peer sends pass the admission chain of the sync apply path: an admitted
// profile is stored, a refused one is quarantined with its code and nothing of it is written.

#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"

#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync/sync_version.h"
#include "services/sync_state_bootstrapper.h"
#include "support/in_memory_secure_storage.h"
#include "support/instant_bootstrapper.h"

#include <gtest/gtest.h>

using namespace local_db_service_test;

namespace {

// Used as the service's tenant namespace, in the event's context and id, and as both tenant and
// clinic scope of each record, so a refusal cannot come from a tenant mismatch.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// The sending device. It differs from the service's own device id, DEVB5678, so the events count
// as coming from elsewhere.
const QString kPeer = QStringLiteral("DEVA1234");

// Stands in for two roles at once: the service asks it as source authority and the adapter's
// context as admission registry. Sharing one object keeps their answers about a device the same,
// with kPeer the only one admitted.
class Peers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    bool isAdmitted(const QString& id) const override { return id == kPeer; }
    bool isAdministrator(const QString& id) const override { return id == kPeer; }
    // An empty result means admitted; otherwise the value is the refusal code.
    std::optional<QString> admit(const QString& id) const override
    {
        return id == kPeer ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override { return 1; }
    bool admits(const QString& id) const override { return id == kPeer; }
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }
};

// Runs a LocalDbService on files in a temporary folder, with a settable clock, secure storage in
// memory and the background sync work replaced. Tests hand records to deliver() and read the
// outcome from the tables through rows().
class ProviderProfileApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The clock stands still from here, half an hour after the time stamped on the test's
        // records, so they do not lie in the future.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        const QString folder = dir.path() + QStringLiteral("/b");
        LocalDbService::Dependencies deps;
        deps.secureStorage = std::make_shared<InMemorySecureStorage>();
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        // The folder is captured by value because the data root keeps these functions after
        // SetUp() has returned.
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            // Both hooks are replaced before init(), so the service finds the substitutes when it
            // starts.
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            // Drops committed events instead of queueing them for sending; the test is about the
            // inbound direction alone.
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        service->init();
        // The settings are saved after init(), when there is a database to hold them, and before
        // any event is delivered, since the events name this tenant.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), QStringLiteral("DEVB5678"));
        service->inboundApply().configureSourceAuthority(peers);
        // Waits for the bootstrap to end so that no delivery overlaps with it.
        service->waitForSyncStateBootstrap();
    }
    void TearDown() override
    {
        // TearDown() also runs when the assertion in SetUp() stops it early, and then there is no
        // service yet.
        if (service && service->database())
            service->database()->close();
        // The service was given a plain pointer to bus, so it is released while the fixture's
        // members still exist.
        service.reset();
    }

    // Builds the context of one delivery. deliver() passes the same source reference to the
    // quarantine writer, which is how the test finds the row of a refused record.
    AuthenticatedSyncContext context(const QString& sourceRef)
    {
        AuthenticatedSyncContext::Fields f;
        f.transport = SyncTransport::drive;
        f.primaryTenantNamespace = kTenant;
        f.sourceReference = sourceRef;
        f.legacyEpochUnit = SyncEpochUnit::rejectNumeric;
        f.admissionRegistry = peers;
        return AuthenticatedSyncContext(std::move(f));
    }

    // Delivers the record as a peer's Drive event would arrive and applies it.
    SyncApplyResult deliver(const JsonObject& document, const QString& ref)
    {
        const QString id = document.value(QStringLiteral("id")).toString();
        // Converts the document to its stored row first, as the event's payload carries storage
        // columns and not the document's own layout.
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(document);
        JsonObject payload;
        // Walks the contract's field list for payload version 3 and not the row: a field the row
        // lacks is sent as null, and a column the contract does not name is left out.
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        // As the clock stands still, the counter is what makes each version distinct and later
        // than the last: the first delivery adds 1 microsecond, the second 2.
        const SyncVersion version(clock->now().micros() + ++sequence, 0, kPeer);
        // The event id is derived from the same action, device, entity, tenant and version that
        // the record carries, so the two must be changed together.
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, kPeer, id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version, kPeer, 3, payload);
        const auto prepared = adapter.prepareV2(context(ref), SyncEventCodec::encodeV2(record));
        // The adapter runs the dental admission chain the apply runs: a record it quarantines
        // must carry the code the apply gives that record, which is still applied here so that
        // the apply's own refusal stays checked.
        const auto* quarantined = std::get_if<QuarantinedSyncEvent>(&prepared);
        // When the adapter quarantines the event there is no prepared one to take, so the original
        // record is wrapped with the versioned policy and still reaches the apply.
        const PreparedSyncEvent event =
            quarantined ? PreparedSyncEvent{record, SyncApplyPolicy::versioned} : std::get<PreparedSyncEvent>(prepared);
        const SyncApplyResult result = service->inboundApply().applySyncEvent(
            event.record,
            SyncInboundQuarantine::writer(event.record.id(), kTenant, ref, QStringLiteral("drive_event"),
                                          [this] { return clock->now(); }),
            service->captureReadBinding(), event.policy);
        // Checks one direction: a code from the adapter must be the apply's code too. If the apply
        // had accepted the record, the text "applied" would stand in and the comparison would
        // fail. A record the adapter lets through is judged by the caller.
        if (quarantined)
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), quarantined->code.toStdString())
                << id.toStdString();
        return result;
    }

    // Returns the first column of each row as text, sorted, so that comparisons do not depend on
    // the order SQLite returns.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        for (const SqlRow& r : service->database()->query(sql))
            out.append(r.at(0).toText());
        out.sort();
        return out;
    }

    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    // Must stay below clock, because members are initialised in the order they are declared and
    // this one takes the clock.
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
    int sequence = 0;
};

} // namespace

TEST_F(ProviderProfileApplyTest, APeersProfileIsAdmittedOrQuarantinedWithItsCode)
{
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    // Builds the record around a profile; only the record id, the event kind and the payload vary,
    // so a refusal can be traced to one of them.
    const auto resource = [&](const char* id, const char* kind, JsonObject payload) {
        return JsonObject{{"id", id}, {"tenant_namespace", kTenant}, {"module_id", "dental.providers"},
                          {"schema_name", "dental.provider_profile.v1"}, {"schema_version", 1}, {"scope_type", "clinic"},
                          {"scope_id", kTenant}, {"event_kind", kind}, {"payload", std::move(payload)},
                          {"created_at", stamp}, {"recorded_at", stamp}, {"actor_user_id", "user-1"},
                          {"actor_device_id", kPeer}};
    };
    // The valid starting point, changed in one respect for each refused case. Optional values are
    // present as null, which is accepted, while leaving the notes key out altogether is not.
    const JsonObject profile{{"id", "dr-a"}, {"display_name", "Dr. Asha Rao"}, {"registration_number", "KMC-12345"},
                             {"registration_authority", JsonValue()}, {"specialty", "Endodontics"},
                             {"signature_media_reference", "signatures/dr-a.png"}, {"active", true},
                             {"default_duration_minutes", 30}, {"default_fee_paise", 50000}, {"contact", JsonValue()},
                             {"notes", JsonValue()}};
    JsonObject secret = profile;
    // Differs from the valid profile only in this path: a reference under "clinic/keys/" is
    // refused as secret material, while one under "signatures/" is admitted.
    secret.insert(QStringLiteral("signature_media_reference"), "clinic/keys/dr-a.png");
    JsonObject noNotes = profile;
    noNotes.remove(QStringLiteral("notes"));

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    // The last case sends the unchanged profile, whose active flag is true, as an archive event,
    // and an archived profile must be inactive.
    const Row rows_[] = {
        {resource("prof-1", "configured", profile), "applied"},
        {resource("prof-2", "configured", secret), "dental_provider_profile_secret_material_forbidden"},
        {resource("prof-3", "configured", noNotes), "dental_provider_profile_fields_invalid"},
        {resource("prof-4", "archived", profile), "dental_provider_profile_archive_must_be_inactive"},
    };
    int n = 0;
    for (const Row& row : rows_) {
        // A reference of its own for each delivery, "f-1" to "f-4", keeps the quarantine lookup
        // below to that delivery's rows.
        const QString ref = QStringLiteral("f-%1").arg(++n);
        const SyncApplyResult result = deliver(row.document, ref);
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied) << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << n;
            // The list must match exactly, so a refused record leaves one quarantine row, no more
            // and no fewer, with the code the apply returned.
            EXPECT_EQ(rows(QStringLiteral("SELECT error_code FROM sync_quarantine WHERE source_ref = '%1'").arg(ref)),
                      QStringList{QString::fromStdString(expected)});
        }
    }
    // Read after all four deliveries: the admitted profile is the only row, so none of the refused
    // ones left a resource behind.
    EXPECT_EQ(rows(QStringLiteral("SELECT id || ':' || event_kind FROM clinical_resources")),
              QStringList{"prof-1:configured"});
}
