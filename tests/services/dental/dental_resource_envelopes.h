#pragma once

// Clinical resource envelopes of the dental record families for the admission tests: a valid
// record of a family, changed member by member, decoded by the production codec.

#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/sync/sync_canonical_json.h"

#include <QString>
#include <functional>
#include <optional>

namespace dental_envelopes {

inline const QString kTenant = QStringLiteral("clinic-tenant-1");
inline const QString kStamp = QStringLiteral("2024-05-01T09:30:00.000000Z");

inline JsonObject envelope(const char* module, const char* schema, const char* kind, const char* scopeType,
                           const QString& scopeId, const QString& id, JsonObject payload)
{
    return JsonObject{{"id", id},
                      {"tenant_namespace", kTenant},
                      {"module_id", module},
                      {"schema_name", schema},
                      {"schema_version", 1},
                      {"scope_type", scopeType},
                      {"scope_id", scopeId},
                      {"event_kind", kind},
                      {"payload", std::move(payload)},
                      {"created_at", kStamp},
                      {"recorded_at", kStamp},
                      {"actor_user_id", "user-1"},
                      {"actor_device_id", "device-1"}};
}

// A copy with members set (a null value removes the member) or, inside "payload", changed.
inline JsonObject with(JsonObject doc, std::initializer_list<JsonObject::Member> members)
{
    for (const auto& [k, v] : members) {
        if (v.isNull())
            doc.remove(k);
        else
            doc.insert(k, v);
    }
    return doc;
}

// Payload members: set, or with a JsonValue of type "absent" (see absent()) removed.
inline const JsonValue& absent()
{
    static const JsonValue marker(QStringLiteral("\x01absent"));
    return marker;
}

inline JsonObject withPayload(JsonObject doc, std::initializer_list<JsonObject::Member> members)
{
    JsonObject payload = doc.value(QStringLiteral("payload")).toObject();
    for (const auto& [k, v] : members) {
        if (v == absent())
            payload.remove(k);
        else
            payload.insert(k, v);
    }
    doc.insert(QStringLiteral("payload"), payload);
    return doc;
}

inline ClinicalResourceDecodeResult decode(const JsonObject& doc)
{
    static const ClinicalResourceCodec codec(ClinicalResourceSupport::dentalSupportTable());
    return codec.decode(SyncCanonicalJson::encode(JsonValue(doc)));
}

// The check's answer as one text: its code, "admitted", or "malformed:<code>" when the codec
// does not read the envelope at all.
inline QString answer(const std::function<std::optional<QString>(const ClinicalResourceDecodeResult&)>& check,
                      const JsonObject& doc)
{
    const ClinicalResourceDecodeResult result = decode(doc);
    if (result.isMalformed())
        return QStringLiteral("malformed:") + result.code();
    return check(result).value_or(QStringLiteral("admitted"));
}

inline QString kindOf(const JsonObject& doc)
{
    const ClinicalResourceDecodeResult r = decode(doc);
    return r.isSupported() ? QStringLiteral("supported") : r.isUnsupported() ? QStringLiteral("unsupported")
                                                                              : QStringLiteral("malformed");
}

} // namespace dental_envelopes
