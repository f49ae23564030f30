#pragma once

#include "services/sync_state_bootstrapper.h"

#include <memory>

// Builds the bootstrapper of each new sync bootstrap lifecycle the database service starts.
class LocalDbSyncBootstrapFactory {
public:
    virtual ~LocalDbSyncBootstrapFactory() = default;
    virtual std::shared_ptr<SyncStateBootstrapper> makeBootstrapper(const SyncStateBootstrapper::Parameters& parameters) = 0;
};
