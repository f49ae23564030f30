/*
 * Decides whether a decoded record belongs to a given family and, if so, checks it.
 * validateDecoded filters and then calls validateEnvelope, which applies the shared rules before
 * the family's own payload function. No value means either accepted or not claimed.
 */
#include "services/dental/specialty/specialty_admission.h"

#include "services/patient_number.h"

std::optional<QString> SpecialtyAdmission::validateDecoded(const Member& member, const ClinicalResourceDecodeResult& result)
{
    if (!result.isSupported())
        return std::nullopt;
    const ClinicalResourceEnvelope& envelope = result.envelope();
    // A family that claims by module also catches its module's records of other schemas, which
    // validateEnvelope then refuses as "_schema_unavailable".
    const bool claimed = member.claimsByModule ? envelope.moduleId == member.moduleId
                                               : envelope.schemaName == member.schemaName;
    if (!claimed)
        return std::nullopt;
    return validateEnvelope(member, envelope);
}

std::optional<QString> SpecialtyAdmission::validateEnvelope(const Member& member, const ClinicalResourceEnvelope& envelope)
{
    if (envelope.schemaName != member.schemaName)
        return member.prefix + QStringLiteral("_schema_unavailable");
    if (!hasCanonicalPatientScope(envelope))
        return member.prefix + QStringLiteral("_patient_scope_invalid");
    // The scope rule above binds tombstones too; the payload function is not called for them.
    if (envelope.isTombstone()) {
        if (!envelope.payload.isEmpty())
            return member.prefix + QStringLiteral("_tombstone_invalid");
        return std::nullopt;
    }
    return member.payload(envelope);
}

bool SpecialtyAdmission::hasCanonicalPatientScope(const ClinicalResourceEnvelope& envelope)
{
    // patientId is tested for a value before the later terms dereference it, so the order must
    // stay.
    return envelope.scope.type == ClinicalResourceScopeType::patient && envelope.patientId
        && !envelope.patientId->isEmpty() && envelope.scope.id == *envelope.patientId
        && PatientNumber::canonical(*envelope.patientId) == *envelope.patientId;
}
