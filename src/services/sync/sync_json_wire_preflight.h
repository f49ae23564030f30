#pragma once

#include <QByteArrayView>
#include <cstdint>

// The guard that runs over raw JSON bytes before any decoder sees them. In one
// pass, without building values, it bounds the size, the nesting of brackets,
// the structural tokens outside strings and the bytes of each string, and it
// checks strings for strict UTF-8 and valid escapes (a surrogate escape must be
// a proper pair). It does not check the grammar between tokens: the decoder
// that runs afterwards does. Failures are FormatError with a "sync_json_" code.
class SyncJsonWirePreflight {
public:
    struct Limits {
        int maxDepth = 16;
        std::int64_t maxStringBytes = 1'048'576;
        std::int64_t maxStructuralTokens = 32'768;
    };

    // Returns the number of bytes. maxBytes is the largest accepted byte count.
    static std::int64_t validate(QByteArrayView bytes, std::int64_t maxBytes);
    static std::int64_t validate(QByteArrayView bytes, std::int64_t maxBytes, const Limits& limits);
};
