/*
 * Detects the processor's vector level and AES support once each, then answers queries from those
 * cached results combined with two atomic test overrides. The level and the AES streams are
 * independent: forcing one leaves the other alone.
 */
#include "storage/cipher_lane_dispatch.h"

#include "runtime/debug_log.h"

#include <atomic>

namespace {
LaneLevel detect()
{
    // Makes the feature queries valid even if a static constructor gets here before libgcc's own
    // initialiser.
    __builtin_cpu_init();
    // libgcc reports the AVX features only when the OS saves their registers (XCR0).
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return LaneLevel::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return LaneLevel::Avx2;
    return LaneLevel::Portable;
}

LaneLevel bestLevel()
{
    static const LaneLevel best = [] {
        const LaneLevel l = detect();
        HV_DEBUG("[DB] ", QStringLiteral("cipher_lanes level=%1 aesni=%2")
                              .arg(QLatin1String(CipherLaneDispatch::name(l)))
                              .arg(CipherLaneDispatch::hasAesNi() ? 1 : 0));
        return l;
    }();
    return best;
}

// -1: none forced.
std::atomic<int> forced{-1};
std::atomic<bool> aesOff{false};
}  // namespace

LaneLevel CipherLaneDispatch::best() { return bestLevel(); }

LaneLevel CipherLaneDispatch::level()
{
    // Relaxed order suffices because the value stands alone and publishes no other data.
    const int f = forced.load(std::memory_order_relaxed);
    return f < 0 ? bestLevel() : LaneLevel(f);
}

// Relies on the enumerators being ordered from least to most capable.
bool CipherLaneDispatch::supports(LaneLevel level) { return int(level) <= int(bestLevel()); }

bool CipherLaneDispatch::hasAesNi()
{
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
    }();
    return has;
}

// The test switch acts only here; hasAesNi() ignores it, so an AesCbcLanes can still be built
// while streams are off.
bool CipherLaneDispatch::aesStreams() { return hasAesNi() && !aesOff.load(std::memory_order_relaxed); }

void CipherLaneDispatch::setAesStreamsForTesting(bool on) { aesOff.store(!on, std::memory_order_relaxed); }

bool CipherLaneDispatch::setLevelForTesting(std::optional<LaneLevel> level)
{
    if (level && !supports(*level))
        return false;
    // Levels start at 0, so -1 cannot collide with a forced one.
    forced.store(level ? int(*level) : -1, std::memory_order_relaxed);
    return true;
}

const char* CipherLaneDispatch::name(LaneLevel level)
{
    switch (level) {
    case LaneLevel::Avx512:
        return "avx512";
    case LaneLevel::Avx2:
        return "avx2";
    case LaneLevel::Portable:
        break;
    }
    return "portable";
}
