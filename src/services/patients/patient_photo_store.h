#pragma once

#include "services/sync/sync_stored_row.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

class StoragePathManager;

// A patient's profile photo as a sealed media file: written under the patient's "images"
// folder through the media store, its content hash taken from the same bytes, and the two
// patient fields that record it as a verified photo. Also the read of the photo a record
// points at. Synchronous; callers run it off the UI thread.
class PatientPhotoStore {
public:
    struct Stored {
        QString relativePath;
        QString contentHash;  // SHA-256 of the bytes, lower-case hex
    };

    explicit PatientPhotoStore(const StoragePathManager& paths);

    // "<chart number>.jpg" for the photo taken at registration, "avatar_<uuid>.jpg" later.
    static QString registrationFileName(const QString& patientNumber);
    static QString replacementFileName();

    // Writes the bytes sealed at the patient's next images path; throws on any failure (the
    // path rule's ArgumentError, the media store's errors, ClinicStorageInsufficient).
    Stored store(const QString& patientNumber, const QString& fileName, QByteArrayView bytes) const;

    // The patient fields of a verified photo: number, photo path and content hash.
    static SyncStoredRow photoFields(const QString& patientNumber, const Stored& stored);

    // The photo a record names: its stored path, else the older location of the profile
    // photos folder. None when no file is there or it cannot be read.
    std::optional<QByteArray> load(const QString& patientNumber, const QString& storedPath) const;

    static constexpr qint64 kMaxPhotoBytes = 16 * 1024 * 1024;

private:
    std::optional<QByteArray> readAt(const QString& relativePath) const;

    const StoragePathManager& _paths;
};
