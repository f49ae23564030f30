#include "services/local_db/held_sync_post_commit_effects.h"

#include "services/serial_task_queue.h"
#include "services/sync/sync_event_record.h"

HeldSyncPostCommitEffects::HeldSyncPostCommitEffects(SerialTaskQueue& deliveryChain,
                                                     std::function<void()> waitForBootstrap, LanSink lanSink,
                                                     std::function<void()> reconcileMissingMedia)
    : _chain(deliveryChain), _waitForBootstrap(std::move(waitForBootstrap)), _lanSink(std::move(lanSink)),
      _reconcileMissingMedia(std::move(reconcileMissingMedia))
{
}

void HeldSyncPostCommitEffects::enqueuePeerEvents(const QList<SyncEventRecord>& events)
{
    if (events.isEmpty())
        return;
    // The chain runs the bootstrap before anything posted after it, so the wait below never
    // waits for a task behind this one.
    _chain.post([wait = _waitForBootstrap, sink = _lanSink, events] {
        wait();
        sink(events);
    });
}

void HeldSyncPostCommitEffects::reconcileMissingMediaOnStartup()
{
    if (_reconcileMissingMedia)
        _reconcileMissingMedia();
}
