#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of ZIP entries (zlib's crc32, the reflected polynomial 0xEDB88320). On processors
// with carry-less multiplication the bulk of the bytes is folded 64 bytes at a time (the
// method of Intel's "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ"), several
// times faster than zlib's tables; the tail and other processors go to zlib. Start at 0 and
// feed the pieces in order.
class ZipCrc32 {
public:
    static std::uint32_t update(std::uint32_t crc, const void* data, std::size_t size);
    // zlib's table-driven computation alone (the reference the folded one must equal).
    static std::uint32_t updatePortable(std::uint32_t crc, const void* data, std::size_t size);
    static bool hasCarrylessMultiply();
};
