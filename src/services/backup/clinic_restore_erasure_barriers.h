#pragma once

#include "services/sync/sync_patient_erasure_barrier.h"
#include "services/sync/sync_version.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class Database;
class SqlRow;

// The patient erasures a restore carries across: the live device's barriers are read before the
// live files are set aside, merged with the backup's in the restore's working copy (one barrier
// per patient, the later one, under the live tenant namespace), and every barred patient of
// either side is scrubbed out of the copy the way a barrier from a peer scrubs a device: the
// patient-bound rows blanked, the clinical resources made tombstones, the search rows dropped
// and each media file the copy still names queued for deletion here and on Drive (the rows of
// ClinicRestoreErasureMedia, read before the scrub). So a backup taken before an erasure never
// brings the patient back.
//
// Barrier order: a later erased-at time wins; on equal times the greater sync version; on
// equal versions the greater event id; a full tie keeps the working copy's barrier.
//
// Failures are FormatError with "patient_erasure_barrier_<column>",
// "patient_erasure_barrier_invalid", "restore_barrier_tenant_unaccepted", the sync version's
// own codes, and those of the scrub.
class ClinicRestoreErasureBarriers {
public:
    struct Barrier {
        QString tenantNamespace;
        QString patientId;  // canonical
        QString erasedAt;   // as stored, canonical
        QString version;    // as stored
        SyncVersion parsedVersion{0, 0, QStringLiteral("-")};
        QString sourceDeviceId;
        QString eventId;

        bool isLaterThan(const Barrier& other) const;
    };

    struct Scrub {
        QStringList acceptedNamespaces;  // the live namespace and its aliases
        QString liveNamespace;
        QSet<QString> mediaStorageKeys;  // the storage-key folders this device owns
        SyncPatientErasureBarrier::Locator locator;
        SyncPatientErasureBarrier::DriveIdentity driveIdentity;
    };

    static Barrier fromRow(const SqlRow& row);
    // Every row of patient_erasure_barriers in table order; empty when the table is absent.
    static QList<Barrier> snapshot(Database& db);
    // One transaction on the working copy. Answers how many patients were scrubbed.
    static int merge(Database& copy, const QList<Barrier>& liveBarriers, const Scrub& scrub);
};
