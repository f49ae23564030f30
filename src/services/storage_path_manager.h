#pragma once

#include "services/patient_media_identity.h"

#include <QString>
#include <QStringList>
#include <QStringView>
#include <memory>
#include <optional>

class Clock;
class ClinicalDataRootResolver;
class SettingsReader;

// Where the clinic's media files live under the clinical data root, and which
// stored path values are acceptable.
//
// Every media file of a patient is filed under a relative path of five folders:
// storage key / patient / filing date (yyyy-MM-dd) / kind / file name. Rows, sync
// events, backups and exports carry only that relative path; it becomes absolute
// only when a file is opened, through resolveToAbsolutePath, which refuses
// anything that could leave the data root or touch the database files.
//
// The storage key of a stored path is the sanitised clinic code (rows, sync events, seals and
// backups carry it, and peers compare it), but the clinic code is the clinic's enrolment
// credential: no folder on disk and no path shown outside the database is named by it. Once the
// device is bound to its clinic, the storage key's folder on disk is named by the clinic's id
// (storageFolderKey), and a path is shown outside the database (an export, a record copy) in
// that same folder form (folderFormOf). A file filed before the folder was renamed is still
// found under the key's own folder until the start-up migration has moved it.
//
// The static predicates are pure and never throw: malformed input gives false or
// nothing. The instance operations read the clinic's settings or resolve the
// data root, and pass those failures on.
class StoragePathManager {
public:
    static const QString kUnknownClinic;  // "UNKNOWN_CLINIC"
    static const QString kTextPayload;    // "text_payload"

    StoragePathManager(std::shared_ptr<const SettingsReader> settings,
                       std::shared_ptr<const ClinicalDataRootResolver> dataRoot, const Clock& clock);

    // The process-wide instance. The database service installs it once its settings
    // and data root are available; instance() before that fails with the state error
    // "storage_paths_unavailable".
    static StoragePathManager& instance();
    static void install(std::shared_ptr<StoragePathManager> manager);

    // --- pure operations ---
    static QString sanitizeComponent(QStringView value);
    static bool isPathSafe(QStringView path);
    static bool isProtectedApplicationPath(QStringView path);
    static bool isTextPayloadSentinel(QStringView path);
    static bool isOwnedPatientMediaPathForStorageKey(QStringView path, QStringView storageKey, QStringView patientId);
    static bool isOwnedDentalImagePathForStorageKey(QStringView path, QStringView storageKey, QStringView patientId);
    static bool isOwnedImagingMediaPathForStorageKey(QStringView path, QStringView storageKey, QStringView patientId);
    static bool isOwnedPatientProfileImagePathForStorageKey(QStringView path, QStringView storageKey,
                                                            QStringView patientId);
    static bool isManagedDocumentPathForStorageKey(QStringView path, QStringView documentType, QStringView storageKey,
                                                   QStringView patientId);
    static bool isOwnedDocumentFilePathForStorageKey(QStringView path, QStringView documentType,
                                                     QStringView storageKey, QStringView patientId);
    static bool isOwnedLegacyDocumentPath(QStringView path, QStringView patientId);
    static bool isOwnedLegacyPatientImagePath(QStringView path);
    static std::optional<QString> patientIdFromLegacyProfilePhotoPath(QStringView path);
    static std::optional<QString> patientIdFromOwnedMediaPathForStorageKey(QStringView path, QStringView storageKey);
    static std::optional<QString> storageKeyFromManagedMediaPath(QStringView path);
    static std::optional<PatientMediaIdentity> patientMediaIdentityFromPath(QStringView path);

    // --- operations that read the clinic code or the data root ---
    QString currentStorageKey() const;
    // The folder on disk of the clinic's storage keys: the clinic's id (bound tenant namespace),
    // or the current storage key while the device is not bound to a clinic.
    QString storageFolderKey() const;
    // The storage keys named after the clinic code (the current key and the earlier accepted
    // ones) whose folder on disk is storageFolderKey; empty while the device is not bound.
    QStringList codeNamedStorageKeys() const;
    // A stored path with a code-named storage key in its first folder, with the folder key in its
    // place (where the file lives on disk and how the path is shown outside the database); any
    // other path unchanged. storedFormOf is its inverse for the current key.
    QString folderFormOf(const QString& storedPath) const;
    QString storedFormOf(const QString& folderPath) const;
    QString generateRelativePath(const QString& fileName, const QString& patientId, const QString& kind) const;
    // The absolute path of a stored relative path, under the clinical data root.
    // Fails with an ArgumentError for an unsafe path, a database file, a path that
    // leaves the root (also through a symbolic link) and a remote address. A path under a
    // code-named key resolves in the folder key's folder, or in its own folder while a file
    // stands there (filed before the move, or restored since).
    QString resolveToAbsolutePath(const QString& storedPath) const;
    // Every place on disk where the file of a stored path may stand: the resolved one first, then,
    // for a path under a code-named key, the other of its two folders (the key's own and the
    // clinic id's), so that removing a file removes the copy a restore left beside it too.
    // Fails as resolveToAbsolutePath does.
    QStringList placesOnDiskOf(const QString& storedPath) const;
    bool isOwnedPatientMediaPath(QStringView path, QStringView patientId) const;
    bool isOwnedDentalImagePath(QStringView path, QStringView patientId) const;
    bool isManagedDocumentPath(QStringView path, QStringView documentType, QStringView patientId) const;
    bool isOwnedDocumentFilePath(QStringView path, QStringView documentType, QStringView patientId) const;

private:
    static bool _hasStrictForm(QStringView path, QStringList& segments);
    static bool _isSanitised(QStringView segment);
    static bool _storageKeyMatches(QStringView segment, QStringView storageKey);
    static bool _pathPatientMatches(QStringView segment, QStringView patientId);
    static bool _isIsoCalendarDate(QStringView text);
    static bool _isKindFolder(QStringView segment);
    static bool _isTextDocumentType(QStringView normalizedType);

    std::shared_ptr<const SettingsReader> _settings;
    std::shared_ptr<const ClinicalDataRootResolver> _dataRoot;
    const Clock& _clock;
};
