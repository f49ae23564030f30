#include "services/local_db/local_db_startup_migrations.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/clinical_data_root.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>

namespace {

const QString kStructureKey = QString::fromLatin1(LocalDbStartupMigrations::kStorageStructureKey);
const QString kSealedKey = QString::fromLatin1(LocalDbStartupMigrations::kMediaSealedKey);

QString text(const SqlRow& row, int column)
{
    const SqlValue& v = row.at(column);
    return v.isNull() ? QString() : v.toText();
}

QString fileNameOf(const QString& relativePath)
{
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? relativePath : relativePath.mid(slash + 1);
}

QString absoluteUnder(const QString& root, const QString& relativePath)
{
    return QDir::cleanPath(root + u'/' + relativePath);
}

QString documentKind(const QString& docType)
{
    return docType == QStringLiteral("prescription") ? QStringLiteral("prescriptions") : QStringLiteral("documents");
}

}  // namespace

void LocalDbStartupMigrations::run()
{
    std::lock_guard lock(_mutex);
    if (_ran) {
        if (_failure)
            std::rethrow_exception(_failure);
        return;
    }
    if (!_service.database())
        throw StateError(QStringLiteral("Database must be initialized before migrations run."));
    _ran = true;
    try {
        _service._reduceStoredNationalIds(true);
        _service._discardLegacySyncQueue();
    } catch (...) {
        _failure = std::current_exception();
        throw;
    }
    _migrateStorageStructure();
    _sealExistingClinicalMedia();
}

bool LocalDbStartupMigrations::hasRun()
{
    std::lock_guard lock(_mutex);
    return _ran;
}

void LocalDbStartupMigrations::forget()
{
    std::lock_guard lock(_mutex);
    _ran = false;
    _failure = nullptr;
}

void LocalDbStartupMigrations::_migrateStorageStructure()
{
    try {
        const auto db = _service.database();
        if (!db)
            throw StateError(QStringLiteral("Local database is unavailable."));
        const QString root = _service.clinicalDataRoot().resolveClinicalDataRoot();
        const QString code = TextUtils::trim(_service.getSetting(QStringLiteral("clinic_code")).value_or(QString()));
        if (code.isEmpty())
            return;
        const auto hooks = _service.hooks();
        const StoragePathManager& paths = _service.storagePaths();
        const QString key = paths.currentStorageKey();
        if (key == StoragePathManager::kUnknownClinic)
            return;
        if (_service.getSetting(kStructureKey).value_or(QString()) == key) {
            _removeMovedStorageKeyFolders(root, key);
            return;
        }
        const QString keyPrefix = key + u'/';
        int changed = 0;

        if (QFileInfo(root + QStringLiteral("/patients")).isDir()) {
            const auto rows = db->query(QStringLiteral("SELECT id, patient_number, profile_photo_path FROM patients"));
            for (const SqlRow& row : rows) {
                const QString id = text(row, 0);
                const QString number = text(row, 1);
                const QString photo = text(row, 2);
                const QString patient = row.at(1).isNull() ? QStringLiteral("P") + id : number;
                if (photo.isEmpty() || photo.startsWith(keyPrefix)
                    || !StoragePathManager::isOwnedLegacyPatientImagePath(photo))
                    continue;
                const QString source = absoluteUnder(root, photo);
                if (!QFileInfo(source).isFile())
                    continue;
                const QString target = paths.generateRelativePath(fileNameOf(photo), patient, QStringLiteral("images"));
                const QString targetFile = absoluteUnder(root, target);
                QDir().mkpath(QFileInfo(targetFile).absolutePath());
                ClinicalMediaStore::moveFile(source, photo, targetFile, target);
                hooks->startupMigrationStep(QStringLiteral("layout_file_copied"));
                db->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ?1 WHERE id = ?2"),
                            {target, row.at(0)});
                hooks->startupMigrationStep(QStringLiteral("layout_row_repointed"));
                ++changed;
            }
        }

        const auto documents = db->query(QStringLiteral("SELECT id, patient_id, file_path, doc_type FROM local_documents"));
        for (const SqlRow& row : documents) {
            const QString id = text(row, 0);
            const QString patient = text(row, 1);
            const QString path = text(row, 2);
            const QString type = text(row, 3);
            if (id.isEmpty() || patient.isEmpty() || path.isEmpty())
                continue;
            if (paths.isManagedDocumentPath(path, type, patient)
                || !StoragePathManager::isOwnedLegacyDocumentPath(path, patient))
                continue;
            const QString source = absoluteUnder(root, path);
            if (!QFileInfo(source).isFile())
                continue;
            const QString target = paths.generateRelativePath(fileNameOf(path), patient, documentKind(type));
            const QString targetFile = absoluteUnder(root, target);
            QDir().mkpath(QFileInfo(targetFile).absolutePath());
            ClinicalMediaStore::moveFile(source, path, targetFile, target);
            hooks->startupMigrationStep(QStringLiteral("layout_file_copied"));
            db->execute(QStringLiteral("UPDATE local_documents SET file_path = ?1 WHERE id = ?2"), {target, row.at(0)});
            hooks->startupMigrationStep(QStringLiteral("layout_row_repointed"));
            ++changed;
        }

        changed += _copyEarlierStorageKeyFolders(root, key);

        if (changed > 0)
            DebugLog::print(QString(),
                            QStringLiteral("LocalDbService: Storage structure successfully migrated to strict isolation."));
        _service.saveSetting(kStructureKey, key);
        hooks->startupMigrationStep(QStringLiteral("layout_marked"));
        _removeMovedStorageKeyFolders(root, key);
    } catch (...) {
        DebugLog::print(QString(), QStringLiteral("LocalDbService: Storage migration error (")
                                       + HalvyraError::typeNameOf(std::current_exception()) + QStringLiteral(")."));
    }
}

// Media filed under an earlier storage key (the clinic code, before the clinic's id named the
// folder) are copied, re-sealed under their new names, into the current key's folder, and the
// rows that name them re-pointed, before the move is marked done; the earlier folders are
// removed only after the mark. Until the mark every stored path opens the file it names as it
// stands; from it on a path under an earlier key names the copy (StoragePathManager::
// currentFormOf). A start interrupted anywhere copies again (the copies are whole files put in
// place by rename) and ends the same way.
int LocalDbStartupMigrations::_copyEarlierStorageKeyFolders(const QString& root, const QString& key)
{
    const auto db = _service.database();
    const auto hooks = _service.hooks();
    int copied = 0;
    for (const QString& earlier : _service.storagePaths().earlierStorageKeys()) {
        const QString folder = absoluteUnder(root, earlier);
        const bool present = QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink();
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (present && it.hasNext()) {
            const QString file = it.next();
            if (it.fileInfo().isSymLink())
                continue;
            const QString tail = QDir(folder).relativeFilePath(file);
            if (tail.startsWith(QStringLiteral("..")))
                continue;
            const QString source = earlier + u'/' + tail;
            const QString target = key + u'/' + tail;
            const QString targetFile = absoluteUnder(root, target);
            QDir().mkpath(QFileInfo(targetFile).absolutePath());
            ClinicalMediaStore::moveFile(file, source, targetFile, target);
            hooks->startupMigrationStep(QStringLiteral("storage_key_file_copied"));
            ++copied;
        }
        const QString prefix = earlier + u'/';
        db->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ?1 || substr(profile_photo_path, ?2) "
                                   "WHERE substr(profile_photo_path, 1, ?3) = ?4"),
                    {key + u'/', qint64(prefix.size() + 1), qint64(prefix.size()), prefix});
        db->execute(QStringLiteral("UPDATE local_documents SET file_path = ?1 || substr(file_path, ?2) "
                                   "WHERE substr(file_path, 1, ?3) = ?4"),
                    {key + u'/', qint64(prefix.size() + 1), qint64(prefix.size()), prefix});
        hooks->startupMigrationStep(QStringLiteral("storage_key_rows_repointed"));
    }
    return copied;
}

// After the mark: an earlier key's file whose copy stands in the current key's folder goes, and
// so do the folders left empty. A file without its copy (none is expected) stays for review.
void LocalDbStartupMigrations::_removeMovedStorageKeyFolders(const QString& root, const QString& key)
{
    const auto hooks = _service.hooks();
    for (const QString& earlier : _service.storagePaths().movedStorageKeys()) {
        const QString folder = absoluteUnder(root, earlier);
        if (!QFileInfo(folder).isDir() || QFileInfo(folder).isSymLink())
            continue;
        int kept = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString tail = QDir(folder).relativeFilePath(file);
            if (!it.fileInfo().isSymLink() && QFileInfo(absoluteUnder(root, key + u'/' + tail)).isFile()) {
                QFile::remove(file);
                hooks->startupMigrationStep(QStringLiteral("storage_key_file_removed"));
            } else {
                ++kept;
            }
        }
        if (kept > 0) {
            DebugLog::print(QString(), QStringLiteral("LocalDbService: media_storage_key_move_incomplete (")
                                           + QString::number(kept) + QStringLiteral(")."));
            continue;
        }
        QDirIterator dirs(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        QStringList empty;
        while (dirs.hasNext())
            empty.append(dirs.next());
        std::sort(empty.begin(), empty.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
        for (const QString& dir : empty)
            QDir().rmdir(dir);
        QDir().rmdir(folder);
        hooks->startupMigrationStep(QStringLiteral("storage_key_folder_removed"));
    }
}

void LocalDbStartupMigrations::_sealExistingClinicalMedia()
{
    try {
        if (_service.getSetting(kSealedKey).value_or(QString()) == QStringLiteral("done"))
            return;
        const QString root = _service.clinicalDataRoot().resolveClinicalDataRoot();
        QStringList folders;
        const QString key = _service.storagePaths().currentStorageKey();
        if (!key.isEmpty())
            folders.append(key);
        folders.append(QStringLiteral("patients"));
        int skipped = 0;
        const auto hooks = _service.hooks();
        const int sealed = ClinicalMediaStore::sealExistingMedia(
            root, folders, &skipped, [&hooks] { hooks->startupMigrationStep(QStringLiteral("media_sealed")); });
        // A file left plain keeps the pass unmarked, so that a later start seals it.
        if (skipped > 0)
            throw StateError(QStringLiteral("clinical_media_seal_incomplete"));
        _service.saveSetting(kSealedKey, QStringLiteral("done"));
        hooks->startupMigrationStep(QStringLiteral("sealing_marked"));
        if (sealed > 0)
            DebugLog::print(QStringLiteral("[Media] "),
                            QStringLiteral("Sealed ") + QString::number(sealed) + QStringLiteral(" existing clinical files at rest."));
    } catch (...) {
        DebugLog::print(QStringLiteral("[Media] "), QStringLiteral("Sealing pass did not complete; will retry on next launch."));
    }
}
