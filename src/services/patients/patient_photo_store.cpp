/*
 * Writes patient photos through ClinicalMediaStore under a relative path and reads them back.
 * store returns the path and plaintext hash, which photoFields turns into row columns; load starts
 * from the saved path and falls back to an older per-number location. Reading problems come back
 * as no photo, while store lets errors reach its caller.
 */
#include "services/patients/patient_photo_store.h"

#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/media/clinical_media_store.h"
#include "services/storage_path_manager.h"

#include <QFileInfo>

PatientPhotoStore::PatientPhotoStore(const StoragePathManager& paths) : _paths(paths) {}

QString PatientPhotoStore::registrationFileName(const QString& patientNumber)
{
    // The name depends on the number alone, so a second registration photo gets the same name,
    // while replacementFileName draws a new one each time.
    return StoragePathManager::sanitizeComponent(TextUtils::trim(patientNumber)) + QStringLiteral(".jpg");
}

QString PatientPhotoStore::replacementFileName()
{
    return QStringLiteral("avatar_") + SecureRandom::uuidV4() + QStringLiteral(".jpg");
}

PatientPhotoStore::Stored PatientPhotoStore::store(const QString& patientNumber, const QString& fileName,
                                                   QByteArrayView bytes) const
{
    Stored stored;
    stored.contentHash = clinicalMediaContentHash(bytes);
    stored.relativePath = _paths.generateRelativePath(fileName, patientNumber, QStringLiteral("images"));
    const QString file = _paths.resolveToAbsolutePath(stored.relativePath);
    // A throw here leaves the method without a Stored, so no caller gets a path whose file failed
    // to write.
    ClinicalMediaStore::writeFile(file, stored.relativePath, bytes);
    return stored;
}

SyncStoredRow PatientPhotoStore::photoFields(const QString& patientNumber, const Stored& stored)
{
    SyncStoredRow row;
    row.insert(QStringLiteral("patient_number"), SyncStoredValue(patientNumber));
    row.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(stored.relativePath));
    row.insert(QStringLiteral("profile_photo_content_hash"), SyncStoredValue(stored.contentHash));
    return row;
}

std::optional<QByteArray> PatientPhotoStore::readAt(const QString& relativePath) const
{
    try {
        const QString file = _paths.resolveToAbsolutePath(relativePath);
        if (!QFileInfo(file).isFile())
            return std::nullopt;
        const auto plain = ClinicalMediaStore::readFile(file, relativePath, kMaxPhotoBytes);
        if (!plain || plain->size() == 0)
            return std::nullopt;
        // Copied out because the view belongs to plain, which ends with this block.
        return QByteArray(plain->view().data(), plain->view().size());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<QByteArray> PatientPhotoStore::load(const QString& patientNumber, const QString& storedPath) const
{
    // A blank path, or one whose file is missing, unreadable or empty, leads on to the older
    // location.
    const QString path = TextUtils::trim(storedPath);
    if (!path.isEmpty())
        if (auto bytes = readAt(path))
            return bytes;
    // The older location: one file per chart number. The number goes through the path
    // component rule, so it can never name a folder or leave the profile photos folder.
    const QString component = StoragePathManager::sanitizeComponent(TextUtils::trim(patientNumber));
    // Without this check an empty component would make the file name a bare ".jpg", tied to no
    // patient.
    if (component.isEmpty())
        return std::nullopt;
    return readAt(QStringLiteral("patients/profile_photos/") + component + QStringLiteral(".jpg"));
}
