#pragma once

#include <QtCore/qtestsupport_core.h>

#include <limits>
#include <utility>

// Runs the event loop until the condition holds, for waits whose end a test cannot otherwise
// observe (a reply queued from a worker thread, a dialog opened by another thread). There is
// no deadline of its own: how long the wait takes depends on the machine's load, and a wait
// that never ends is a hang, which ctest's time limit reports. Always true when it returns.
template <typename Condition>
bool waitUntil(Condition condition)
{
    return QTest::qWaitFor(std::move(condition), std::numeric_limits<int>::max());
}
