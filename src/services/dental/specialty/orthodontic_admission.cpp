/*
 * Ties the orthodontic codec to the shared specialty checks: both validators hand the same member
 * record to SpecialtyAdmission, which can run the codec through the record's lambda.
 */
#include "services/dental/specialty/orthodontic_admission.h"

#include "services/dental/specialty/orthodontic_codec.h"

const SpecialtyAdmission::Member& OrthodonticAdmission::member()
{
    // The flag is false here but true for endodontic, implant and lab case members, which are
    // claimed by module id.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("orthodontic"), QStringLiteral("dental.orthodontic"), QStringLiteral("dental.orthodontic_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return OrthodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> OrthodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> OrthodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
