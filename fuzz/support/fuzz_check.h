#pragma once

#include <cstdio>
#include <cstdlib>

// What a fuzz target does when one of its invariants fails: it names the target
// and the broken condition (with an optional detail, such as the code a decoder
// refused with) on stderr, then aborts so that the fuzzer keeps the input.
[[noreturn]] inline void fuzzInvariantBroken(const char* target, const char* what, const char* detail = nullptr)
{
    if (detail)
        std::fprintf(stderr, "%s: invariant broken: %s %s\n", target, what, detail);
    else
        std::fprintf(stderr, "%s: invariant broken: %s\n", target, what);
    std::abort();
}

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail); the target names itself
// in a constant kFuzzTarget visible where the check stands.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond))                                                            \
            fuzzInvariantBroken(kFuzzTarget, #cond __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
