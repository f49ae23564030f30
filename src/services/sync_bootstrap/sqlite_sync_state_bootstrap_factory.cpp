#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"

#include "services/sync_bootstrap/sqlite_sync_bootstrap_record_loader.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"

std::shared_ptr<SyncStateBootstrapper> SqliteSyncStateBootstrapFactory::make(const SyncStateBootstrapper::Parameters& p)
{
    auto loader = std::make_shared<const SqliteSyncBootstrapRecordLoader>(p.acceptedTenantNamespaces, p.tenantNamespace);
    auto bootstrapper = std::make_shared<SqliteSyncStateBootstrapper>(
        p.ownerToken, true, p.database, p.eventStore, p.isCurrent,
        [loader](Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit) {
            loader->load(executor, emit);
        },
        p.deviceId, p.tenantNamespace, p.nowMicros);
    bootstrapper->setProgressListener(p.progress);
    bootstrapper->setClockFloorListener(p.clockFloorRaised);
    bootstrapper->setClockCeilingSource(
        [loader](Database& executor, std::int64_t futureBoundMicros)
            -> std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>> {
            const auto ceiling = loader->clockCeiling(executor, futureBoundMicros);
            if (!ceiling.known)
                return std::nullopt;
            return ceiling.clock;
        });
    return bootstrapper;
}
