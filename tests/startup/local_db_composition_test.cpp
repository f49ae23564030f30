#include "app/local_db_composition.h"
#include "services/clinic_users/clinic_user_store.h"
#include "app/clinic_database_features.h"
#include "app/registry_device_calls.h"
#include "services/clinical_resources/default_clinical_resource_readiness_gate.h"
#include "services/dental/dental_runtime_composer.h"
#include "app/local_access_gate_environment.h"
#include "app/registry_runtime_wiring.h"
#include "app/clinical_document_services.h"
#include "app/clinical_media_filing_services.h"
#include "services/clinical_resources/clinical_media_filing_drainer_slot.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/stock/stock_store.h"
#include "services/certificates/certificate_store.h"
#include "services/labs/lab_store.h"

#include "services/local_db/local_db_runtime_hooks.h"
#include "services/outreach/messaging_consent_service.h"
#include "services/registry/external_url_launcher.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/registry/supabase_config.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_roster.h"
#include "runtime/clock.h"
#include "runtime/halvyra_error.h"
#include "support/thrown_message.h"

#include <gmock/gmock.h>

using namespace local_db_service_test;

namespace {

// The program's database service: the clinic schema, a device with a tenant and an id, and the
// features and installations exactly as the program makes them.
class LocalDbCompositionTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        // The program's features of the database: its restore recovery, admission roster, sync
        // bootstrap, filings and hosted device calls (a build with the hosted registry).
        roster = std::make_shared<SyncAdmissionRoster>(Clock::system());
        hosted = std::make_shared<RegistryDeviceCalls>(true, holders);
        programFeatures = std::make_shared<ClinicDatabaseFeatures>(roster, hosted);
        features = [this] { return programFeatures->parts(); };
        makeService();
        (void)LocalDbComposition::install(*service, roster, programFeatures->mediaFiling());
        mediaRecovery = LocalDbComposition::installMediaRecovery(*service, {});
        service->init();
        putRow(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
        putRow(QStringLiteral("device_id"), QStringLiteral("ABCD1234"));
    }
    void putRow(const QString& key, const QString& value)
    {
        service->database()->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings VALUES (?1, ?2)"), {key, value});
    }
    std::optional<QString> row(const QString& key)
    {
        const auto rows = service->database()->query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
        return rows.isEmpty() ? std::nullopt : std::optional<QString>(rows.first().at(0).toText());
    }
    void TearDown() override
    {
        if (mediaRecovery)
            mediaRecovery->waitForIdle();
        mediaRecovery.reset();
        LocalDbFixture::TearDown();
    }
    RegistryRuntimeHolders holders;
    std::shared_ptr<SyncAdmissionRoster> roster;
    std::shared_ptr<RegistryDeviceCalls> hosted;
    std::shared_ptr<ClinicDatabaseFeatures> programFeatures;
    std::shared_ptr<LocalDbMediaRecovery> mediaRecovery;
    qint64 outboxRows(const QString& entityId)
    {
        return service->database()
            ->queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_id = ?1"), {entityId})
            .toInteger();
    }
};

// Forgetting the device before the registry runtime is up (or without one): the device is
// cleared locally and staff are told the registry was not; this device's Drive account is
// reported only once the screens' composition has handed over the registry's device calls.
TEST_F(LocalDbCompositionTest, ForgettingTheDeviceWithoutARegistryRuntimeSaysTheRegistryWasNotTold)
{
    EXPECT_TRUE(service->features().hosted.isHostedBackendConfigured());
    // Media recovery is attached to the service as soon as it is made.
    EXPECT_EQ(service->mediaRecoveryWork(), mediaRecovery);
    EXPECT_FALSE(service->resetHumanSetupErrorState());
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-9"));
    const std::optional<QString> notice = service->forgetLocalDeviceIdentity();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE(notice->startsWith(QStringLiteral("This device was cleared locally, but the clinic registry could not be told (")))
        << notice->toStdString();
    EXPECT_EQ(service->getSetting(QStringLiteral("clinic_code")), std::nullopt);
}

class NoUrls final : public ExternalUrlLauncher {
public:
    bool openExternal(const QUrl&) override { return false; }
};

TEST_F(LocalDbCompositionTest, RuntimeHooksAndRecordServicesComeFromTheComposition)
{
    EXPECT_FALSE(service->runtimeHooks().hasCapabilityPublisher());
    EXPECT_FALSE(service->runtimeHooks().hasDentalRuntimeRebuilder());
    const auto publication = LocalDbComposition::installRuntime(*service, nullptr, std::make_shared<DentalRepositoryRuntime>());
    EXPECT_NE(publication, nullptr);
    EXPECT_TRUE(service->runtimeHooks().hasCapabilityPublisher());
    EXPECT_TRUE(service->runtimeHooks().hasDentalRuntimeRebuilder());

    const auto before = MessagingConsentService::shared();
    LocalDbComposition::installRecordServices(*service, std::make_shared<NoUrls>());
    EXPECT_NE(MessagingConsentService::shared(), before);
    // The lab store and the certificate services read this database's settings.
    const ClinicalDocumentScreensEnvironment documents = ClinicalDocumentServices::forLocalDb(*service, ClinicUserStore::shared(), ConsentPdfFilingIntents::notInstalled());
    service->saveSetting(LabStore::kPanelKey, QStringLiteral("[\"ESR\"]"));
    EXPECT_EQ(documents.labs->panel(), QStringList{QStringLiteral("ESR")});
    EXPECT_EQ(documents.certificates->all().size(), 4);
}

// Start-up composes the dental runtime and installs it (the install resets the store room's
// cut-over state); a rebuild after a rebind or an accepted manifest only builds a composer. The
// process runtime's clear unbinds the store's filing-intent drainer.
TEST_F(LocalDbCompositionTest, OnlyStartUpInstallsTheDentalRuntimeAndItsClearReachesTheStoresDrainer)
{
    struct Restore {
        ~Restore() { StockStore::resetCutOverState(); }
    } restore;
    const auto dental = std::make_shared<DentalRepositoryRuntime>();
    LocalDbComposition::installRuntime(*service, nullptr, dental);
    const auto slot = ClinicalMediaFilingServices::drainerSlot();

    const std::uint64_t unbinds = slot->generation();
    dental->clear();
    EXPECT_GT(slot->generation(), unbinds) << "the clear unbinds the store's filing-intent drainer";

    StockStore::setMigrationDiagnostic(QStringLiteral("paused"));
    service->runtimeHooks().dentalAuthorityChanged();
    EXPECT_EQ(StockStore::migrationDiagnostic(), QStringLiteral("paused")) << "a rebuild installs nothing";
    const std::unique_ptr<DentalRuntimeComposer> composer = LocalDbComposition::composeDentalRuntime(*service);
    EXPECT_EQ(StockStore::migrationDiagnostic(), std::nullopt);
    // The installed composer's readiness gate is bound to this database.
    ASSERT_NE(composer->readinessGateOrNull(), nullptr);
    EXPECT_EQ(&composer->readinessGateOrNull()->database(), service.get());
}

TEST_F(LocalDbCompositionTest, LegacyStockSettingsAreRefusedAfterTheCutOver)
{
    const QString stock = QStringLiteral("template_stock_items");
    // Before the cut-over the legacy stock list is an ordinary shared setting.
    service->saveSetting(stock, QStringLiteral("[{\"name\":\"Gauze\"}]"));
    EXPECT_EQ(row(stock), QStringLiteral("[{\"name\":\"Gauze\"}]"));
    const qint64 queued = outboxRows(stock);
    EXPECT_EQ(queued, 1);

    putRow(QStringLiteral("dental_inventory_migration_v1"), QStringLiteral("done"));
    for (const QString& key : {stock, QStringLiteral("template_stock_batches")}) {
        EXPECT_EQ(thrownMessage<HalvyraError>([&] { service->saveSetting(key, QStringLiteral("[]")); }),
                  QStringLiteral("inventory_legacy_write_after_cutover"))
            << key.toStdString();
        EXPECT_EQ(thrownMessage<HalvyraError>([&] { service->removeSetting(key); }), QStringLiteral("inventory_legacy_write_after_cutover"))
            << key.toStdString();
    }
    EXPECT_EQ(row(stock), QStringLiteral("[{\"name\":\"Gauze\"}]"));
    EXPECT_EQ(row(QStringLiteral("template_stock_batches")), std::nullopt);
    EXPECT_EQ(outboxRows(stock), queued);
    // Another template key still passes.
    service->saveSetting(QStringLiteral("template_reminder_en"), QStringLiteral("Dear patient"));
    EXPECT_EQ(row(QStringLiteral("template_reminder_en")), QStringLiteral("Dear patient"));
}

TEST_F(LocalDbCompositionTest, SendLogIsStoredInItsCanonicalForm)
{
    const QString key = QStringLiteral("messaging_send_log_v1");
    // Members out of order and spaced: stored and queued as the one canonical text.
    service->saveSetting(key, QStringLiteral(" { \"lastSentMs\": 1717000000000, \"count\": 3, \"day\": \"2024-05-29\" } "));
    const QString canonical = QStringLiteral("{\"day\":\"2024-05-29\",\"count\":3,\"lastSentMs\":1717000000000}");
    EXPECT_EQ(row(key), canonical);
    const auto queued = service->database()->queryValue(
        QStringLiteral("SELECT json_extract(payload, '$.value') FROM drive_outbox WHERE entity_id = ?1"), {key});
    EXPECT_EQ(queued.toText(), canonical);
    // Malformed logs are refused and leave the stored one.
    for (const char* bad : {"{\"day\":\"2024-02-30\",\"count\":1,\"lastSentMs\":1}", "{\"count\":1}", "not json",
                            "{\"day\":\"2024-05-29\",\"count\":151,\"lastSentMs\":1}"}) {
        EXPECT_THAT(thrownMessage<HalvyraError>([&] { service->saveSetting(key, QString::fromLatin1(bad)); }).toStdString(),
                    ::testing::StartsWith("messaging_send_log_"))
            << bad;
    }
    EXPECT_EQ(row(key), canonical);
}

TEST_F(LocalDbCompositionTest, TheOpenBindsTheRosterFloorStoreAndAClinicIdentitySettingForgetsTheRoster)
{
    ASSERT_TRUE(roster->boundFloorStore());
    EXPECT_EQ(roster->boundFloorStore()->database(), service->database());

    SyncAdmissionAuthorityRoster adopted;
    SyncAdmissionPeer peer;
    peer.deviceId = QStringLiteral("7d1f1c2e-8b0a-4c39-9a55-1e2f3a4b5c6d");
    peer.localDeviceId = QStringLiteral("PEER0001");
    peer.isAdmin = true;
    adopted.peers = std::make_shared<SyncAdmissionRosterPeers>(QList<SyncAdmissionPeer>{peer}, 1, 1);
    const std::int64_t now = Clock::system().now().micros() / 1000;
    adopted.floor = SyncAdmissionAuthorityFloor{QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"),
                                                QStringLiteral("lic"), QStringLiteral("registry.lic"), 3, now - 1000, now,
                                                now + 60'000, 1, 1, QString(64, u'a')};
    ASSERT_TRUE(roster->adoptVerifiedAuthority(adopted));
    EXPECT_TRUE(roster->isAdmitted(QStringLiteral("PEER0001")));
    EXPECT_EQ(service->database()->queryValue(QStringLiteral("SELECT server_revision FROM sync_admission_authority_floor"))
                  .toInteger(),
              3);

    // Saving one of the clinic's identity settings forgets the roster and its authority.
    const auto revision = roster->rosterRevision();
    service->saveSetting(QStringLiteral("clinic_group_id"), QStringLiteral("group-2"));
    EXPECT_FALSE(roster->isAdmitted(QStringLiteral("PEER0001")));
    EXPECT_FALSE(roster->currentAuthority().has_value());
    EXPECT_GT(roster->rosterRevision(), revision);
}

}  // namespace

// A device set up through the access gate files media: the gate's confirmed pass keeps the
// tenant binding as its record, which is where the clinic's media storage keys are read.
TEST_F(LocalDbCompositionTest, TheGatesConfirmedPassKeepsTheTenantBindingThatMediaFilingReads)
{
    const QString clinic = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC_401"));
    ASSERT_FALSE(service->tenantBindingRecords().read());
    EXPECT_EQ(thrownMessage<HalvyraError>([&] { (void)service->getClinicalMediaStorageKeys(); }),
              QStringLiteral("Clinical media storage authority is unavailable."));

    RegistryRuntimeHolders holders;
    LocalAccessGateEnvironment gate(*service, holders, true);
    RegistrySession session;
    session.clinicId = clinic;
    ASSERT_TRUE(gate.bindTenantNamespace(session));
    const std::optional<TenantBindingRecord> record = service->tenantBindingRecords().read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->clinicCode, QStringLiteral("CLINIC_401"));
    EXPECT_EQ(record->tenantNamespace, clinic);
    EXPECT_EQ(service->getClinicalMediaStorageKeys(), QStringList{QStringLiteral("CLINIC_401")});
    EXPECT_EQ(service->getDriveTenantNamespaces(), QStringList{clinic});

    // A later pass leaves the kept record as it is.
    ASSERT_TRUE(gate.bindTenantNamespace(session));
    EXPECT_EQ(service->tenantBindingRecords().read(), record);
}
