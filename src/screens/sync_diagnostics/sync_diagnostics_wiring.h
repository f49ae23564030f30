#pragma once

#include "screens/sync_diagnostics/sync_diagnostics_environment.h"

class LocalDbService;
class P2PSyncManager;

// The one place where the running program connects the sync diagnostics screen to the
// database service's refusal, outbox, identity and device records and to LAN sync. The
// services this build does not have (Drive status and forced sync, the snapshot, the hosted
// device list, media recovery, the erasure clean-up) stay empty ports.
class SyncDiagnosticsWiring {
public:
    SyncDiagnosticsWiring() = delete;
    static SyncDiagnosticsEnvironment forLocalDb(LocalDbService& db, P2PSyncManager* lan, bool registryConfigured);
};
