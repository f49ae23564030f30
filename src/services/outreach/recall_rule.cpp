/*
 * Converts recall rules to and from JSON and holds them to fixed size and value limits.
 * tryFromJson is the one judge of a single rule: decodeStrict applies it to each element, and
 * encode applies it to each rule's own JSON, so an entry that could not be read back is not
 * written. It reports failure as an empty optional, whereas encode and decodeStrict throw and give
 * no partial list. Members it does not know travel along in extras.
 */
#include "services/outreach/recall_rule.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/registry/registry_bounded_json.h"
#include "services/sync/sync_canonical_json.h"
#include "services/sync/sync_json_wire_preflight.h"

#include <QSet>

const char* const RecallRule::kCollectionLimit = "Recall rules exceed the collection limit.";
const char* const RecallRule::kMalformed = "Recall rule entry is malformed.";
const char* const RecallRule::kDuplicateIds = "Recall rule IDs must be unique.";
const char* const RecallRule::kWireLimits = "Recall rules exceed the wire limits.";

namespace {

const QString kId = QStringLiteral("id");
const QString kName = QStringLiteral("name");
const QString kTag = QStringLiteral("tag");
const QString kMinAge = QStringLiteral("min_age");
const QString kMaxAge = QStringLiteral("max_age");
const QString kNotSeen = QStringLiteral("not_seen_for_days");
const QString kTemplate = QStringLiteral("template_id");
const QString kCadence = QStringLiteral("cadence_days");
const QString kActive = QStringLiteral("active");
const QString kNoShows = QStringLiteral("maximum_no_shows");
const QString kReason = QStringLiteral("reason_id");

// Whatever is not listed here goes into extras, so the key of a new field has to be added or its
// value would be carried twice.
const QStringList& knownKeys()
{
    static const QStringList keys{kId, kName, kTag, kMinAge, kMaxAge, kNotSeen, kTemplate, kCadence, kActive, kNoShows, kReason};
    return keys;
}

// The canonical snapshot of the value, and its canonical text within the wire limits; none when
// either refuses.
std::optional<JsonValue> boundedSnapshot(const JsonValue& value)
{
    // The limits are measured on the canonical encoding, not on the text as it arrived. Both
    // exception types become an empty result; others pass through.
    try {
        JsonValue snap = SyncCanonicalJson::snapshot(value);
        const QByteArray bytes = SyncCanonicalJson::encodeUtf8(snap);
        SyncJsonWirePreflight::Limits limits;
        limits.maxDepth = RecallRule::kMaxDepth;
        limits.maxStringBytes = RecallRule::kMaxStringBytes;
        limits.maxStructuralTokens = RecallRule::kMaxStructuralTokens;
        SyncJsonWirePreflight::validate(bytes, RecallRule::kMaxBytes, limits);
        return snap;
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

qsizetype codePoints(const QString& text)
{
    qsizetype n = 0;
    // A surrogate pair takes two QChars but counts once, so an emoji outside the basic plane is 1.
    // A lone surrogate counts as 1 too.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

// A present text member trimmed, within 65,536 UTF-8 bytes; absent gives the empty text.
bool textMember(const JsonObject& o, const QString& key, QString& out)
{
    const JsonValue* v = o.find(key);
    if (!v) {
        out.clear();
        return true;
    }
    // An explicit null is not a string and is refused, unlike an absent member.
    if (!v->isString())
        return false;
    out = TextUtils::trim(*v->stringPtr());
    return TextUtils::utf8Length(out) <= RecallRule::kMaxStringBytes;
}

// A whole number from `minimum` to 2^53 - 1; null accepted when `nullable`.
bool wholeMember(const JsonObject& o, const QString& key, std::int64_t minimum, bool nullable,
                 std::optional<std::int64_t>& out)
{
    // Absent and accepted null both return true with out empty, so the caller cannot tell them
    // apart.
    out.reset();
    const JsonValue* v = o.find(key);
    if (!v)
        return true;
    if (v->isNull())
        return nullable;
    if (!v->isInteger())
        return false;
    const std::int64_t n = v->toInteger();
    if (n < minimum || n > RecallRule::kMaxWholeNumber)
        return false;
    out = n;
    return true;
}

JsonValue nullable(const std::optional<std::int64_t>& n) { return n ? JsonValue(static_cast<long long>(*n)) : JsonValue(); }

}  // namespace

std::optional<RecallRule> RecallRule::tryFromJson(const JsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    // Checks the whole entry first, unknown members included, so these count toward the size
    // limits too.
    const std::optional<JsonValue> snap = boundedSnapshot(value);
    if (!snap)
        return std::nullopt;
    const JsonObject& o = snap->toObject();

    RecallRule rule;
    const JsonValue* id = o.find(kId);
    const JsonValue* name = o.find(kName);
    if (!id || !id->isString() || !name || !name->isString())
        return std::nullopt;
    rule.id = TextUtils::trim(*id->stringPtr());
    rule.name = TextUtils::trim(*name->stringPtr());
    // The id is limited in code points, the name in UTF-8 bytes, both after trimming.
    if (rule.id.isEmpty() || codePoints(rule.id) > kMaxIdCodePoints)
        return std::nullopt;
    if (rule.name.isEmpty() || TextUtils::utf8Length(rule.name) > kMaxStringBytes)
        return std::nullopt;
    if (!textMember(o, kTag, rule.tag) || !textMember(o, kTemplate, rule.templateId) || !textMember(o, kReason, rule.reasonId))
        return std::nullopt;
    // Ages and no-shows may be 0, but the day counts start at 1. The cadence may be absent, yet an
    // explicit null is refused because the field has no unset state.
    std::optional<std::int64_t> cadence;
    if (!wholeMember(o, kMinAge, 0, true, rule.minAge) || !wholeMember(o, kMaxAge, 0, true, rule.maxAge)
        || !wholeMember(o, kNoShows, 0, true, rule.maximumNoShows) || !wholeMember(o, kNotSeen, 1, true, rule.notSeenForDays)
        || !wholeMember(o, kCadence, 1, false, cadence))
        return std::nullopt;
    // Equal bounds pass, so 40 to 40 selects a single age.
    if (rule.minAge && rule.maxAge && *rule.maxAge < *rule.minAge)
        return std::nullopt;
    // Only an absent cadence gets here empty, and it takes the default.
    rule.cadenceDays = cadence.value_or(kDefaultCadenceDays);
    if (const JsonValue* active = o.find(kActive)) {
        if (!active->isBool())
            return std::nullopt;
        rule.active = active->toBool();
    }
    JsonObject extras;
    for (const auto& [key, member] : o) {
        if (!knownKeys().contains(key))
            extras.insert(key, member);
    }
    if (!extras.isEmpty())
        rule.extras = SyncCanonicalJson::snapshot(JsonValue(extras)).toObject();
    return rule;
}

JsonObject RecallRule::toJson() const
{
    // Unset numbers are written as null, not left out, and wholeMember reads them back as unset.
    JsonObject o{
        {kId, id},
        {kName, name},
        {kTag, tag},
        {kMinAge, nullable(minAge)},
        {kMaxAge, nullable(maxAge)},
        {kNotSeen, nullable(notSeenForDays)},
        {kTemplate, templateId},
        {kCadence, static_cast<long long>(cadenceDays)},
        {kActive, active},
        {kNoShows, nullable(maximumNoShows)},
        {kReason, reasonId},
    };
    // For a rule that came from tryFromJson, extras hold no known key, so nothing written above is
    // touched.
    for (const auto& [key, member] : extras)
        o.insert(key, member);
    return o;
}

QString RecallRule::encode(const QList<RecallRule>& rules)
{
    if (rules.size() > kMaxRules)
        throw FormatError(QString::fromLatin1(kCollectionLimit));
    JsonArray list;
    list.reserve(rules.size());
    QSet<QString> seen;
    for (const RecallRule& rule : rules) {
        const JsonObject json = rule.toJson();
        // Catches rules put together in code, such as one with a blank name or a cadence of 0. The
        // uniqueness test uses the trimmed id of the parsed copy, so "a" and " a" clash.
        const std::optional<RecallRule> checked = tryFromJson(json);
        if (!checked)
            throw FormatError(QString::fromLatin1(kMalformed));
        if (seen.contains(checked->id))
            throw FormatError(QString::fromLatin1(kDuplicateIds));
        seen.insert(checked->id);
        list.append(json);
    }
    // The limits apply once more to the list as a whole, since entries that each fit can be too
    // large together.
    const std::optional<JsonValue> snap = boundedSnapshot(JsonValue(list));
    if (!snap)
        throw FormatError(QString::fromLatin1(kWireLimits));
    return SyncCanonicalJson::encode(*snap);
}

// Absent or blank text means no rules and is not an error. Otherwise it is all or nothing: one bad
// entry throws, and the rules read before it are dropped.
QList<RecallRule> RecallRule::decodeStrict(const std::optional<QString>& text)
{
    if (!text || TextUtils::trim(*text).isEmpty())
        return {};
    const QByteArray bytes = text->toUtf8();
    const JsonArray array = RegistryBoundedJson::decodeArray(bytes, kMaxBytes, kMaxDepth, kMaxStringBytes, kMaxStructuralTokens);
    if (array.size() > kMaxRules)
        throw FormatError(QString::fromLatin1(kCollectionLimit));
    QList<RecallRule> rules;
    rules.reserve(array.size());
    QSet<QString> seen;
    for (const JsonValue& element : array) {
        std::optional<RecallRule> rule = tryFromJson(element);
        // A repeated id gives the malformed message here, while encode reports it with a message
        // of its own.
        if (!rule || seen.contains(rule->id))
            throw FormatError(QString::fromLatin1(kMalformed));
        // The id must be recorded before the next line moves the rule away.
        seen.insert(rule->id);
        rules.append(std::move(*rule));
    }
    return rules;
}

// Returns a changed copy with extras and all other fields kept; the rule itself is untouched.
RecallRule RecallRule::copyWith(bool isActive) const
{
    RecallRule copy = *this;
    copy.active = isActive;
    return copy;
}
