#pragma once

#include "models/doctor_profile.h"
#include "runtime/json_value.h"
#include "services/clinical_file_save_result.h"
#include "services/prescriptions/prescription_document.h"
#include "services/prescriptions/prescription_favourites_service.h"
#include "services/prescriptions/prescription_filing.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class ClinicUserStore;
class PdfPrintQueue;
class Clock;
class QPrinter;
class QWidget;

// What the prescription screens need of the services, handed in so that tests drive them over
// a database of their own. Calls run off the UI thread unless marked.
struct PrescriptionScreensEnvironment {
    // The staff roster: who is signed in and who may sign a prescription (set).
    ClinicUserStore* staff = nullptr;
    // The patient row by chart number (none when absent; throws when it cannot be read).
    std::function<std::optional<JsonObject>(const QString& patientId)> getPatient;
    std::function<std::optional<JsonObject>(const QString& patientId)> lastPrescriptionFor;
    // Files the document row with its sync event; false when nothing was written (throws on
    // the store's failures).
    std::function<bool(const PrescriptionDocument::Row& row)> saveDocument;
    std::shared_ptr<const PrescriptionFavouritesService> favourites;
    std::function<QList<JsonObject>(const QString& query)> searchDrugs;
    std::function<void(const QString& name)> addCustomDrug;
    std::function<DoctorProfile()> doctorProfile;
    // The doctor's signature picture printed above the signature line (none when the clinic
    // keeps none; throws when the one kept cannot be read).
    std::function<std::optional<QImage>()> doctorSignature;
    // UI thread: asks where to save and writes the bytes.
    std::function<ClinicalFileSaveResult(const QByteArray& bytes, const QString& title, const QString& suggestedName,
                                         const QStringList& extensions)>
        saveFile;
    // UI thread: the print dialog with its preview; `paint` lays the pages on the chosen printer.
    std::function<void(QWidget* context, const QString& jobName, std::function<void(QPrinter& printer)> paint)> print;
    // The print system a filed PDF is handed to as it is (null: the toolkit prints the pages).
    std::shared_ptr<PdfPrintQueue> printQueue;
    std::shared_ptr<const Clock> clock;
    // The PDF a prescription was issued with (PrescriptionFiling): the copy on record for a
    // prescription document id, and the filing of the first PDF made of one.
    std::function<PrescriptionFiling::Copy(const QString& prescriptionId)> filedCopy;
    std::function<PrescriptionFiling::Copy(const QString& prescriptionId, const QString& patientNumber, const QString& name,
                                           const QByteArray& pdf)>
        fileCopy;
};
