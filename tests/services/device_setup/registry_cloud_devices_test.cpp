// The store side's device-list calls over the registry client, against the registry stand-in on
// 127.0.0.1 and a clinic database: the roster cached, approval, promotion and revocation through
// the sealed ceremonies, this device's Drive account reported, and the local path without a registry.

#include "support/local_db_test_features.h"
#include "app/local_db_composition.h"
#include "services/device_setup/device_exit.h"
#include "services/device_setup/registry_cloud_devices.h"
#include "services/registry/registry_device_release.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_test_fixture.h"
#include "support/registry_test_clinic.h"

using namespace local_db_service_test;
using namespace registrytest;

namespace {

class RegistryCloudDevicesTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        a.join(QStringLiteral("Reception"), kBootstrap);
        b.join(QStringLiteral("Dental chair 2"));
    }

    RegistryCloudDevices cloud(bool hosted = true)
    {
        RegistryCloudDevices::Parts parts;
        parts.db = service.get();
        parts.hosted = hosted;
        parts.administration = [this] {
            return std::shared_ptr<RegistryAdministrationServices>(std::shared_ptr<void>(), &a.admin);
        };
        parts.broadcast = [this](const QString& type, const JsonObject& payload) { offers.append({type, payload}); };
        return RegistryCloudDevices(std::move(parts));
    }
    int calls(const QString& name) const { return registry.server.rpcCount(name); }

    Registry registry;
    Installation a{registry};
    Installation b{registry};
    QList<std::pair<QString, JsonObject>> offers;
};

}  // namespace

TEST_F(RegistryCloudDevicesTest, WithoutAClinicCodeNothingIsAsked)
{
    RegistryCloudDevices devices = cloud();
    const int lists = calls(QStringLiteral("registry_v2_list_devices"));
    const int sessions = calls(QStringLiteral("registry_v2_get_session"));
    EXPECT_FALSE(devices.fetchCloudAuthorizedDevices());
    EXPECT_FALSE(devices.registerOrTouchCurrentDeviceWithCloud(QStringLiteral("Reception")));
    EXPECT_FALSE(devices.setCloudAuthorizedDeviceStatus(b.deviceId, QStringLiteral("authorized")));
    EXPECT_FALSE(devices.setCloudAuthorizedDeviceAdmin(b.deviceId));
    EXPECT_EQ(calls(QStringLiteral("registry_v2_list_devices")), lists);
    EXPECT_EQ(calls(QStringLiteral("registry_v2_get_session")), sessions);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("pending"));
}

TEST_F(RegistryCloudDevicesTest, TheRosterIsCachedAndTheAdministratorActionsAreTheSealedOnes)
{
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-530"));
    RegistryCloudDevices devices = cloud();

    // A blank code given is no code, whatever is stored; the stored one is used when none is given.
    const int lists = calls(QStringLiteral("registry_v2_list_devices"));
    EXPECT_FALSE(devices.fetchCloudAuthorizedDevices(QStringLiteral("  ")));
    EXPECT_EQ(calls(QStringLiteral("registry_v2_list_devices")), lists);
    const std::optional<QList<JsonObject>> listed = devices.fetchCloudAuthorizedDevices();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2);
    EXPECT_EQ(LocalDbAuthorizedDevices(*service).list().size(), 2);
    EXPECT_TRUE(devices.fetchCloudAuthorizedDevices(QStringLiteral("CLINIC-530")));

    // A status other than the two is refused before anything is asked.
    const int prompts = a.device->prompts;
    EXPECT_FALSE(devices.setCloudAuthorizedDeviceStatus(b.deviceId, QStringLiteral("revoked")));
    EXPECT_EQ(a.device->prompts, prompts);

    // Approval asks the person once and delivers the clinic key.
    ASSERT_TRUE(devices.setCloudAuthorizedDeviceStatus(b.deviceId, QStringLiteral("authorized")));
    EXPECT_EQ(a.device->prompts, prompts + 1);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("authorized"));
    ASSERT_TRUE(devices.setCloudAuthorizedDeviceAdmin(b.deviceId));
    EXPECT_TRUE(b.atRegistry()->isAdmin);
    // The cached list follows the registry.
    for (const LocalDbAuthorizedDevices::Device& d : LocalDbAuthorizedDevices(*service).list()) {
        EXPECT_EQ(d.status, QStringLiteral("authorized"));
        EXPECT_TRUE(d.isAdmin);
    }
    ASSERT_TRUE(devices.setCloudAuthorizedDeviceStatus(b.deviceId, QStringLiteral("denied")));
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("revoked"));

    // A cancelled confirmation is a refusal, and the registry is unchanged.
    Installation c{registry};
    c.join(QStringLiteral("Lab"));
    a.device->refuse = DeviceUserPresenceOutcome::cancelled;
    EXPECT_FALSE(devices.setCloudAuthorizedDeviceStatus(c.deviceId, QStringLiteral("authorized")));
    a.device->refuse.reset();
    EXPECT_EQ(c.atRegistry()->status, QStringLiteral("pending"));

    // The touch is this device's checked session; an unreachable registry answers none.
    const std::optional<JsonObject> touched = devices.registerOrTouchCurrentDeviceWithCloud(QStringLiteral(" Reception "));
    ASSERT_TRUE(touched);
    EXPECT_EQ(touched->value(QStringLiteral("device_id")).toString(), a.deviceId);
    EXPECT_EQ(touched->value(QStringLiteral("name")).toString(), QStringLiteral("Reception"));
    EXPECT_EQ(touched->value(QStringLiteral("is_admin")).toInteger(), 1);
    registry.server.failAll(LocalHttpsResponse::json(503, "{}"));
    EXPECT_FALSE(devices.registerOrTouchCurrentDeviceWithCloud(QStringLiteral("Reception")));
    EXPECT_FALSE(devices.fetchCloudAuthorizedDevices());
    // The last list stays cached (A and the revoked B; C joined after it was read).
    EXPECT_EQ(LocalDbAuthorizedDevices(*service).list().size(), 2);
}

TEST_F(RegistryCloudDevicesTest, ThisDevicesDriveAccountReachesTheRegistryAndThePeers)
{
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-530"));
    RegistryCloudDevices devices = cloud();
    ASSERT_TRUE(devices.fetchCloudAuthorizedDevices());

    EXPECT_TRUE(devices.updateCurrentDeviceGoogleDriveAccount(QStringLiteral("  Doctor@Clinic.Example.IN ")));
    EXPECT_EQ(registry.server.deviceDriveAccount(a.deviceId), QStringLiteral("doctor@clinic.example.in"));
    ASSERT_FALSE(offers.isEmpty());
    EXPECT_EQ(offers.last().first, QStringLiteral("device_list_update"));
    const JsonArray sent = offers.last().second.value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(sent.size(), 2);
    bool own = false;
    for (const JsonValue& row : sent) {
        if (row.toObject().value(QStringLiteral("device_id")).toString() == a.deviceId) {
            own = true;
            EXPECT_EQ(row.toObject().value(QStringLiteral("google_drive_account_email")).toString(),
                      QStringLiteral("doctor@clinic.example.in"));
        }
    }
    EXPECT_TRUE(own);

    // No Drive account any more (the setup reset): told as the empty text.
    EXPECT_TRUE(devices.updateCurrentDeviceGoogleDriveAccount(QString()));
    EXPECT_TRUE(registry.server.deviceDriveAccount(a.deviceId).isEmpty());

    // The registry cannot be told: false, and the local rows still go to the peers.
    registry.server.failAll(LocalHttpsResponse::json(503, "{}"));
    const qsizetype before = offers.size();
    EXPECT_FALSE(devices.updateCurrentDeviceGoogleDriveAccount(QStringLiteral("other@example.in")));
    EXPECT_EQ(offers.size(), before + 1);
    // Without a registry in the build nothing is asked, and the answer is true.
    registry.server.failAll(std::nullopt);
    const int asked = calls(QStringLiteral("registry_v2_set_device_drive_account"));
    EXPECT_TRUE(cloud(false).updateCurrentDeviceGoogleDriveAccount(QStringLiteral("x@example.in")));
    EXPECT_EQ(calls(QStringLiteral("registry_v2_set_device_drive_account")), asked);
}

TEST_F(RegistryCloudDevicesTest, WithoutARegistryTheLocalTableIsTheList)
{
    service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-530"));
    RegistryCloudDevices devices = cloud(false);
    EXPECT_FALSE(devices.fetchCloudAuthorizedDevices());

    // The first device of an empty table is its administrator.
    const std::optional<JsonObject> own = devices.registerOrTouchCurrentDeviceWithCloud(QStringLiteral("Reception"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->value(QStringLiteral("is_admin")).toInteger(), 1);
    EXPECT_EQ(own->value(QStringLiteral("device_id")).toString(), service->getDeviceId());
    service->database()->execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, is_admin) "
                                                "VALUES ('peer-2', 'Chair', 'pending', 0)"));
    EXPECT_TRUE(devices.setCloudAuthorizedDeviceStatus(QStringLiteral("peer-2"), QStringLiteral("authorized")));
    EXPECT_TRUE(devices.setCloudAuthorizedDeviceAdmin(QStringLiteral("peer-2")));
    QList<LocalDbAuthorizedDevices::Device> rows = LocalDbAuthorizedDevices(*service).list();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_TRUE(LocalDbAuthorizedDevices(*service).isDeviceAdminForSync(QStringLiteral("peer-2")));
    // Touched again, this device keeps its own row's standing.
    EXPECT_EQ(devices.registerOrTouchCurrentDeviceWithCloud(QStringLiteral("Reception"))->value(QStringLiteral("is_admin")).toInteger(), 1);
    EXPECT_TRUE(devices.setCloudAuthorizedDeviceStatus(QStringLiteral("peer-2"), QStringLiteral("denied")));
    EXPECT_EQ(LocalDbAuthorizedDevices(*service).list().size(), 1);
    EXPECT_EQ(calls(QStringLiteral("registry_v2_list_devices")), 0);
}

// "Forget this device ID" over the program's hooks: the registry releases the device (signed
// with its key) before the local identity and binding go; a registry that refuses leaves the
// local forgetting complete, with the warning.
TEST_F(RegistryCloudDevicesTest, ForgettingTheDeviceReleasesItAtTheRegistryFirst)
{
    (void)a.admin.approval->approvePendingDevice(b.deviceId);
    ASSERT_TRUE(b.setup.refreshAuthorizedSession().isAuthorized());
    Installation* device = &b;
    // As the program's hosted device calls do: the release signed through the registry.
    dbFeatures.hostedBackendConfigured = [] { return true; };
    dbFeatures.removeHostedRegistryDevice = [&device](const QString&, const QString&) { device->admin.release->release(); };
    const auto forget = [&] {
        service->saveSetting(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-530"));
        DeviceExit::Port port = DeviceExit::portForLocalDb(*service);
        port.releaseLocalRegistryBinding = [&device] { device->setup.releaseDeviceBinding(); };
        return DeviceExit(std::move(port)).forgetDevice();
    };

    EXPECT_EQ(forget(), std::nullopt);
    EXPECT_EQ(b.atRegistry()->status, QStringLiteral("revoked"));
    EXPECT_TRUE(service->getSetting(QStringLiteral("clinic_code")).value_or(QString()).isEmpty());
    EXPECT_THROW(b.credentials->read(), std::exception);

    // The clinic's last administrator: the registry refuses, the device is forgotten here anyway.
    device = &a;
    const std::optional<QString> warning = forget();
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->contains(QStringLiteral("RegistryAuthorizationDenied")));
    EXPECT_EQ(a.atRegistry()->status, QStringLiteral("authorized"));
    EXPECT_TRUE(service->getSetting(QStringLiteral("clinic_code")).value_or(QString()).isEmpty());
}
