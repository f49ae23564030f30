#pragma once

#include <QString>

// What the caller of a rotation asks the registry to prepare: the clinic (canonical
// UUID), the epoch the caller believes is current, the reason (^[a-z0-9_]+$, the
// settings screen sends "admin_requested") and an idempotency key (canonical UUID).
struct EpochPrepareRequest {
    QString clinicId;
    qint64 priorEpoch = 0;
    QString reason;
    QString idempotencyKey;

    // Same clinic, prior epoch and idempotency key (what makes two requests one rotation).
    bool sameRotation(const EpochPrepareRequest& other) const
    {
        return clinicId == other.clinicId && priorEpoch == other.priorEpoch && idempotencyKey == other.idempotencyKey;
    }
};
