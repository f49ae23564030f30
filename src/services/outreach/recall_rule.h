#pragma once

#include "runtime/json_value.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>

// One recall rule of the clinic: who (a problem-list tag or everybody, an age range), when (days
// since the last attended visit), how often (cadence) and when to stop (missed appointments in a
// row). The clinic's rules are one canonical JSON array in the shared setting
// "template_recall_rules". The codec is strict: a member of the wrong kind, 120.0 where a whole
// number belongs, or one bad rule in the stored list refuses the whole value; nothing is
// repaired or dropped. Members other than the eleven known keys are kept (canonical snapshot)
// and written back in their sorted places.
class RecallRule {
public:
    static constexpr int kMaxRules = 256;
    static constexpr std::int64_t kMaxBytes = 262'144;
    static constexpr int kMaxDepth = 16;
    static constexpr std::int64_t kMaxStructuralTokens = 32'768;
    static constexpr std::int64_t kMaxStringBytes = 65'536;
    static constexpr int kMaxIdCodePoints = 128;
    static constexpr std::int64_t kMaxWholeNumber = 9'007'199'254'740'991;  // 2^53 - 1
    static constexpr std::int64_t kDefaultCadenceDays = 180;

    static const char* const kCollectionLimit;  // "Recall rules exceed the collection limit."
    static const char* const kMalformed;        // "Recall rule entry is malformed."
    static const char* const kDuplicateIds;     // "Recall rule IDs must be unique."
    static const char* const kWireLimits;       // "Recall rules exceed the wire limits."

    QString id;
    QString name;
    QString tag;
    std::optional<std::int64_t> minAge;
    std::optional<std::int64_t> maxAge;
    std::optional<std::int64_t> notSeenForDays;
    QString templateId;
    std::int64_t cadenceDays = kDefaultCadenceDays;
    bool active = true;
    std::optional<std::int64_t> maximumNoShows;
    QString reasonId;
    JsonObject extras;  // canonical snapshot of the unknown members, or empty

    // The rule, or none when the value is not a valid rule object.
    static std::optional<RecallRule> tryFromJson(const JsonValue& value);
    // The eleven keys in declaration order, then the extras.
    JsonObject toJson() const;
    // The stored text. FormatError with one of the four messages above.
    static QString encode(const QList<RecallRule>& rules);
    // Absent, empty or blank: no rules. FormatError: the four messages, "registry_json_array"
    // for a top-level value that is not an array, the bounded reader's codes.
    static QList<RecallRule> decodeStrict(const std::optional<QString>& text);
    RecallRule copyWith(bool active) const;

    bool operator==(const RecallRule& other) const = default;
};
