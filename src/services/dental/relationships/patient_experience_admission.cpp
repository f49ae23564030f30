/*
 * Judges a decoded clinical record and answers with a rejection code, or with none when it has no
 * objection. validateDecoded separates malformed, untyped and typed results, and passes typed
 * records of this module to validateStructure. There the envelope is checked first, then either
 * the tombstone rules or the function for the record's kind. Each of those functions compares the
 * envelope with the raw payload, runs the payload codec, and compares the decoded value with the
 * envelope again. The first failing test decides the code.
 */
#include "services/dental/relationships/patient_experience_admission.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/dental/finance/finance_value.h"
#include "services/dental/relationships/financial_guarantor_codec.h"
#include "services/dental/relationships/guardian_authority_codec.h"
#include "services/dental/relationships/patient_experience_resource_types.h"
#include "services/dental/relationships/patient_experience_value_bounds.h"
#include "services/dental/relationships/patient_relationship_codec.h"

namespace {

using Types = PatientExperienceResourceTypes;
using Kind = PatientExperienceResourceKind;

// Returns an optional so that it can stand opposite std::nullopt in the conditional expressions
// below.
std::optional<QString> code(const char* text)
{
    return QString::fromLatin1(text);
}

bool formattable(Instant instant)
{
    // The formatted text is dropped; the call is made only to learn whether the instant can be
    // written as a timestamp.
    try {
        ClinicalResourceCodec::formatTimestamp(instant);
        return true;
    } catch (const FormatError&) {
        return false;
    }
}

std::optional<QString> envelopeStructure(const ClinicalResourceEnvelope& e, Kind kind)
{
    // The scope id follows the kind: a financial account is named by a plain identifier, a
    // household scope by a relationship id. An absent deletedAt passes, but a present one must be
    // formattable.
    const bool valid = e.moduleId == Types::ModuleId && e.schemaVersion == 1 && FinanceValue::isIdentifier(e.id)
                       && FinanceValue::isIdentifier(e.tenantNamespace)
                       && (kind == Kind::financialGuarantor ? FinanceValue::isIdentifier(e.scope.id)
                                                            : PatientExperienceValueBounds::isRelationshipId(e.scope.id))
                       && FinanceValue::isIdentifier(e.actorUserId) && FinanceValue::isIdentifier(e.actorDeviceId)
                       && formattable(e.createdAt) && formattable(e.recordedAt)
                       && (!e.deletedAt || formattable(*e.deletedAt));
    if (!valid)
        return code("patient_experience_envelope_invalid");
    // The record functions below dereference e.patientId without testing it, so they may run only
    // after this check has passed.
    if (!e.patientId || !FinanceValue::isIdentifier(*e.patientId))
        return code("patient_experience_patient_required");
    return std::nullopt;
}

std::optional<QString> rawText(const JsonObject& payload, const char* key)
{
    return FinanceValue::text(payload, QString::fromLatin1(key));
}

std::optional<QString> relationshipRecord(const ClinicalResourceEnvelope& e)
{
    const std::optional<QString> failed = code("patient_experience_relationship_scope_invalid");
    // A missing event_id compares unequal to e.id and is refused. As this runs before the codec, a
    // record that disagrees with its envelope gets the scope code even if its payload is also
    // malformed.
    if (e.scope.type != ClinicalResourceScopeType::household || rawText(e.payload, "event_id") != e.id
        || e.patientId != rawText(e.payload, "source_patient_id"))
        return failed;
    const PatientRelationshipDecoded decoded = PatientRelationshipCodec::decode(e.eventKind, JsonValue(e.payload));
    if (decoded.isMalformed())
        return decoded.code();
    // A typed live record with an unsupported payload is rejected, unlike the untyped records that
    // validateDecoded lets through.
    if (decoded.isUnsupported())
        return code("patient_experience_relationship_payload_unsupported");
    const PatientRelationship& r = decoded.value().relationship;
    if (r.relationshipId.text() != e.scope.id || r.sourcePatientId != *e.patientId)
        return failed;
    return std::nullopt;
}

std::optional<QString> guardianRecord(const ClinicalResourceEnvelope& e)
{
    const std::optional<QString> failed = code("patient_experience_guardian_scope_invalid");
    if (e.scope.type != ClinicalResourceScopeType::household || rawText(e.payload, "authority_id") != e.id
        || e.patientId != rawText(e.payload, "patient_id"))
        return failed;
    const GuardianAuthorityDecoded decoded = GuardianAuthorityCodec::decode(JsonValue(e.payload));
    if (decoded.isMalformed())
        return decoded.code();
    if (decoded.isUnsupported())
        return code("patient_experience_guardian_payload_unsupported");
    const GuardianAuthority& a = decoded.value();
    // The codec has already tied the relationship id to both the patient and the guardian, so
    // matching it with the scope binds the guardian to the scope as well.
    if (a.relationshipId.text() != e.scope.id || a.patientId != *e.patientId)
        return failed;
    return std::nullopt;
}

std::optional<QString> financialRecord(const ClinicalResourceEnvelope& e)
{
    const std::optional<QString> failed = code("patient_experience_financial_scope_invalid");
    // Unlike the other two kinds, e.id is not compared with the payload. The fact id need only be
    // present here and is matched with e.scope.id after decoding.
    if (e.scope.type != ClinicalResourceScopeType::financialAccount || !rawText(e.payload, "fact_id")
        || e.patientId != rawText(e.payload, "patient_id"))
        return failed;
    const FinancialGuarantorDecoded decoded = FinancialGuarantorCodec::decode(JsonValue(e.payload));
    if (decoded.isMalformed())
        return decoded.code();
    if (decoded.isUnsupported())
        return code("patient_experience_financial_payload_unsupported");
    // The financial account is named by the fact.
    if (decoded.value().factId != e.scope.id || decoded.value().patientId != *e.patientId)
        return failed;
    return std::nullopt;
}

} // namespace

bool PatientExperienceAdmission::isRelationshipIdentifier(const QString& text)
{
    return PatientExperienceValueBounds::isRelationshipId(text);
}

std::optional<QString> PatientExperienceAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    if (result.isMalformed())
        return result.code();
    if (result.isUnsupported()) {
        // There is no typed envelope in this case, so the names are read from the raw document. A
        // row of another module, or one without a reserved schema name, passes without objection.
        const JsonObject& row = result.document();
        const std::optional<QString> schema = FinanceValue::text(row, QStringLiteral("schema_name"));
        if (FinanceValue::text(row, QStringLiteral("module_id")) != Types::ModuleId || !schema || !Types::isReserved(*schema))
            return std::nullopt;
        const std::optional<QString> kind = FinanceValue::text(row, QStringLiteral("event_kind"));
        if (!kind || !Types::isKnownEventKind(*kind))
            return code("patient_experience_event_unsupported");
        // No code means the row may be kept although this device cannot type it.
        return std::nullopt;
    }
    const ClinicalResourceEnvelope& e = result.envelope();
    if (e.moduleId != Types::ModuleId || !Types::isReserved(e.schemaName))
        return std::nullopt;
    return validateStructure(e);
}

std::optional<QString> PatientExperienceAdmission::validateStructure(const ClinicalResourceEnvelope& e)
{
    // A direct caller may bring any schema name. One without a kind is refused here, whereas
    // validateDecoded passes over names that are not reserved.
    const std::optional<Kind> kind = Types::kindOf(e.schemaName);
    if (!kind)
        return code("patient_experience_envelope_invalid");
    if (std::optional<QString> refused = envelopeStructure(e, *kind))
        return refused;
    // Tombstones must be handled before the record functions, which expect a filled payload. With
    // both a payload and an unknown event kind, the payload code is the one reported.
    if (e.isTombstone()) {
        if (!e.payload.isEmpty())
            return code("patient_experience_tombstone_payload_invalid");
        if (!Types::isKnownEventKind(e.eventKind))
            return code("patient_experience_event_unsupported");
        if (*kind == Kind::financialGuarantor)
            return e.scope.type == ClinicalResourceScopeType::financialAccount
                       ? std::nullopt
                       : code("patient_experience_financial_scope_invalid");
        // Relationship and guardian tombstones share this code, while their live records each have
        // a scope code of their own.
        return e.scope.type == ClinicalResourceScopeType::household ? std::nullopt
                                                                     : code("patient_experience_household_scope_invalid");
    }
    if (!Types::isKnownEventKind(e.eventKind))
        return code("patient_experience_event_unsupported");
    // A new kind needs a case here; without one its live records would reach the last return and
    // be admitted on the envelope checks alone.
    switch (*kind) {
    case Kind::relationship: return relationshipRecord(e);
    case Kind::guardianAuthority: return guardianRecord(e);
    case Kind::financialGuarantor: return financialRecord(e);
    }
    return std::nullopt;
}
