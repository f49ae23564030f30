/*
 * Runs a reconciliation pass from a peer's saved change number and moves that number forward once
 * the pass has gone through. The saved number and the journal's high water are read together, a
 * source and a SyncPeerReconciler do the sending, and save comes last, so a pass that is
 * interrupted or throws leaves the old number in place.
 */
#include "services/sync/sync_peer_reconciliation_progress.h"

#include "services/sync/sqlite_sync_reconciliation_source.h"
#include "services/sync/sync_exact_history.h"
#include "services/sync/sync_peer_reconciler.h"
#include "storage/database.h"

std::optional<std::int64_t> SyncPeerReconciliationProgress::load(Database& db, const QString& tenantNamespace,
                                                                 const QString& peerDeviceId)
{
    const SqlValue v = db.queryValue(QStringLiteral("SELECT change_seq FROM sync_peer_reconciliation_progress WHERE "
                                                    "tenant_namespace = ? AND peer_device_id = ?"),
                                     {tenantNamespace, peerDeviceId});
    // A missing row, a value that is not an integer and a negative number all count as no
    // progress, which means the whole history is sent.
    if (v.type() != SqlValue::Type::Integer || v.integer() < 0)
        return std::nullopt;
    return v.integer();
}

void SyncPeerReconciliationProgress::save(Database& db, const QString& tenantNamespace, const QString& peerDeviceId,
                                          std::int64_t changeSeq, Instant at)
{
    // One row per tenant and peer: a later pass overwrites the number and its time.
    db.execute(QStringLiteral("INSERT INTO sync_peer_reconciliation_progress (tenant_namespace, peer_device_id, "
                              "change_seq, completed_at) VALUES (?, ?, ?, ?) ON CONFLICT (tenant_namespace, "
                              "peer_device_id) DO UPDATE SET change_seq = excluded.change_seq, completed_at = "
                              "excluded.completed_at"),
               {tenantNamespace, peerDeviceId, qint64(changeSeq), at.toIsoString()});
}

void SyncPeerReconciliationProgress::forget(Database& db, const QString& tenantNamespace, const QString& peerDeviceId)
{
    db.execute(QStringLiteral("DELETE FROM sync_peer_reconciliation_progress WHERE tenant_namespace = ? AND "
                              "peer_device_id = ?"),
               {tenantNamespace, peerDeviceId});
}

SyncPeerReconciliationReport SyncPeerReconciliationProgress::reconcileWithPeer(
    const std::shared_ptr<Database>& db, const QString& tenantNamespace, const QString& peerDeviceId,
    std::function<bool()> isCurrent, std::function<bool(const JsonObject&)> send, Instant now,
    std::shared_ptr<SqliteSyncReconciliationSource>* sourceOut, std::function<bool()> confirm,
    std::optional<QString> ownSourceDeviceId)
{
    // Taken before the first page: whatever changes during the pass numbers above it and is
    // read again by the next pass.
    const auto [since, highWater] = db->transaction([&](Database& tx) {
        // With 40 saved and a high water of 55, the pass starts after 40 and saves 55; a change
        // numbered 56 made meanwhile is above the saved number.
        return std::make_pair(load(tx, tenantNamespace, peerDeviceId), SyncExactHistory::changeHighWater(tx));
    });
    auto source = std::make_shared<SqliteSyncReconciliationSource>(db, tenantNamespace, since,
                                                                    std::move(ownSourceDeviceId));
    // Handed out before the pass starts, so the callbacks can already use it and it stays set when
    // the pass is interrupted.
    if (sourceOut)
        *sourceOut = source;
    SyncPeerReconciler reconciler(source, std::move(isCurrent), std::move(send));
    SyncPeerReconciliationReport report = reconciler.reconcile();
    if (report.status == SyncPeerReconciliationStatus::interrupted)
        return report;
    // This runs after the closing status was sent, and an incomplete pass is confirmed and saved
    // like a complete one.
    if (confirm && !confirm()) {
        report.status = SyncPeerReconciliationStatus::interrupted;
        return report;
    }
    save(*db, tenantNamespace, peerDeviceId, highWater, now);
    return report;
}
