#pragma once

#include "runtime/secure_buffer.h"

#include <cstddef>
#include <cstdint>

// AES-256-CBC encryption of several independent streams at once with AES-NI. A CBC chain is
// serial (each block waits for the one before it, about four cycles per round), so one page
// at a time leaves the AES unit mostly idle; eight pages' chains interleaved round by round
// keep it busy. Decryption is parallel within one stream already and is not done here.
//
// Usable only where CipherLaneDispatch::hasAesNi(); the round keys live in a SecureBuffer for
// the object's life and are only read, so one object serves every thread.
class AesCbcLanes {
public:
    static constexpr std::size_t keySize = 32;
    static constexpr std::size_t blockSize = 16;
    static constexpr int streams = 8;

    // Throws StateError when the processor lacks AES-NI.
    explicit AesCbcLanes(const std::uint8_t* key);

    // out[i] = AES-256-CBC(key, iv[i], in[i]) for i < count, len bytes each (a multiple of 16,
    // no padding). in[i] may equal out[i]; streams may not otherwise overlap.
    void encrypt(std::size_t count, const std::uint8_t* const* in, std::uint8_t* const* out,
                 const std::uint8_t* const* iv, std::size_t len) const;

private:
    SecureBuffer _roundKeys;  // 15 round keys of 16 bytes
};
