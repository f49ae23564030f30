/*
 * Fills an installer registry, opens a new clinic database with it, and checks the resulting
 * tables, trigger and column before trying the sync payload decoder and the settings check. The
 * registry must be filled before the database is opened, because the open takes its schema steps
 * from it.
 */
#include "services/clinical_resources/clinical_resource_capability_codec.h"
#include "services/clinical_resources/clinical_resource_installation.h"
#include "services/local_db/local_db_test_support.h"
#include "services/sync/sync_payload_dependencies.h"
#include "runtime/format_error.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(ClinicalResourceInstallation, NewClinicDatabaseGetsTheTablesAndSyncGetsTheDecoder)
{
    LocalDbInstallerRegistry registry;
    ClinicalResourceInstallation::installInto(registry);
    for (auto slot : {LocalDbInstallerSlot::clinicalResourceSchemaV29, LocalDbInstallerSlot::clinicalResourceSchemaV35,
                      LocalDbInstallerSlot::clinicalResourceSchemaV38})
        EXPECT_TRUE(registry.isFilled(slot));

    QTemporaryDir dir;
    DatabaseFactory factory;
    auto db = local_db_test::openClinic(factory, dir.filePath(QStringLiteral("clinic.db")), registry);
    for (const char* table : {"clinical_resources", "clinical_resource_projection_state", "clinical_resource_reader_health"})
        EXPECT_TRUE(db->tableExists(QString::fromLatin1(table))) << table;
    EXPECT_TRUE(db->objectExists(QStringLiteral("trigger"), QStringLiteral("trg_clinical_resource_reader_health_update")));
    // The flag starts false and gathers over the columns, so a missing table or column fails the
    // check in the same way.
    bool hasExtensions = false;
    for (const auto& c : db->tableInfo(QStringLiteral("clinical_resources")))
        hasExtensions = hasExtensions || c.name == u"extensions_json";
    EXPECT_TRUE(hasExtensions);

    // An unknown key such as "a" is kept as an extension, while "id" is refused under the shadow
    // code; the two payloads differ in the key alone.
    EXPECT_EQ(SyncPayloadDependencies::decodeOpaqueExtensions(QStringLiteral("{\"a\":1}")).size(), 1);
    EXPECT_EQ(thrownMessage<FormatError>([] { SyncPayloadDependencies::decodeOpaqueExtensions(QStringLiteral("{\"id\":1}")); }),
              QStringLiteral("clinical_resource_extensions_shadow"));
}

TEST(ClinicalResourceInstallation, SettingsAcceptOnlyCanonicalReceiptsUnderSignedKeys)
{
    // Both keys are given the same empty object, so a key in either form, with or without the
    // colon-separated part, does not make an empty receipt acceptable.
    EXPECT_FALSE(ClinicalResourceCapabilityCodec::isCanonicalSettingValue(
        QStringLiteral("clinical_resource_capability_v2_t1:d1"), QStringLiteral("{}")));
    EXPECT_FALSE(ClinicalResourceCapabilityCodec::isCanonicalSettingValue(QStringLiteral("clinical_resource_capability_d1"),
                                                                          QStringLiteral("{}")));
}
