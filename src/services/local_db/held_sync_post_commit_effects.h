#pragma once

#include "services/sync_post_commit_effects.h"

#include <functional>

class SerialTaskQueue;

// The post-commit effects used until the sync bootstrap subsystem supplies its own: committed
// events wait on the delivery chain until the lifecycle's bootstrap has completed, then go to
// the LAN sink (which drops them when their lifecycle is no longer the current one). A failed
// bootstrap drops them. The committing caller never waits.
class HeldSyncPostCommitEffects final : public SyncPostCommitEffects {
public:
    using LanSink = std::function<void(const QList<SyncEventRecord>& events)>;

    // waitForBootstrap blocks until the bootstrap completed and throws when it failed.
    HeldSyncPostCommitEffects(SerialTaskQueue& deliveryChain, std::function<void()> waitForBootstrap, LanSink lanSink,
                              std::function<void()> reconcileMissingMedia);

    void enqueuePeerEvents(const QList<SyncEventRecord>& events) override;
    void reconcileMissingMediaOnStartup() override;

private:
    SerialTaskQueue& _chain;
    std::function<void()> _waitForBootstrap;
    LanSink _lanSink;
    std::function<void()> _reconcileMissingMedia;
};
