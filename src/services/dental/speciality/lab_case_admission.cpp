/*
 * Connects lab case events to LabCaseCodec through one member description, which both validate
 * methods pass to SpecialityAdmission together with their input.
 */
#include "services/dental/speciality/lab_case_admission.h"

#include "services/dental/speciality/lab_case_codec.h"

const SpecialityAdmission::Member& LabCaseAdmission::member()
{
    // The lambda returns the codec's rejection code, and none when the payload is accepted. The
    // values are matched by position, so their order matters.
    static const SpecialityAdmission::Member m{
        QStringLiteral("lab_case"), QStringLiteral("dental.lab"), QStringLiteral("dental.lab_case_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return LabCaseCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> LabCaseAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> LabCaseAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
