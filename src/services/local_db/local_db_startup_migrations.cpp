/*
 * Brings data already on disk into the form the rest of the program expects, in one locked pass
 * per open database. Two database steps come first, and their failure is stored and thrown to the
 * caller; three file steps follow, which catch and log their own errors. The file steps build on
 * each other: files enter the storage key's folder, then are sealed, and the folder rename waits
 * for the sealing mark. Each writes its mark to the settings last, so a pass cut short is taken up
 * again at a later start. Files move before the rows that name them, and an observer is told after
 * each completed step.
 */
#include "services/local_db/local_db_open_observer.h"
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
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

namespace {

const QString kStructureKey = QString::fromLatin1(LocalDbStartupMigrations::kStorageStructureKey);
// Also read by the folder move, which does nothing until this key holds "done".
const QString kSealedKey = QString::fromLatin1(LocalDbStartupMigrations::kMediaSealedKey);
const QString kFolderKey = QString::fromLatin1(LocalDbStartupMigrations::kMediaFolderKey);

// Null and empty text both satisfy isEmpty() in the result; a caller that must tell them apart has
// to ask the column itself.
QString text(const SqlRow& row, int column)
{
    const SqlValue& v = row.at(column);
    return v.isNull() ? QString() : v.toText();
}

// For "patients/7/a.jpg" the last slash is at 10, giving "a.jpg"; a path without a slash comes
// back whole.
QString fileNameOf(const QString& relativePath)
{
    const qsizetype slash = relativePath.lastIndexOf(u'/');
    return slash < 0 ? relativePath : relativePath.mid(slash + 1);
}

// cleanPath works on the text alone: "/data" with "a//b" gives "/data/a/b", whether or not that
// file exists.
QString absoluteUnder(const QString& root, const QString& relativePath)
{
    return QDir::cleanPath(root + u'/' + relativePath);
}

// Every type other than "prescription", an empty one included, is filed under "documents".
QString documentKind(const QString& docType)
{
    return docType == QStringLiteral("prescription") ? QStringLiteral("prescriptions") : QStringLiteral("documents");
}

}  // namespace

// The mutex is held for the whole run, so a second thread waits and then shares the outcome. It is
// not recursive: nothing called from here may come back to run, hasRun or forget on the same
// thread.
void LocalDbStartupMigrations::run()
{
    std::lock_guard lock(_mutex);
    if (_ran) {
        if (_failure)
            std::rethrow_exception(_failure);
        return;
    }
    // Checked before _ran is set, so a call made too early is not remembered and a later one can
    // still do the work.
    if (!_service.database())
        throw StateError(QStringLiteral("Database must be initialized before migrations run."));
    // Set before the work starts, so a failed run also counts as run and is not repeated until
    // forget().
    _ran = true;
    try {
        _service.reduceStoredNationalIds(true);
        _service.discardLegacySyncQueue();
    } catch (...) {
        // Kept so that later calls rethrow this same exception; the file steps below are then not
        // reached.
        _failure = std::current_exception();
        throw;
    }
    // The order matters: the sealing pass walks the folder this step fills, and the folder move
    // needs the sealing mark.
    migrateStorageStructure();
    sealExistingClinicalMedia();
    moveMediaFolderToClinicId();
}

// Takes the same lock as run(), so a call from another thread during a run waits for its end.
bool LocalDbStartupMigrations::hasRun()
{
    std::lock_guard lock(_mutex);
    return _ran;
}

// Both fields are cleared together: a failure left behind would be rethrown by the second call
// after the next run, even if that run succeeded.
void LocalDbStartupMigrations::forget()
{
    std::lock_guard lock(_mutex);
    _ran = false;
    _failure = nullptr;
}

void LocalDbStartupMigrations::migrateStorageStructure()
{
    try {
        const auto db = _service.database();
        if (!db)
            throw StateError(QStringLiteral("Local database is unavailable."));
        const QString root = _service.clinicalDataRoot().resolveClinicalDataRoot();
        const QString code = TextUtils::trim(_service.getSetting(QStringLiteral("clinic_code")).value_or(QString()));
        // No mark is written without a clinic code, so the step is tried again once there is one.
        if (code.isEmpty())
            return;
        const QString key = StoragePathManager::sanitizeComponent(code);
        // The mark holds the storage key rather than a plain flag, so a different clinic code
        // makes the step run again.
        if (_service.getSetting(kStructureKey).value_or(QString()) == key)
            return;
        LocalDbOpenObserver& observer = _service.features().open;
        const StoragePathManager& paths = _service.storagePaths();
        const QString keyPrefix = key + u'/';
        int changed = 0;

        if (QFileInfo(root + QStringLiteral("/patients")).isDir()) {
            const auto rows = db->query(QStringLiteral("SELECT id, patient_number, profile_photo_path FROM patients"));
            for (const SqlRow& row : rows) {
                const QString id = text(row, 0);
                const QString number = text(row, 1);
                const QString photo = text(row, 2);
                // The column is tested for null here because text() hides it: a null number with
                // id 42 gives "P42", while an empty number stays empty.
                const QString patient = row.at(1).isNull() ? QStringLiteral("P") + id : number;
                // Rows already under the key's folder are passed over, which lets an interrupted
                // pass be repeated; paths not recognised as the old layout are left alone.
                if (photo.isEmpty() || photo.startsWith(keyPrefix)
                    || !StoragePathManager::isOwnedLegacyPatientImagePath(photo))
                    continue;
                const QString source = absoluteUnder(root, photo);
                if (!QFileInfo(source).isFile())
                    continue;
                const QString target = paths.generateRelativePath(fileNameOf(photo), patient, QStringLiteral("images"));
                const QString targetFile = paths.resolveToAbsolutePath(target);
                QDir().mkpath(QFileInfo(targetFile).absolutePath());
                // The stored relative paths go along with the absolute ones because a seal names
                // the stored path.
                ClinicalMediaStore::moveFile(source, photo, targetFile, target);
                observer.migrationStepDone(QStringLiteral("layout_file_copied"));
                // Runs only after moveFile has returned, so the row is not pointed at the new path
                // before the file step is done. The id is bound as the original column value, not
                // as its text form.
                db->execute(QStringLiteral("UPDATE patients SET profile_photo_path = ?1 WHERE id = ?2"),
                            {target, row.at(0)});
                observer.migrationStepDone(QStringLiteral("layout_row_repointed"));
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
            // Does the job of the prefix test used for photos: a document already in its managed
            // place is not moved twice.
            if (paths.isManagedDocumentPath(path, type, patient)
                || !StoragePathManager::isOwnedLegacyDocumentPath(path, patient))
                continue;
            const QString source = absoluteUnder(root, path);
            if (!QFileInfo(source).isFile())
                continue;
            const QString target = paths.generateRelativePath(fileNameOf(path), patient, documentKind(type));
            const QString targetFile = paths.resolveToAbsolutePath(target);
            QDir().mkpath(QFileInfo(targetFile).absolutePath());
            ClinicalMediaStore::moveFile(source, path, targetFile, target);
            observer.migrationStepDone(QStringLiteral("layout_file_copied"));
            db->execute(QStringLiteral("UPDATE local_documents SET file_path = ?1 WHERE id = ?2"), {target, row.at(0)});
            observer.migrationStepDone(QStringLiteral("layout_row_repointed"));
            ++changed;
        }

        if (changed > 0)
            DebugLog::print(QString(),
                            QStringLiteral("LocalDbService: Storage structure successfully migrated to strict isolation."));
        // Reached only when both loops ended without an exception, and written even when nothing
        // had to move.
        _service.saveSetting(kStructureKey, key);
        observer.migrationStepDone(QStringLiteral("layout_marked"));
    } catch (...) {
        DebugLog::print(QString(), QStringLiteral("LocalDbService: Storage migration error (")
                                       + HalvyraError::typeNameOf(std::current_exception()) + QStringLiteral(")."));
    }
}

void LocalDbStartupMigrations::sealExistingClinicalMedia()
{
    try {
        if (_service.getSetting(kSealedKey).value_or(QString()) == QStringLiteral("done"))
            return;
        const QString root = _service.clinicalDataRoot().resolveClinicalDataRoot();
        QStringList folders;
        const QString key = _service.storagePaths().currentStorageKey();
        if (!key.isEmpty())
            folders.append(key);
        // The old layout's folder is walked as well, since files the layout step did not move may
        // still be there.
        folders.append(QStringLiteral("patients"));
        int skipped = 0;
        LocalDbOpenObserver& observer = _service.features().open;
        const int sealed = ClinicalMediaStore::sealExistingMedia(
            root, folders, &skipped, [&observer] { observer.migrationStepDone(QStringLiteral("media_sealed")); });
        // A file left plain keeps the pass unmarked, so that a later start seals it.
        if (skipped > 0)
            throw StateError(QStringLiteral("clinical_media_seal_incomplete"));
        // The throw above lands in this function's own catch, so a skipped file means a log line
        // and no mark, not a failed start.
        _service.saveSetting(kSealedKey, QStringLiteral("done"));
        observer.migrationStepDone(QStringLiteral("sealing_marked"));
        if (sealed > 0)
            DebugLog::print(QStringLiteral("[Media] "),
                            QStringLiteral("Sealed ") + QString::number(sealed) + QStringLiteral(" existing clinical files at rest."));
    } catch (...) {
        DebugLog::print(QStringLiteral("[Media] "), QStringLiteral("Sealing pass did not complete; will retry on next launch."));
    }
}

// The folder a storage key named after the clinic code (StoragePathManager::codeNamedStorageKeys)
// is renamed after the clinic's id, once the device is bound and its media are sealed (a seal
// names the stored path, which keeps its key: a move is a rename). The whole folder is renamed
// when the clinic id's folder does not exist yet; otherwise each file is renamed into it, over the
// file at its place there if any: a file in the key's own folder is the one the resolver reads
// (filed before the move, or restored since). Every rename is whole, so a start stopped anywhere
// loses nothing and the next one goes on. The mark is left once no file is left; every start
// looks again for a code-named folder (a restore files an archive's media as their paths name).
void LocalDbStartupMigrations::moveMediaFolderToClinicId()
{
    try {
        const StoragePathManager& paths = _service.storagePaths();
        const QString folder = paths.storageFolderKey();
        const QStringList earlier = paths.codeNamedStorageKeys();
        // Unsealed media hold the move back; the sealing step earlier in the same run may just
        // have set this mark.
        if (earlier.isEmpty() || _service.getSetting(kSealedKey).value_or(QString()) != QStringLiteral("done"))
            return;
        const QString root = _service.clinicalDataRoot().resolveClinicalDataRoot();
        // Checked at every start: a restore puts an archive's files where their paths name them.
        const bool left = std::any_of(earlier.cbegin(), earlier.cend(),
                                      [&](const QString& key) { return QFileInfo(absoluteUnder(root, key)).isDir(); });
        // With no code-named folder left but a missing or different mark, the loop finds nothing
        // to do and the mark is simply written.
        if (!left && _service.getSetting(kFolderKey).value_or(QString()) == folder)
            return;
        LocalDbOpenObserver& observer = _service.features().open;
        const QString target = absoluteUnder(root, folder);
        int kept = 0;
        for (const QString& key : earlier) {
            const QString source = absoluteUnder(root, key);
            const QFileInfo info(source);
            // A symbolic link is not followed, so only a real directory is renamed or emptied.
            if (!info.exists() || info.isSymLink() || !info.isDir())
                continue;
            // exists() follows links and reports false for a dangling one, hence the separate link
            // test. With two earlier keys, the first folder can be renamed whole and the second is
            // then merged file by file, because the target now exists.
            if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink()) {
                if (std::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) != 0)
                    throw StateError(QStringLiteral("media_folder_move_failed"));
                observer.migrationStepDone(QStringLiteral("media_folder_renamed"));
                continue;
            }
            // Hidden and System bring in dot files and broken links too, so that they are moved or
            // counted instead of overlooked.
            QDirIterator it(source, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                // The path below the key's folder is kept: "/r/code/p/a.jpg" has the tail
                // "p/a.jpg" and goes to "/r/id/p/a.jpg".
                const QString tail = QDir(source).relativeFilePath(file);
                const QString to = QDir::cleanPath(target + u'/' + tail);
                struct stat st;
                if (it.fileInfo().isSymLink() || tail.startsWith(QStringLiteral(".."))) {
                    ++kept;
                    continue;
                }
                // lstat looks at the entry itself, not at what a link points to. A free place or a
                // regular file lets the move go on; a directory, link or other special entry there
                // leaves the source where it is and counts it.
                if (::lstat(QFile::encodeName(to).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
                    ++kept;
                    continue;
                }
                QDir().mkpath(QFileInfo(to).absolutePath());
                // std::rename replaces an existing file in one step, where QFile::rename would
                // refuse. Files already moved are gone from the source, so a repeated pass meets
                // only the rest.
                if (std::rename(QFile::encodeName(file).constData(), QFile::encodeName(to).constData()) != 0)
                    throw StateError(QStringLiteral("media_folder_move_failed"));
                observer.migrationStepDone(QStringLiteral("media_file_moved"));
            }
            QDirIterator dirs(source, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
            QStringList empty;
            while (dirs.hasNext())
                empty.append(dirs.next());
            // Longest path first puts children before parents: "/r/k/a/b" (8 characters) goes
            // before "/r/k/a" (6). The list is complete before the first removal, so the iterator
            // does not walk a tree that is changing.
            std::sort(empty.begin(), empty.end(), [](const QString& x, const QString& y) { return x.size() > y.size(); });
            // rmdir removes only empty directories, so one that still holds a kept file stays, as
            // do its parents.
            for (const QString& dir : empty)
                QDir().rmdir(dir);
            QDir().rmdir(source);
        }
        // Entries left behind are no error, but they hold back the mark, and the next start tries
        // them again.
        if (kept > 0) {
            DebugLog::print(QString(), QStringLiteral("LocalDbService: media_folder_move_incomplete (") + QString::number(kept)
                                           + QStringLiteral(")."));
            return;
        }
        // Storing the folder name, not a flag, makes the early return above fail when the clinic's
        // folder is a different one.
        _service.saveSetting(kFolderKey, folder);
        observer.migrationStepDone(QStringLiteral("media_folder_marked"));
    } catch (...) {
        DebugLog::print(QString(), QStringLiteral("LocalDbService: Media folder move error (")
                                       + HalvyraError::typeNameOf(std::current_exception()) + QStringLiteral(")."));
    }
}
