#pragma once

#include <optional>

// Which vector code the page cipher's batch forms run on. Chosen once from what the processor
// (and the OS, for the wide registers) supports; the rest of the build keeps the default
// instruction set, so only functions compiled for a level are ever called on it.
//   Avx512   SHA-512 over 8 lanes (AVX-512F/BW/VL), AES-NI over 8 CBC streams
//   Avx2     SHA-512 over 4 lanes, AES-NI over 8 CBC streams
//   Portable SHA-512 one message at a time in plain C++, AES-CBC through OpenSSL page by page
enum class LaneLevel { Portable = 0, Avx2 = 1, Avx512 = 2 };

class CipherLaneDispatch {
public:
    // The level in use: the best supported one unless a test forced another.
    static LaneLevel level();
    static LaneLevel best();
    static bool supports(LaneLevel level);
    // AES-NI (with SSE4.1) is present; the CBC streams run at Avx2 and Avx512 only when it is.
    static bool hasAesNi();
    static bool aesStreams() { return level() != LaneLevel::Portable && hasAesNi(); }
    // Forces a supported level (std::nullopt: back to the best); an unsupported one is refused
    // with false and changes nothing.
    static bool setLevelForTesting(std::optional<LaneLevel> level);
    static const char* name(LaneLevel level);
};
