/*
 * Runs an operation on a detached thread and queues its reply if the queue still exists.
 */
#include "channel_worker.h"

#include <system_error>
#include <thread>

void ChannelWorker::start(std::weak_ptr<NativeReplyQueue> queue, Operation operation,
                          const NativeReplyQueue::Action& fallback)
{
    try {
        std::thread([queue = std::move(queue), operation = std::move(operation)]() mutable {
            NativeReplyQueue::Action reply = operation();
            // Releases what the operation captured on this thread, before the reply is queued and
            // can run.
            operation = nullptr;
            if (const std::shared_ptr<NativeReplyQueue> live = queue.lock())
                live->enqueue(std::move(reply));
        }).detach();
    } catch (const std::system_error&) {
        if (fallback)
            fallback();
    }
}
