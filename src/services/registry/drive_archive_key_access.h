#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <utility>

class ActiveEpochKey;
class ClinicalTransportAuthorization;
class EpochKeyStore;

// The key of the epoch a Drive object names, taken from the epoch-key store only while the
// transport authorization that was current at the start is still current and the scope
// (clinic id, device id) it was asked under is unchanged (ClinicalTransportAuthorizationRequired
// otherwise). Keeps nothing between calls.
class DriveArchiveKeyAccess {
public:
    using Scope = std::function<std::pair<QString, QString>()>;

    DriveArchiveKeyAccess(std::shared_ptr<EpochKeyStore> store, ClinicalTransportAuthorization& authorization, Scope scope);

    ActiveEpochKey requireKey(const QString& clinicId, qint64 epoch) const;

private:
    std::shared_ptr<EpochKeyStore> _store;
    ClinicalTransportAuthorization& _authorization;
    Scope _scope;
};
