#pragma once

#include <QList>

class SyncEventRecord;

// What happens to a lifecycle's committed events after their transaction (built by the sync
// bootstrap subsystem): hand-off to LAN peers once the bootstrap has completed, and the
// missing-media reconciliation of the after-bootstrap work. Never fails the committing caller.
class SyncPostCommitEffects {
public:
    virtual ~SyncPostCommitEffects() = default;
    virtual void enqueuePeerEvents(const QList<SyncEventRecord>& events) = 0;
    virtual void reconcileMissingMediaOnStartup() = 0;
};
