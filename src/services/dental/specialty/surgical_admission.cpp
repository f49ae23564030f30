/*
 * Gives the shared SpecialtyAdmission checks the one description they need for surgical records;
 * both validators pass it on unchanged, so the admission rules themselves sit in
 * SpecialtyAdmission.
 */
#include "services/dental/specialty/surgical_admission.h"

#include "services/dental/specialty/surgical_codec.h"

const SpecialtyAdmission::Member& SurgicalAdmission::member()
{
    // Built on the first call and shared afterwards; its lambda keeps just the decoder's code.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("surgical"), QStringLiteral("dental.surgery_pathology"), QStringLiteral("dental.surgical_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) { return SurgicalCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> SurgicalAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> SurgicalAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
