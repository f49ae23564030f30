#pragma once

#include "services/backup/clinic_restore_recovery_record.h"

#include <QByteArrayView>
#include <QString>
#include <functional>

// The restore journal beside the clinic database `db` (the data root's "clinic_local.db"):
//   db.restore-pending                        the pending record (committed false)
//   db.restore-commit-<operation>             the commit marker (the same record, committed true)
//   db.restore-original-<operation><suffix>   byte copy of db, db-wal, db-shm as they were
// prepare keeps the copies and publishes the pending record (each through the no-replace file
// output: temporary file, fsync, link, folder fsync); markCommitted publishes the commit marker,
// the restore's commit point; rollbackPending settles whatever a pending record describes: with
// no commit marker it copies the kept originals back over the live files and proves them byte for
// byte, with one it proves the restored database is there; in both cases it removes the pending
// record last, so that a rollback stopped half-way is simply done again by the next open.
//
// A record that binds a media inventory (a full archive's restore) is settled only by a build
// that restores archive media; here it fails with "restore_recovery_media_unavailable" and the
// database stays closed. Failures are StateError or FormatError with their codes.
class ClinicRestoreRecovery {
public:
    // Durable steps, reported to an observer (a test stops a child process there).
    enum class Step {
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
    };
    using StepObserver = std::function<void(Step, qint64 n)>;
    // The process's observer (tests only); none by default.
    static void setStepObserver(StepObserver observer);
    static void note(Step step, qint64 n = 0);

    static QString pendingPath(const QString& db);
    static QString commitPath(const QString& db, const QString& operation);
    static QString originalPath(const QString& db, const QString& operation, const QString& suffix);
    static QString mediaInventoryPath(const QString& db, const QString& operation);

    // StateError "restore_recovery_pending"; FormatError "restore_original_type",
    // "restore_original_size", "restore_original_changed"; the file output's failures. After a
    // failure nothing this call published remains and no pending record exists.
    static ClinicRestoreRecoveryRecord prepare(QByteArrayView databaseKey, const QString& db);
    // StateError "restore_recovery_operation_mismatch", "restore_recovery_commit_mismatch"; the
    // record reader's codes.
    static void markCommitted(QByteArrayView databaseKey, const QString& db, const ClinicRestoreRecoveryRecord& record);
    // True when a rollback was carried out; false when nothing was pending (and nothing expected)
    // or a committed restore was finished.
    static bool rollbackPending(QByteArrayView databaseKey, const QString& db,
                                const ClinicRestoreRecoveryRecord* expected = nullptr);
};
