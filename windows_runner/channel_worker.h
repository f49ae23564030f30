#pragma once

#include "native_reply_queue.h"

#include <functional>
#include <memory>

// Starts one long channel operation on a new detached thread (one per call, no pool,
// no limit). The operation computes its answer and returns the reply action; the
// thread then looks for its channel's reply queue through a weak reference and queues
// the action, or drops it when the channel is gone. When no thread can be started, the
// fallback action answers the call at once on the calling (UI) thread, so that every
// call is still answered exactly once.
class ChannelWorker {
public:
    using Operation = std::function<NativeReplyQueue::Action()>;

    static void start(std::weak_ptr<NativeReplyQueue> queue, Operation operation,
                      const NativeReplyQueue::Action& fallback);
};
