// Shows that SecureBuffer zeroes each block before giving it back. The memory's release
// observer looks at the bytes of a watched block just before the block goes back; this
// executable has its own folder, and so its own process, to keep the observer away from
// other tests.
#include "runtime/secure_buffer.h"
#include "runtime/secure_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kMaxWatched = 65536;
std::atomic<const void*> g_watched{nullptr};
std::size_t g_watchedSize = 0;
unsigned char g_lastBytes[kMaxWatched];
std::atomic<bool> g_freed{false};

void inspect(void* p) noexcept
{
    if (p && p == g_watched.load()) {
        std::memcpy(g_lastBytes, p, g_watchedSize);
        g_watched = nullptr;
        g_freed = true;
    }
}

void watch(const void* block, std::size_t size)
{
    ASSERT_LE(size, kMaxWatched);
    g_watchedSize = size;
    g_freed = false;
    g_watched = block;
}

// The watched block was freed, and every byte of it was zero when it was.
::testing::AssertionResult freedWiped()
{
    if (!g_freed)
        return ::testing::AssertionFailure() << "the block was not freed";
    for (std::size_t i = 0; i < g_watchedSize; ++i) {
        if (g_lastBytes[i] != 0)
            return ::testing::AssertionFailure() << "byte " << i << " was still set when the block was freed";
    }
    return ::testing::AssertionSuccess();
}

const QByteArrayView kSecret("a key that must not outlive its buffer");
}  // namespace

namespace {
void observeRelease(const void* block, std::size_t) noexcept { inspect(const_cast<void*>(block)); }

// Installs the observer for the whole run.
const bool g_observing = [] {
    SecureMemory::setReleaseObserver(&observeRelease);
    return true;
}();
}  // namespace

namespace {

TEST(SecureBufferWipe, OnDestruction)
{
    {
        SecureBuffer b(kSecret);
        watch(b.data(), b.size());
    }
    EXPECT_TRUE(freedWiped());
}

// Blocks larger than the pooled sizes have mappings of their own; they are wiped before unmapping.
TEST(SecureBufferWipe, OnDestructionOfABlockOfItsOwn)
{
    {
        SecureBuffer b(QByteArray(int(SecureMemory::kMaxPooled) + 100, 'k'));
        watch(b.data(), b.size());
    }
    EXPECT_TRUE(freedWiped());
}

TEST(SecureBufferWipe, OnClear)
{
    SecureBuffer b(kSecret);
    watch(b.data(), b.size());
    b.clear();
    EXPECT_TRUE(freedWiped());
    EXPECT_TRUE(b.isEmpty());
}

TEST(SecureBufferWipe, OnResizeTheOldBlockIsWiped)
{
    for (const std::size_t newSize : {std::size_t(8), std::size_t(kSecret.size()) + 16, std::size_t(0)}) {
        SecureBuffer b(kSecret);
        watch(b.data(), b.size());
        b.resize(newSize);
        EXPECT_TRUE(freedWiped()) << newSize;
        const std::size_t kept = std::min(newSize, std::size_t(kSecret.size()));
        EXPECT_EQ(QByteArrayView(b.constChars(), qsizetype(kept)), kSecret.first(qsizetype(kept)));
    }
}

TEST(SecureBufferWipe, OnAppendTheOldBlockIsWiped)
{
    SecureBuffer b(kSecret);
    watch(b.data(), b.size());
    b.append(b.view());
    EXPECT_TRUE(freedWiped());
}

TEST(SecureBufferWipe, OnMoveAssignmentTheReplacedSecretIsWiped)
{
    SecureBuffer target(kSecret);
    SecureBuffer incoming(QByteArrayView("another key"));
    watch(target.data(), target.size());
    target = std::move(incoming);
    EXPECT_TRUE(freedWiped());
    EXPECT_EQ(target.view(), QByteArrayView("another key"));
}

TEST(SecureBufferWipe, MovingConstructsWithoutFreeing)
{
    SecureBuffer source(kSecret);
    watch(source.data(), source.size());
    {
        SecureBuffer moved(std::move(source));
        EXPECT_FALSE(g_freed.load());  // the block changed hands; nothing was copied or freed
    }
    EXPECT_TRUE(freedWiped());
}

}  // namespace
