#include "services/dental/core/dental_core_canonical_value.h"

#include "runtime/format_error.h"
#include "runtime/text_utils.h"
#include "services/sync/sync_canonical_json.h"

#include <unordered_set>
#include <vector>

namespace {

[[noreturn]] void refuse(const char* code)
{
    throw FormatError(QString::fromLatin1(code));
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
    if (!value.isObject())
        refuse("dental_value_map_required");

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
        if (aggregate > MaxAggregateBytes)
            refuse("dental_value_aggregate_too_large");
    };
    while (!stack.empty()) {
        const Pending node = stack.back();
        stack.pop_back();
        if (++taken > MaxNodes)
            refuse("dental_value_aggregate_too_large");
        if (node.depth > MaxDepth)
            refuse("dental_value_depth_invalid");
        const JsonValue& v = *node.value;
        switch (v.type()) {
        case JsonValue::Type::Null:
        case JsonValue::Type::Bool:
            break;
        case JsonValue::Type::Integer:
            if (!isSafeInteger(v.toInteger()))
                refuse("dental_value_integer_unsafe");
            break;
        case JsonValue::Type::Real:
            refuse("dental_value_number_invalid");
        case JsonValue::Type::String: {
            const qsizetype bytes = TextUtils::utf8Length(*v.stringPtr());
            if (bytes > MaxStringBytes)
                refuse("dental_value_string_too_large");
            addBytes(bytes);
            break;
        }
        case JsonValue::Type::Array: {
            const JsonArray& a = *v.arrayPtr();
            if (!a.isEmpty() && !seen.insert(a.identity()).second)
                refuse("dental_value_graph_ambiguous");
            if (a.size() > MaxCollectionItems)
                refuse("dental_value_collection_too_large");
            for (qsizetype i = a.size() - 1; i >= 0; --i)
                stack.push_back({&a.at(i), node.depth + 1});
            break;
        }
        case JsonValue::Type::Object: {
            const JsonObject& o = *v.objectPtr();
            if (!o.isEmpty() && !seen.insert(o.identity()).second)
                refuse("dental_value_graph_ambiguous");
            if (o.size() > MaxCollectionItems)
                refuse("dental_value_collection_too_large");
            mapEntries += o.size();
            if (mapEntries > MaxMapEntries)
                refuse("dental_value_aggregate_too_large");
            const auto& members = o.members();
            for (const auto& [key, child] : members) {
                const qsizetype points = codePointCount(key);
                const qsizetype bytes = TextUtils::utf8Length(key);
                if (points < 1 || points > MaxKeyCodePoints || bytes > MaxStringBytes || hasControlCharacter(key))
                    refuse("dental_value_key_invalid");
                addBytes(bytes);
            }
            for (auto it = members.rbegin(); it != members.rend(); ++it)
                stack.push_back({&it->second, node.depth + 1});
            break;
        }
        }
    }
    const JsonValue copy = SyncCanonicalJson::snapshot(value);
    if (SyncCanonicalJson::encodeUtf8(copy).size() > MaxEncodedBytes)
        refuse("dental_value_encoded_too_large");
    return copy.toObject();
}
