#pragma once

#include <QtGlobal>

#include <functional>
#include <future>
#include <memory>

class DentalRepositoryRuntime;
class QObject;

// Re-runs the dental runtime's composition after an accepted module manifest or a restore. Each
// rebuild clears the repository runtime, resets the store's C18 writer authority and appends
// one step to the runtime's transition tail: the steps run one after another on the
// application's event loop, never on the caller's stack, and a step composes only when the
// runtime generation is still the one its rebuild saw (a later clear makes it do nothing). A
// failing step fails its own rebuild and never blocks the steps after it.
class DentalRuntimeRebuilder {
public:
    // `compose` builds the runtime again (it is not installed); `resetC18WriterAuthority` may be
    // empty. `context` is an object of the thread whose event loop runs the steps (none: the
    // application's main thread).
    DentalRuntimeRebuilder(DentalRepositoryRuntime& runtime, std::function<void()> resetC18WriterAuthority,
                           std::function<void()> compose, QObject* context = nullptr);
    ~DentalRuntimeRebuilder();
    DentalRuntimeRebuilder(const DentalRuntimeRebuilder&) = delete;
    DentalRuntimeRebuilder& operator=(const DentalRuntimeRebuilder&) = delete;

    // Any thread. The future of this rebuild's own step, its failure included.
    std::shared_future<void> rebuildDentalModuleRuntime();

    // Steps appended and not yet finished.
    int pendingSteps() const;

private:
    struct Tail;
    std::shared_ptr<Tail> _tail;
};
