#include "services/dental/core/dental_core_canonical_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_canonical_json.h"

#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void refuse(QLatin1StringView prefix, const char* suffix)
{
    throw FormatError(QString(prefix) + QLatin1StringView(suffix));
}

} // namespace

qsizetype DentalCoreCanonicalValue::codePointCount(QStringView text)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        ++n;
    }
    return n;
}

bool DentalCoreCanonicalValue::hasControlCharacter(QStringView text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() == 127)
            return true;
    return false;
}

JsonObject DentalCoreCanonicalValue::snapshotMap(const JsonValue& value)
{
    return snapshotMap(value, Limits{}, QLatin1StringView("dental_value_"));
}

JsonObject DentalCoreCanonicalValue::snapshotMap(const JsonValue& value, const Limits& limits,
                                                 QLatin1StringView codePrefix)
{
    if (!value.isObject())
        refuse(codePrefix, "map_required");

    struct Pending {
        const JsonValue* value;
        int depth;
    };
    std::vector<Pending> stack{{&value, 1}};
    // Containers already met, by the identity of their shared data. An empty container holds
    // nothing that could be read twice (and every empty one shares one datum), so it is left out.
    std::unordered_set<const void*> seen;
    int taken = 0;
    qsizetype aggregate = 0;
    qsizetype mapEntries = 0;
    const auto addBytes = [&](qsizetype bytes) {
        aggregate += bytes;
        if (aggregate > limits.maxAggregateBytes)
            refuse(codePrefix, "aggregate_too_large");
    };
    while (!stack.empty()) {
        const Pending node = stack.back();
        stack.pop_back();
        if (++taken > limits.maxNodes)
            refuse(codePrefix, "aggregate_too_large");
        if (node.depth > limits.maxDepth)
            refuse(codePrefix, "depth_invalid");
        const JsonValue& v = *node.value;
        switch (v.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
            break;
        case JsonValue::Type::Integer:
            if (!isSafeInteger(v.toInteger()))
                refuse(codePrefix, "integer_unsafe");
            break;
        case JsonValue::Type::Real:
            refuse(codePrefix, "number_invalid");
        case JsonValue::Type::String: {
            const qsizetype bytes = TextUtils::utf8Length(*v.stringPtr());
            if (bytes > limits.maxStringBytes)
                refuse(codePrefix, "string_too_large");
            addBytes(bytes);
            break;
        }
        case JsonValue::Type::Array: {
            const JsonArray& a = *v.arrayPtr();
            if (!a.isEmpty() && !seen.insert(a.identity()).second)
                refuse(codePrefix, "graph_ambiguous");
            if (a.size() > limits.maxCollectionItems)
                refuse(codePrefix, "collection_too_large");
            for (qsizetype i = a.size() - 1; i >= 0; --i)
                stack.push_back({&a.at(i), node.depth + 1});
            break;
        }
        case JsonValue::Type::Object: {
            const JsonObject& o = *v.objectPtr();
            if (!o.isEmpty() && !seen.insert(o.identity()).second)
                refuse(codePrefix, "graph_ambiguous");
            if (o.size() > limits.maxCollectionItems)
                refuse(codePrefix, "collection_too_large");
            mapEntries += o.size();
            if (mapEntries > limits.maxMapEntries)
                refuse(codePrefix, "aggregate_too_large");
            const auto& members = o.members();
            for (const auto& [key, child] : members) {
                const qsizetype points = codePointCount(key);
                const qsizetype bytes = TextUtils::utf8Length(key);
                if (points < 1 || points > limits.maxKeyCodePoints || bytes > limits.maxStringBytes || hasControlCharacter(key))
                    refuse(codePrefix, "key_invalid");
                addBytes(bytes);
            }
            for (auto it = members.rbegin(); it != members.rend(); ++it)
                stack.push_back({&it->second, node.depth + 1});
            break;
        }
        }
    }
    const JsonValue copy = SyncCanonicalJson::snapshot(value);
    if (SyncCanonicalJson::encodeUtf8(copy).size() > limits.maxEncodedBytes)
        refuse(codePrefix, "encoded_too_large");
    return copy.toObject();
}
