/*
 * Turns the commit path's current bootstrap lifecycle into the view local writers use, with its
 * event store, accepted tenant namespaces and post-commit hand-off, and caches that view under a
 * mutex.
 */
#include "services/local_db/local_db_mutation_lifecycles.h"

#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/sync_post_commit_effects.h"

std::shared_ptr<const LocalMutationLifecycle> LocalDbMutationLifecycles::current()
{
    std::shared_ptr<const SyncBootstrapLifecycle> source = _service.commitPath().localMutationLifecycle();
    std::lock_guard lock(_mutex);
    // The cached view is reused only while the source is the same object; a replaced lifecycle
    // gets a new view, and holders of the old one keep it.
    if (_lifecycle && _source == source)
        return _lifecycle;

    auto lifecycle = std::make_shared<LocalMutationLifecycle>();
    lifecycle->eventStore = source->sharedEventStore();
    lifecycle->acceptedTenantNamespaces = source->acceptedTenantNamespaces();
    // The view holds the lifecycle it was made from, so the effects outlive every writer.
    lifecycle->postCommit = [source](const QList<SyncEventRecord>& events) {
        LocalDbCommitPath::handOffCommitted(source, events);
    };
    _source = std::move(source);
    _lifecycle = lifecycle;
    return _lifecycle;
}
