#include "runtime/json_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

namespace {
// Replacing inserts made in member order find each key at the next place without a lookup; in
// any other order, after a removal, or across objects (one freed and another made where it
// was), the key found at that place is not the one inserted and the usual lookup decides.
TEST(JsonObjectIndex, ReplacingInsertsInAnyOrderReachTheirOwnMember)
{
    struct Case {
        const char* name;
        int members;
        std::vector<int> order;  // the keys replaced, in turn
    };
    const std::vector<Case> cases{
        {"in member order, small", 5, {0, 1, 2, 3, 4}},
        {"in member order, indexed", 40, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"backwards", 40, {39, 38, 20, 19, 1, 0}},
        {"skipping and repeating", 20, {0, 2, 2, 3, 19, 0, 1}},
    };
    for (const Case& c : cases) {
        JsonObject shape;
        for (int i = 0; i < c.members; ++i)
            shape.insert(key(i), JsonValue());
        JsonObject o = shape;
        for (int k : c.order)
            o.insert(key(k), k * 10);
        ASSERT_EQ(o.size(), c.members) << c.name;
        for (int i = 0; i < c.members; ++i) {
            EXPECT_EQ(o.members()[size_t(i)].first, key(i)) << c.name;
            const bool set = std::find(c.order.begin(), c.order.end(), i) != c.order.end();
            EXPECT_EQ(o.value(key(i)), set ? JsonValue(i * 10) : JsonValue()) << c.name << " " << i;
        }
        EXPECT_TRUE(shape.value(key(0)).isNull()) << c.name;  // the shape is not written through
    }

    // A removal moves the members after it down by one: the next place holds another key.
    JsonObject moved;
    for (int i = 0; i < 6; ++i)
        moved.insert(key(i), i);
    moved.insert(key(1), 100);
    moved.remove(key(2));
    moved.insert(key(4), 400);
    moved.insert(key(2), 200);  // appended, not written over a neighbour
    EXPECT_EQ(moved.keys(), (QStringList{key(0), key(1), key(3), key(4), key(5), key(2)}));
    EXPECT_EQ(moved.value(key(3)).toInteger(-1), 3);
    EXPECT_EQ(moved.value(key(4)).toInteger(-1), 400);

    // Objects made and freed one after another (often at one address) with other keys.
    for (int round = 0; round < 50; ++round) {
        JsonObject a;
        a.insert(QStringLiteral("x"), 1);
        a.insert(QStringLiteral("y"), 2);
        a.insert(QStringLiteral("x"), round);
        JsonObject b;
        b.insert(QStringLiteral("y"), 3);
        b.insert(QStringLiteral("x"), 4);
        b.insert(QStringLiteral("y"), round);
        ASSERT_EQ(a.keys(), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        ASSERT_EQ(b.keys(), (QStringList{QStringLiteral("y"), QStringLiteral("x")}));
        ASSERT_EQ(a.value(QStringLiteral("x")).toInteger(-1), round);
        ASSERT_EQ(a.value(QStringLiteral("y")).toInteger(-1), 2);
        ASSERT_EQ(b.value(QStringLiteral("x")).toInteger(-1), 4);
        ASSERT_EQ(b.value(QStringLiteral("y")).toInteger(-1), round);
    }
}
}  // namespace
