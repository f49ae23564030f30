#include "app/drive_sync_wiring.h"

#include "services/device_setup/registry_cloud_devices.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/google_drive_settings.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_test_fixture.h"
#include "services/registry/registry_http_client.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_drive_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
const QString Account = QStringLiteral("104000000000000000001");
const QString Token = QStringLiteral("drive-token");

class FixedAccess final : public GoogleDriveAccessProvider {
public:
    explicit FixedAccess(const Clock& clock) : _clock(clock) {}
    std::optional<Credential> currentAccessCredential() override { return Credential{Token, _clock.now().plusSeconds(3600)}; }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }

private:
    const Clock& _clock;
};

class NoWait final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override {}
};

// A clinic database with a clinic code, for the device-list calls.
class DriveSyncWiringDevices : public local_db_service_test::LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-530"));
    }
    std::shared_ptr<RegistryCloudDevices> devices(bool hosted, std::function<void()> asked = nullptr)
    {
        RegistryCloudDevices::Parts parts;
        parts.db = service.get();
        parts.hosted = hosted;
        parts.administration = [asked]() -> std::shared_ptr<RegistryAdministrationServices> {
            if (asked)
                asked();
            return nullptr;  // the registry runtime is not there
        };
        return std::make_shared<RegistryCloudDevices>(std::move(parts));
    }
};
}  // namespace

// The refresh that a sync pulse from another Drive account starts touches this device's entry
// under its stored name and then reads the clinic's device list; a registry that cannot be
// reached fails the touch, and the list is asked for all the same, with nothing escaping.
TEST_F(DriveSyncWiringDevices, ThePulseRefreshTouchesThisDeviceUnderItsNameAndReadsTheList)
{
    service->saveSetting(QStringLiteral("device_name"), QStringLiteral("Reception desk"));
    DriveSyncWiring::cloudDevicesRefresh(devices(false), *service)();
    const QList<LocalDbAuthorizedDevices::Device> rows = LocalDbAuthorizedDevices(*service).list();
    ASSERT_EQ(rows.size(), 1) << "without a registry the local table holds this device";
    EXPECT_EQ(rows.first().deviceId, service->getDeviceId());
    EXPECT_EQ(rows.first().name, QStringLiteral("Reception desk"));

    int asked = 0;
    const std::function<void()> refresh = DriveSyncWiring::cloudDevicesRefresh(devices(true, [&asked] { ++asked; }), *service);
    EXPECT_NO_THROW(refresh());
    EXPECT_EQ(asked, 2) << "the touch and the device list each asked the registry";
}

// The program's Drive client trusts the authorities its registry client trusts: a build against
// the local stand-in (whose CA the registry client is given besides the system's) reaches the
// stand-in's Drive too, and a client trusting only the system's authorities is refused by it.
TEST(DriveSyncWiring, TheDriveClientTrustsWhatTheRegistryClientTrusts)
{
    SettableClock clock(Instant::fromMillis(1'765'000'000'000));
    ClinicalTransportAuthorization lease(clock);
    lease.activateStrict(300s, 1, {});
    FixedAccess access(clock);
    NoWait waiter;
    FakeDriveServer::Options serverOptions;
    serverOptions.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
        if (token != Token)
            return std::nullopt;
        return FakeDriveServer::Bearer{Account, true};
    };
    serverOptions.clock = &clock;
    FakeDriveServer drive(TestCertificateAuthority::shared(), serverOptions);
    GoogleDriveSettings settings;
    settings.apiOrigin = drive.origin();

    struct Case {
        const char* name;
        bool extra;  // the stand-in's CA besides the system's
        bool only;   // the stand-in's CA alone
        bool reaches;
    };
    const Case cases[] = {
        {"the stand-in's CA besides the system's", true, false, true},
        {"the stand-in's CA alone", false, true, true},
        {"the system's authorities only", false, false, false},
    };
    int uploaded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryHttpClient::Options registryOptions;
        if (c.extra)
            registryOptions.extraCaCertificates = TestCertificateAuthority::shared().caCertificates();
        if (c.only)
            registryOptions.caCertificates = TestCertificateAuthority::shared().caCertificates();
        RegistryHttpClient registry(registryOptions);
        const GoogleDriveBackupService::Options options = DriveSyncWiring::backupOptions(settings, &registry);
        GoogleDriveBackupService client(lease, access, clock, waiter, options);
        const QString name = QStringLiteral("probe-%1.bin").arg(uploaded);
        EXPECT_EQ(client.uploadFile(name, QByteArrayLiteral("bytes")), c.reaches) << client.lastError().value_or(QString()).toStdString();
        if (c.reaches)
            ++uploaded;
        EXPECT_EQ(drive.files(Account).size(), uploaded);
        registry.close();
    }
}
