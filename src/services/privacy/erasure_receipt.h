#pragma once

#include "services/local_db/patient_erasure_commit.h"

#include <QString>
#include <optional>

// What a patient erasure answered: why nothing was erased, or what was.
struct ErasureReceipt {
    std::optional<QString> reason;
    std::optional<QString> erasedAt;
    int visits = 0, bills = 0, documents = 0, ratings = 0, syncedMessages = 0, legacyMessages = 0, pendingUploads = 0,
        liveClinicalResources = 0, deletedClinicalResources = 0, mediaQueued = 0, mediaPending = 0, mediaBlocked = 0;

    static ErasureReceipt refused(const QString& reason);
    static ErasureReceipt fromCommit(const PatientErasureCommit& commit);
    // The sentence shown to the user.
    QString summary() const;
};
