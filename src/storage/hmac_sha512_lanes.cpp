/*
 * Computes HMAC-SHA512 for many messages at once, starting from two hash states prepared from the
 * key. The constructor brings the key into one block and compresses that block under each of the
 * two pads. mac() then copies the inner state for each message, finishes it over a and b, and
 * feeds the resulting digest to a copy of the outer state.
 */
#include "storage/hmac_sha512_lanes.h"

#include "runtime/argument_error.h"
#include "runtime/secure_buffer.h"
#include "storage/sha512_lanes.h"

#include <algorithm>
#include <cstring>

HmacSha512Lanes::HmacSha512Lanes(const std::uint8_t* key, std::size_t keySize)
    : _states(2 * sizeof(Sha512Lanes::State))
{
    SecureBuffer block(Sha512Lanes::blockSize);
    // A key longer than the 128-byte block is replaced by its digest, as HMAC prescribes: 200
    // bytes become 64, while 32 bytes are copied unchanged.
    if (keySize > Sha512Lanes::blockSize) {
        std::uint8_t* out[1] = {block.data()};
        Sha512Lanes::digest(LaneLevel::Portable, 1, &key, keySize, out);
    } else if (keySize) {
        std::memcpy(block.data(), key, keySize);
    }
    SecureBuffer pad(Sha512Lanes::blockSize);
    auto* states = reinterpret_cast<Sha512Lanes::State*>(_states.data());
    for (int which = 0; which < 2; ++which) {
        const std::uint8_t mask = which == 0 ? 0x36 : 0x5c;
        for (std::size_t i = 0; i < Sha512Lanes::blockSize; ++i)
            pad.data()[i] = block.data()[i] ^ mask;
        states[which] = Sha512Lanes::initial();
        const std::uint8_t* p = pad.data();
        Sha512Lanes::compress(LaneLevel::Portable, 1, &states[which], &p, 1);
    }
}

void HmacSha512Lanes::mac(std::size_t count, const std::uint8_t* const* a, std::size_t lenA,
                          const std::uint8_t* const* b, std::size_t lenB, std::uint8_t* const* out) const
{
    mac(CipherLaneDispatch::level(), count, a, lenA, b, lenB, out);
}

void HmacSha512Lanes::mac(LaneLevel level, std::size_t count, const std::uint8_t* const* a, std::size_t lenA,
                          const std::uint8_t* const* b, std::size_t lenB, std::uint8_t* const* out) const
{
    if (lenB > Sha512Lanes::maxSuffix)
        throw ArgumentError(QStringLiteral("lenB"), QStringLiteral("hmac_suffix_too_long"));
    const auto* keyStates = reinterpret_cast<const Sha512Lanes::State*>(_states.data());
    // Worked in chunks so that the per-message states stay on the stack.
    constexpr std::size_t chunk = 32;
    Sha512Lanes::State st[chunk];
    alignas(64) std::uint8_t inner[chunk][Sha512Lanes::digestSize];
    const std::uint8_t* innerPtrs[chunk];
    for (std::size_t first = 0; first < count; first += chunk) {
        const std::size_t n = std::min(chunk, count - first);
        std::fill(st, st + n, keyStates[0]);
        // The key's pad block is already in the state, and SHA-512's closing length has to count
        // those 128 bytes besides lenA and lenB.
        Sha512Lanes::finish(level, n, st, Sha512Lanes::blockSize, a + first, lenA, b ? b + first : nullptr, lenB);
        for (std::size_t j = 0; j < n; ++j) {
            Sha512Lanes::store(st[j], inner[j]);
            innerPtrs[j] = inner[j];
        }
        std::fill(st, st + n, keyStates[1]);
        Sha512Lanes::finish(level, n, st, Sha512Lanes::blockSize, innerPtrs, Sha512Lanes::digestSize, nullptr, 0);
        for (std::size_t j = 0; j < n; ++j)
            Sha512Lanes::store(st[j], out[first + j]);
    }
    // Wipes the whole arrays, not just the last n entries: 70 messages make chunks of 32, 32 and
    // 6, and the last leaves 26 entries of the one before in place.
    SecureBuffer::wipe(st, sizeof st);
    SecureBuffer::wipe(inner, sizeof inner);
}
