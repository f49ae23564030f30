#include "app/compose.h"

#include "app/registry_runtime_wiring.h"
#include "platform/preferences.h"
#include "services/attachment_recovery/media_recovery_adoption_command.h"
#include "services/legacy_import/vaskeron_import_service.h"
#include "services/plain_export/clinic_plain_export_command.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_hooks.h"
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
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        deps.preferences = std::make_shared<Preferences>(base + QStringLiteral("/prefs.ini"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(roots);
        deps.factoryProvider = [f = factory] { return f; };
        deps.schema = LocalDbSchemaAdapter::create();
        service = std::make_unique<LocalDbService>(std::move(deps));
        Platform platform;
        platform.database = service.get();
        platform.secureStorage = secure;
        platform.deviceKeys = std::make_shared<NoDeviceKeys>();
        platform.registry = SupabaseConfig{};
        platform.registryHolders = &holders;
        services = compose(platform);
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
    std::unique_ptr<LocalDbService> service;
    RegistryRuntimeHolders holders;
    std::unique_ptr<ClinicServices> services;
};

TEST_F(ComposedProgram, InstallsEveryHookAndSlotTheProgramNeeds)
{
    // The composition installs its hooks before the first open; the registry's device calls
    // are the screens' part, installed once the clinical screens show.
    const auto standIns = [this] { return LocalDbHooks::standInsIn(*service->hooks()).join(u' ').toStdString(); };
    EXPECT_EQ(standIns(), "joinOpenInFlight startupMigrationStep removeHostedRegistryDevice "
                          "updateCurrentDeviceGoogleDriveAccount");

    // The sequence's database step opens the clinic; the screens' services come after it.
    services->initializePlatform();
    services->initializers().database();
    (void)services->composeScreens();
    // Only the two seams through which tests watch an open stay on their stand-ins: nothing of
    // the program needs them.
    EXPECT_EQ(standIns(), "joinOpenInFlight startupMigrationStep");

    // The process-wide slots the program's features read name this database and its media
    // recovery, not whatever an earlier program left there.
    const std::shared_ptr<const MediaRecoveryAdoptionCommand::Services> adoption = services->adoption();
    ASSERT_TRUE(adoption);
    EXPECT_EQ(adoption->db, service.get());
    EXPECT_EQ(adoption->backup, &services->mediaRecovery()->backup());
    EXPECT_EQ(ClinicPlainExportCommand::installed().db, service.get());
    EXPECT_NE(VaskeronImportService::instance(), nullptr);
}

}  // namespace
