#include "support/local_db_test_features.h"
#include "app/clinical_media_filing_services.h"
#include "local_db_test_fixture.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_read_binding.h"
#include "support/instant_bootstrapper.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "support/thrown_message.h"

#include <QFileInfo>

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

QString staged(int n, const QString& folder = QStringLiteral("images"))
{
    return QStringLiteral("CLINIC1/P12/2026-12-15/%1/recovered-%2-1111-4222-8333-444455556666.jpg")
        .arg(folder)
        .arg(n, 8, 10, QLatin1Char('0'));
}

// A clinic device bound to a tenant and the clinic code CLINIC1, with the media store bound to
// the database service, as the adoption command finds it.
class MediaRecoveryStagingTest : public local_db_service_test::LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        // The sync state is set up at once: a bootstrap finishing in the middle of a test would
        // replace the binding the test took and take over the rows it plants.
        makeService();
        {
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
        }
        service->init();
        TenantBindingRecord record;
        record.clinicCode = QStringLiteral("CLINIC1");
        record.tenantNamespace = kTenant;
        service->tenantBindingRecords().write(record);
        service->getDeviceId();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        staging = std::make_unique<LocalDbMediaRecoveryStaging>(*service);
        binding = service->captureReadBinding();
        ASSERT_TRUE(binding);
    }
    void TearDown() override
    {
        staging.reset();
        ClinicalMediaStore::bind(nullptr);
        LocalDbFixture::TearDown();
    }
    Database& db() { return *service->database(); }
    qint64 records()
    {
        return db().queryValue(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key GLOB "
                                              "'media_recovery_adoption_staging_v1:*'"))
            .toInteger();
    }
    // One adoption that writes its file and stops before its commit, as a crash leaves it.
    QString writeOrphan(int n, const QByteArray& bytes)
    {
        const QString path = staged(n);
        staging->withMediaRecoveryAdoptionStaging(*binding, [&] {
            staging->reserveMediaRecoveryAdoptionFile(*binding, path, clinicalMediaContentHash(bytes));
            ClinicalMediaStore::writeFile(service->toLocalPath(path), path, bytes);
        });
        return path;
    }

    std::unique_ptr<LocalDbMediaRecoveryStaging> staging;
    std::optional<LocalDbReadBinding> binding;
};

}  // namespace

TEST_F(MediaRecoveryStagingTest, ACommittedAdoptionDeletesItsRecordInTheSameTransaction)
{
    const QByteArray bytes("adopted photo bytes");
    const QString path = staged(1);
    staging->withMediaRecoveryAdoptionStaging(*binding, [&] {
        staging->reserveMediaRecoveryAdoptionFile(*binding, path, clinicalMediaContentHash(bytes));
        EXPECT_EQ(records(), 1);
        ClinicalMediaStore::writeFile(service->toLocalPath(path), path, bytes);
        // A commit whose hash differs deletes nothing and fails.
        EXPECT_EQ(thrownMessage<StateError>([&] {
                      db().transaction([&](Database& tx) {
                          staging->completeMediaRecoveryAdoptionFile(tx, *binding, path, QString(64, u'0'));
                      });
                  }),
                  QStringLiteral("media_adoption_staging_changed"));
        db().transaction([&](Database& tx) {
            tx.execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                      "created_at, updated_at) VALUES ('D1', 'P12', ?, 'x', 'document', 'x', 'x')"),
                       {path});
            staging->completeMediaRecoveryAdoptionFile(tx, *binding, path, clinicalMediaContentHash(bytes));
        });
    });
    EXPECT_EQ(records(), 0);
    EXPECT_TRUE(QFileInfo::exists(service->toLocalPath(path)));
    // Outside the staging nothing can be reserved, and a second staging waits for none.
    EXPECT_EQ(thrownMessage<StateError>([&] { staging->reserveMediaRecoveryAdoptionFile(*binding, staged(2), QString(64, u'a')); }),
              QStringLiteral("media_adoption_staging_invalid"));
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  staging->withMediaRecoveryAdoptionStaging(*binding, [&] {
                      staging->withMediaRecoveryAdoptionStaging(*binding, [] {});
                  });
              }),
              QStringLiteral("media_adoption_busy"));
}

TEST_F(MediaRecoveryStagingTest, ReservationsCheckThePathAndStopAtEight)
{
    staging->withMediaRecoveryAdoptionStaging(*binding, [&] {
        auto reserve = [&](const QString& path, const QString& hash = QString(64, u'a')) {
            return thrownMessage<StateError>([&] { staging->reserveMediaRecoveryAdoptionFile(*binding, path, hash); });
        };
        const QString invalid = QStringLiteral("media_adoption_staging_invalid");
        EXPECT_EQ(reserve(QStringLiteral("CLINIC1/P12/2026-12-15/images/photo.jpg")), invalid);
        EXPECT_EQ(reserve(staged(1, QStringLiteral("prescriptions"))), invalid);
        EXPECT_EQ(reserve(QString(staged(1)).replace(QStringLiteral("CLINIC1"), QStringLiteral("OTHER"))), invalid);
        EXPECT_EQ(reserve(staged(1), QStringLiteral("ABC")), invalid);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(reserve(staged(i)), QStringLiteral("<accepted>"));
        EXPECT_EQ(reserve(staged(8)), QStringLiteral("media_adoption_staging_full"));
        // The same path twice is refused by the insert itself.
        EXPECT_NE(reserve(staged(0)), QStringLiteral("<accepted>"));
    });
    // None of the eight files was ever written: the closing reconciliation took every record.
    EXPECT_EQ(records(), 0);
}

TEST_F(MediaRecoveryStagingTest, TheRetryRemovesAProvenOrphanAndKeepsEverythingElse)
{
    const QByteArray bytes("orphan photo");
    const QString orphan = writeOrphan(1, bytes);
    // The closing reconciliation already removed it: the file was the staged content, unreferenced.
    EXPECT_FALSE(QFileInfo::exists(service->toLocalPath(orphan)));
    EXPECT_EQ(records(), 0);

    // Records a crash left: a file of other content, one a document refers to, one of another
    // tenant, one whose file is not sealed.
    auto plant = [&](int n, const QString& tenant, const QByteArray& content, bool seal, const QString& hashOf) {
        const QString path = staged(n);
        const QString local = service->toLocalPath(path);
        if (seal)
            ClinicalMediaStore::writeFile(local, path, content);
        else {
            QDir().mkpath(QFileInfo(local).absolutePath());
            QFile f(local);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        db().execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                     {LocalDbMediaRecoveryStaging::recoveryStagingKey(path),
                      QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(tenant, path, clinicalMediaContentHash(hashOf.toUtf8()))});
        return local;
    };
    const QString changed = plant(2, kTenant, "what is on disk", true, QStringLiteral("what was staged"));
    const QString referenced = plant(3, kTenant, "filed", true, QStringLiteral("filed"));
    db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at, "
                                "updated_at) VALUES ('D3', 'P12', ?, 'x', 'document', 'x', 'x')"),
                 {staged(3)});
    const QString foreign = plant(4, QString(64, u'f'), "foreign", true, QStringLiteral("foreign"));
    const QString plain = plant(5, kTenant, "plain", false, QStringLiteral("plain"));
    // And one whose file never got written: it simply goes.
    db().execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES (?, ?)"),
                 {LocalDbMediaRecoveryStaging::recoveryStagingKey(staged(6)),
                  QStringLiteral("[\"%1\",\"%2\",\"%3\"]").arg(kTenant, staged(6), QString(64, u'a'))});

    EXPECT_EQ(staging->retryMediaRecoveryAdoptionStaging(), 4);
    for (const QString& kept : {changed, referenced, foreign, plain})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();

    // A binding made stale (the sync lifecycle rebuilt) gets no count, and its pass touches nothing.
    const LocalDbReadBinding before = *binding;
    if (service->syncLifecycle().current())
        service->syncLifecycle().drop();
    else
        service->waitForSyncStateBootstrap();
    ASSERT_FALSE(service->isReadBindingCurrent(before));
    EXPECT_EQ(staging->retryMediaRecoveryAdoptionStaging(before), std::nullopt);
}
