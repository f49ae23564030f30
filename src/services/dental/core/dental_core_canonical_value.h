#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <QStringView>
#include <cstdint>

// The canonical, read-only copy through which the dental codecs read a payload. The value
// graph is checked first (depth, node count, safe integers, no reals, text and key sizes, no
// container reached twice), then copied with map keys in UTF-16 code-unit order, then its
// compact JSON text is measured. Every refusal is a FormatError whose message is the code:
// "dental_value_map_required", "dental_value_depth_invalid", "dental_value_integer_unsafe",
// "dental_value_number_invalid", "dental_value_string_too_large", "dental_value_graph_ambiguous",
// "dental_value_collection_too_large", "dental_value_aggregate_too_large",
// "dental_value_key_invalid", "dental_value_type_invalid", "dental_value_encoded_too_large".
class DentalCoreCanonicalValue {
public:
    static constexpr int MaxDepth = 16;  // the root map is at depth 1
    static constexpr int MaxNodes = 512;
    static constexpr qsizetype MaxCollectionItems = 256;
    static constexpr qsizetype MaxMapEntries = 256;  // all maps together
    static constexpr qsizetype MaxStringBytes = 65'536;
    static constexpr int MaxKeyCodePoints = 128;
    static constexpr qsizetype MaxAggregateBytes = 262'144;  // text and key bytes together
    static constexpr qsizetype MaxEncodedBytes = 262'144;
    static constexpr std::int64_t MaxSafeInteger = 9'007'199'254'740'991LL;

    DentalCoreCanonicalValue() = delete;

    // The bounds of one family's snapshot; the defaults are the ones above.
    struct Limits {
        int maxDepth = MaxDepth;
        int maxNodes = MaxNodes;
        qsizetype maxCollectionItems = MaxCollectionItems;
        qsizetype maxMapEntries = MaxMapEntries;
        qsizetype maxStringBytes = MaxStringBytes;
        int maxKeyCodePoints = MaxKeyCodePoints;
        qsizetype maxAggregateBytes = MaxAggregateBytes;
        qsizetype maxEncodedBytes = MaxEncodedBytes;
    };

    static JsonObject snapshotMap(const JsonValue& value);
    // The same walk under a family's own bounds; its refusals carry codePrefix in place of
    // "dental_value_" (for example "periodontal_value_depth_invalid").
    static JsonObject snapshotMap(const JsonValue& value, const Limits& limits, QLatin1StringView codePrefix);

    // Shared value rules of the dental records.
    static bool isSafeInteger(std::int64_t value) { return value >= -MaxSafeInteger && value <= MaxSafeInteger; }
    static qsizetype codePointCount(QStringView text);
    // A code point below 32 or equal to 127 anywhere.
    static bool hasControlCharacter(QStringView text);
};
