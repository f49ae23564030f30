/*
 * Checks prosthodontic records through SpecialtyAdmission, with one member description behind both
 * entry points and ProsthodonticCodec judging the payload.
 */
#include "services/dental/specialty/prosthodontic_admission.h"

#include "services/dental/specialty/prosthodontic_codec.h"

const SpecialtyAdmission::Member& ProsthodonticAdmission::member()
{
    // The true flag claims records by module id, so one with another schema under this module is
    // still judged here and not passed over.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("prosthodontic"), QStringLiteral("dental.prosthodontic"), QStringLiteral("dental.prosthodontic_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return ProsthodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> ProsthodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> ProsthodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
