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
// The storage key names the clinic without being a credential: the clinic's id (its
// bound tenant namespace). Devices bound before this rule filed under the sanitised
// clinic code; those earlier keys stay accepted, the start-up migration moves their
// folders into the current key's folder, and once it has marked the move done a path
// under an earlier key names the same file in the current key's folder (currentFormOf),
// for resolving and for sealing alike.
//
// The static predicates are pure and never throw: malformed input gives false or
// nothing. The instance operations read the clinic's settings or resolve the data
// root, and pass those failures on.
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
    // The storage keys this clinic filed under before the current one (the sanitised clinic
    // code and the earlier accepted keys), without the current key.
    QStringList earlierStorageKeys() const;
    // The earlier keys whose folders the start-up migration has moved into the current key's
    // folder (none until it has marked the move done for the current key).
    QStringList movedStorageKeys() const;
    // A path whose first folder is a moved earlier key, with the current key in its place;
    // any other path unchanged.
    QString currentFormOf(const QString& storedPath) const;
    // The same relative path under each earlier key (for copies others filed under those
    // names); empty for a path that is not under the current key.
    QStringList earlierFormsOf(const QString& storedPath) const;
    // The start-up migration's mark: a value equal to the current key means the move is done.
    static const QString kStructureMarkKey;  // "storage_structure_migration_v1"
    QString generateRelativePath(const QString& fileName, const QString& patientId, const QString& kind) const;
    // The absolute path of a stored relative path, under the clinical data root.
    // Fails with an ArgumentError for an unsafe path, a database file, a path that
    // leaves the root (also through a symbolic link) and a remote address. A path under a
    // moved earlier key resolves in the current key's folder.
    QString resolveToAbsolutePath(const QString& storedPath) const;
    // The ownership tests under the current key; a path under a moved earlier key counts as
    // the same path in the current key's folder.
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
