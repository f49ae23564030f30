// This device's copy of the clinic's device list: replaced by the registry's roster as a whole,
// keeping what only this device knows of a listed device (last seen, Drive account), and the
// administrator test the sync gates ask.
#include "local_db_test_fixture.h"
#include "services/local_db/local_db_authorized_devices.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"

using namespace local_db_service_test;

namespace {
const QString kA = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kB = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kC = QStringLiteral("33333333-3333-4333-8333-333333333333");

class AuthorizedDevicesTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
    }
};
}  // namespace

TEST_F(AuthorizedDevicesTest, TheRosterReplacesTheListAndKeepsWhatOnlyThisDeviceKnows)
{
    LocalDbAuthorizedDevices devices(*service);
    EXPECT_TRUE(devices.list().isEmpty());
    service->database()->execute(QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, last_seen, is_admin, "
                                                "google_drive_account_email) VALUES (?1, 'Old name', 'pending', "
                                                "'2026-12-16T10:00:00.000', 0, 'a@example.in'), (?2, 'Gone', "
                                                "'authorized', NULL, 1, NULL)"),
                                 {kA, kC});

    devices.replaceAll({{kB, QStringLiteral("Dental chair 2"), QStringLiteral("authorized"), false, {}, {}},
                        {kA, QStringLiteral("Reception"), QStringLiteral("authorized"), true, {}, {}},
                        {QStringLiteral("  "), QStringLiteral("no id"), QStringLiteral("authorized"), true, {}, {}}});
    const QList<LocalDbAuthorizedDevices::Device> rows = devices.list();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].deviceId, kA);
    EXPECT_EQ(rows[0].name, QStringLiteral("Reception"));
    EXPECT_TRUE(rows[0].isAdmin);
    EXPECT_EQ(rows[0].lastSeen, QStringLiteral("2026-12-16T10:00:00.000"));
    EXPECT_EQ(rows[0].googleDriveAccountEmail, QStringLiteral("a@example.in"));
    EXPECT_EQ(rows[1].deviceId, kB);
    EXPECT_TRUE(rows[1].lastSeen.isEmpty());

    // The administrator test: authorized and administrator, never for a blank id or a row that left.
    struct Case {
        QString id;
        bool admin;
    };
    for (const Case& c : {Case{kA, true}, Case{kB, false}, Case{kC, false}, Case{QString(), false}, Case{QStringLiteral(" "), false}}) {
        SCOPED_TRACE(c.id.toStdString());
        EXPECT_EQ(devices.isDeviceAdminForSync(c.id), c.admin);
    }
    // A row written by an older build with is_admin "true" counts.
    service->database()->execute(QStringLiteral("UPDATE authorized_devices SET is_admin = 'true' WHERE device_id = ?1"), {kB});
    EXPECT_TRUE(devices.isDeviceAdminForSync(kB));

    // An empty roster empties the list; a closed database reads as empty and writes nothing.
    devices.replaceAll({});
    EXPECT_TRUE(devices.list().isEmpty());
    closeService();
    makeService();
    LocalDbAuthorizedDevices closed(*service);
    EXPECT_TRUE(closed.list().isEmpty());
    closed.replaceAll({{kA, QStringLiteral("Reception"), QStringLiteral("authorized"), true, {}, {}}});
    EXPECT_FALSE(closed.isDeviceAdminForSync(kA));
}
