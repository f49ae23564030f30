// The open over the clinic schema itself: its handlers, ensure steps and installer registry.

#include "legacy_clinic_fixture.h"
#include "local_db_test_fixture.h"
#include "local_db_test_support.h"

#include "services/desktop_database_encryption.h"
#include "services/local_db/local_db_schema_adapter.h"

namespace {

using local_db_service_test::LocalDbFixture;
using Slot = LocalDbInstallerSlot;

// Gives the base fixture schema steps made by the adapter over a recording registry, so a test can
// open the service and then read which installers it called, in what order and with which
// namespace.
class LocalDbServiceSchemaTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        // The base set-up runs first so that it cannot replace the steps assigned after it. They
        // have to be in place before a test calls openService().
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(registry);
    }
    // The recorder keeps names, so the expected slots are translated into names in the order
    // given.
    QStringList names(std::initializer_list<Slot> slots)
    {
        QStringList out;
        for (Slot s : slots)
            out.append(LocalDbInstallerRegistry::slotName(s));
        return out;
    }
    local_db_test::RecordingRegistry registry;
};

}  // namespace

TEST_F(LocalDbServiceSchemaTest, OpenCallsTheInstallersInItsOrderAndReopenChangesNothing)
{
    auto& s = openService();
    // Stored during the first open so that the second one can read it back and hand it to the
    // installers.
    s.saveSetting(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    const auto fresh = local_db_test::masterSnapshot(*s.database());
    EXPECT_FALSE(fresh.empty());
    closeService();
    // Forgets the calls that created the file; what is compared below belongs to the second open
    // alone.
    registry.take();

    auto& again = openService();
    const QStringList calls = registry.calls;
    const QStringList namespaces = registry.namespaces;
    // The file is already at 39, so no version step runs and these are the calls an open makes on
    // a current file.
    EXPECT_EQ(calls, names({Slot::driveMediaIndexSchema, Slot::driveLegacyMediaJournalSchema, Slot::localMediaPublications, Slot::syncSchemaV27, Slot::syncTransportSchemaV28, Slot::cryptoOutboxSchemaV28,
                            Slot::privilegedActionReceipts, Slot::syncDriveWatermark, Slot::mediaVersionColumns,
                            Slot::csvImportSchema, Slot::accessLogInstall, Slot::accessLogPrune,
                            Slot::dentalAppointmentLinkRepairSchema, Slot::dentalSpecialtyLinkRepairSchema,
                            Slot::screeningBatchWorkingNameSchema, Slot::screeningBatchDeleteProgressSchema,
                            Slot::periodontalDraftSchema, Slot::watchedFolderSchema, Slot::providerSignatureFilingJournal}));
    ASSERT_FALSE(namespaces.isEmpty());
    EXPECT_EQ(namespaces.first(), QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40"));
    EXPECT_EQ(local_db_test::masterSnapshot(*again.database()), fresh);
    EXPECT_EQ(again.database()->userVersion(), 39);
}

TEST_F(LocalDbServiceSchemaTest, OlderPlaintextClinicIsConvertedAndUpgradedToTheSchemaOfANewFile)
{
    // A fresh version-39 file to compare with.
    const auto fresh = [&] {
        auto db = local_db_test::openClinic(*factory, dir.path() + QStringLiteral("/fresh.db"), registry);
        auto snapshot = local_db_test::masterSnapshot(*db);
        db->close();
        return snapshot;
    }();

    // SQLite creates a missing file but not a missing folder, so the folder is made before the old
    // file is put at the service's path.
    QDir().mkpath(supportRoot);
    {
        auto db = factory->open(dbPath(), local_db_test::plainOptions());
        legacy_clinic_fixture::buildSchema(*db, 22);
        legacy_clinic_fixture::fillRows(*db, 22);
        db->close();
    }
    // The key is stored while the file is still plaintext, so the open finds a key together with a
    // database that does not use it yet.
    secure->put(QStringLiteral("tessaro._sqlite_db_key"), QStringLiteral("5d0c8a4e-1b7f-4c2a-9e3d-6f8b2a1c0d94"));

    auto& s = openService();
    EXPECT_FALSE(DesktopDatabaseEncryption::isPlaintextDatabase(dbPath()));
    const auto notices = ClinicalStartupNotices::notices();
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].id, QStringLiteral("plaintext-database-migrated"));
    EXPECT_EQ(s.database()->userVersion(), 39);
    EXPECT_EQ(s.database()->queryValue(QStringLiteral("SELECT count(*) FROM patients")).toInteger(), 2);
    // The value comes from the old rows, so reading it through the service shows that they
    // survived both the conversion and the upgrade from 22 to 39.
    EXPECT_EQ(s.getSetting(QStringLiteral("device_id")), QStringLiteral("dev-1"));
    const auto upgraded = local_db_test::masterSnapshot(*s.database());
    EXPECT_EQ(upgraded, fresh) << local_db_test::describe(upgraded).toStdString() << "\n----\n" << local_db_test::describe(fresh).toStdString();
}

TEST_F(LocalDbServiceSchemaTest, ProgramStepsWithoutInstallersStillOpenTheClinic)
{
    // Replaces the steps assigned in SetUp, which works because the service has not been opened
    // yet.
    steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
    auto& s = openService();
    // This table belongs to the clinic schema itself and not to an installer, so settings can be
    // saved and read with empty slots.
    EXPECT_TRUE(s.database()->tableExists(QStringLiteral("device_settings")));
    s.saveSetting(QStringLiteral("device_id"), QStringLiteral("ABCD1234"));
    EXPECT_EQ(s.getDeviceId(), QStringLiteral("ABCD1234"));
}
