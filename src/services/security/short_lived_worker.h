#pragma once

#include <QString>
#include <functional>

// Runs one job on a fresh thread named after its label ("drive-v4",
// "backup-argon2id") and waits for it; an exception of the job is rethrown in
// the caller. Used for cipher jobs that are large enough to be worth keeping off
// the calling thread's stack and event loop; the job must own copies of its data.
class ShortLivedWorker {
public:
    static void run(const QString& label, const std::function<void()>& job);
};
