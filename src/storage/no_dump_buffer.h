#pragma once

#include <cstddef>
#include <cstdint>

// Memory for the page-encryption layer's secrets and plaintext pages: whole pages of their own,
// mapped anonymously and marked MADV_DONTDUMP so that a core file never holds them, and wiped
// when released, cleared or moved from. A new buffer reads as zeros, and the system commits its
// pages only as they are first written: a large buffer that is mostly unused costs little.
// Released mappings are wiped and kept (up to 64 MiB) for the next buffer of the same size.
//
// Move-only; clone() is the explicit copy, as with SecureBuffer.
class NoDumpBuffer {
public:
    NoDumpBuffer() = default;
    explicit NoDumpBuffer(std::size_t size);  // zero-filled (lazily)
    NoDumpBuffer(const void* data, std::size_t size);
    ~NoDumpBuffer();
    NoDumpBuffer(NoDumpBuffer&& other) noexcept;
    NoDumpBuffer& operator=(NoDumpBuffer&& other) noexcept;
    NoDumpBuffer(const NoDumpBuffer&) = delete;
    NoDumpBuffer& operator=(const NoDumpBuffer&) = delete;

    NoDumpBuffer clone() const { return NoDumpBuffer(_data, _size); }
    // Copies size bytes in, reusing the mapping when it is large enough (no new mapping per
    // page 1 read or write).
    void assign(const void* data, std::size_t size);
    // Keeps the first min(size, old size) bytes; new bytes read as zero.
    void resize(std::size_t size);
    void clear();  // wipes and releases

    std::size_t size() const noexcept { return _size; }
    std::size_t capacity() const noexcept { return _mapped; }
    bool empty() const noexcept { return _size == 0; }
    std::uint8_t* data() noexcept { return _data; }
    const std::uint8_t* data() const noexcept { return _data; }

    // Zeroes the bytes of [data, data + size) that the system has committed (untouched pages of
    // a mapping stay uncommitted).
    static void wipeCommitted(void* data, std::size_t size) noexcept;

private:
    std::uint8_t* _data = nullptr;
    std::size_t _size = 0;      // bytes in use
    std::size_t _mapped = 0;    // bytes mapped (whole pages)
};
