#pragma once

#include <cstddef>

// The memory behind every SecureBuffer: page-aligned anonymous mappings marked MADV_DONTDUMP,
// so that a core file of the process never holds a secret. Blocks of up to kMaxPooled bytes are
// cut from shared 64 KiB runs of such pages (a block's place is found from its size alone);
// larger blocks get mappings of their own, whose pages the system commits only as they are
// first written; released, they are kept (up to 64 MiB in all) for the next block of the same
// size or unmapped. Every block is zero when handed out and is zeroed again before it goes back
// (in a mapping of its own, the pages that were never written are zero already and stay
// uncommitted).
class SecureMemory {
public:
    static constexpr std::size_t kMaxPooled = 16384;

    // Throws std::bad_alloc when no memory can be mapped. size 0 gives nullptr.
    static void* allocate(std::size_t size);
    // Wipes the size bytes and gives the block back; size must be the one it was allocated with.
    static void release(void* block, std::size_t size) noexcept;

    // For the tests of wiping: called with each block right before it is given back (already
    // wiped). nullptr removes the observer. Not for use beside running allocations.
    using ReleaseObserver = void (*)(const void* block, std::size_t size) noexcept;
    static void setReleaseObserver(ReleaseObserver observer) noexcept;
};
