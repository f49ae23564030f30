#include "screens/patients/patient_screens_wiring.h"

#include "platform/preferences.h"
#include "runtime/clock.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/app_event_bus.h"
#include "services/clinical_search/clinical_search.h"
#include "services/document_text_recognizer.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/local_db/local_db_media_environment.h"
#include "services/media/local_document_store.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/local_db/local_db_record_families.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_photo_records.h"
#include "services/patients/patient_records.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <mutex>

namespace {

const QString kImageFilter = QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.bmp *.gif *.tif *.tiff)");

}  // namespace

PatientScreensEnvironment PatientScreensWiring::forLocalDb(LocalDbService& db)
{
    PatientScreensEnvironment env;
    env.records = [&db]() -> PatientRecords* { return db.database() ? &db.patients() : nullptr; };
    env.storePhoto = [&db](const QString& patientNumber, const QString& fileName, const QByteArray& bytes) {
        return PatientPhotoStore(db.storagePaths()).store(patientNumber, fileName, bytes);
    };
    env.loadPhoto = [&db](const QString& patientNumber, const QString& storedPath) {
        return PatientPhotoStore(db.storagePaths()).load(patientNumber, storedPath);
    };
    env.saveVerifiedPhoto = [&db](const SyncStoredRow& fields, const QString& contentHash) {
        return db.database() && db.records().patientPhotos().savePatientWithVerifiedPhoto(fields, contentHash);
    };
    env.fileDocument = [&db](const QString& patientNumber, const QByteArray& bytes, const QString& recognizedText) {
        const QString id = SecureRandom::uuidV4();
        const QString fileName = QStringLiteral("doc_") + id + QStringLiteral(".jpg");
        const StoragePathManager& paths = db.storagePaths();
        const QString relative = paths.generateRelativePath(fileName, patientNumber, QStringLiteral("documents"));
        ClinicalMediaStore::writeFile(paths.resolveToAbsolutePath(relative), relative, bytes);
        LocalDocumentSaveOptions options;
        options.expectedMediaContentHash = clinicalMediaContentHash(bytes);
        if (!recognizedText.isEmpty())
            options.fileContent = recognizedText;
        if (!db.localDocuments().saveLocalDocument(QStringLiteral("document"), fileName, relative, id, patientNumber,
                                                   QStringLiteral("document photo registration"), options))
            throw StateError(QStringLiteral("document_filing_unavailable"));
        db.localDocuments().enqueueUpload(fileName, relative, patientNumber);
    };
    env.lookupPincode = [](const QString& pin) { return PincodeDirectory::instance().lookup(pin); };
    env.preparePincodes = [] { (void)PincodeDirectory::instance().ensureLoaded(); };
    env.search = [&db](const QString& text, const QSet<ClinicalSearchEntity>& kinds) {
        const auto handle = db.database();
        if (!handle)
            throw StateError(QStringLiteral("Database is not initialized."));
        return ClinicalSearch::query(*handle, text, kinds);
    };
    auto media = std::make_shared<LocalDbMediaEnvironment>(db);
    env.binding = [media] {
        return PatientScreensEnvironment::Binding{media->databaseHandleIdentity(), media->readBindingGeneration()};
    };
    env.rebinding = [media] { return media->tenantBindingTransitionActive(); };
    env.pickImage = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QStringLiteral("Choose profile photo"),
                                            QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                            kImageFilter);
    };
    env.pickImages = [](QWidget* parent) {
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("Add clinical documents"),
                                             QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                             kImageFilter);
    };
    env.recognizeText = [](const QString& path) { return DocumentTextRecognizer::recognize(path); };
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    return env;
}
