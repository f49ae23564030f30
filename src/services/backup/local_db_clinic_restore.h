#pragma once

#include "runtime/secure_buffer.h"
#include "services/backup/clinic_backup_report.h"
#include "services/backup/clinic_backup_restore.h"
#include "services/backup/clinic_file_digest.h"
#include "services/local_db/sync_admission_authority_floor_binding_exception.h"
#include "services/local_db/local_db_restore_recovery.h"

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class ClinicBackupV2Staging;
class Database;
class DatabaseFactory;
class LocalDbRestoreAuthorization;
class LocalDbRestoreInternalSource;
class LocalDbRestoreStagedSource;
class LocalDbService;
class SyncAdmissionRoster;


// The one door through which the clinic database is replaced from a ".hvdb" passphrase backup,
// and the store side of it. The entry refuses beside another restore or a full export,
// re-checks that the authorised file is still the file the grant was issued for and spends the
// grant there (before any copy, so that a large file never outlives the grant), stages a private
// copy and an internal snapshot proven equal to the authorised SHA-256, and runs the journaled
// restore inside the media store's restore exclusion. The store side secures the admission
// authority, closes and releases the live handle, hands the snapshot to the passphrase restore,
// reopens the restored database under the journal's validation, and on every exit reopens
// whatever database stands or refuses further use with "restore_recovery_required".
//
// A full archive is unpacked into a staging under the data root and reconciled against the media
// its database names; its database entry is then restored as above, the media that the restored
// copy refers to are installed through the journal, and the reopened database records each
// installed file's publication. Until the dental manifest chain's merge is built, a restore is
// refused while the live clinic holds dental manifest ledger or reader floor rows, before
// anything is written. The live erasure barriers (ClinicRestoreErasureBarriers),
// admission authority floors (ClinicRestoreAuthorityFloors) and dental authority floors
// (ClinicRestoreDentalAuthorityFloors) are merged.
class LocalDbClinicRestore {
public:
    static const QString kNotOpenYet;              // "The clinic database is not open yet. Try again in a moment."
    static const QString kNoSpace;                 // the free-space report
    static const QString kAuthorityNotSecured;

    // roster: the process's admission roster (its authority is secured before the close), or null.
    // refreshRoster: reads the registry's current roster into it after a successful restore
    // (answers whether one was adopted), or empty.
    LocalDbClinicRestore(LocalDbService& service, std::shared_ptr<SyncAdmissionRoster> roster = nullptr,
                         std::function<bool()> fullExportRunning = {}, std::function<bool()> refreshRoster = {});
    ~LocalDbClinicRestore();

    // Once its token is set the restore waits for erasure-queue work and inbound applies already
    // under way (new ones are refused), and on every way out it clears the token, then runs the
    // consent PDF reconciliation and re-arms the erasure media scheduler.
    // ClinicRestoreInProgressException beside another restore, a full export or a required
    // recovery, or when called under an erasure-queue lease of its own thread;
    // PrivilegedActionDenied "restore_authorization_mismatch", "restore_source_required",
    // "restore_source_identity_changed", "restore_source_stage_missing", "grant_invalid";
    // SyncAdmissionAuthorityFloorBindingException "preclose_rebind_cancellation_rejected" when the
    // authority could not be secured and the floor store rebind could not be cancelled; the
    // state error "restore_recovery_required"; otherwise a report.
    ClinicBackupReport restoreClinicFromBackup(const QString& path, LocalDbRestoreAuthorization& authorization,
                                               const QString& passphrase, bool fullArchive = false);
    // The store side over a proven internal snapshot (no grant: the entry spent it).
    ClinicBackupReport restoreClinicFromPreparedSource(const LocalDbRestoreInternalSource& source,
                                                        const QString& passphrase);
    // A full archive's staged copy, its content asserted beside its unpack, reconciled and
    // restored with its media as the entry does; the staged copy is disposed once its database
    // entry is snapshotted (benchmarks; the entry above is the program's door).
    ClinicBackupReport restoreArchiveFromStagedSource(LocalDbRestoreStagedSource& staged, const QString& passphrase);

    // What every open asks first: a restore journal found beside the database is settled (an
    // unfinished restore rolled back, a committed one finished).
    class JournalRecovery final : public LocalDbRestoreRecovery {
    public:
        bool settlePendingRestore(const SecureBuffer& key, const QString& databasePath,
                                  const FactoryProvider& factory) override;
    };
    // Leftover private folders in the temporary folder and working copies beside the database
    // that a crashed restore left; answers how many went.
    int removeLeftovers();
    // Tests: called after each chunk of the working copy.
    void setCopyObserver(ClinicFileDigest::ChunkObserver observer) { _copyObserver = std::move(observer); }
    // Tests: called with "waiting_for_queue_work" just before the entry waits for erasure-queue
    // work or inbound applies still under way, and with "authority_drained" right after the
    // admission authority was drained (nothing is closed yet).
    void setStepObserver(std::function<void(const QString& step)> observer) { _stepObserver = std::move(observer); }

private:
    std::unique_ptr<ClinicBackupV2Staging> _openArchive(const QString& archivePath, const QString& passphrase);
    // The staged copy's content test (PrivilegedActionDenied, thrown first) beside the unpack and
    // reconciliation of the archive it holds (their failure handed back in unpackFailure, with
    // no staging).
    std::unique_ptr<ClinicBackupV2Staging> _unpackBesideContentTest(const LocalDbRestoreStagedSource& staged,
                                                                    const QString& passphrase,
                                                                    std::exception_ptr& unpackFailure);
    ClinicBackupReport _restoreClinicFromBackup(const LocalDbRestoreInternalSource& source, const QString& passphrase);
    // The phases of a restore from a backup file: the authority secured, the live database closed,
    // the file restore's inputs, the reopen afterwards.
    std::optional<ClinicBackupReport> secureAuthorityBeforeClose();
    void closeLiveDatabase(const std::shared_ptr<Database>& handle, bool& closed);
    ClinicBackupRestore::Inputs restoreInputs(const LocalDbRestoreInternalSource& source, const QString& passphrase,
                                              const QString& livePath, const SecureBuffer& key,
                                              const QStringList& storageKeys,
                                              std::optional<SyncAdmissionAuthorityFloorBindingException>& bindingFailure);
    ClinicBackupReport reopenAfterRestore(
        const ClinicBackupReport& report,
        const std::optional<SyncAdmissionAuthorityFloorBindingException>& bindingFailure);
    // Once the token is set: waits until no erasure-queue mutation and no inbound apply is under
    // way. ClinicRestoreInProgressException when the calling thread itself holds an erasure-queue
    // lease (the wait could never end).
    void _waitForQueueWork();
    void _releaseDatabaseHandleState();
    void _rebuildDentalRuntimeOnce();
    bool _cancelFloorStoreRebind();
    // The registry read of the roster; its failure is logged and otherwise ignored.
    void _refreshRosterQuietly();

    LocalDbService& _service;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    std::function<bool()> _fullExportRunning;
    std::function<bool()> _refreshRoster;
    std::shared_ptr<DatabaseFactory> _factory;
    ClinicFileDigest::ChunkObserver _copyObserver;
    std::function<void(const QString& step)> _stepObserver;
    ClinicBackupV2Staging* _archive = nullptr;  // the full archive being restored, or null
    bool _dentalRebuilt = false;
};
