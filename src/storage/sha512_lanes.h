#pragma once

#include "storage/cipher_lane_dispatch.h"

#include <cstddef>
#include <cstdint>

// SHA-512 over several independent messages at once: the compression function runs on one
// message per 64-bit vector lane (8 lanes with AVX-512, 4 with AVX2), so a batch of page MACs
// costs about what one costs through a scalar implementation, divided by the lane count. The
// portable level hashes the messages one after another.
//
// Every message of one call has the same length, so all lanes run the same number of blocks;
// a group that is only partly filled runs its empty lanes on a copy of its first message.
class Sha512Lanes {
public:
    static constexpr std::size_t blockSize = 128;
    static constexpr std::size_t digestSize = 64;
    // The largest second part a message may have (see finish()).
    static constexpr std::size_t maxSuffix = 128;

    struct State {
        std::uint64_t h[8];
    };
    static State initial();
    static int laneCount(LaneLevel level);

    // Runs `blocks` 128-byte blocks of count messages through the compression function: lane i
    // reads blocks * 128 bytes from data[i] and updates states[i].
    static void compress(LaneLevel level, std::size_t count, State* states, const std::uint8_t* const* data,
                         std::size_t blocks);

    // Absorbs the rest of count messages and pads them: message i continues with a[i] (lenA
    // bytes) then b[i] (lenB <= maxSuffix bytes; b may be null when lenB is 0), and states[i]
    // has absorbed `absorbed` bytes before (a multiple of 128). states then hold the hashes.
    static void finish(LaneLevel level, std::size_t count, State* states, std::uint64_t absorbed,
                       const std::uint8_t* const* a, std::size_t lenA, const std::uint8_t* const* b, std::size_t lenB);

    // The plain hash of count messages of len bytes each (out[i] gets 64 bytes).
    static void digest(LaneLevel level, std::size_t count, const std::uint8_t* const* msgs, std::size_t len,
                       std::uint8_t* const* out);

    // The 64-byte big-endian form of a state.
    static void store(const State& state, std::uint8_t* out);
};
