/*
 * Turns a decoded envelope back into its wire object and compares two envelopes field by field.
 * Thirteen keys are written every time; the other seven appear only when they hold something.
 */
#include "services/clinical_resources/clinical_resource_envelope.h"

#include "services/clinical_resources/clinical_resource_codec.h"

JsonObject ClinicalResourceEnvelope::toJson() const
{
    JsonObject o;
    // Tests presence, not content: a present but empty string is still written, while nullopt
    // leaves the key out.
    const auto optional = [&](const char* key, const std::optional<QString>& value) {
        if (value)
            o.insert(QString::fromLatin1(key), *value);
    };
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("tenant_namespace"), tenantNamespace);
    o.insert(QStringLiteral("module_id"), moduleId);
    o.insert(QStringLiteral("schema_name"), schemaName);
    // std::int64_t is long on some platforms and long long on others; the cast gives insert the
    // same type on each.
    o.insert(QStringLiteral("schema_version"), static_cast<long long>(schemaVersion));
    o.insert(QStringLiteral("scope_type"), ClinicalResourceScopeTypes::wireName(scope.type));
    o.insert(QStringLiteral("scope_id"), scope.id);
    optional("patient_id", patientId);
    optional("parent_resource_id", parentResourceId);
    optional("root_resource_id", rootResourceId);
    o.insert(QStringLiteral("event_kind"), eventKind);
    o.insert(QStringLiteral("payload"), payload);
    // formatTimestamp throws FormatError for a year outside 1 to 9999, so toJson can throw too.
    o.insert(QStringLiteral("created_at"), ClinicalResourceCodec::formatTimestamp(createdAt));
    o.insert(QStringLiteral("recorded_at"), ClinicalResourceCodec::formatTimestamp(recordedAt));
    o.insert(QStringLiteral("actor_user_id"), actorUserId);
    o.insert(QStringLiteral("actor_device_id"), actorDeviceId);
    optional("correction_of_id", correctionOfId);
    optional("supersedes_id", supersedesId);
    // An empty list means the envelope had no references, so the key is dropped and not written as
    // [].
    if (!referenceIds.isEmpty()) {
        JsonArray refs;
        for (const QString& ref : referenceIds)
            refs.append(ref);
        o.insert(QStringLiteral("reference_ids"), refs);
    }
    if (deletedAt)
        o.insert(QStringLiteral("deleted_at"), ClinicalResourceCodec::formatTimestamp(*deletedAt));
    return o;
}

bool ClinicalResourceEnvelope::operator==(const ClinicalResourceEnvelope& other) const
{
    // Reference ids compare in order, so a, b differs from b, a. An absent optional equals another
    // absent one but not a present empty string.
    return id == other.id && tenantNamespace == other.tenantNamespace && moduleId == other.moduleId
           && schemaName == other.schemaName && schemaVersion == other.schemaVersion && scope == other.scope
           && patientId == other.patientId && parentResourceId == other.parentResourceId
           && rootResourceId == other.rootResourceId && eventKind == other.eventKind
           && payload.sameMembers(other.payload) && createdAt == other.createdAt && recordedAt == other.recordedAt
           && actorUserId == other.actorUserId && actorDeviceId == other.actorDeviceId
           && correctionOfId == other.correctionOfId && supersedesId == other.supersedesId
           && referenceIds == other.referenceIds && deletedAt == other.deletedAt;
}
