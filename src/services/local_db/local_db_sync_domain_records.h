#pragma once

#include "services/sync/sync_domain_records.h"

// The record families' side of the apply engine's writes (SyncDomainRecords): patient numbers and
// identity collisions, the clinic search projection, visit-note addenda and the merged messaging
// settings, from their own stores.
class LocalDbSyncDomainRecords {
public:
    LocalDbSyncDomainRecords() = delete;

    static SyncDomainRecords make();
};
