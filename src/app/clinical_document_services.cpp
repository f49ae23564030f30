/*
 * Wires the document screens' services to one database service and hands them back in one
 * environment. The callbacks ask the service when they are called, so a database that opens or
 * closes later is noticed without building anything again. They hold plain references, so the
 * database service and the staff roster must outlive the returned environment.
 */
#include "app/clinical_document_services.h"

#include "app/consent_services.h"

#include "runtime/text_utils.h"
#include "services/certificates/certificate_filing.h"
#include "services/certificates/certificate_store.h"
#include "services/labs/lab_store.h"
#include "services/local_db/local_db_service.h"
#include "services/media/doctor_signature_filing.h"
#include "services/media/local_document_store.h"
#include "services/patients/patient_record_reader.h"
#include "services/patients/patient_records.h"
#include "storage/database.h"
#include "utils/value_text.h"

ClinicalDocumentScreensEnvironment ClinicalDocumentServices::forLocalDb(LocalDbService& db, ClinicUserStore& staff,
                                                                      ConsentPdfFilingIntents consentIntents)
{
    ClinicalDocumentScreensEnvironment out;
    // The empty deleter makes this a borrowed pointer: the service keeps owning its clock, and the
    // last copy to go deletes nothing.
    auto clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});

    LabStore::Dependencies labs;
    labs.database = [&db] { return db.database(); };
    // Checks for an open database first, so without one the caller gets null and localDocuments()
    // is not reached.
    labs.documents = [&db]() -> LocalDocumentStore* { return db.database() ? &db.localDocuments() : nullptr; };
    labs.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    labs.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    labs.patientName = [&db](const QString& id) -> std::optional<QString> {
        if (!db.database())
            return std::nullopt;
        const std::optional<JsonObject> row = db.patients().reader().getPatient(id);
        if (!row)
            return std::nullopt;
        // An empty name ends as nullopt, just like an unknown patient, so a caller never has to
        // tell an empty string from a missing one.
        const QString name = ValueText::of(row->value(QStringLiteral("patient_name")));
        return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
    };
    labs.clock = clock;
    out.labs = std::make_shared<LabStore>(std::move(labs));

    CertificateStore::Dependencies templates;
    templates.sharedSettings = [&db] { return db.getSharedSettings(); };
    templates.saveSetting = [&db](const QString& key, const QString& value) { db.saveSetting(key, value); };
    out.certificates = std::make_shared<CertificateStore>(std::move(templates));

    CertificateFiling::Dependencies filing;
    filing.documents = [&db]() -> LocalDocumentStore* { return db.database() ? &db.localDocuments() : nullptr; };
    filing.storagePaths = [&db]() -> const StoragePathManager* { return db.database() ? &db.storagePaths() : nullptr; };
    filing.doctorProfile = [&db] { return db.getDoctorProfile(); };
    // The signature filing is built once and shared by the copies of this callback, while
    // current() is asked anew at each call.
    filing.doctorSignature = [signature = std::make_shared<const DoctorSignatureFiling>(DoctorSignatureFiling::overLocalDb(db))] {
        return signature->current();
    };
    filing.getSetting = [&db](const QString& key) { return db.getSetting(key); };
    filing.clock = clock;
    filing.staff = &staff;
    out.certificateFiling = std::make_shared<CertificateFiling>(std::move(filing));
    ConsentServices::addTo(out, db, staff, std::move(consentIntents));
    return out;
}
