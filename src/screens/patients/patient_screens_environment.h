#pragma once

#include "services/clinical_search/clinical_search_entity.h"
#include "services/clinical_search/clinical_search_results.h"
#include "services/patients/patient_photo_store.h"
#include "services/pincode_directory.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Clock;
class PatientRecords;
class QWidget;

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

    // The environment the screens of the running program use (set at start-up).
    static PatientScreensEnvironment& current();
    static void install(PatientScreensEnvironment environment);
};
