// The stored dental procedure catalogue as the sync bootstrap sends it: only a value that loads
// as stored is sent; any other value is left out, so no peer is handed a list it would refuse.

#include "sync_bootstrap_test_support.h"

#include "services/dental/core/dental_procedure_catalog_codec.h"

using namespace sync_bootstrap_test;

TEST(ProcedureCatalogBootstrap, OnlyACatalogueThatLoadsIsSent)
{
    QTemporaryDir dir;
    DatabaseFactory factory;
    const std::shared_ptr<Database> db = openBoundClinic(factory, dir.filePath("clinic.db"));
    const auto sent = [&](const QString& value) {
        db->execute("INSERT OR REPLACE INTO device_settings (key, value) VALUES ('dental_procedure_catalog_v1', ?)",
                    {value});
        bool found = false;
        SqliteSyncBootstrapRecordLoader({kTenant}, kTenant).load(*db, [&](const SyncBootstrapRecord& r) {
            found = found || r.entityId() == u"dental_procedure_catalog_v1";
        });
        return found;
    };
    const QString seeds = DentalProcedureCatalogCodec::encode(DentalProcedureCatalog({}).mergeMissingSeeds());
    EXPECT_TRUE(sent(seeds));
    EXPECT_TRUE(sent(QStringLiteral("{\"procedures\":[],\"version\":1}")));
    EXPECT_FALSE(sent(QStringLiteral("{\"procedures\":[],\"version\":2}")));
    EXPECT_FALSE(sent(QStringLiteral("{\"version\":1,\"procedures\":[]}")));  // valid JSON, not its canonical form
    EXPECT_FALSE(sent(QStringLiteral("{\"procedures\":[{\"id\":\"x\"}],\"version\":1}")));
    EXPECT_FALSE(sent(QStringLiteral("[]")));
    db->close();
}
