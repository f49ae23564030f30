/*
 * Ties each exchange of sync history to one pair of open database handle and sync lifecycle, and
 * leaves the reading and sending to the sync classes. The two operations that read history take
 * the lifecycle first and the handle second, then check that the lifecycle is still current before
 * they use the pair. A running pass keeps testing that pair through a predicate. The tenant
 * namespace and source device id come from the lifecycle, not from the caller, and no state is
 * kept here between calls.
 */
#include "services/local_db/local_db_peer_reconciliation.h"

#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/sync/sqlite_sync_reconciliation_source.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/sync/sync_peer_reconciliation_progress.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "storage/database.h"

namespace {

const QString kChanged = QStringLiteral("The authenticated sync lifecycle changed.");

}  // namespace

std::shared_ptr<SqliteSyncReconciliationSource> LocalDbPeerReconciliation::createSyncReconciliationSource()
{
    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(true);
    const auto db = _service.database();
    // Comparing the lifecycle again after the handle was read catches a change between the two
    // calls, which could otherwise pair one tenant's namespace with another database.
    if (!db || _service.syncLifecycle().current() != lifecycle)
        throw StateError(kChanged);
    return std::make_shared<SqliteSyncReconciliationSource>(db, lifecycle->tenantNamespace(), std::nullopt,
                                                            lifecycle->sourceDeviceId());
}

SyncPeerReconciliationReport LocalDbPeerReconciliation::reconcileWithPeer(const QString& peerDeviceId,
                                                                          std::function<bool()> isCurrent,
                                                                          std::function<bool(const JsonObject&)> send,
                                                                          std::function<bool()> confirm)
{
    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(true);
    const auto db = _service.database();
    if (!db || _service.syncLifecycle().current() != lifecycle)
        throw StateError(kChanged);
    LocalDbService* service = &_service;
    // A copy of the predicate that outlives this call must not keep a replaced lifecycle alive;
    // once it is gone, lock() gives null and the predicate answers false.
    const std::weak_ptr<const SyncBootstrapLifecycle> weak = lifecycle;
    // Capturing db by shared pointer keeps the old handle allocated, so a reopened database cannot
    // get the same address and pass for it. The caller's own test runs last, and an empty one
    // counts as true.
    const auto current = [service, db, weak, isCurrent = std::move(isCurrent)] {
        const auto held = weak.lock();
        return held && service->database() == db && service->syncLifecycle().current() == held
               && (!isCurrent || isCurrent());
    };
    return SyncPeerReconciliationProgress::reconcileWithPeer(db, lifecycle->tenantNamespace(), peerDeviceId, current,
                                                             std::move(send), _service.clock().now(), nullptr,
                                                             std::move(confirm), lifecycle->sourceDeviceId());
}

void LocalDbPeerReconciliation::forgetPeer(const QString& peerDeviceId)
{
    const auto lifecycle = _service.syncLifecycle().currentSyncBootstrapLifecycle(false);
    const auto db = _service.database();
    // Presence is enough here: the lifecycle is not compared again as in the other two operations.
    if (!db || !lifecycle)
        throw StateError(kChanged);
    SyncPeerReconciliationProgress::forget(*db, lifecycle->tenantNamespace(), peerDeviceId);
}
