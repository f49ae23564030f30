#pragma once

#include "runtime/json_value.h"

#include <QByteArrayView>

// A plain RFC 8259 reader of UTF-8 JSON text into JsonValue, for documents this
// application wrote itself or that already passed the wire preflight.
//
// - Numbers without a fraction or an exponent become 64-bit integers (one that
//   does not fit becomes the nearest real); all others become reals. A real
//   beyond the double range is refused; one too small for it reads as zero.
// - \u escapes give UTF-16 code units as written, so a lone surrogate survives.
// - A repeated object key keeps its first position and its last value.
// - Raw strings must be strict UTF-8 and hold no control characters.
// It works with an explicit stack (never recursion) and refuses nesting deeper
// than Options::maxDepth. Refusals are results, never exceptions.
class JsonReader {
public:
    enum class Error {
        None,
        UnexpectedEnd,
        UnexpectedCharacter,
        InvalidLiteral,
        InvalidNumber,
        NumberOutOfRange,
        InvalidString,
        InvalidUtf8,
        DepthExceeded,
    };

    struct Options {
        int maxDepth;  // containers inside containers; the top container is depth 1
    };
    static constexpr int DefaultMaxDepth = 512;

    struct Result {
        JsonValue value;
        Error error = Error::None;
        qsizetype errorOffset = -1;  // byte offset of the refusal
        bool ok() const { return error == Error::None; }
        explicit operator bool() const { return ok(); }
        const char* errorCode() const { return JsonReader::errorCode(error); }
    };

    static Result read(QByteArrayView utf8);
    static Result read(QByteArrayView utf8, const Options& options);

    // A stable snake_case code for each refusal ("json_number_invalid", ...).
    static const char* errorCode(Error error);
};
