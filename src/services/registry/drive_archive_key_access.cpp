/*
 * Returns an archive epoch key only while one check holds: authorization and scope, captured at
 * the start, must still be the same before and after the store is asked, and the store call
 * receives that check too.
 */
#include "services/registry/drive_archive_key_access.h"

#include "services/security/active_epoch_key.h"
#include "services/security/epoch_key_store.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

DriveArchiveKeyAccess::DriveArchiveKeyAccess(std::shared_ptr<EpochKeyStore> store,
                                             ClinicalTransportAuthorization& authorization, Scope scope)
    : _store(std::move(store)), _authorization(authorization), _scope(std::move(scope))
{
}

ActiveEpochKey DriveArchiveKeyAccess::requireKey(const QString& clinicId, qint64 epoch) const
{
    const std::uint64_t token = _authorization.requireCurrent();
    const std::pair<QString, QString> kept = _scope();
    const auto check = [&] {
        _authorization.ensureCurrent(token);
        if (kept.first != clinicId || kept.second.isEmpty() || _scope() != kept)
            throw ClinicalTransportAuthorizationRequired();
    };
    check();
    ActiveEpochKey key = _store->requireRetainedForArchive(clinicId, check, epoch);
    // Authorization or scope may have changed during the store call; throwing here drops the key
    // already fetched.
    check();
    return key;
}
