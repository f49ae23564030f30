/*
 * Describes orthodontic events for the shared checks of SpecialityAdmission: the validate methods
 * add the member description to their input and return the answer unchanged. The payload itself is
 * judged by OrthodonticCodec.
 */
#include "services/dental/speciality/orthodontic_admission.h"

#include "services/dental/speciality/orthodontic_codec.h"

const SpecialityAdmission::Member& OrthodonticAdmission::member()
{
    // One instance serves every call; it is created when member is first called.
    static const SpecialityAdmission::Member m{
        QStringLiteral("orthodontic"), QStringLiteral("dental.orthodontic"), QStringLiteral("dental.orthodontic_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return OrthodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> OrthodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> OrthodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
