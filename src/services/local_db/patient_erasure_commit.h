#pragma once

#include <QString>

// What one committed patient erasure destroyed, and how much media clean-up is left.
struct PatientErasureCommit {
    QString patientId;  // canonical
    QString erasedAt;   // the barrier's erased_at (27 characters, UTC)
    QString barrierEventId;
    int appointments = 0;
    int bills = 0;
    int documents = 0;
    int ratings = 0;
    int syncedMessages = 0;
    int legacyMessages = 0;
    int pendingUploads = 0;
    int liveClinicalResources = 0;
    int deletedClinicalResources = 0;
    int mediaQueued = 0;
    int mediaPending = 0;
    int mediaBlocked = 0;

    PatientErasureCommit withMediaCleanup(int pending, int blocked) const
    {
        PatientErasureCommit copy = *this;
        copy.mediaPending = pending;
        copy.mediaBlocked = blocked;
        return copy;
    }
};
