#pragma once

#include "runtime/json_value.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/ordered_section.h"
#include "services/sync/sync_action.h"
#include "services/sync/sync_entity_type.h"
#include "services/sync/sync_event_store.h"
#include "storage/database.h"
#include "storage/database_worker.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Database;
class LocalDbService;
class SyncBootstrapLifecycle;
class SyncVersion;

// The tenants an inbound event may name, and the primary one.
struct SyncTenantBinding {
    QStringList acceptedTenantNamespaces;
    QString primaryTenantNamespace;
};

// The named arguments of a local commit.
struct LocalCommitOptions {
    // Tested inside the tenant binding critical section before anything runs; a stale binding
    // fails "cloud_sync_database_rebound" and writes nothing.
    std::optional<LocalDbReadBinding> binding;
    // Asked inside the transaction after the event is written; false rolls everything back
    // ("sync_mutation_post_write_fence_denied").
    SyncEventStore::PostWriteFence postWriteFence;
};

// The read binding of the database service and its local commit path: the one way every store
// writes a synced row. A commit passes the gate (an open database, a bound tenant namespace, a
// stable device id, a sync lifecycle for exactly that identity), then the lifecycle's event
// store writes the row and its sync event (clock, sequence, entity state, outbox row) in one
// transaction, and the committed events go to the lifecycle's post-commit effects. Bound
// commits, the tenant binding step and the inbound erasure barriers run one after another in
// the tenant binding critical section.
class LocalDbCommitPath {
public:
    explicit LocalDbCommitPath(LocalDbService& service);

    // --- the read binding
    std::optional<LocalDbReadBinding> captureReadBinding();
    bool isReadBindingCurrent(const LocalDbReadBinding& binding);
    // Reads the stored tenant row inside tx (never the lifecycle's namespace).
    bool isReadBindingCurrentInTransaction(const LocalDbReadBinding& binding, Database& tx);
    // Changes with the open handle, its binding counter and the current sync lifecycle.
    std::uint64_t readBindingGeneration() const;
    // The same without the sync lifecycle.
    std::uint64_t readHandleBindingGeneration() const;
    std::optional<QString> readBindingTenant(Database& handle);

    // --- the tenant binding transition and its critical section
    bool tenantBindingTransitionActive() const { return _transitionActive.load(); }
    // Set only by the tenant binding step; emits "local_db_binding_changed" on a change.
    void setTenantBindingTransitionActive(bool active);
    template <class F>
    auto runTenantBindingTransitionCriticalSection(F&& action)
    {
        return _criticalSection.run(std::forward<F>(action));
    }
    int criticalSectionCount() const { return _criticalSection.count(); }
    // Held for the length of one local write, so that the sync set-up does not slip a call in
    // between the write's own (none without a database).
    std::optional<DatabaseWorker::ForegroundHold> foregroundHold() const;

    template <class F>
    auto runBoundLocalCommit(const std::optional<LocalDbReadBinding>& binding, F&& action)
    {
        // Taken once the write may run, so that no wait for a binding transition holds it.
        if (!binding) {
            const auto hold = foregroundHold();
            return std::forward<F>(action)();
        }
        return runTenantBindingTransitionCriticalSection([&] {
            requireCurrent(*binding);
            const auto hold = foregroundHold();
            return action();
        });
    }

    // --- the commit path
    // The gate: the lifecycle for local writes, once its clock preflight has passed.
    std::shared_ptr<const SyncBootstrapLifecycle> localMutationLifecycle();

    template <class R>
    R commitLocalMutation(SyncAction action, const QString& entityId, SyncEntityType entityType,
                           std::function<JsonObject(const R&, const SyncVersion&)> payload,
                           std::function<R(Database&, const SyncVersion&)> mutation,
                           const LocalCommitOptions& options = {})
    {
        return runBoundLocalCommit(options.binding, [&] {
            LocalDbSyncLifecycle::DeferredRepair repair(_service);
            const auto lifecycle = localMutationLifecycle();
            auto committed = withRepair(repair, [&] {
                return storeOf(lifecycle).template commitMutationWithEvents<R>(
                    action, entityId, entityType, std::move(payload), std::move(mutation), options.postWriteFence);
            });
            handOff(lifecycle, committed.events);
            return std::move(committed.result);
        });
    }

    template <class R>
    R commitLocalBatch(const std::function<R(SyncMutationBatch&)>& callback,
                        const std::optional<LocalDbReadBinding>& binding = std::nullopt)
    {
        return runBoundLocalCommit(binding, [&] {
            LocalDbSyncLifecycle::DeferredRepair repair(_service);
            const auto lifecycle = localMutationLifecycle();
            auto committed =
                withRepair(repair, [&] { return storeOf(lifecycle).template commitBatchWithEvents<R>(callback); });
            handOff(lifecycle, committed.events);
            return std::move(committed.result);
        });
    }

    SyncTenantBinding loadAuthenticatedSyncTenantBinding();

    // Committed events to the lifecycle's post-commit effects; never throws (the rows are
    // committed: LAN delivery catches up from the outbox).
    static void handOffCommitted(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle,
                                  const QList<SyncEventRecord>& events);

private:
    // The commit, with the lifecycle pass's repair run first in its transaction when the pass
    // left it there (the event store's transaction then nests as a savepoint).
    template <class F>
    static auto withRepair(LocalDbSyncLifecycle::DeferredRepair& repair, F&& commit)
    {
        repair.close();
        if (!repair.pending())
            return std::forward<F>(commit)();
        return repair.handle()->transaction([&](Database& tx) {
            repair.runIn(tx);
            return commit();
        });
    }
    void requireCurrent(const LocalDbReadBinding& binding);
    static SyncEventStore& storeOf(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle);
    static void handOff(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle,
                        const QList<SyncEventRecord>& events)
    {
        handOffCommitted(lifecycle, events);
    }
    std::optional<QString> storedTenant(Database& db);

    LocalDbService& _service;
    std::atomic<bool> _transitionActive{false};
    OrderedSection _criticalSection;
};
