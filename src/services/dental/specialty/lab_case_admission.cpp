/*
 * Ties the lab case codec to the shared specialty checks: both validators hand the same member
 * record to SpecialtyAdmission, which can run the codec through the record's lambda.
 */
#include "services/dental/specialty/lab_case_admission.h"

#include "services/dental/specialty/lab_case_codec.h"

const SpecialtyAdmission::Member& LabCaseAdmission::member()
{
    // The prefix "lab_case" and the module id "dental.lab" differ, so neither can be derived from
    // the other.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("lab_case"), QStringLiteral("dental.lab"), QStringLiteral("dental.lab_case_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return LabCaseCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> LabCaseAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> LabCaseAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
