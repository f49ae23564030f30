#pragma once

#include <QString>
#include <functional>
#include <mutex>

// A process-wide observer of named steps: tests set it to stop a child process at a step
// (kill runs); with none set, noting a step does nothing.
class NamedStepHook {
public:
    using Hook = std::function<void(const QString& step)>;

    void set(Hook hook);
    // Calls the hook, if any, outside the lock (it may end the process).
    void note(const char* step) const;

private:
    mutable std::mutex _mutex;
    Hook _hook;
};
