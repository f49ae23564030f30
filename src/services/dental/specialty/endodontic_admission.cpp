/*
 * Ties the endodontic codec to the shared specialty checks: both validators hand the same member
 * record to SpecialtyAdmission, which can run the codec through the record's lambda.
 */
#include "services/dental/specialty/endodontic_admission.h"

#include "services/dental/specialty/endodontic_codec.h"

const SpecialtyAdmission::Member& EndodonticAdmission::member()
{
    // Built on the first call and kept, so the returned reference stays valid between calls.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("endodontic"), QStringLiteral("dental.endodontic"), QStringLiteral("dental.endodontic_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return EndodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> EndodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> EndodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
