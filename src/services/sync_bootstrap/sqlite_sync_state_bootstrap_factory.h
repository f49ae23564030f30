#pragma once

#include "services/sync_state_bootstrapper.h"

#include <memory>

// Builds the bootstrapper of a new sync bootstrap lifecycle: a SqliteSyncBootstrapRecordLoader
// over the lifecycle's accepted tenant namespaces as record source, and a
// SqliteSyncStateBootstrapper that discards what it staged when it fails (the lifecycle runs it
// at once as the live one). The loader has no dental module manifest ledger to read: this
// build keeps none, so a verified manifest head is never staged.
class SqliteSyncStateBootstrapFactory {
public:
    SqliteSyncStateBootstrapFactory() = delete;
    static std::shared_ptr<SyncStateBootstrapper> make(const SyncStateBootstrapper::Parameters& parameters);
};
