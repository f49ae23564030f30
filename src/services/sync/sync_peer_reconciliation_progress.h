#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Database;
class SqliteSyncReconciliationSource;
class SyncPeerReconciler;
struct SyncPeerReconciliationReport;

// How far each peer has been given this device's exact history: the change number
// (SyncExactHistory's journal) up to which its last complete or incomplete pass went. A peer
// without a row (a new device, or one forgotten) gets the whole history; a known peer gets the
// states changed since, so a pass costs what the peer can be missing, not the whole history.
class SyncPeerReconciliationProgress {
public:
    SyncPeerReconciliationProgress() = delete;

    static std::optional<std::int64_t> load(Database& db, const QString& tenantNamespace, const QString& peerDeviceId);
    static void save(Database& db, const QString& tenantNamespace, const QString& peerDeviceId, std::int64_t changeSeq,
                     Instant at);
    // Forgets one peer (it then gets the whole history at its next pass).
    static void forget(Database& db, const QString& tenantNamespace, const QString& peerDeviceId);

    // One pass with a peer: the change number is taken before the first page, the pass reads
    // what changed after the peer's saved one, and the number is saved when the pass ends with
    // its status sent. With `confirm`, only once the peer confirmed that it applied (or durably
    // quarantined) everything the pass sent: a pass the peer does not confirm saves nothing and
    // is reported interrupted, so the next pass sends the same states again. With
    // `ownSourceDeviceId`, only the states whose last event this device wrote are offered.
    static SyncPeerReconciliationReport reconcileWithPeer(const std::shared_ptr<Database>& db,
                                                          const QString& tenantNamespace, const QString& peerDeviceId,
                                                          std::function<bool()> isCurrent,
                                                          std::function<bool(const JsonObject&)> send, Instant now,
                                                          std::shared_ptr<SqliteSyncReconciliationSource>* sourceOut =
                                                              nullptr,
                                                          std::function<bool()> confirm = {},
                                                          std::optional<QString> ownSourceDeviceId = std::nullopt);
};
