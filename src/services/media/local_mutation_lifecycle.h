#pragma once

#include "services/sync/sync_event_record.h"

#include <QList>
#include <QStringList>
#include <functional>
#include <memory>

class SyncEventStore;

// What a clinical writer of documents and media needs of the current sync bootstrap
// lifecycle: the event store bound to the database, tenant namespace and device it was
// built for, the tenant namespaces it accepts (sorted), and the hand-off of committed
// events to the post-commit effects. A writer captures the pointer and compares it again
// after every wait: a different lifecycle means the database was rebound.
struct LocalMutationLifecycle {
    std::shared_ptr<SyncEventStore> eventStore;
    QStringList acceptedTenantNamespaces;
    std::function<void(const QList<SyncEventRecord>& events)> postCommit;
};

// Gives the current lifecycle, or throws the state error that says why there is none
// ("Local database is unavailable.", "A bound local tenant identity is required before
// clinical writes.", "A stable local device identity is required before clinical writes.").
using LocalMutationLifecycleSource = std::function<std::shared_ptr<const LocalMutationLifecycle>()>;
