#pragma once

#include "services/backup/clinic_restore_media_candidate.h"

#include "services/backup/clinic_backup_report.h"
#include "services/backup/clinic_file_digest.h"
#include "services/sync/sync_patient_erasure_barrier.h"

#include <QByteArrayView>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>

class ClinicRestoreJournalValidation;
class Database;
class DatabaseFactory;

// The passphrase restore of a ".hvdb" backup over the closed live clinic database: a working
// copy (beside the live file, proven equal to the authorised SHA-256) is opened with the
// passphrase, checked to belong to this clinic's tenant, normalised, tested for emptiness and
// re-keyed to the device; the journal keeps the live files and publishes its pending record;
// the swap renames the live files aside (".replaced-<ms>-<uuid>") and the copy in, this device's
// own state is merged back (device settings, admission and dental authority floors and the dental
// module manifest chain, which only move forward;
// the erasure barriers of both sides were merged into the copy before, every barred patient
// scrubbed out of it and the copy vacuumed), the derived tables are rebuilt, the store reopens the result under
// the journal's validation, and the commit marker is published. A failure after the journal was
// written puts the former clinic back. Expected failures are reports; nothing is thrown.
class ClinicBackupRestore {
public:
    struct Inputs {
        DatabaseFactory* factory = nullptr;
        QByteArrayView liveKey;
        QString livePath;
        QString sourcePath;      // the internal snapshot of the authorised file
        QString expectedSha256;  // what the grant was issued for
        QString passphrase;
        // Opens the swapped-in database as the live one while the validation is active.
        std::function<void(ClinicRestoreJournalValidation& validation)> finishRestore;
        // Drops any handle the store holds on a rejected replacement.
        std::function<void()> releaseRejectedReplacement;
        ClinicFileDigest::ChunkObserver copyObserver;
        // What the scrub of an erased patient queues: the storage-key folders this device owns,
        // the Drive locator of a path and the Drive account of an active lease (either may be
        // absent; the queue rows then say so).
        QSet<QString> mediaStorageKeys;
        SyncPatientErasureBarrier::Locator mediaLocator;
        SyncPatientErasureBarrier::DriveIdentity driveIdentity;
        // A full archive's restore: the media the restored copy needs, asked of its working copy
        // (open read-only with the live key) once it is final; absent for a database backup.
        std::function<ClinicRestoreMediaCandidates(Database& workingCopy)> openMediaCandidates;
    };

    static const QStringList kDeviceOnlySettings;   // kept from the live clinic
    static const QStringList kAuthorityTables;      // left out of the emptiness test

    // "That backup belongs to a different clinic tenant, so nothing was restored."
    static const QString kOtherTenant;
    static const QString kRestoreFailed;
    static const QString kRollbackFailed;
    static const QString kProjectionBlocked;
    static const QString kLiveStateUnreadable;

    static ClinicBackupReport restoreClinic(const Inputs& in);

    // The accepted namespaces (namespace and aliases) a database's device_settings name; empty
    // when there is none that is canonical.
    static QStringList readTenantNamespaces(Database& db);
    // Derived tables are never trusted from a backup: the search projections are rebuilt (or
    // marked for the open to rebuild) and the clinical resource projections rebuilt under the
    // live namespaces. ClinicalResourceProjectionUnavailable or ClinicalResourceProjectionInvalid
    // (codes starting "clinical_resource_projection_") when a projection cannot be rebuilt.
    static void rebuildRestoredProjections(Database& db, const QStringList& liveNamespaces);
    static void resetRestoredSyncState(Database& db);
    static QString replacedPath(const QString& livePath, qint64 ms, const QString& uuid);
};
