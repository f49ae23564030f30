#pragma once

#include "app/boot_trace.h"
#include "app/clinical_media_filing_services.h"
#include "services/backup/local_db_clinic_restore.h"
#include "services/local_db/local_db_features.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"

#include <memory>

class LocalDbHostedServices;
class SyncAdmissionRoster;

// The program's features of the database service (LocalDbFeatures), each the owner's own
// object: the start-up trace, the restore's journal recovery, the process's admission roster,
// the sync bootstrap factory, the clinical media filing and the hosted device calls. The
// composition keeps them with the service it makes; a test that runs the program's database
// without the rest of it builds the same.
class ClinicDatabaseFeatures {
public:
    ClinicDatabaseFeatures(std::shared_ptr<SyncAdmissionRoster> roster, std::shared_ptr<LocalDbHostedServices> hosted);

    LocalDbFeatures parts();
    // The media filing the service calls into; the composition attaches the consent filing to it.
    ClinicalMediaFilingServices::DatabaseWork& mediaFiling() { return _mediaFiling; }

private:
    BootTrace::DatabaseStages _open;
    LocalDbClinicRestore::JournalRecovery _restore;
    std::shared_ptr<SyncAdmissionRoster> _admission;
    SqliteSyncStateBootstrapFactory _syncBootstrap;
    ClinicalMediaFilingServices::DatabaseWork _mediaFiling;
    std::shared_ptr<LocalDbHostedServices> _hosted;
};
