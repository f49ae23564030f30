#pragma once

#include "services/ordered_section.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class Database;
class DentalModuleAuthorityResolver;
class LocalDbReadBinding;
class LocalDbService;
class ManagedSyncPostCommitEffects;
class SerialTaskQueue;
class SyncBootstrapLifecycle;

// The named arguments of a sync bootstrap configuration.
struct SyncBootstrapConfigureOptions {
    bool force = false;
    bool allowDuringTenantBindingTransition = false;
    // Given: the lifecycle uses this resolver (none included) instead of the configured one.
    std::optional<std::shared_ptr<const DentalModuleAuthorityResolver>> authorityResolverOverride;
};

// The database service's current sync bootstrap lifecycle: when one is built (the open, a new
// device id, every commit's gate, a forced configuration), the order it is built in, its
// bootstrap (one lifecycle after another on the activation chain), its drop when the bootstrap
// fails or the identity is incomplete, and the work that waits for a completed bootstrap.
// Configurations run one at a time in request order. A configuration notes the open handle and
// its generation when asked and stops, installing nothing, as soon as either has moved on.
class LocalDbSyncLifecycle {
public:
    using ConfigureOptions = SyncBootstrapConfigureOptions;

    explicit LocalDbSyncLifecycle(LocalDbService& service);
    ~LocalDbSyncLifecycle();
    // The activation chain finishes its tasks and stops, while the service can still reach this.
    void stopActivation();
    LocalDbSyncLifecycle(const LocalDbSyncLifecycle&) = delete;
    LocalDbSyncLifecycle& operator=(const LocalDbSyncLifecycle&) = delete;

    // True when a lifecycle for the current identity is in place afterwards.
    bool configureSyncBootstrapIfBound(const ConfigureOptions& options = {});
    // The current lifecycle once its preflight (or, when asked, its whole bootstrap) is done.
    // "cloud_sync_binding_transition" during a tenant binding transition; "Sync bootstrap
    // requires a bound tenant and stable device identity." without a lifecycle.
    std::shared_ptr<const SyncBootstrapLifecycle> currentSyncBootstrapLifecycle(bool waitForCompletion);
    // The lifecycle, only when it matches the binding ("cloud_sync_database_rebound" otherwise).
    std::shared_ptr<const SyncBootstrapLifecycle> syncLifecycleForBinding(const LocalDbReadBinding& binding);
    void waitForSyncStateBootstrap();
    // Run on the waiting thread after each configuration of _currentSyncBootstrapLifecycle, before
    // it looks at the lifecycle (for tests that end a bootstrap at that point); none by default.
    void setAfterConfigurationStep(std::function<void()> step);

    // A local write that runs the stranded-outbox repair of its lifecycle pass first inside its
    // own transaction, so that a repair which writes (a later start adopting the dirty marker the
    // previous write left under the earlier bootstrap's owner) commits with the write instead of
    // as a durable commit of its own: a crash leaves both or neither, and the write sees the same
    // rows. While one is open on this thread, a pass whose lifecycle stands unchanged leaves its
    // repair here for the writer; a pass that builds a lifecycle repairs at once, as always.
    class DeferredRepair {
    public:
        explicit DeferredRepair(LocalDbService& service);
        ~DeferredRepair();
        DeferredRepair(const DeferredRepair&) = delete;
        DeferredRepair& operator=(const DeferredRepair&) = delete;
        // Whether a pass left its repair here; the handle it is for.
        bool pending() const { return _handle != nullptr; }
        const std::shared_ptr<Database>& handle() const { return _handle; }
        // No pass leaves its repair here from now on (the writer's own commit has begun: a pass
        // made inside it repairs at once).
        void close() { _open = false; }
        // The repair of each namespace noted, in order, inside tx (the writer's transaction).
        void runIn(Database& tx);

    private:
        friend class LocalDbSyncLifecycle;
        LocalDbService& _service;
        DeferredRepair* _outer;
        std::shared_ptr<Database> _handle;
        QStringList _namespaces;
        bool _open = true;
    };

    std::shared_ptr<const SyncBootstrapLifecycle> current() const;
    // Configurations queued or running (for tests that order threads around one).
    bool configurationsQueued() const { return _configurations.count() > 0; }
    // One more at every change of the current lifecycle (part of the read binding generation).
    std::uint64_t serial() const;
    // Drops the current lifecycle and the cached media recovery drainer; true when one was held.
    bool drop();

private:
    struct Noted;
    bool isCurrent(const Noted& noted) const;
    // The lifecycle in place for the identity once the configuration has run (none: unbound or
    // stale; a failure to build one throws); it may be dropped again by the time the caller looks.
    std::shared_ptr<const SyncBootstrapLifecycle> configured(const ConfigureOptions& options);
    std::shared_ptr<const SyncBootstrapLifecycle> configure(const Noted& noted, const ConfigureOptions& options);
    std::function<void()> afterConfigurationStep() const;
    // The phases of a configuration: the bound identity (read with the stranded-outbox repair on
    // the database's worker), the lifecycle's post-commit effects, and what runs once its
    // bootstrap has ended.
    struct BoundIdentity;
    BoundIdentity readBoundIdentity(const Noted& noted, const ConfigureOptions& options, DeferredRepair* deferred);
    std::shared_ptr<ManagedSyncPostCommitEffects> makePostCommitEffects(
        const Noted& noted, const std::shared_future<void>& completion,
        const std::shared_ptr<std::weak_ptr<const SyncBootstrapLifecycle>>& self);
    void finishOnceBootstrapped(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle);
    // Replaces the current lifecycle when it is `expected` (any when null); emits the binding
    // change when the value changes. True when it was replaced.
    bool replaceCurrent(const std::shared_ptr<const SyncBootstrapLifecycle>& expected,
                        std::shared_ptr<const SyncBootstrapLifecycle> next, bool anyExpected);
    void runAfterBootstrapWork(const std::shared_ptr<const SyncBootstrapLifecycle>& lifecycle);

    LocalDbService& _service;
    OrderedSection _configurations;
    std::unique_ptr<SerialTaskQueue> _activation;
    mutable std::mutex _mutex;
    std::shared_ptr<const SyncBootstrapLifecycle> _current;
    std::uint64_t _serial = 0;
    std::function<void()> _afterConfiguration;
};
