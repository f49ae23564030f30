#include "services/patients/patient_photo_store.h"

#include "patient_store_fixture.h"
#include "services/clinical_data_root_resolver.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/media_test_environment.h"
#include "services/settings_reader.h"
#include "services/storage_path_manager.h"

#include <QDir>
#include <QFile>

namespace {

using namespace patienttest;

class ClinicCode final : public SettingsReader {
public:
    std::optional<QString> getSetting(const QString& key) const override
    {
        return key == QStringLiteral("clinic_code") ? std::optional<QString>(QStringLiteral("CLINIC7")) : std::nullopt;
    }
};

class Root final : public ClinicalDataRootResolver {
public:
    explicit Root(QString root) : _root(std::move(root)) {}
    QString resolveClinicalDataRoot() const override { return _root; }

private:
    QString _root;
};

class PatientPhotoStoreTest : public PatientStoreTest {
protected:
    void SetUp() override
    {
        PatientStoreTest::SetUp();
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        paths = std::make_unique<StoragePathManager>(std::make_shared<ClinicCode>(), std::make_shared<Root>(root), *clock);
    }
    QString fileOf(const QString& relative) const { return root + u'/' + relative; }

    MediaStoreBinding media;
    QString root;
    std::unique_ptr<StoragePathManager> paths;
};

TEST_F(PatientPhotoStoreTest, APhotoIsSealedUnderThePatientsImagesFolderAndRecordedAsVerified)
{
    const QString number = device->register_(QStringLiteral("अनन्या शर्मा"), QStringLiteral("9812012345"));
    const QByteArray photo = QByteArray("\xFF\xD8\xFF\xE0 a jpeg of the patient", 28);
    PatientPhotoStore store(*paths);

    const auto stored = store.store(number, PatientPhotoStore::registrationFileName(number), photo);
    EXPECT_TRUE(stored.relativePath.endsWith(QStringLiteral("/images/") + number + QStringLiteral(".jpg"))) << stored.relativePath.toStdString();
    EXPECT_TRUE(stored.relativePath.contains(u'/' + number + u'/'));
    EXPECT_EQ(stored.contentHash, clinicalMediaContentHash(photo));
    QFile file(fileOf(stored.relativePath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray onDisk = file.readAll();
    EXPECT_TRUE(ClinicalMediaStore::looksEncrypted(onDisk)) << "the photo is sealed at rest";
    EXPECT_FALSE(onDisk.contains("a jpeg of the patient"));

    // Recording it keeps every other field of the patient (the write merges).
    ASSERT_TRUE(records().upsertPatient(PatientPhotoStore::photoFields(number, stored)));
    const auto row = records().reader().getPatient(number);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value(QStringLiteral("profile_photo_path")).toString(), stored.relativePath);
    EXPECT_EQ(row->value(QStringLiteral("patient_name")).toString(), QStringLiteral("अनन्या शर्मा"));
    EXPECT_EQ(row->value(QStringLiteral("mobile_number")).toString(), QStringLiteral("919812012345"));

    EXPECT_EQ(store.load(number, stored.relativePath), photo);
    // A later photo gets a file of its own; the first stays readable under its own path.
    const auto second = store.store(number, PatientPhotoStore::replacementFileName(), QByteArray("second"));
    EXPECT_NE(second.relativePath, stored.relativePath);
    EXPECT_TRUE(second.relativePath.section(u'/', -1).startsWith(QStringLiteral("avatar_")));
    EXPECT_EQ(store.load(number, second.relativePath), QByteArray("second"));
}

TEST_F(PatientPhotoStoreTest, LoadFallsBackToTheOlderLocationAndNeverLeavesIt)
{
    PatientPhotoStore store(*paths);
    const QString legacy = QStringLiteral("patients/profile_photos/P7.jpg");
    QDir().mkpath(fileOf(QStringLiteral("patients/profile_photos")));
    ClinicalMediaStore::writeFile(fileOf(legacy), legacy, QByteArray("legacy photo"));

    EXPECT_EQ(store.load(QStringLiteral("P7"), QString()), QByteArray("legacy photo"));
    EXPECT_EQ(store.load(QStringLiteral("P7"), QStringLiteral("CLINIC7/P7/2024-05-01/images/missing.jpg")), QByteArray("legacy photo"))
        << "a stored path whose file is gone falls back";
    EXPECT_EQ(store.load(QStringLiteral("P8"), QString()), std::nullopt);

    // A chart number is one path component: it cannot climb out of the profile photos folder.
    QFile outside(root + QStringLiteral("/secret.jpg"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("not a photo of this patient");
    outside.close();
    EXPECT_EQ(store.load(QStringLiteral("../../secret"), QString()), std::nullopt);
    EXPECT_EQ(store.load(QStringLiteral("P7"), QStringLiteral("../secret.jpg")), QByteArray("legacy photo"))
        << "an unsafe stored path is refused by the path rule, then the older location is tried";
}

TEST_F(PatientPhotoStoreTest, AStoreThatCannotWriteFailsInsteadOfReportingAPath)
{
    PatientPhotoStore store(*paths);
    media.env->open = false;  // the clinic database is closed: no media mutation is admitted
    EXPECT_ANY_THROW(store.store(QStringLiteral("P1"), PatientPhotoStore::replacementFileName(), QByteArray("x")));
}

}  // namespace
