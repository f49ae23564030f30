/*
 * Lets SpecialityAdmission check prosthodontic events, given as a decode result or as an envelope,
 * against one member description. That description also carries the call into ProsthodonticCodec.
 */
#include "services/dental/speciality/prosthodontic_admission.h"

#include "services/dental/speciality/prosthodontic_codec.h"

const SpecialityAdmission::Member& ProsthodonticAdmission::member()
{
    // A local static, so it is set up once and outlives the reference returned. The codec's result
    // is reduced to its code.
    static const SpecialityAdmission::Member m{
        QStringLiteral("prosthodontic"), QStringLiteral("dental.prosthodontic"), QStringLiteral("dental.prosthodontic_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return ProsthodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> ProsthodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> ProsthodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
