/*
 * Hands the database service its features as one bundle; the roster and hosted calls are shared
 * with the caller, the other four live in this object.
 */
#include "app/clinic_database_features.h"

#include "services/local_db/local_db_hosted_services.h"
#include "services/sync/sync_admission_roster.h"

ClinicDatabaseFeatures::ClinicDatabaseFeatures(std::shared_ptr<SyncAdmissionRoster> roster,
                                               std::shared_ptr<LocalDbHostedServices> hosted)
    : _admission(std::move(roster)), _hosted(std::move(hosted))
{
}

LocalDbFeatures ClinicDatabaseFeatures::parts()
{
    // Both shared pointers are dereferenced, so neither may be null.
    return {_open, _restore, *_admission, _syncBootstrap, _mediaFiling, *_hosted};
}
