#include "app/compose.h"

#include "app/boot_trace.h"
#include "app/clinical_media_filing_services.h"
#include "app/clinical_sync_services.h"
#include "app/registry_device_calls.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/default_clinical_resource_readiness_gate.h"
#include "services/dental/dental_runtime_composer.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"
#include "platform/preferences.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"
#include "services/clinic_users/clinic_user_store.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "services/plain_export/clinic_plain_export_command.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace {

// A device without hardware-backed keys: device crypto degrades, the rest of the program runs.
class NoDeviceKeys final : public DeviceKeyGateway {
public:
    DeviceCryptoCapabilities capabilities() override { return {}; }
    DevicePublicKeyBundle ensureKeyBundle() override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    QByteArray signDeviceMessage(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
    UserPresenceSignature signWithUserPresence(QByteArrayView, const QString&, std::chrono::microseconds) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        throw DeviceCryptoUnavailable(QStringLiteral("none"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("none")); }
};

// The program's composition over a temporary device: its database service in a temporary
// folder, in-memory secure storage, keys without hardware, its own registry holders.
class ComposedProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ClinicalDataRoot::Options roots;
        const QString base = dir.path();
        roots.applicationSupport = [base] { return base + QStringLiteral("/support"); };
        roots.documents = [base] { return base + QStringLiteral("/documents"); };
        Platform platform;
        platform.database.preferences = std::make_shared<Preferences>(base + QStringLiteral("/prefs.ini"));
        platform.database.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        platform.database.factoryProvider = [f = factory] { return f; };
        platform.database.schema = LocalDbSchemaAdapter::create();
        platform.secureStorage = secure;
        platform.deviceKeys = std::make_shared<NoDeviceKeys>();
        platform.registry = SupabaseConfig{};
        platform.registryHolders = &holders;
        services = compose(platform);
        service = services->sharedDatabase();
    }
    void TearDown() override
    {
        if (services) {
            services->stop(nullptr);
            services->releaseProcessPorts();
            services.reset();
        }
        QThreadPool::globalInstance()->waitForDone();
        ClinicalMediaStore::bind(nullptr);
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    QTemporaryDir dir;
    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    std::shared_ptr<LocalDbService> service;
    RegistryRuntimeHolders holders;
    std::unique_ptr<ClinicServices> services;
};

TEST_F(ComposedProgram, InstallsEveryPartAndSlotTheProgramNeeds)
{
    // The database service calls into the owners' own objects, not into anything a test would
    // put there: the start-up trace, the restore's journal recovery, the process's admission
    // roster, the sync bootstrap factory, the clinical media filing and the hosted device calls.
    const LocalDbFeatures& features = service->features();
    EXPECT_NE(dynamic_cast<BootTrace::DatabaseStages*>(&features.open), nullptr);
    EXPECT_NE(dynamic_cast<LocalDbClinicRestore::JournalRecovery*>(&features.restore), nullptr);
    EXPECT_EQ(dynamic_cast<SyncAdmissionRoster*>(&features.admission), services->admissionRoster().get());
    EXPECT_NE(dynamic_cast<SqliteSyncStateBootstrapFactory*>(&features.syncBootstrap), nullptr);
    EXPECT_NE(dynamic_cast<ClinicalMediaFilingServices::DatabaseWork*>(&features.mediaFiling), nullptr);
    auto* hosted = dynamic_cast<RegistryDeviceCalls*>(&features.hosted);
    ASSERT_NE(hosted, nullptr);
    // The two built over the service attach before the first open: the LAN facade's delivery
    // of committed events and media recovery.
    EXPECT_EQ(service->committedEventSink(), &services->sync().p2p());
    EXPECT_EQ(service->mediaRecoveryWork(), services->mediaRecovery());
    // The patient erasure has its Drive side and timers, so the service's lifecycle drives its queue.
    EXPECT_TRUE(service->patientErasure().configured());
    // The registry's device calls come with the screens.
    EXPECT_EQ(hosted->cloudDevices(), nullptr);

    // The sequence's database step opens the clinic; the dental runtime and the screens'
    // services come after it.
    services->initializePlatform();
    services->initializers().database();
    services->composeDentalRuntime();
    (void)services->composeScreens();
    EXPECT_NE(hosted->cloudDevices(), nullptr);
    // The dental runtime's composer has its readiness gate, bound to this database.
    ASSERT_NE(services->dentalComposer(), nullptr);
    const DefaultClinicalResourceReadinessGate* gate = services->dentalComposer()->readinessGateOrNull();
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(&gate->database(), service.get());

    // The process-wide slots the program's features read name this database and its media
    // recovery, not whatever an earlier program left there.
    const std::shared_ptr<const MediaRecoveryAdoptionCommand::Services> adoption = services->adoption();
    ASSERT_TRUE(adoption);
    EXPECT_EQ(adoption->db, service.get());
    EXPECT_EQ(adoption->backup, &services->mediaRecovery()->backup());
    EXPECT_EQ(ClinicPlainExportCommand::installed().db, service.get());
    EXPECT_NE(VaskeronImportService::instance(), nullptr);
}

// The doctor's desk pages get what they use from the composition, through the callbacks the
// window builds them from: each service is there, and it is the one the composition owns.
TEST_F(ComposedProgram, GivesTheDoctorsDeskPagesTheServicesItOwns)
{
    services->initializePlatform();
    services->initializers().database();
    const MeltarisApp::Callbacks callbacks = services->composeScreens();
    const ClinicalDocumentScreensEnvironment& documents = callbacks.documents;
    ClinicUserStore* staff = &services->staff();
    const std::vector<std::pair<const char*, bool>> parts = {
        {"lab store", documents.labs && documents.labs == services->documents().labs},
        {"certificate templates", documents.certificates && documents.certificates == services->documents().certificates},
        {"certificate filing", documents.certificateFiling != nullptr},
        {"consent ledger", documents.consent != nullptr},
        {"signed consent forms", documents.consentForms != nullptr},
        {"part-saved consent forms", documents.pendingConsentForms != nullptr},
        {"note templates", callbacks.noteTemplates && callbacks.noteTemplates == services->noteTemplates()},
        {"drug catalogue", callbacks.drugCatalogue != nullptr},
        {"dental runtime", callbacks.dentalRuntime.get() == &services->dentalRuntime()},
        {"visit note's staff roster", callbacks.visits.staff == staff},
        {"visit note's templates", bool(callbacks.visits.templates) && bool(callbacks.visits.phrases)},
        {"visit note's teleconsult", bool(callbacks.visits.message) && bool(callbacks.visits.call)},
        {"prescriptions' staff roster", callbacks.prescriptions.staff == staff},
        {"prescriptions' catalogue", bool(callbacks.prescriptions.searchDrugs)},
        {"problem list", bool(callbacks.problems.read) && bool(callbacks.problems.recordedBy)},
        {"the hub's problem list section", bool(callbacks.patients.hub.conditions.read)},
        {"patient records", bool(callbacks.patients.records)},
        {"the hub's document intake", bool(callbacks.patients.hub.intake.run)},
        {"directory's export right", bool(callbacks.directory.mayExportRecords)},
    };
    for (const auto& [name, given] : parts)
        EXPECT_TRUE(given) << name;
}

}  // namespace
