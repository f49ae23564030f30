#include "runtime/state_error.h"
#include "services/dental/dental_repository_runtime.h"
#include "services/dental/dental_runtime_rebuilder.h"
#include "support/thrown_message.h"
#include "support/wait_until.h"

#include <QStringList>
#include <chrono>
#include <gtest/gtest.h>

namespace {

bool ready(const std::shared_future<void>& future)
{
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

struct RebuildFixture {
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};
    QStringList log;
    std::function<void()> onCompose;  // runs inside the composition, when set
    int resets = 0;
    DentalRuntimeRebuilder rebuilder{runtime, [this] { ++resets; }, [this] {
                                         log.append(QStringLiteral("compose %1").arg(runtime.generation()));
                                         if (const auto step = std::exchange(onCompose, {}))
                                             step();
                                         log.append(QStringLiteral("composed"));
                                     }};
};

}  // namespace

// A rebuild clears the runtime at once and queues its composition: the step runs later on the
// event loop, and a rebuild asked for inside a running step waits until that step has ended.
TEST(DentalRuntimeRebuilder, StepsRunLaterOneAfterAnother)
{
    RebuildFixture f;
    std::shared_future<void> second;
    f.onCompose = [&] { second = f.rebuilder.rebuildDentalModuleRuntime(); };
    const std::shared_future<void> first = f.rebuilder.rebuildDentalModuleRuntime();
    EXPECT_EQ(f.runtime.generation(), 1u);
    EXPECT_EQ(f.resets, 1);
    EXPECT_TRUE(f.log.isEmpty()) << "nothing composes on the caller's stack";
    EXPECT_FALSE(ready(first));

    waitUntil([&] { return ready(first) && second.valid() && ready(second); });
    EXPECT_NO_THROW(first.get());
    EXPECT_NO_THROW(second.get());
    // The second rebuild cleared the runtime (generation 2) while the first step composed; its
    // own step came after the first one's end.
    EXPECT_EQ(f.log, (QStringList{QStringLiteral("compose 1"), QStringLiteral("composed"), QStringLiteral("compose 2"),
                                  QStringLiteral("composed")}));
    EXPECT_EQ(f.resets, 2);
    EXPECT_EQ(f.rebuilder.pendingSteps(), 0);
}

// A step whose generation is no longer the runtime's does nothing: a rebuild queued before a
// later rebuild or a later clear is stale when its turn comes.
TEST(DentalRuntimeRebuilder, AClearAfterTheRequestMakesTheStepDoNothing)
{
    RebuildFixture f;
    const auto stale = f.rebuilder.rebuildDentalModuleRuntime();
    const auto current = f.rebuilder.rebuildDentalModuleRuntime();
    waitUntil([&] { return ready(stale) && ready(current); });
    EXPECT_EQ(f.log, (QStringList{QStringLiteral("compose 2"), QStringLiteral("composed")}));

    f.log.clear();
    const auto cleared = f.rebuilder.rebuildDentalModuleRuntime();
    f.runtime.clear();
    waitUntil([&] { return ready(cleared); });
    EXPECT_NO_THROW(cleared.get());
    EXPECT_TRUE(f.log.isEmpty());
}

// A failing composition fails its own rebuild only: the step queued after it still runs.
TEST(DentalRuntimeRebuilder, AFailingStepFailsItsOwnRebuildOnly)
{
    RebuildFixture f;
    std::shared_future<void> after;
    f.onCompose = [&] {
        after = f.rebuilder.rebuildDentalModuleRuntime();
        throw StateError(QStringLiteral("migration_dictionary_incomplete"));
    };
    const auto failing = f.rebuilder.rebuildDentalModuleRuntime();
    waitUntil([&] { return ready(failing) && after.valid() && ready(after); });
    EXPECT_EQ(thrownMessage<StateError>([&] { failing.get(); }), QStringLiteral("migration_dictionary_incomplete"));
    EXPECT_NO_THROW(after.get());
    EXPECT_EQ(f.log, (QStringList{QStringLiteral("compose 1"), QStringLiteral("compose 2"), QStringLiteral("composed")}));
}
