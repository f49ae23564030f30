#include "services/dental/periodontal/periodontal_canonical_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_canonical_json.h"

#include <QRegularExpression>
#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
}

qsizetype codePoints(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

bool hasControl(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    return false;
}

struct Fields {
    std::int64_t year, month, day, hour, minute, second, micro;
};

std::optional<Fields> timestampFields(QStringView text)
{
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{6}Z$"));
    if (!shape.match(text.toString()).hasMatch())
        return std::nullopt;
    const auto num = [&](int from, int length) { return text.mid(from, length).toLongLong(); };
    return Fields{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), num(20, 6)};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

Instant instantOf(std::int64_t days, std::int64_t seconds, std::int64_t micro)
{
    return Instant::fromMicros((days * 86'400 + seconds) * 1'000'000 + micro);
}

} // namespace

bool PeriodontalCanonicalValue::isIdentifier(QStringView text)
{
    if (text.isEmpty() || TextUtils::trim(text) != text || hasControl(text))
        return false;
    return codePoints(text) <= 128;
}

bool PeriodontalCanonicalValue::isWireToken(QStringView text)
{
    static const QRegularExpression token(QStringLiteral("^[a-z][a-z0-9_]{0,63}$"));
    return token.match(text.toString()).hasMatch();
}

bool PeriodontalCanonicalValue::isBoundedText(QStringView text, qsizetype maxBytes)
{
    return !text.isEmpty() && TextUtils::trim(text) == text && TextUtils::utf8Length(text) <= maxBytes;
}

std::optional<Instant> PeriodontalCanonicalValue::parseCanonicalTimestamp(QStringView text)
{
    const std::optional<Fields> f = timestampFields(text);
    if (!f)
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f->month < 1 || f->month > 12)
        return std::nullopt;
    const int last = monthDays[f->month - 1] + (f->month == 2 && isLeap(f->year) ? 1 : 0);
    if (f->day < 1 || f->day > last || f->hour > 23 || f->minute > 59 || f->second > 59)
        return std::nullopt;
    return instantOf(Instant::daysFromCivil(f->year, unsigned(f->month), unsigned(f->day)),
                     f->hour * 3600 + f->minute * 60 + f->second, f->micro);
}

std::optional<Instant> PeriodontalCanonicalValue::parseLenientTimestamp(QStringView text)
{
    const std::optional<Fields> f = timestampFields(text);
    if (!f)
        return std::nullopt;
    // Months past December (or month 0) move the year; days past the month's end (or day 0)
    // move into the neighbouring month, as a calendar that carries over does.
    std::int64_t year = f->year + (f->month - 1 >= 0 ? (f->month - 1) / 12 : -1);
    const std::int64_t month = ((f->month - 1) % 12 + 12) % 12 + 1;
    const std::int64_t days = Instant::daysFromCivil(year, unsigned(month), 1) + (f->day - 1);
    return instantOf(days, f->hour * 3600 + f->minute * 60 + f->second, f->micro);
}

JsonObject PeriodontalCanonicalValue::snapshotMap(const JsonValue& value)
{
    if (!value.isObject())
        refuse("periodontal_value_map_required");

    struct Pending {
        const JsonValue* value;
        int depth;
    };
    std::vector<Pending> stack{{&value, 1}};
    // Containers already met, by the identity of their shared data. Every empty container
    // shares one datum and holds nothing that could be read twice, so it is left out.
    std::unordered_set<const void*> seen;
    int taken = 0;
    qsizetype aggregate = 0;
    qsizetype mapEntries = 0;
    const auto addBytes = [&](qsizetype bytes) {
        aggregate += bytes;
        if (aggregate > MaxAggregateBytes)
            refuse("periodontal_value_aggregate_too_large");
    };
    while (!stack.empty()) {
        const Pending node = stack.back();
        stack.pop_back();
        if (++taken > MaxNodes)
            refuse("periodontal_value_aggregate_too_large");
        if (node.depth > MaxDepth)
            refuse("periodontal_value_depth_invalid");
        const JsonValue& v = *node.value;
        switch (v.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
            break;
        case JsonValue::Type::Integer:
            if (v.toInteger() < -MaxSafeInteger || v.toInteger() > MaxSafeInteger)
                refuse("periodontal_value_integer_unsafe");
            break;
        case JsonValue::Type::Real:
            refuse("periodontal_value_number_invalid");
        case JsonValue::Type::String: {
            const qsizetype bytes = TextUtils::utf8Length(*v.stringPtr());
            if (bytes > MaxStringBytes)
                refuse("periodontal_value_string_too_large");
            addBytes(bytes);
            break;
        }
        case JsonValue::Type::Array: {
            const JsonArray& a = *v.arrayPtr();
            if (!a.isEmpty() && !seen.insert(a.identity()).second)
                refuse("periodontal_value_graph_ambiguous");
            if (a.size() > MaxCollectionItems)
                refuse("periodontal_value_collection_too_large");
            for (qsizetype i = a.size() - 1; i >= 0; --i)
                stack.push_back({&a.at(i), node.depth + 1});
            break;
        }
        case JsonValue::Type::Object: {
            const JsonObject& o = *v.objectPtr();
            if (!o.isEmpty() && !seen.insert(o.identity()).second)
                refuse("periodontal_value_graph_ambiguous");
            if (o.size() > MaxCollectionItems)
                refuse("periodontal_value_collection_too_large");
            mapEntries += o.size();
            if (mapEntries > MaxMapEntries)
                refuse("periodontal_value_aggregate_too_large");
            const auto& members = o.members();
            for (const auto& [key, child] : members) {
                const qsizetype points = codePoints(key);
                if (points < 1 || points > MaxKeyCodePoints || hasControl(key))
                    refuse("periodontal_value_key_invalid");
                addBytes(TextUtils::utf8Length(key));
            }
            for (auto it = members.rbegin(); it != members.rend(); ++it)
                stack.push_back({&it->second, node.depth + 1});
            break;
        }
        }
    }
    const JsonValue copy = SyncCanonicalJson::snapshot(value);
    if (SyncCanonicalJson::encodeUtf8(copy).size() > MaxEncodedBytes)
        refuse("periodontal_value_encoded_too_large");
    return copy.toObject();
}
