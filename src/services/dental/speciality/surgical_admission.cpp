/*
 * Routes surgical events to the checks of SpecialityAdmission, with SurgicalCodec judging the
 * payload. Both validate methods rely on the same description, so a change to it affects both.
 */
#include "services/dental/speciality/surgical_admission.h"

#include "services/dental/speciality/surgical_codec.h"

const SpecialityAdmission::Member& SurgicalAdmission::member()
{
    // Shares its module name with the pathology events but has its own schema. Created on first
    // use and then reused.
    static const SpecialityAdmission::Member m{
        QStringLiteral("surgical"), QStringLiteral("dental.surgery_pathology"), QStringLiteral("dental.surgical_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return SurgicalCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> SurgicalAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> SurgicalAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
