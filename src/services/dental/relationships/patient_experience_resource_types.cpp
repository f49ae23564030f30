/*
 * Maps a schema name to its record kind by exact, case-sensitive comparison. A name that matches
 * none gives no kind, which isReserved reads as not reserved; event kinds are compared the same
 * way.
 */
#include "services/dental/relationships/patient_experience_resource_types.h"

std::optional<PatientExperienceResourceKind> PatientExperienceResourceTypes::kindOf(const QString& schemaName)
{
    if (schemaName == RelationshipSchema)
        return PatientExperienceResourceKind::relationship;
    if (schemaName == GuardianSchema)
        return PatientExperienceResourceKind::guardianAuthority;
    if (schemaName == FinancialSchema)
        return PatientExperienceResourceKind::financialGuarantor;
    return std::nullopt;
}

bool PatientExperienceResourceTypes::isKnownEventKind(const QString& kind)
{
    return kind == u"recorded" || kind == u"corrected" || kind == u"entered_in_error";
}
