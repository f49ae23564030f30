#pragma once

#include <optional>

// Which vector code the page cipher's batch forms run on. Chosen once from what the processor
// (and the OS, for the wide registers) supports; the rest of the build keeps the default
// instruction set, so only functions compiled for a level are ever called on it.
//   Avx512   page MACs over 8 SHA-512 lanes (AVX-512F/BW/VL)
//   Avx2     page MACs over 4 SHA-512 lanes
//   Portable page MACs one at a time through OpenSSL (its assembly beats plain C++ lanes)
// Apart from the level, AES-256-CBC encryption runs over 8 interleaved streams wherever AES-NI
// exists (also on processors without AVX2), else through OpenSSL page by page.
enum class LaneLevel { Portable = 0, Avx2 = 1, Avx512 = 2 };

class CipherLaneDispatch {
public:
    // The level in use: the best supported one unless a test forced another.
    static LaneLevel level();
    static LaneLevel best();
    static bool supports(LaneLevel level);
    // AES-NI (with SSE4.1) is present.
    static bool hasAesNi();
    // The CBC streams are in use: AES-NI is present and no test turned them off.
    static bool aesStreams();
    static void setAesStreamsForTesting(bool on);
    // Forces a supported level (std::nullopt: back to the best); an unsupported one is refused
    // with false and changes nothing.
    static bool setLevelForTesting(std::optional<LaneLevel> level);
    static const char* name(LaneLevel level);
};
