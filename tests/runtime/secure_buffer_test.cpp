#include "runtime/secure_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(SecureBuffer, HoldsCopiesAndComparesContents)
{
    const QByteArray secret("0123456789abcdef0123456789abcdef");
    SecureBuffer a(secret);
    EXPECT_EQ(a.size(), std::size_t(secret.size()));
    EXPECT_EQ(a.view(), QByteArrayView(secret));

    SecureBuffer b = a.clone();
    EXPECT_NE(b.data(), a.data());  // a real copy, not a second handle
    b.data()[0] = 'X';
    EXPECT_EQ(a.data()[0], '0');

    struct Case {
        QByteArray left, right;
        bool equal;
    };
    const Case cases[] = {{"", "", true},          {"a", "a", true},       {"a", "b", false},
                          {"abc", "abd", false},   {"abc", "ab", false},  {"ab", "abc", false},
                          {QByteArray(32, '\0'), QByteArray(32, '\0'), true},
                          {QByteArray(32, '\0'), QByteArray(31, '\0'), false}};
    for (const Case& c : cases) {
        EXPECT_EQ(SecureBuffer::constantTimeEquals(c.left, c.right), c.equal) << c.left.toHex().constData();
        EXPECT_EQ(SecureBuffer(c.left).constantTimeEquals(c.right), c.equal);
    }
}

TEST(SecureBuffer, ResizeAndAppendKeepContent)
{
    SecureBuffer b(QByteArrayView("abc"));
    b.resize(5);
    EXPECT_EQ(b.view(), QByteArrayView("abc\0\0", 5));  // new bytes are zero
    b.resize(2);
    EXPECT_EQ(b.view(), QByteArrayView("ab"));
    b.append("cd");
    EXPECT_EQ(b.view(), QByteArrayView("abcd"));
    b.append(QByteArrayView());
    EXPECT_EQ(b.view(), QByteArrayView("abcd"));
    b.resize(0);
    EXPECT_TRUE(b.isEmpty());
    b.append("x");
    EXPECT_EQ(b.view(), QByteArrayView("x"));
}

TEST(SecureBuffer, AppendingItsOwnBytesDoublesThem)
{
    // The view points into the buffer's own block, which append replaces.
    SecureBuffer b(QByteArrayView("key-material-0123456789"));
    b.append(b.view());
    EXPECT_EQ(b.view(), QByteArrayView("key-material-0123456789key-material-0123456789"));
    SecureBuffer c(QByteArrayView("abcdef"));
    c.append(c.view().sliced(2, 3));
    EXPECT_EQ(c.view(), QByteArrayView("abcdefcde"));
}

TEST(SecureBuffer, MovesTransferWithoutCopies)
{
    SecureBuffer a(QByteArrayView("secret"));
    const std::uint8_t* block = a.data();
    SecureBuffer b(std::move(a));
    EXPECT_EQ(b.data(), block);
    EXPECT_TRUE(a.isEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    EXPECT_EQ(a.data(), nullptr);
    SecureBuffer c;
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_TRUE(b.isEmpty());  // NOLINT(bugprone-use-after-move)
    c = std::move(c);
    EXPECT_EQ(c.view(), QByteArrayView("secret"));
}

TEST(SecureBuffer, WipesQByteArraysItIsGiven)
{
    QByteArray owned("a token that must not linger");
    const qsizetype size = owned.size();
    SecureBuffer::wipe(owned);
    EXPECT_EQ(owned, QByteArray(size, '\0'));

    // A shared array cannot be wiped without clobbering the other owner: the other owner's
    // bytes stay, this handle is detached and wiped.
    QByteArray first("shared secret");
    QByteArray second = first;
    SecureBuffer::wipe(second);
    EXPECT_EQ(first, QByteArray("shared secret"));
    EXPECT_EQ(second, QByteArray(first.size(), '\0'));

    QByteArray source("taken");
    SecureBuffer taken = SecureBuffer::takeFrom(source);
    EXPECT_TRUE(source.isEmpty());
    EXPECT_EQ(taken.view(), QByteArrayView("taken"));

    QByteArray copy = taken.toByteArray();
    EXPECT_EQ(copy, QByteArray("taken"));
    EXPECT_NE(static_cast<const void*>(copy.constData()), static_cast<const void*>(taken.data()));
}

}  // namespace

namespace {

// The VmFlags of the mapping that holds address p, from /proc/self/smaps.
std::string vmFlagsAt(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long from = 0, to = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos
            && line.find(':') > line.find(' ')) {
            inside = at >= from && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

bool dontDump(const SecureBuffer& b)
{
    const std::string flags = vmFlagsAt(b.data()) + ' ';
    return flags.find(" dd ") != std::string::npos;
}

}  // namespace

// Core files leave out every byte of every buffer, whatever its size or how it was made.
TEST(SecureBuffer, ItsMemoryStaysOutOfCoreFiles)
{
    for (const std::size_t size : {std::size_t(1), std::size_t(32), std::size_t(4096), std::size_t(16384),
                                   std::size_t(16385), std::size_t(1) << 20}) {
        SecureBuffer b(size);
        EXPECT_TRUE(dontDump(b)) << size << ": " << vmFlagsAt(b.data());
        // The last byte lies in a marked mapping too (blocks never straddle a plain page).
        EXPECT_NE((vmFlagsAt(b.data() + size - 1) + ' ').find(" dd "), std::string::npos) << size;
        EXPECT_TRUE(std::all_of(b.data(), b.data() + size, [](std::uint8_t x) { return x == 0; })) << size;
    }
    SecureBuffer grown(QByteArrayView("secret"));
    grown.resize(100000);
    EXPECT_TRUE(dontDump(grown));
    grown.append(QByteArrayView("more"));
    EXPECT_TRUE(dontDump(grown));
    EXPECT_TRUE(dontDump(grown.clone()));
    QByteArray source("taken");
    EXPECT_TRUE(dontDump(SecureBuffer::takeFrom(source)));
    // Memory given back and handed out again starts as zeros.
    {
        SecureBuffer first(QByteArrayView("0123456789abcdef0123456789abcdef"));
    }
    SecureBuffer second(32);
    EXPECT_EQ(second.view(), QByteArrayView(QByteArray(32, '\0')));
}
