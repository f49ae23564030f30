#pragma once

#include "runtime/secure_buffer.h"
#include "storage/cipher_lane_dispatch.h"

#include <cstddef>
#include <cstdint>

// HMAC-SHA512 under one key over batches of messages (Sha512Lanes underneath). The key's inner
// and outer states (its ipad and opad blocks compressed) are computed once, when the object is
// made, and kept in a SecureBuffer (read only from then on, so one object serves
// every thread); a MAC then costs its message's blocks plus one block.
class HmacSha512Lanes {
public:
    static constexpr std::size_t macSize = 64;

    HmacSha512Lanes(const std::uint8_t* key, std::size_t keySize);

    // out[i] = HMAC(key, a[i] (lenA bytes) ‖ b[i] (lenB bytes, at most 128; b may be null when
    // lenB is 0)), 64 bytes, for i < count. The first form uses CipherLaneDispatch::level().
    void mac(std::size_t count, const std::uint8_t* const* a, std::size_t lenA, const std::uint8_t* const* b,
             std::size_t lenB, std::uint8_t* const* out) const;
    void mac(LaneLevel level, std::size_t count, const std::uint8_t* const* a, std::size_t lenA,
             const std::uint8_t* const* b, std::size_t lenB, std::uint8_t* const* out) const;

private:
    SecureBuffer _states;  // inner state, outer state (Sha512Lanes::State each)
};
