#include "storage/no_dump_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

std::size_t pageBytes()
{
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

std::size_t roundUp(std::size_t size) { return (size + pageBytes() - 1) / pageBytes() * pageBytes(); }

// Released mappings, wiped, kept for the next buffer of the same size: unmapping costs far more
// than mapping (every thread of the process that ran on another core has its TLB flushed), and
// a connection allocates the same few sizes each time it opens. Bounded, so that a burst of
// large buffers is returned to the system.
class MappingCache {
public:
    static MappingCache& instance()
    {
        static MappingCache* cache = new MappingCache;  // never destroyed: buffers may outlive statics
        return *cache;
    }
    std::uint8_t* take(std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        for (std::size_t i = 0; i < _free.size(); ++i)
            if (_free[i].second == bytes) {
                std::uint8_t* p = _free[i].first;
                _free[i] = _free.back();
                _free.pop_back();
                _cached -= bytes;
                return p;
            }
        return nullptr;
    }
    // The mapping is wiped already. False: not kept (the caller unmaps it).
    bool keep(std::uint8_t* p, std::size_t bytes)
    {
        std::lock_guard lock(_mutex);
        if (_cached + bytes > kMaxCached || _free.size() >= kMaxEntries)
            return false;
        _free.emplace_back(p, bytes);
        _cached += bytes;
        return true;
    }

private:
    static constexpr std::size_t kMaxCached = 64u << 20;
    static constexpr std::size_t kMaxEntries = 256;
    std::mutex _mutex;
    std::vector<std::pair<std::uint8_t*, std::size_t>> _free;
    std::size_t _cached = 0;
};

std::uint8_t* mapPages(std::size_t bytes)
{
    if (std::uint8_t* cached = MappingCache::instance().take(bytes))
        return cached;  // wiped when it was released: it reads as zeros
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    // Without the mark the pages would still be wiped, but a core file written before that
    // would hold them. A kernel that refuses the advice (none we run on) leaves them dumpable.
    ::madvise(p, bytes, MADV_DONTDUMP);
    return static_cast<std::uint8_t*>(p);
}

}  // namespace

void NoDumpBuffer::wipeCommitted(void* data, std::size_t size) noexcept
{
    if (!data || size == 0)
        return;
    const std::size_t page = pageBytes();
    auto* start = static_cast<std::uint8_t*>(data);
    // Small buffers are wiped whole; in larger ones only the pages the system committed hold
    // anything (writing zeros to the others would only commit them).
    if (size <= 4 * page || reinterpret_cast<std::uintptr_t>(start) % page != 0) {
        explicit_bzero(start, size);
        return;
    }
    const std::size_t pages = (size + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (::mincore(start, pages * page, resident.data()) != 0) {
        explicit_bzero(start, size);
        return;
    }
    for (std::size_t i = 0; i < pages; ++i)
        if (resident[i] & 1)
            explicit_bzero(start + i * page, std::min(page, size - i * page));
}

NoDumpBuffer::NoDumpBuffer(std::size_t size) : _size(size)
{
    if (size) {
        _mapped = roundUp(size);
        _data = mapPages(_mapped);
    }
}

NoDumpBuffer::NoDumpBuffer(const void* data, std::size_t size) : NoDumpBuffer(size)
{
    if (size)
        std::memcpy(_data, data, size);
}

NoDumpBuffer::~NoDumpBuffer() { clear(); }

NoDumpBuffer::NoDumpBuffer(NoDumpBuffer&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)),
      _mapped(std::exchange(other._mapped, 0))
{
}

NoDumpBuffer& NoDumpBuffer::operator=(NoDumpBuffer&& other) noexcept
{
    if (this != &other) {
        clear();
        _data = std::exchange(other._data, nullptr);
        _size = std::exchange(other._size, 0);
        _mapped = std::exchange(other._mapped, 0);
    }
    return *this;
}

void NoDumpBuffer::clear()
{
    if (_data) {
        wipeCommitted(_data, _mapped);
        if (!MappingCache::instance().keep(_data, _mapped))
            ::munmap(_data, _mapped);
    }
    _data = nullptr;
    _size = 0;
    _mapped = 0;
}

void NoDumpBuffer::assign(const void* data, std::size_t size)
{
    if (size > _mapped || size == 0) {
        *this = NoDumpBuffer(data, size);
        return;
    }
    if (size < _size)
        explicit_bzero(_data + size, _size - size);
    std::memmove(_data, data, size);
    _size = size;
}

void NoDumpBuffer::resize(std::size_t size)
{
    if (size <= _mapped && size != 0) {
        if (size < _size)
            explicit_bzero(_data + size, _size - size);
        _size = size;
        return;
    }
    NoDumpBuffer bigger(size);
    if (size && _size)
        std::memcpy(bigger._data, _data, std::min(size, _size));
    *this = std::move(bigger);
}
