#pragma once

#include "services/backup/clinic_restore_media_candidate.h"
#include "services/backup/clinic_restore_recovery_record.h"

#include <QByteArrayView>
#include <QString>
#include <functional>

class DatabaseFactory;

// The restore journal beside the clinic database `db` (the data root's "clinic_local.db"):
//   db.restore-pending                        the pending record (committed false)
//   db.restore-commit-<operation>             the commit marker (the same record, committed true)
//   db.restore-original-<operation><suffix>   byte copy of db, db-wal, db-shm as they were
//   db.restore-media-<operation>.sqlite        the media inventory of a full archive's restore
//   db.restore-media-original-<operation>/     the media files it replaces (n.original)
//   db.restore-media-prepared-<operation>/     their replacements (n.replacement)
// prepare keeps the copies and publishes the pending record (each through the no-replace file
// output: temporary file, fsync, link, folder fsync); markCommitted publishes the commit marker,
// the restore's commit point; rollbackPending settles whatever a pending record describes: with
// no commit marker it copies the kept originals back over the live files and proves them byte for
// byte, with one it proves the restored database is there; in both cases it removes the pending
// record last, so that a rollback stopped half-way is simply done again by the next open.
//
// A record that binds a media inventory (a full archive's restore) also puts the media back, or
// proves them installed, and needs a database factory for the inventory; without one it fails
// with "restore_recovery_media_unavailable" and the database stays closed. Failures are
// StateError or FormatError with their codes.
class ClinicRestoreRecovery {
public:
    // Durable steps, reported to an observer (a test stops a child process there).
    enum class Step {
        liveStateRead,       // the live clinic's own state read; the working copy starts next
        workingCopied,       // the restore's working copy made and proven (before the journal)
        rekeyed,             // the working copy checked and re-keyed to the device
        originalChunk,       // n: bytes of the current kept copy written so far
        originalKept,        // n: index of the kept copy (0: db, then -wal, -shm)
        pendingPublished,
        liveMovedAside,      // n: index of the renamed live file
        replacementMovedIn,
        merged,
        projectionsRebuilt,
        reopened,
        committed,
        pendingRemoved,
        rollbackVerifiedOriginals,
        rollbackCopied,      // n: index of the original copied back
        rollbackSideDeleted, // n: 1 for -wal, 2 for -shm
        mediaOriginalKept,         // n: ordinal of the media file copied to the retained folder
        mediaReplacementPrepared,  // n: ordinal of the replacement copied to the prepared folder
        mediaInventoryPublished,
        mediaReplacementsProved,   // the install's first pass is through; no target is written yet
        mediaCopyChunk,            // n: ordinal of the target being written (after each chunk)
        mediaInstalled,            // n: ordinal of the target now holding its replacement
        mediaRolledBack,           // n: ordinal of the target put back (or removed)
        mediaPublicationRecorded,  // n: ordinal of the installed file whose publication row is written
    };
    using StepObserver = std::function<void(Step, qint64 n)>;
    // The process's observer (tests only); none by default.
    static void setStepObserver(StepObserver observer);
    static void note(Step step, qint64 n = 0);

    static QString pendingPath(const QString& db);
    static QString commitPath(const QString& db, const QString& operation);
    static QString originalPath(const QString& db, const QString& operation, const QString& suffix);
    static QString mediaInventoryPath(const QString& db, const QString& operation);
    static QString retainedMediaDirectory(const QString& db, const QString& operation);
    static QString preparedMediaDirectory(const QString& db, const QString& operation);

    // StateError "restore_recovery_pending"; FormatError "restore_original_type",
    // "restore_original_size", "restore_original_changed"; the file output's failures. After a
    // failure nothing this call published remains and no pending record exists.
    // With media candidates (a full archive), the media are prepared too (retained originals,
    // prepared replacements, the inventory side file, all through the no-replace output) and
    // bound into the record; their failures propagate and leave nothing behind.
    static ClinicRestoreRecoveryRecord prepare(QByteArrayView databaseKey, const QString& db,
                                               const ClinicRestoreMediaCandidates* mediaCandidates = nullptr,
                                               DatabaseFactory* factory = nullptr);
    // Installs the prepared media of the pending record over their targets; nothing for a record
    // without media. StateError "restore_recovery_publication_unavailable" once the pending record
    // is not this one's or a commit marker exists; "restore_recovery_media_unavailable" without a
    // factory; the media codes.
    static void publishPreparedMedia(QByteArrayView databaseKey, const QString& db, DatabaseFactory* factory,
                                     const ClinicRestoreRecoveryRecord& record);
    // StateError "restore_recovery_operation_mismatch", "restore_recovery_commit_mismatch"; the
    // record reader's codes; with media, every target is flushed to the disk (publication does
    // not wait for it) and must hold its replacement before the marker is published.
    static void markCommitted(QByteArrayView databaseKey, const QString& db, const ClinicRestoreRecoveryRecord& record,
                              DatabaseFactory* factory = nullptr);
    // True when a rollback was carried out; false when nothing was pending (and nothing expected)
    // or a committed restore was finished. The factory is asked for only when the record has media.
    // With no commit marker, the rolled-back run's journal files go too: the restored
    // database's rollback journal and super-journals (before the kept copies come back), the
    // set-aside files that equal the kept copies (before the pending record) and the kept
    // copies, side file and media folders (after it).
    using FactoryProvider = std::function<DatabaseFactory*()>;
    static bool rollbackPending(QByteArrayView databaseKey, const QString& db,
                                const ClinicRestoreRecoveryRecord* expected = nullptr,
                                const FactoryProvider& mediaFactory = {});
    // With no pending record: removes the kept copies, media side files and media folders of
    // every operation that has no commit marker (a rollback stopped after its pending record
    // went). The count of entries removed.
    static int removeSettledJournals(const QString& db);

private:
    static void removeSetAsideDuplicates(const QString& db, const ClinicRestoreRecoveryRecord& record);
};
