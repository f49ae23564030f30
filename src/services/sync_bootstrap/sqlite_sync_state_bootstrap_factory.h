#pragma once

#include "services/local_db/local_db_sync_bootstrap_factory.h"
#include "services/sync_state_bootstrapper.h"

#include <memory>

// Builds the bootstrapper of a new sync bootstrap lifecycle: a SqliteSyncBootstrapRecordLoader
// over the lifecycle's accepted tenant namespaces as record source, and a
// SqliteSyncStateBootstrapper that discards what it staged when it fails (the lifecycle runs it
// at once as the live one). With a dental module authority (and a tenant namespace that is a
// bounded identifier) the loader reads a manifest ledger over the lifecycle's database, so the
// verified head manifest is staged as its shared setting; without one no manifest is staged.
class SqliteSyncStateBootstrapFactory final : public LocalDbSyncBootstrapFactory {
public:
    static std::shared_ptr<SyncStateBootstrapper> make(const SyncStateBootstrapper::Parameters& parameters);
    std::shared_ptr<SyncStateBootstrapper> makeBootstrapper(const SyncStateBootstrapper::Parameters& parameters) override
    {
        return make(parameters);
    }
};
