#pragma once

#include "runtime/json_value.h"

#include <QByteArray>
#include <QStringView>
#include <optional>

// Writes a JsonValue as compact UTF-8 JSON text, object members in their own
// order. The forms are the application's one set: integers as decimal digits,
// reals as NumberText writes them, and strings with only the quotation mark,
// the backslash and control characters escaped (\b \t \n \f \r, otherwise
// \u00xx in lower case), a surrogate that is not part of a pair as \uxxxx, and
// every other character (the slash and U+007F included) as its UTF-8 bytes.
// Written over a canonical snapshot the output is the canonical text.
// Iterative: no value is deep enough to exhaust the call stack.
class JsonWriter {
public:
    // Throws ArgumentError for a real that is not finite (JSON cannot carry it).
    static QByteArray write(const JsonValue& value);
    // As write, but gives up (nullopt) as soon as the text grows past maxBytes.
    // sizeHint, when known (a canonical snapshot's estimate), sizes the text at once.
    static std::optional<QByteArray> write(const JsonValue& value, qsizetype maxBytes, qsizetype sizeHint = 0);

    static void appendString(QByteArray& out, QStringView text);

    // What writeSorted refuses: a value deeper than maxDepth levels below the top, more than
    // maxTokens values and keys in all, a container of more than maxEntries entries, a string
    // or key of more than maxStringBytes UTF-8 bytes, a real that is not finite, or a text of
    // more than maxBytes.
    struct Limits {
        int maxDepth;
        std::int64_t maxTokens;
        qsizetype maxEntries;
        qsizetype maxStringBytes;
        qsizetype maxBytes;
    };
    // The text with every object's members in ascending order of their keys' UTF-16 code units
    // (the order of the value itself is left alone), written in one pass over the value; nullopt
    // as soon as a limit is exceeded.
    static std::optional<QByteArray> writeSorted(const JsonValue& value, const Limits& limits);

    // As write and writeSorted, appending to `out` and keeping its capacity, so that a buffer
    // reused for large messages is not allocated afresh each time. maxBytes counts the whole
    // buffer; false when a limit is hit (out then holds a partial text).
    static void appendTo(QByteArray& out, const JsonValue& value);
    static bool appendSortedTo(QByteArray& out, const JsonValue& value, const Limits& limits);
};
