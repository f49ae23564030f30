// Filing a prescription's PDF over a real clinic database and the sealed media store, with a
// second filing of the same prescription committing while the first is still being written.

#include "services/media/clinical_media_store.h"
#include "services/media/local_document_store.h"
#include "services/prescriptions/prescription_filing.h"
#include "services/storage_path_manager.h"
#include "support/patient_clinic_database.h"

#include <QDir>
#include <QDirIterator>
#include <gtest/gtest.h>

namespace {

PrescriptionFiling::Dependencies filingOver(LocalDbService& db)
{
    PrescriptionFiling::Dependencies deps;
    deps.documents = [&db]() -> LocalDocumentStore* { return &db.localDocuments(); };
    deps.storagePaths = [&db]() -> const StoragePathManager* { return &db.storagePaths(); };
    return deps;
}

int sealedPdfs(const QString& root)
{
    int n = 0;
    for (QDirIterator it(root, {QStringLiteral("RX-*.pdf")}, QDir::Files, QDirIterator::Subdirectories); it.hasNext();
         it.next())
        ++n;
    return n;
}

}  // namespace

// The filing that commits second answers the copy the first recorded, and its own sealed file
// is gone: one record, one file, the first PDF's bytes.
TEST(PrescriptionFiling_, TheFilingThatLosesARaceAnswersTheCopyOnRecordAndLeavesNoFile)
{
    PatientClinicDatabase clinic;
    ASSERT_TRUE(clinic.addPatient(QStringLiteral("P900"), QStringLiteral("Kavya Nair")));
    const QByteArray first("%PDF-1.7 first copy");
    const QByteArray second("%PDF-1.7 second copy");

    PrescriptionFiling::Dependencies deps = filingOver(clinic.db());
    bool raced = false;
    deps.writeSealed = [&](const QString& file, const QString& relative, QByteArrayView bytes) {
        ClinicalMediaStore::writeFile(file, relative, bytes);
        if (!raced) {
            raced = true;
            const PrescriptionFiling::Copy other =
                PrescriptionFiling(filingOver(clinic.db())).file(QStringLiteral("RX1"), QStringLiteral("P900"),
                                                                  QStringLiteral("Prescription"), first);
            ASSERT_EQ(other.state, PrescriptionFiling::State::ready);
        }
    };
    const PrescriptionFiling::Copy copy =
        PrescriptionFiling(deps).file(QStringLiteral("RX1"), QStringLiteral("P900"), QStringLiteral("Prescription"),
                                      second);
    EXPECT_TRUE(raced);
    EXPECT_EQ(copy.state, PrescriptionFiling::State::ready);
    EXPECT_EQ(copy.pdf, first);
    EXPECT_EQ(clinic.count(QStringLiteral("SELECT COUNT(*) FROM local_documents WHERE id = 'RXPDF-RX1'")), 1);
    EXPECT_EQ(sealedPdfs(clinic.dir.path()), 1);
}
