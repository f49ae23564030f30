/*
 * Builds the set of callbacks the prescription screens work through and shows the print preview.
 * The callbacks hold plain references to the local database service, the drug catalogue and the
 * staff store, so these must outlive the environment and its copies. Where a callback tests
 * db.database(), it does so when called, not when wired, so a database opened or closed later is
 * noticed.
 */
#include "screens/prescriptions/prescription_screens_wiring.h"

#include "services/clinic_users/clinic_actor.h"
#include "services/clinic_users/clinic_user_store.h"

#include "platform/cups_pdf_print_queue.h"
#include "runtime/state_error.h"
#include "services/clinical_file_save.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/media/doctor_signature_filing.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "services/prescriptions/drug_database_service.h"
#include "services/prescriptions/prescription_filing.h"
#include "services/visits/visit_note_records.h"

#include <QPrintPreviewDialog>
#include <QPrinter>

PrescriptionScreensEnvironment PrescriptionScreensWiring::forLocalDb(LocalDbService& db, DrugDatabaseService& catalogue,
                                                                    ClinicUserStore& staff)
{
    PrescriptionScreensEnvironment env;
    env.staff = &staff;
    env.getPatient = [&db](const QString& id) -> std::optional<JsonObject> {
        // A closed database throws here, because nullopt would read as "no such patient". The last
        // prescription below simply comes back empty in that case.
        if (!db.database())
            throw StateError(QStringLiteral("prescription_database_closed"));
        return db.patients().reader().getPatient(id);
    };
    env.lastPrescriptionFor = [&db](const QString& id) -> std::optional<JsonObject> {
        return db.database() ? db.records().visitNotes().lastPrescriptionFor(id) : std::nullopt;
    };
    // The result of requireSigningDoctor() is dropped, so a refusal can stop the save only by an
    // exception; the check has to stay ahead of the write.
    env.saveDocument = [&db, &staff](const PrescriptionDocument::Row& row) {
        // Only a signed-in doctor issues a prescription on a device that asks who is using it.
        (void)ClinicActor::requireSigningDoctor(staff);
        LocalDocumentStore::SaveOptions options;
        options.fileContent = row.content;
        return db.localDocuments().saveLocalDocument(row.docType, row.fileName, row.filePath, row.id, row.patientId,
                                                     row.searchTags, options);
    };
    env.favourites = std::make_shared<const PrescriptionFavouritesService>(PrescriptionFavouritesService::Settings{
        [&db] { return db.getSetting(PrescriptionFavouritesService::settingKey()); },
        [&db](const QString& value) { db.saveSetting(PrescriptionFavouritesService::settingKey(), value); },
        [&db] { return db.database() != nullptr; },
    });
    env.searchDrugs = [&catalogue](const QString& query) { return catalogue.searchDrugs(query); };
    env.addCustomDrug = [&catalogue](const QString& name) { catalogue.addCustomDrug(name); };
    env.doctorProfile = [&db] { return db.getDoctorProfile(); };
    // The signature filing is made once and held by a shared_ptr, so copies of this callback use
    // the same object.
    env.doctorSignature = [signature = std::make_shared<const DoctorSignatureFiling>(DoctorSignatureFiling::overLocalDb(db))] {
        return signature->current();
    };
    env.saveFile = [](const QByteArray& bytes, const QString& title, const QString& name, const QStringList& extensions) {
        return ClinicalFileSave::bytes(bytes, title, name, extensions);
    };
    env.print = &PrescriptionScreensWiring::printWithPreview;
    env.printQueue = std::make_shared<CupsPdfPrintQueue>();
    // The clock is reached by reference through db and is not ours to free, hence the deleter that
    // does nothing.
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    PrescriptionFiling::Dependencies filing;
    filing.documents = [&db]() -> LocalDocumentStore* { return db.database() ? &db.localDocuments() : nullptr; };
    filing.storagePaths = [&db]() -> const StoragePathManager* { return db.database() ? &db.storagePaths() : nullptr; };
    filing.clock = env.clock;
    // Looking up a filed copy and filing a new one go through this one object, which lives as long
    // as either callback does.
    auto filed = std::make_shared<const PrescriptionFiling>(std::move(filing));
    env.filedCopy = [filed](const QString& id) { return filed->filed(id); };
    env.fileCopy = [filed](const QString& id, const QString& patient, const QString& name, const QByteArray& pdf) {
        return filed->file(id, patient, name, pdf);
    };
    return env;
}

void PrescriptionScreensWiring::printWithPreview(QWidget* context, const QString& jobName,
                                                 std::function<void(QPrinter& printer)> paint)
{
    // open() below returns at once, so the printer has to be on the heap: a local one would be
    // gone while the preview still paints on it.
    auto* printer = new QPrinter(QPrinter::HighResolution);
    printer->setDocName(jobName);
    auto* dialog = new QPrintPreviewDialog(printer, context);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The preview asks for the pages whenever it needs them: always the same A4 pages.
    QObject::connect(dialog, &QPrintPreviewDialog::paintRequested, dialog, [paint](QPrinter* p) {
        if (p)
            paint(*p);
    });
    // The preview dialog does not own a printer passed to it. destroyed is emitted from the
    // QObject base destructor, after the dialog's own destructor has run, so the printer outlasts
    // its last user.
    QObject::connect(dialog, &QObject::destroyed, [printer] { delete printer; });
    dialog->open();
}
