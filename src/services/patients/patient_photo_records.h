#pragma once

#include "services/local_record_context.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/sync/sync_stored_row.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class AppEventBus;
class Database;
class PatientRecords;
class SyncMutationBatch;

// The two photo entries of the patient records on top of the patient commit:
//  - savePatientWithVerifiedPhoto writes a patient with a profile photo that is already a sealed
//    media file of that patient, after proving that the file still holds exactly the picture
//    the caller means (its content hash) and that the database, its read binding, the sync
//    lifecycle and the file's ownership are unchanged; the local media publication of the file
//    is recorded in the same transaction;
//  - associatePatientPhotoIfMissing attaches a photo path to a patient who has none.
// Synchronous; callers run them off the UI thread. Failures are StateErrors with the
// "patient_photo_" codes (FormatError "patient_photo_hash_invalid" for a malformed hash); a
// refused save leaves neither the patient change nor the publication.
class PatientPhotoRecords {
public:
    struct Dependencies {
        PatientRecords* records = nullptr;
        std::function<std::optional<LocalWriteBinding>()> captureBinding;  // none during a rebind
        LocalMutationLifecycleSource lifecycle;                            // throws when none
        std::function<QStringList()> acceptedMediaStorageKeys;             // throws when unavailable
        std::function<QString(const QString& relativePath)> toLocalPath;
        std::function<QString(const QString& path)> toRelativePath;
        std::function<void(const std::function<void(SyncMutationBatch&)>& body)> runLocalBatch;
        AppEventBus* bus = nullptr;
    };
    struct VerifiedPhotoOptions {
        // Run on the open transaction: false fails the save with "patient_photo_version_changed".
        std::function<bool(Database& tx)> versionPrecondition;
        // Run on the open transaction before and after the write: false before ends the save
        // without writing (the answer is false); false after fails it.
        std::function<bool(Database& tx)> writeGuard;
    };

    explicit PatientPhotoRecords(Dependencies deps);

    // `fields` holds at least "patient_number" and "profile_photo_path"; true when the patient
    // was written with the photo, false when the write guard declined before writing.
    bool savePatientWithVerifiedPhoto(const SyncStoredRow& fields, const QString& expectedContentHash,
                                      const VerifiedPhotoOptions& options = {});
    // False when no read binding or sync lifecycle is available; otherwise true once the step
    // ran, whether or not a photo was written.
    bool associatePatientPhotoIfMissing(const QString& patientNumber, const QString& photoPath);

    // Plaintexts of this size or more are hashed on a worker thread.
    static constexpr qsizetype kInlineHashBytes = 131072;

private:
    std::shared_ptr<const LocalMutationLifecycle> lifecycleOrNull() const;

    Dependencies _deps;
};
