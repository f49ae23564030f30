/*
 * Drives a registry of clearing callbacks that is reached through static calls and so outlives
 * each test. An owner's address identifies its callback, and a clear runs the callbacks in the
 * order they were registered and advances a generation counter. Because the callbacks capture
 * locals by reference, each test has to unregister its owners before it returns.
 */
#include "services/sensitive_memory_cache_registry.h"

#include "runtime/state_error.h"

#include <QHash>
#include <gtest/gtest.h>

namespace {
using Registry = SensitiveMemoryCacheRegistry;

TEST(SensitiveMemoryCacheRegistry, ClearAllEmptiesEveryRegisteredCache)
{
    QHash<QString, QByteArray> reviewCache{{"doc-1", "decrypted bytes"}};
    QStringList order;
    int a = 0, b = 0;
    Registry::registerClearer(&reviewCache, [&] {
        reviewCache.clear();
        order.append("review");
    });
    Registry::registerClearer(&reviewCache, [&] { order.append("twice"); });  // same owner: held once
    Registry::registerClearer(&a, [&] { order.append("a"); });
    Registry::unregisterClearer(&b);  // never registered: nothing happens
    // The counter is compared relative to this value because earlier clears in the same process
    // may have moved it. One clear adds one, however many callbacks ran.
    const auto before = Registry::generation();
    Registry::clearAll();
    EXPECT_TRUE(reviewCache.isEmpty());
    EXPECT_EQ(order, QStringList({"review", "a"}));
    EXPECT_EQ(Registry::generation(), before + 1);
    Registry::unregisterClearer(&reviewCache);
    Registry::unregisterClearer(&a);
    order.clear();
    Registry::clearAll();
    EXPECT_TRUE(order.isEmpty());
}

TEST(SensitiveMemoryCacheRegistry, AFailingClearerDoesNotStopTheOthers)
{
    int first = 0, failing = 0, after = 0, secondFailing = 0;
    QStringList ran;
    Registry::registerClearer(&first, [&] { ran.append("first"); });
    Registry::registerClearer(&failing, [&] {
        ran.append("failing");
        throw StateError(QStringLiteral("first_failure"));
    });
    Registry::registerClearer(&secondFailing, [&] {
        ran.append("second-failing");
        throw StateError(QStringLiteral("second_failure"));
    });
    // A clearer may unregister others (and itself) while the clear runs.
    Registry::registerClearer(&after, [&] {
        ran.append("after");
        Registry::unregisterClearer(&first);
    });
    const auto before = Registry::generation();
    try {
        Registry::clearAll();
        ADD_FAILURE() << "clearAll should fail";
    } catch (const StateError& e) {
        EXPECT_EQ(e.code(), QStringLiteral("first_failure"));
    }
    EXPECT_EQ(ran, QStringList({"first", "failing", "second-failing", "after"}));
    // The second clear throws again because the failing owners stay registered, but the callback
    // of after has dropped first, so its count stays at 1. The generation still moves by 2
    // although both clears threw.
    EXPECT_THROW(Registry::clearAll(), StateError);
    EXPECT_EQ(Registry::generation(), before + 2);
    EXPECT_EQ(ran.count("first"), 1);
    for (const void* owner : {static_cast<const void*>(&failing), static_cast<const void*>(&after),
                              static_cast<const void*>(&secondFailing)})
        Registry::unregisterClearer(owner);
}
}  // namespace
