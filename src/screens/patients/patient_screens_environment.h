#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_document_intake_flow.h"
#include "screens/problem_list/problem_list_environment.h"
#include "services/appointments/time_band.h"
#include "services/clinical_search/clinical_search_entity.h"
#include "services/clinical_search/clinical_search_hit.h"
#include "services/clinical_file_save_result.h"
#include "services/local_record_context.h"
#include "utils/clinic_date_time.h"
#include "services/clinical_search/clinical_search_results.h"
#include "services/patients/patient_photo_store.h"
#include "services/pincode_directory.h"
#include "services/privacy/erasure_receipt.h"
#include "services/privacy/retention.h"

#include <QByteArray>
#include <memory>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTime>
#include <cstdint>

class PdfPrintQueue;
#include <functional>
#include <memory>
#include <optional>

class AppEventBus;
class Clock;
class PatientRecords;
class QObject;
class QWidget;
class Recurrence;
struct ProcessingEvent;

// What the patient record screens need of the services, handed in so that tests drive the
// screens over a database of their own. Every call except the pickers runs off the UI thread.
struct PatientScreensEnvironment {
    // The patient store; null while no clinic database is open.
    std::function<PatientRecords*()> records;
    // The sealed profile photo (throws on failure) and its read (none when missing).
    std::function<PatientPhotoStore::Stored(const QString& patientNumber, const QString& fileName, const QByteArray& bytes)>
        storePhoto;
    std::function<std::optional<QByteArray>(const QString& patientNumber, const QString& storedPath)> loadPhoto;
    // Writes the patient fields (at least "patient_number" and "profile_photo_path") with the
    // stored photo once its sealed file is proven to hold the picture of this content hash;
    // false when nothing was written (throws the "patient_photo_" failures).
    std::function<bool(const SyncStoredRow& fields, const QString& contentHash)> saveVerifiedPhoto;
    // A registration document: the image sealed under the patient's documents folder and filed
    // as a local document with the text read from it (throws on failure).
    std::function<void(const QString& patientNumber, const QByteArray& bytes, const QString& recognizedText)> fileDocument;
    std::function<std::optional<PincodePlace>(const QString& pin)> lookupPincode;
    // Starts copying the PIN list into the database without waiting for it (the registration
    // form asks when it opens, so that the first PIN typed already finds its place).
    std::function<void()> preparePincodes;
    // The clinic-wide search (throws when the index cannot be read).
    std::function<ClinicalSearchResults(const QString& text, const QSet<ClinicalSearchEntity>& kinds)> search;
    // The database binding the screens pin: the handle's identity (0 while closed), the
    // read-binding generation, and whether a tenant rebinding is under way.
    struct Binding {
        std::uintptr_t handle = 0;
        std::uint64_t generation = 0;
        bool operator==(const Binding&) const = default;
    };
    std::function<Binding()> binding;
    std::function<bool()> rebinding;
    // The file choosers (UI thread): image files, or nothing when cancelled.
    std::function<QString(QWidget* parent)> pickImage;
    std::function<QStringList(QWidget* parent)> pickImages;
    // The text printed in an image file (the program's text recognition); best effort.
    std::function<QString(const QString& path)> recognizeText;
    std::shared_ptr<const Clock> clock;
    // The print system a filed PDF is handed to as it is (null: the toolkit prints the pages).
    std::shared_ptr<PdfPrintQueue> printQueue;

    // --- the patient record hub (every call runs off the UI thread unless marked)
    struct Hub {
        // The "Problem list" section's condition reads (the problem list's own services).
        ProblemListEnvironment conditions;
        // "Add document": the intake run over the clinic database.
        PatientDocumentIntakeFlow::Services intake;
        // Puts the database's write path in place (its first use moves the read binding
        // generation, which would leave a record opened before it unavailable); never fails.
        std::function<void()> prepareWrites;
        // Where the hub hears of changes ("local_db_binding_changed", "patient_updated", ...).
        AppEventBus* bus = nullptr;
        // Live documents and appointments filed under this exact number, newest documents first.
        std::function<QList<JsonObject>(const QString& patientNumber)> documents;
        std::function<QList<JsonObject>(const QString& patientNumber)> appointments;
        // Live bills filed under this exact number, newest first.
        std::function<QList<JsonObject>(const QString& patientNumber)> bills;
        // Every spelling the store keeps for the patient of this number (its canonical number and
        // aliases); empty when none is known.
        std::function<QStringList(const QString& patientNumber)> aliases;
        std::function<bool()> isAdmin;
        // False when the store refused (the row is gone); deletion throws on failure.
        std::function<bool(const QString& documentId, const QString& name)> renameDocument;
        std::function<bool(const QString& documentId, const QString& text)> updateDocumentText;
        std::function<void(const QString& documentId)> deleteDocument;
        // The file a stored relative path names on this device (empty when it cannot be resolved)
        // and the opened bytes of a stored media file (none when the file is absent).
        std::function<QString(const QString& relativePath)> resolveMedia;
        std::function<std::optional<QByteArray>(const QString& file, const QString& relativePath)> readMedia;
        // The relative path of the photo file "<number>.jpg" filed today under this number's
        // "images" folder: where the hub looks when the record names no photo it can show.
        std::function<QString(const QString& patientNumber)> defaultPhotoPath;
        // A write binding of the open database, or none.
        std::function<std::optional<LocalWriteBinding>()> captureWriteBinding;
        // One follow-up visit through the appointment service (throws on failure).
        std::function<void(const ClinicDateTime& date, const QString& notes, const QString& patientNumber,
                           const QString& mobile, const QString& name, const QString& time)>
            addAppointment;
        // A walk-in's visit, booked now at the current clock time so that its note can be
        // written at once; answers the new visit's id. StateError "Clinic database is not ready."
        // or "appointment_database_rebound".
        std::function<QString(const ClinicDateTime& now, const QString& patientNumber, const QString& mobile,
                              const QString& name)>
            startVisit;
        // A whole course in one transaction; the new ids (StateError "appointment_database_rebound").
        std::function<QStringList(const LocalWriteBinding& binding, const ClinicDateTime& first, const QString& patientNumber,
                                  const QString& mobile, const QString& name, const Recurrence& rule)>
            bookCourse;
        // True when the wish was stored.
        std::function<bool(const LocalWriteBinding& binding, const QString& patientNumber, const QString& name,
                           const QString& mobile, const QString& note, const QSet<int>& weekdays, TimeBand band)>
            joinWaitlist;
        std::function<void(const QString& patientNumber, const QString& name, const QString& mobile, int stars,
                           const LocalWriteBinding& binding)>
            rate;
        // The clinic-wide opt-out list (MessagingConsentUnavailable when it cannot be read).
        std::function<bool(const QString& phone)> isOptedOut;
        std::function<void(const QString& phone)> optOut;
        std::function<void(const QString& phone)> allowAgain;
        // The clinic's name and the address a calendar file carries.
        std::function<std::pair<QString, QString>()> clinicNameAndAddress;
        // Asks where to save and writes the bytes.
        std::function<ClinicalFileSaveResult(const QByteArray& bytes, const QString& title, const QString& suggestedName,
                                             const QStringList& extensions)>
            saveFile;
        // The patient's timeline from the clinical index (throws when it cannot be read; empty
        // while no database is open).
        std::function<QList<ClinicalSearchHit>(const QString& patientNumber, const QSet<ClinicalSearchEntity>& kinds)>
            timeline;
        // The background processing of captured prescriptions, when the program runs one: hand a
        // photo to it (UI thread), the patient's tasks still running, and its events delivered on
        // the UI thread while `context` exists.
        std::function<void(const QString& path, const QString& patientNumber)> enqueuePrescription;
        std::function<QSet<QString>(const QString& patientNumber)> pendingPrescriptionTasks;
        std::function<void(QObject* context, std::function<void(const ProcessingEvent&)> listener)> subscribeImageProcessing;
        // The patient's retention status (none without exactly one live patient for the number)
        // and the hold's write through the patient write path (false when nothing was written).
        std::function<std::optional<RetentionStatus>(const QString& patientNumber)> retentionStatus;
        std::function<bool(const QString& patientNumber, const LocalWriteBinding& binding, bool held, RetentionProfile profile)>
            setRetention;
        // Erases the patient of this number for good on this database (the caller holds the
        // presence grant); a refusal comes back in the receipt, any other failure is thrown.
        std::function<ErasureReceipt(const QString& patientNumber)> erasePatient;
        // The time picker (UI thread): the chosen time, or none when cancelled.
        std::function<void(QWidget* context, QTime initial, const QString& help, std::function<void(std::optional<QTime>)> done)>
            pickTime;
        // The date picker (UI thread): a day from `first` to `last`, or none when cancelled.
        std::function<void(QWidget* context, QDate initial, QDate first, QDate last, const QString& help,
                           std::function<void(std::optional<QDate>)> done)>
            pickDate;
    };
    Hub hub;

    // The environment the screens of the running program use (set at start-up).
    static PatientScreensEnvironment& current();
    static void install(PatientScreensEnvironment environment);
};
