/*
 * Decides whether an incoming record passes the dental core rules, answering nullopt to let it
 * through or a refusal code. Both entry points copy their input into one flat record, from a typed
 * envelope or from the raw document of an unsupported one, so that admit can run the same checks
 * on either. The order of those checks decides which code is reported, and the payload is decoded
 * only once identity and scope have passed.
 */
#include "services/dental/core/dental_core_inbound_admission.h"

#include "services/clinical_resources/clinical_resource_scope_type.h"
#include "services/dental/core/dental_core_resource_types.h"

namespace {

struct CoreRecord {
    QString moduleId;
    QString schemaName;
    std::int64_t schemaVersion = 0;
    std::optional<ClinicalResourceScopeType> scopeType;
    QString scopeId;
    QString patientId;
    // Kept as raw JSON because an unsupported document may hold something other than a string
    // here; admit tests the type itself.
    JsonValue eventKind;
    JsonObject payload;
    bool tombstone = false;
};

std::optional<QString> code(const char* text)
{
    return QString::fromLatin1(text);
}

bool isPatientSchema(const QString& schema)
{
    return schema == u"dental.finding_event.v1" || schema == u"dental.procedure_event.v1"
           || schema == u"dental.image_metadata.v1";
}

std::optional<QString> admit(const CoreRecord& r)
{
    const bool reserved = DentalCoreResourceTypes::isReserved(r.schemaName);
    // The mismatch is tested one way only: a core schema under another module is refused, while an
    // unreserved schema under the core module leaves at the next test without objection.
    if (reserved && r.moduleId != DentalCoreResourceTypes::moduleId())
        return code("dental_core_schema_module_mismatch");
    if (!reserved)
        return std::nullopt;
    // A raw document whose version is absent or not an integer arrives as 0 and leaves here, just
    // as version 2 does.
    if (r.schemaVersion != 1)
        return std::nullopt;
    if (!r.eventKind.isString() || !DentalCoreResourceTypes::eventKindsFor(r.schemaName).contains(r.eventKind.toString()))
        return std::nullopt;
    if (r.patientId.isEmpty())
        return code("dental_core_patient_identity_missing");
    // An empty optional equals neither scope type, so a scope name that could not be parsed is
    // refused here too.
    if ((r.scopeType != ClinicalResourceScopeType::patient && r.scopeType != ClinicalResourceScopeType::treatmentPlan)
        || r.scopeId.isEmpty())
        return code("dental_core_scope_invalid");
    std::optional<DentalCoreValueDecodeResult> value;
    // A tombstone's payload is not read. value then stays empty, which skips the plan_id and
    // finding comparisons below, while the scope rules still apply.
    if (!r.tombstone) {
        value = DentalCoreResourceTypes::decodeReaderValue(r.eventKind, JsonValue(r.payload), r.schemaName,
                                                           r.schemaVersion);
        // Leaving here also skips the scope rules below, so a finding of an unknown finding kind
        // is let through without its scope id being compared with the patient.
        if (value->isUnsupported())
            return std::nullopt;
        if (value->isMalformed())
            return code("dental_core_value_malformed");
    }
    if (isPatientSchema(r.schemaName)) {
        if (r.scopeType != ClinicalResourceScopeType::patient || r.scopeId != r.patientId)
            return code("dental_core_patient_scope_mismatch");
    } else {
        if (r.scopeType != ClinicalResourceScopeType::treatmentPlan)
            return code("dental_core_treatment_plan_scope_mismatch");
        // Both plan schemas require plan_id, so a decoded value has one to compare: scope id "p1"
        // with plan_id "p2" is refused.
        if (value && value->payload().value(QStringLiteral("plan_id")) != JsonValue(r.scopeId))
            return code("dental_core_treatment_plan_scope_mismatch");
    }
    if (value && value->findingEvent() && value->findingEvent()->patientId() != r.patientId)
        return code("dental_core_patient_identity_mismatch");
    return std::nullopt;
}

QString rawText(const JsonObject& doc, const char* key)
{
    const JsonValue& v = doc.value(QString::fromLatin1(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

std::optional<QString> DentalCoreInboundAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isMalformed())
        return code("dental_core_envelope_invalid");
    if (result.isSupported())
        return validate(result.envelope());
    const JsonObject& doc = result.document();
    CoreRecord r;
    r.moduleId = rawText(doc, "module_id");
    r.schemaName = rawText(doc, "schema_name");
    // One match is enough to go on: a core schema under a foreign module must still reach admit to
    // be refused there.
    if (r.moduleId != DentalCoreResourceTypes::moduleId() && !DentalCoreResourceTypes::isReserved(r.schemaName))
        return std::nullopt;
    const JsonValue& version = doc.value(QStringLiteral("schema_version"));
    r.schemaVersion = version.isInteger() ? version.toInteger() : 0;
    r.scopeType = ClinicalResourceScopeTypes::tryParseWire(rawText(doc, "scope_type"));
    r.scopeId = rawText(doc, "scope_id");
    r.patientId = rawText(doc, "patient_id");
    r.eventKind = doc.value(QStringLiteral("event_kind"));
    const JsonValue& payload = doc.value(QStringLiteral("payload"));
    r.payload = payload.isObject() ? payload.toObject() : JsonObject();
    const JsonValue* deleted = doc.find(QStringLiteral("deleted_at"));
    r.tombstone = deleted && !deleted->isNull();
    return admit(r);
}

std::optional<QString> DentalCoreInboundAdmission::validate(const ClinicalResourceEnvelope& e)
{
    CoreRecord r;
    r.moduleId = e.moduleId;
    r.schemaName = e.schemaName;
    r.schemaVersion = e.schemaVersion;
    r.scopeType = e.scope.type;
    r.scopeId = e.scope.id;
    // An absent patient id becomes empty text, the form in which admit recognises a missing
    // identity.
    r.patientId = e.patientId.value_or(QString());
    r.eventKind = JsonValue(e.eventKind);
    r.payload = e.payload;
    r.tombstone = e.isTombstone();
    return admit(r);
}
