#pragma once

#include "services/backup/clinic_restore_media_candidate.h"

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class ClinicRestoreMediaInventory;
class DatabaseFactory;

// The media files of a full-archive restore, kept crash-safe beside the journal. prepare copies
// every file a candidate would overwrite into the retained folder (n.original), every candidate
// into the prepared folder (n.replacement), both through the no-replace file output and proven
// by length and SHA-256, and writes the working inventory; publish later copies the replacements
// over their targets, each proven, while the journal says the restore is current (their flush,
// flushTargets, comes before the commit, so the disk writes them while the database reopens);
// rollback puts every retained original back and deletes the files the restore added.
// The retained copies and prepared names are flushed together once all are made (their files
// side by side, then the two folders), before prepare returns the inventory: nothing rests on
// them until the inventory is published, which comes after, so each is on the disk before the
// journal names it, and the disk writes one copy while the next is made.
//
// Every target lies inside the media root (the folder that holds the clinic database), below a
// folder: a one-segment path, or any segment starting "clinic_local.db" or "drug_" in any letter
// case, is refused, and no segment may be a link or anything but a folder (the last: a regular
// file). Failures are FormatError or StateError with "restore_media_" codes; preparation failing
// removes everything it made and never touches a target.
class ClinicRestoreMediaFiles {
public:
    static constexpr qint64 kMaxFileLength = qint64(1) << 40;
    static constexpr qint64 kMaxCandidates = 99'999;

    using CheckCurrent = std::function<void()>;

    static std::unique_ptr<ClinicRestoreMediaInventory> prepare(const ClinicRestoreMediaCandidates& candidates,
                                                                QByteArrayView databaseKey, DatabaseFactory& factory,
                                                                const QString& mediaRoot, const QString& preparedFolder,
                                                                const QString& retainedFolder);
    // Deletes the staged files of ordinals 0 to count - 1, then the folders given.
    static void discardPrepared(qint64 count, const std::optional<QString>& preparedFolder,
                                const std::optional<QString>& retainedFolder);
    static void publish(const CheckCurrent& checkCurrent, QByteArrayView databaseKey, DatabaseFactory& factory,
                        const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot,
                        const QString& preparedFolder);
    // Every target still holds its prior file, or nothing when it had none
    // ("restore_media_absent_original", "restore_media_file_invalid").
    static void verifyOriginalDestinations(QByteArrayView databaseKey, DatabaseFactory& factory,
                                           const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot);
    // Flushes every target and the folder that names it to the disk: published replacements must
    // be there before the restore commits. StateError "restore_media_copy_failed".
    static void flushTargets(QByteArrayView databaseKey, DatabaseFactory& factory,
                             const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot);
    // Every target holds its replacement.
    static void verifyReplacements(QByteArrayView databaseKey, DatabaseFactory& factory,
                                   const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot);
    // The journal's rollback of the media: retained originals back, added files deleted.
    static void rollback(QByteArrayView databaseKey, DatabaseFactory& factory,
                         const ClinicRestoreMediaInventory& inventory, const QString& mediaRoot,
                         const QString& retainedFolder);

    // FormatError "restore_media_ordinal" outside 0 to 99,998.
    static QString retainedFile(const QString& retainedFolder, qint64 ordinal);
    static QString preparedFile(const QString& preparedFolder, qint64 ordinal);

    // The absolute target of a relative path: "restore_media_protected_target",
    // "restore_media_target", "restore_media_target_type".
    static QString _target(const QString& mediaRoot, const QString& path);
    // An absolute, existing folder reached through no link: "restore_media_root".
    static void directory(const QString& folder);
    // A regular file of this length and SHA-256: "restore_media_file_invalid".
    static void verify(const QString& file, qint64 length, const QString& sha256);
};
