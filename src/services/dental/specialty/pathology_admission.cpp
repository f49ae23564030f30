/*
 * Checks pathology records through SpecialtyAdmission, using one member description for both entry
 * points and the code from PathologyCodec as the verdict on the payload.
 */
#include "services/dental/specialty/pathology_admission.h"

#include "services/dental/specialty/pathology_codec.h"

const SpecialtyAdmission::Member& PathologyAdmission::member()
{
    // An accepted payload has no code, so the decoder's code can be returned directly. The false
    // flag means records are claimed by schema name.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("pathology"), QStringLiteral("dental.surgery_pathology"), QStringLiteral("dental.pathology_case_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return PathologyCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> PathologyAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> PathologyAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
