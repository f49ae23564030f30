#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <functional>
#include <memory>

class LocalDbService;
class SqliteSyncReconciliationSource;
struct SyncPeerReconciliationReport;

// The database service's side of exact peer reconciliation: the history source over the open
// database for the tenant of the current sync lifecycle, and one pass with a connected peer
// that reads only what changed since that peer's last pass (SyncPeerReconciliationProgress).
// Both offer only this device's own events: a peer refuses an event whose source is not the
// session's device ("source_auth_mismatch"), so what arrived from a third device stays with it.
// Made on demand over the service, like the other record families.
class LocalDbPeerReconciliation {
public:
    explicit LocalDbPeerReconciliation(LocalDbService& service) : _service(service) {}

    // Waits for the current sync lifecycle; StateError "The authenticated sync lifecycle
    // changed." when the database is absent or the lifecycle changed meanwhile.
    std::shared_ptr<SqliteSyncReconciliationSource> createSyncReconciliationSource();
    // One pass: pages and the closing status go out through send while isCurrent holds and the
    // database and lifecycle are the ones the pass began on; with `confirm`, the peer's progress
    // moves on only when it confirms the pass. Errors as above.
    SyncPeerReconciliationReport reconcileWithPeer(const QString& peerDeviceId, std::function<bool()> isCurrent,
                                                   std::function<bool(const JsonObject&)> send,
                                                   std::function<bool()> confirm = {});
    // The peer gets the whole history at its next pass (for a peer whose database was restored
    // or replaced, which may lack what it once received).
    void forgetPeer(const QString& peerDeviceId);

private:
    LocalDbService& _service;
};
