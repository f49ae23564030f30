#include "runtime/secure_memory.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::size_t kSmallest = 64;
constexpr int kClasses = 9;  // 64, 128, ..., 16384 bytes
constexpr std::size_t kRunBytes = 64 * 1024;
static_assert(kSmallest << (kClasses - 1) == SecureMemory::kMaxPooled);

std::atomic<SecureMemory::ReleaseObserver> g_observer{nullptr};

// glibc's explicit_bzero is memset that the compiler may not drop: several times faster than
// OPENSSL_cleanse on page-sized buffers, which the database layer wipes by the thousand.
void wipeBytes(void* p, std::size_t size) noexcept { explicit_bzero(p, size); }

std::size_t pageSize()
{
    static const std::size_t size = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? std::size_t(p) : std::size_t(4096);
    }();
    return size;
}

std::size_t roundToPages(std::size_t size)
{
    const std::size_t page = pageSize();
    if (size > SIZE_MAX - page)
        throw std::bad_alloc();
    return (size + page - 1) / page * page;
}

// Fresh anonymous pages are zero. MADV_DONTDUMP keeps them out of core files; a kernel that
// does not know the advice still gives working memory.
void* mapPages(std::size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::madvise(p, bytes, MADV_DONTDUMP);
    return p;
}

int classOf(std::size_t size)
{
    int c = 0;
    for (std::size_t s = kSmallest; s < size; s <<= 1)
        ++c;
    return c;
}

// Blocks of one size class. The free list lives outside the blocks, so a released block holds
// nothing but zeros; its capacity grows as runs are cut, so giving a block back never allocates.
struct SizeClass {
    std::vector<void*> free;
    std::size_t carved = 0;
};

struct Pool {
    std::mutex mutex;
    SizeClass classes[kClasses];
};

// Never destroyed: buffers in static objects may be released after every other destructor.
Pool& pool()
{
    static Pool* const instance = new Pool;
    return *instance;
}

void* takePooled(int c)
{
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    SizeClass& sc = p.classes[c];
    if (sc.free.empty()) {
        const std::size_t blockSize = kSmallest << c;
        const std::size_t count = kRunBytes / blockSize;
        sc.free.reserve(sc.carved + count);  // may throw; nothing changed yet
        auto* run = static_cast<unsigned char*>(mapPages(kRunBytes));
        for (std::size_t i = count; i-- > 0;)
            sc.free.push_back(run + i * blockSize);
        sc.carved += count;
    }
    void* block = sc.free.back();
    sc.free.pop_back();
    return block;
}

}  // namespace

void* SecureMemory::allocate(std::size_t size)
{
    if (size == 0)
        return nullptr;
    if (size > kMaxPooled)
        return mapPages(roundToPages(size));
    void* block = takePooled(classOf(size));
    std::memset(block, 0, size);  // already zero unless a holder wrote past its size
    return block;
}

void SecureMemory::release(void* block, std::size_t size) noexcept
{
    if (!block)
        return;
    wipeBytes(block, size);
    if (const ReleaseObserver observer = g_observer.load())
        observer(block, size);
    if (size > kMaxPooled) {
        ::munmap(block, roundToPages(size));
        return;
    }
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.classes[classOf(size)].free.push_back(block);
}

void SecureMemory::setReleaseObserver(ReleaseObserver observer) noexcept { g_observer = observer; }
