#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

// The canonical, read-only copy through which the periodontal codecs read a payload, and the
// value rules those codecs share. The copy follows the dental value snapshot (graph checked
// first, then copied with map keys in UTF-16 code-unit order, then its JSON measured) with
// room for a full charting: up to 8,192 nodes, 312 elements in one list or map and 4,096 map
// entries in all. Every refusal is a FormatError whose message is a "periodontal_value_" code.
class PeriodontalCanonicalValue {
public:
    static constexpr int MaxDepth = 16;  // the root map is at depth 1
    static constexpr int MaxNodes = 8'192;
    static constexpr qsizetype MaxCollectionItems = 312;
    static constexpr qsizetype MaxMapEntries = 4'096;  // all maps together
    static constexpr qsizetype MaxStringBytes = 65'536;
    static constexpr int MaxKeyCodePoints = 128;
    static constexpr qsizetype MaxAggregateBytes = 262'144;  // text and key bytes together
    static constexpr qsizetype MaxEncodedBytes = 262'144;
    static constexpr std::int64_t MaxSafeInteger = 9'007'199'254'740'991LL;

    PeriodontalCanonicalValue() = delete;

    static JsonObject snapshotMap(const JsonValue& value);

    // Not empty, equal to its trimmed form, at most 128 code points, no code point below 32 or 127.
    static bool isIdentifier(QStringView text);
    // The whole text, to its last character, matches [a-z][a-z0-9_]{0,63}.
    static bool isWireToken(QStringView text);
    // Not empty, equal to its trimmed form, at most maxBytes of UTF-8.
    static bool isBoundedText(QStringView text, qsizetype maxBytes);
    // YYYY-MM-DDTHH:MM:SS.ffffffZ naming a real moment (years 0000 to 9999); none otherwise.
    static std::optional<Instant> parseCanonicalTimestamp(QStringView text);
    // The same shape read leniently: a month, day, hour, minute or second outside its range
    // carries over into the next unit (30 February reads as a day in March); none when the
    // text does not have the shape.
    static std::optional<Instant> parseLenientTimestamp(QStringView text);
};
