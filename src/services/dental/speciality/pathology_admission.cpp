/*
 * Supplies the pathology description that SpecialityAdmission uses to check a decode result or an
 * envelope. The payload check runs PathologyCodec and keeps its code alone.
 */
#include "services/dental/speciality/pathology_admission.h"

#include "services/dental/speciality/pathology_codec.h"

const SpecialityAdmission::Member& PathologyAdmission::member()
{
    // The module is the one surgical events name as well; the schema is what tells the two apart,
    // so they must stay different.
    static const SpecialityAdmission::Member m{
        QStringLiteral("pathology"), QStringLiteral("dental.surgery_pathology"), QStringLiteral("dental.pathology_case_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return PathologyCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> PathologyAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> PathologyAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
