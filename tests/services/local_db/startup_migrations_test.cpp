// The migrations that run once after start-up opened the clinic: media of the old folder layout
// copied (sealed) into the per-storage-key layout with their rows re-pointed, plain media sealed
// in place, each file migration marked done only when it completed, and one shared run.

#include "local_db_test_fixture.h"
#include "local_db_test_support.h"

#include "runtime/debug_log.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_startup_migrations.h"
#include "services/media/clinical_media_store.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/storage_path_manager.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"

#include <QDir>
#include <QFileInfo>

using namespace local_db_service_test;

namespace {

const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

class StartupMigrationsTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        steps = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        openService();
        ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
        root = service->clinicalDataRoot().resolveClinicalDataRoot();
    }
    void TearDown() override
    {
        ClinicalMediaStore::bind(nullptr);
        LocalDbFixture::TearDown();
    }
    void setClinicCode(const QString& code)
    {
        TenantBindingRecord record;
        record.clinicCode = code;
        record.tenantNamespace = kTenant;
        service->tenantBindingRecords().write(record);
    }
    Database& db() { return *service->database(); }
    void file(const QString& relative, const QByteArray& bytes)
    {
        const QString path = root + u'/' + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        writeBytes(path, bytes);
    }
    // A stored path's file, wherever the resolver finds it (the clinic id's folder for the
    // clinic code's storage key).
    QByteArray raw(const QString& relative)
    {
        QFile f(service->toLocalPath(relative));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString plain(const QString& relative)
    {
        auto bytes = ClinicalMediaStore::readFile(service->toLocalPath(relative), relative);
        return bytes ? QString::fromUtf8(bytes->constChars(), qsizetype(bytes->size())) : QStringLiteral("<none>");
    }
    QString photoOf(const QString& number)
    {
        return db().queryValue(QStringLiteral("SELECT profile_photo_path FROM patients WHERE patient_number = ?1"), {number})
            .toText();
    }
    QString documentPath(const QString& id)
    {
        return db().queryValue(QStringLiteral("SELECT file_path FROM local_documents WHERE id = ?1"), {id}).toText();
    }
    void document(const QString& id, const QString& patient, const QString& path, const QString& type)
    {
        db().execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, created_at) "
                                    "VALUES (?1, ?2, ?3, 'f', ?4, '2024-01-01T00:00:00.000Z')"),
                     {id, patient, path, type});
    }
    qint64 outboxRows() { return db().queryValue(QStringLiteral("SELECT COUNT(*) FROM drive_outbox")).toInteger(); }
    std::optional<QString> mark(const char* key) { return service->getSetting(QString::fromLatin1(key)); }

    QString root;
};

TEST_F(StartupMigrationsTest, LegacyMediaMovesIntoTheStorageKeyLayoutSealedAndRowsFollow)
{
    setClinicCode(QStringLiteral("Clinic/42"));
    const QString key = StoragePathManager::sanitizeComponent(QStringLiteral("Clinic/42"));
    db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, profile_photo_path) VALUES "
                                "('P1', 'Asha', 'patients/profile_photos/p1.jpg'), "
                                "('P2', 'Ravi', ?1), ('P3', 'Meera', 'patients/profile_photos/missing.jpg')"),
                 {key + QStringLiteral("/P2/2024-01-01/images/p2.jpg")});
    file(QStringLiteral("patients/profile_photos/p1.jpg"), "photo-one");
    document(QStringLiteral("d1"), QStringLiteral("P1"), QStringLiteral("patients/prescriptions/P1/rx.pdf"),
             QStringLiteral("prescription"));
    document(QStringLiteral("d2"), QStringLiteral("P1"), QStringLiteral("documents/scan.pdf"), QStringLiteral("report"));
    file(QStringLiteral("patients/prescriptions/P1/rx.pdf"), "rx-bytes");
    file(QStringLiteral("documents/scan.pdf"), "scan-bytes");
    const qint64 outboxBefore = outboxRows();

    service->runStartupMigrations();

    const QString photo = photoOf(QStringLiteral("P1"));
    EXPECT_TRUE(photo.startsWith(key + QStringLiteral("/P1/"))) << photo.toStdString();
    EXPECT_TRUE(photo.endsWith(QStringLiteral("/images/p1.jpg"))) << photo.toStdString();
    EXPECT_EQ(plain(photo), QStringLiteral("photo-one"));
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(raw(photo)));
    EXPECT_EQ(photoOf(QStringLiteral("P2")), key + QStringLiteral("/P2/2024-01-01/images/p2.jpg")) << "already moved";
    EXPECT_EQ(photoOf(QStringLiteral("P3")), QStringLiteral("patients/profile_photos/missing.jpg")) << "no file, no move";
    EXPECT_TRUE(documentPath(QStringLiteral("d1")).contains(QStringLiteral("/prescriptions/rx.pdf")));
    EXPECT_TRUE(documentPath(QStringLiteral("d2")).contains(QStringLiteral("/documents/scan.pdf")));
    EXPECT_EQ(plain(documentPath(QStringLiteral("d1"))), QStringLiteral("rx-bytes"));
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/patients/profile_photos/p1.jpg"))) << "the source stays";
    // The sealing pass ran after the move: what is left under "patients" is sealed in place.
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(raw(QStringLiteral("patients/profile_photos/p1.jpg"))));
    EXPECT_EQ(outboxRows(), outboxBefore) << "path re-pointing is local only";
    EXPECT_EQ(mark(LocalDbStartupMigrations::kStorageStructureKey), key);
    EXPECT_EQ(mark(LocalDbStartupMigrations::kMediaSealedKey), QStringLiteral("done"));
    // On disk the media are in the clinic id's folder; no folder is named after the clinic code.
    EXPECT_FALSE(QFileInfo::exists(root + u'/' + key));
    EXPECT_TRUE(QFileInfo::exists(root + u'/' + kTenant + photo.mid(key.size())));
    EXPECT_EQ(mark(LocalDbStartupMigrations::kMediaFolderKey), kTenant);
}

TEST_F(StartupMigrationsTest, OneSharedRunUntilTheHandleIsReleased)
{
    setClinicCode(QStringLiteral("CLINIC1"));
    service->runStartupMigrations();
    // A second call shares the first run: a new legacy photo is not moved by it.
    db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, profile_photo_path) VALUES "
                                "('P9', 'Asha', 'patients/profile_photos/p9.jpg')"));
    file(QStringLiteral("patients/profile_photos/p9.jpg"), "nine");
    service->saveSetting(QString::fromLatin1(LocalDbStartupMigrations::kStorageStructureKey), QStringLiteral("OLDKEY"));
    service->runStartupMigrations();
    EXPECT_EQ(photoOf(QStringLiteral("P9")), QStringLiteral("patients/profile_photos/p9.jpg"));

    // The next start runs them again; a mark of an older storage key runs the move again.
    closeService();
    openService();
    ClinicalMediaStore::bind(std::make_shared<LocalDbMediaEnvironment>(*service));
    service->runStartupMigrations();
    EXPECT_TRUE(photoOf(QStringLiteral("P9")).startsWith(QStringLiteral("CLINIC1/P9/")));
    EXPECT_EQ(mark(LocalDbStartupMigrations::kStorageStructureKey), QStringLiteral("CLINIC1"));
}

TEST_F(StartupMigrationsTest, MarksAreLeftOnlyByACompletedMigration)
{
    // No clinic code: the move does nothing and leaves no mark; the sealing pass with nothing
    // to seal still marks itself done.
    service->runStartupMigrations();
    EXPECT_EQ(mark(LocalDbStartupMigrations::kStorageStructureKey), std::nullopt);
    EXPECT_EQ(mark(LocalDbStartupMigrations::kMediaSealedKey), QStringLiteral("done"));

    // Without the media store the copy and the sealing fail: logged by type, no mark, and the
    // database rows stay as they were.
    closeService();
    openService();
    ClinicalMediaStore::bind(nullptr);
    setClinicCode(QStringLiteral("CLINIC1"));
    service->removeSetting(QString::fromLatin1(LocalDbStartupMigrations::kMediaSealedKey));
    db().execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, profile_photo_path) VALUES "
                                "('P5', 'Asha', 'patients/profile_photos/p5.jpg')"));
    file(QStringLiteral("patients/profile_photos/p5.jpg"), "five");
    local_db_test::DebugCapture log;
    service->runStartupMigrations();
    EXPECT_EQ(photoOf(QStringLiteral("P5")), QStringLiteral("patients/profile_photos/p5.jpg"));
    EXPECT_EQ(mark(LocalDbStartupMigrations::kStorageStructureKey), std::nullopt);
    EXPECT_EQ(mark(LocalDbStartupMigrations::kMediaSealedKey), std::nullopt);
    EXPECT_TRUE(log.lines().contains(QStringLiteral("LocalDbService: Storage migration error (StateError).")))
        << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.lines().contains(QStringLiteral("[Media] Sealing pass did not complete; will retry on next launch.")));
}

TEST_F(StartupMigrationsTest, RefusedWithoutAnOpenDatabase)
{
    closeService();
    auto& fresh = makeService();
    try {
        fresh.runStartupMigrations();
        ADD_FAILURE() << "ran without a database";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Database must be initialized before migrations run."));
    }
}

}  // namespace
