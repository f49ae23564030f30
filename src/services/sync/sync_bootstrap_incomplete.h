#pragma once

#include "runtime/state_error.h"
#include "services/sync/sync_bootstrap_source_coverage.h"

// The sync state bootstrap has not completed, or stopped: the code says why. The apply engine
// raises it with "sync_state_bootstrap_incomplete" when the bootstrap marker is missing or not
// exactly as it requires (no inbound event may be decided until then); the bootstrap itself with
// its own codes ("sync_bootstrap_stale", "sync_bootstrap_future_version", ...), and with
// "sync_bootstrap_source_partial" together with the coverage of the source it could not read
// whole.
class SyncBootstrapIncomplete : public StateError {
public:
    SyncBootstrapIncomplete() : StateError(QStringLiteral("sync_state_bootstrap_incomplete")) {}
    explicit SyncBootstrapIncomplete(const QString& code, SyncBootstrapSourceCoverageMap coverage = {})
        : StateError(code), _coverage(std::move(coverage))
    {
    }
    const char* typeName() const noexcept override { return "SyncBootstrapIncomplete"; }
    // Empty except for "sync_bootstrap_source_partial".
    const SyncBootstrapSourceCoverageMap& sourceCoverage() const noexcept { return _coverage; }

private:
    SyncBootstrapSourceCoverageMap _coverage;
};
