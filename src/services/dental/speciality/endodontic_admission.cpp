/*
 * Ties the endodontic event schema to its module and codec, and leaves the checking to
 * SpecialityAdmission. Both validate methods pass the same member description, so decoded results
 * and envelopes are judged against one set of values.
 */
#include "services/dental/speciality/endodontic_admission.h"

#include "services/dental/speciality/endodontic_codec.h"

const SpecialityAdmission::Member& EndodonticAdmission::member()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const SpecialityAdmission::Member m{
        QStringLiteral("endodontic"), QStringLiteral("dental.endodontic"), QStringLiteral("dental.endodontic_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return EndodonticCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> EndodonticAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> EndodonticAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
