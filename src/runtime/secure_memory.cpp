#include "runtime/secure_memory.h"

#include <algorithm>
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

// Fresh anonymous pages are zero, and the system commits them only as they are first written:
// a large block that is mostly unused (a table that fills as it is used) costs little.
// MADV_DONTDUMP keeps them out of core files; a kernel that does not know the advice still
// gives working memory.
void* mapPages(std::size_t bytes)
{
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::madvise(p, bytes, MADV_DONTDUMP);
    return p;
}

// Zeroes the pages of a mapping of its own that the system committed: writing zeros to the
// others would only commit them.
void wipeCommitted(void* block, std::size_t size) noexcept
{
    const std::size_t page = pageSize();
    auto* start = static_cast<unsigned char*>(block);
    const std::size_t pages = (size + page - 1) / page;
    std::vector<unsigned char> resident;
    try {
        resident.resize(pages);
    } catch (...) {
        wipeBytes(block, size);
        return;
    }
    if (::mincore(start, pages * page, resident.data()) != 0) {
        wipeBytes(block, size);
        return;
    }
    for (std::size_t i = 0; i < pages; ++i)
        if (resident[i] & 1)
            wipeBytes(start + i * page, std::min(page, size - i * page));
}

// Released mappings of their own, wiped, kept for the next block of the same size: unmapping
// costs far more than mapping (every thread of the process that ran on another core has its
// TLB flushed), and a database connection asks for the same few sizes each time it opens.
// Bounded, so that a burst of large blocks goes back to the system.
class MappingCache {
public:
    void* take(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        for (std::size_t i = 0; i < _free.size(); ++i)
            if (_free[i].second == bytes) {
                void* p = _free[i].first;
                _free[i] = _free.back();
                _free.pop_back();
                _cached -= bytes;
                return p;
            }
        return nullptr;
    }
    // False: not kept (the caller unmaps it).
    bool keep(void* p, std::size_t bytes) noexcept
    {
        std::lock_guard lock(_mutex);
        if (_cached + bytes > kMaxCached || _free.size() >= kMaxEntries)
            return false;
        _free.emplace_back(p, bytes);  // capacity reserved up front: never throws
        _cached += bytes;
        return true;
    }
    MappingCache() { _free.reserve(kMaxEntries); }

private:
    static constexpr std::size_t kMaxCached = 64u << 20;
    static constexpr std::size_t kMaxEntries = 256;
    std::mutex _mutex;
    std::vector<std::pair<void*, std::size_t>> _free;
    std::size_t _cached = 0;
};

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
    MappingCache large;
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
    if (size > kMaxPooled) {
        const std::size_t bytes = roundToPages(size);
        if (void* cached = pool().large.take(bytes))
            return cached;  // wiped when it was released: it reads as zeros
        return mapPages(bytes);
    }
    void* block = takePooled(classOf(size));
    std::memset(block, 0, size);  // already zero unless a holder wrote past its size
    return block;
}

void SecureMemory::release(void* block, std::size_t size) noexcept
{
    if (!block)
        return;
    if (size > kMaxPooled) {
        const std::size_t bytes = roundToPages(size);
        wipeCommitted(block, bytes);
        if (const ReleaseObserver observer = g_observer.load())
            observer(block, size);
        if (!pool().large.keep(block, bytes))
            ::munmap(block, bytes);
        return;
    }
    wipeBytes(block, size);
    if (const ReleaseObserver observer = g_observer.load())
        observer(block, size);
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.classes[classOf(size)].free.push_back(block);
}

void SecureMemory::setReleaseObserver(ReleaseObserver observer) noexcept { g_observer = observer; }
