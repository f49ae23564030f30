#include "runtime/json_value.h"

#include <gtest/gtest.h>

namespace {
QString key(int i) { return QStringLiteral("k%1").arg(i); }

// Large objects look members up through a hash index: it must follow every
// insert, replacement and removal, and a copy's changes must not reach the
// original's index.
TEST(JsonObjectIndex, FollowsInsertReplaceRemoveAndCopies)
{
    JsonObject o;
    for (int i = 0; i < 500; ++i)
        o.insert(key(i), i);
    ASSERT_EQ(o.size(), 500);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(o.value(key(i)).toInteger(-1), i) << i;
    EXPECT_FALSE(o.contains(QStringLiteral("absent")));

    o.insert(key(7), QStringLiteral("seven"));  // replaced in place
    EXPECT_EQ(o.size(), 500);
    EXPECT_EQ(o.members()[7].first, key(7));
    EXPECT_EQ(o.value(key(7)).toString(), QStringLiteral("seven"));

    const JsonObject before = o;
    EXPECT_TRUE(o.remove(key(3)));
    EXPECT_FALSE(o.remove(key(3)));
    EXPECT_FALSE(o.contains(key(3)));
    EXPECT_EQ(o.value(key(7)).toString(), QStringLiteral("seven"));
    for (int i = 8; i < 500; ++i)
        ASSERT_EQ(o.value(key(i)).toInteger(-1), i) << i;  // positions after the removed one moved

    EXPECT_EQ(before.size(), 500);
    EXPECT_EQ(before.value(key(3)).toInteger(-1), 3);
    EXPECT_EQ(before.value(key(499)).toInteger(-1), 499);

    // Shrinking below the index threshold goes back to a plain scan.
    for (int i = 0; i < 500; ++i) {
        if (i % 100 != 0)
            o.remove(key(i));
    }
    EXPECT_EQ(o.size(), 5);
    EXPECT_EQ(o.value(key(400)).toInteger(-1), 400);
    o.insert(key(1000), 1000);
    EXPECT_EQ(o.value(key(1000)).toInteger(-1), 1000);
}

TEST(JsonObjectIndex, EqualityIgnoresIndex)
{
    JsonObject a, b;
    for (int i = 0; i < 40; ++i) {
        a.insert(key(i), i);
        b.insert(key(39 - i), 39 - i);
    }
    EXPECT_FALSE(a == b);  // same members, other order
    EXPECT_TRUE(a.sameMembers(b));
}
}  // namespace
