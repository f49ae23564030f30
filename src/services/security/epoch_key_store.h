#pragma once

#include "services/security/active_epoch_key.h"

#include <QList>
#include <functional>
#include <vector>

// The epoch keys this device holds per clinic, with the active pointer and the rollback
// floor (the minimum accepted epoch). The active pointer never moves back, no epoch
// below the floor is activated, and an existing record is never overwritten with
// different content. A check callback (may be empty) throws when the caller's authority
// lapsed; its exception ends the operation unchanged.
//
// Failures: EpochKeyUnavailable, EpochKeyPersistenceFailed, EpochRollbackRejected, and
// the decimal FormatErrors of a malformed pointer or archive name.
class EpochKeyStore {
public:
    using Check = std::function<void()>;

    virtual ~EpochKeyStore() = default;

    virtual qint64 minimumAcceptedEpoch(const QString& clinicId) = 0;
    virtual ActiveEpochKey requireActive(const QString& clinicId, qint64 minimumEpoch) = 0;
    virtual void storeActivated(const ActiveEpochKey& key) = 0;
    virtual void advanceMinimumAcceptedEpoch(const QString& clinicId, qint64 epoch) = 0;
    virtual void activateRecoveredWithHistory(const ActiveEpochKey& key, const Check& check,
                                              const std::vector<ActiveEpochKey>& history) = 0;
    virtual void importRetainedArchiveKeys(const ActiveEpochKey& active, const Check& check,
                                           const std::vector<ActiveEpochKey>& archiveKeys) = 0;
    virtual QList<qint64> retainedArchiveEpochs(const QString& clinicId, const Check& check) = 0;
    virtual ActiveEpochKey requireRetainedForArchive(const QString& clinicId, const Check& check, qint64 epoch) = 0;
};
