// The doctor's signature filed as a provider signature: the full backup's media inventory carries
// the one picture the journal vouches for, a new picture replaces the old one's file, and a
// removed signature leaves nothing for the backup and no file behind.

#include "services/backup/clinical_snapshot_media_inventory.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/media/doctor_signature_filing.h"
#include "services/media/provider_signature_path.h"
#include "support/test_clinic_database.h"

#include <QFile>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

using F = DoctorProfile::Field;

QByteArray picture(const QColor& ink)
{
    QImage image(900, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setPen(QPen(ink, 18));
    p.drawLine(60, 240, 840, 60);
    p.end();
    return DoctorSignatureFiling::pngFromImage(image);
}

class DoctorSignatureFilingTest : public ::testing::Test {
protected:
    QList<ClinicalMediaBackupDescriptor> backupMedia()
    {
        return ClinicalSnapshotMediaInventory::collect(
            *clinic.db().database(), QStringLiteral("CLINIC7"), kTenant, [this](const QString& path) -> std::optional<QString> {
                const std::optional<SecureBuffer> bytes = ClinicalMediaStore::readFile(clinic.db().toLocalPath(path), path);
                if (!bytes)
                    return std::nullopt;
                return clinicalMediaContentHash(bytes->view());
            });
    }

    static inline const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
    TestClinicDatabase clinic;
    DoctorSignatureFiling filing{DoctorSignatureFiling::overLocalDb(clinic.db())};
    const DoctorProfile doctor = DoctorProfile()
                                     .with(F::doctorName, QStringLiteral("Dr. Meera Iyer"))
                                     .with(F::registrationNumber, QStringLiteral("MMC 48213"))
                                     .with(F::registrationCouncil, QStringLiteral("Maharashtra Medical Council"));
};

TEST_F(DoctorSignatureFilingTest, TheBackupCarriesThePictureFiledAndOnlyThatOne)
{
    EXPECT_FALSE(filing.current().has_value());
    const QByteArray first = picture(Qt::blue);
    const QString firstPath = filing.file(first, doctor);
    const std::optional<ProviderSignaturePath> parsed = ProviderSignaturePath::tryParse(firstPath);
    ASSERT_TRUE(parsed.has_value()) << firstPath.toStdString();
    EXPECT_TRUE(parsed->matchesOwner(DoctorSignatureFiling::kProviderId, QStringLiteral("CLINIC7")));
    EXPECT_EQ(parsed->contentHash(), clinicalMediaContentHash(first));
    ASSERT_TRUE(filing.current().has_value());
    EXPECT_EQ(filing.current()->pixelColor(450, 150), QColor(Qt::blue));

    QList<ClinicalMediaBackupDescriptor> media = backupMedia();
    ASSERT_EQ(media.size(), 1);
    EXPECT_EQ(media[0].relativePath, firstPath);
    EXPECT_EQ(media[0].ownership, ClinicalMediaOwnership::providerSignature);

    // A new picture takes the old one's place: one journal row, one file.
    const QString secondPath = filing.file(picture(Qt::darkGreen), doctor);
    EXPECT_NE(secondPath, firstPath);
    EXPECT_FALSE(QFile::exists(clinic.db().toLocalPath(firstPath)));
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM provider_signature_filing_intents")), 1);
    media = backupMedia();
    ASSERT_EQ(media.size(), 1);
    EXPECT_EQ(media[0].relativePath, secondPath);

    // Removed: given up in the journal, the file gone, nothing for the backup; filed again, back.
    filing.remove();
    EXPECT_FALSE(filing.current().has_value());
    EXPECT_FALSE(QFile::exists(clinic.db().toLocalPath(secondPath)));
    EXPECT_TRUE(backupMedia().isEmpty());
    EXPECT_EQ(filing.file(first, doctor), firstPath);
    EXPECT_EQ(backupMedia().size(), 1);
}

// What is no picture, or names nobody, is refused before anything is written.
TEST_F(DoctorSignatureFilingTest, RefusesWhatCannotBeASignature)
{
    const struct {
        const char* why;
        QByteArray png;
        DoctorProfile profile;
        const char* code;
    } cases[] = {
        {"no registration number", picture(Qt::blue), doctor.with(F::registrationNumber, QStringLiteral("  ")),
         "doctor_signature_needs_registration"},
        {"no doctor", picture(Qt::blue), doctor.with(F::doctorName, QString()), "doctor_signature_needs_registration"},
        {"not a picture", QByteArray("%PDF-1.7 not an image"), doctor, "doctor_signature_unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            (void)filing.file(c.png, c.profile);
            ADD_FAILURE() << "filed";
        } catch (const StateError& e) {
            EXPECT_EQ(e.message(), QLatin1String(c.code));
        }
    }
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM provider_signature_filing_intents")), 0);
    EXPECT_THROW((void)DoctorSignatureFiling::pngFromFile(clinic.dir.filePath(QStringLiteral("missing.png"))), StateError);
}

// A picture larger than the page keeps is kept at most 1200 by 480, its shape unchanged.
TEST_F(DoctorSignatureFilingTest, KeepsALargeScanSmall)
{
    QImage scan(4800, 1200, QImage::Format_RGB32);
    scan.fill(Qt::white);
    const QImage kept = QImage::fromData(DoctorSignatureFiling::pngFromImage(scan), "PNG");
    EXPECT_EQ(kept.size(), QSize(1200, 300));
}

}  // namespace
