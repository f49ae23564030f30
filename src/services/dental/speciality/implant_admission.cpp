/*
 * Describes implant events by prefix, module, schema and codec, and lets SpecialityAdmission do
 * the checks. Both entry points differ only in whether they take a decode result or an envelope.
 */
#include "services/dental/speciality/implant_admission.h"

#include "services/dental/speciality/implant_codec.h"

const SpecialityAdmission::Member& ImplantAdmission::member()
{
    // Initialised once, on first use. The lambda hands on the code of the decode; the decoded
    // payload is dropped.
    static const SpecialityAdmission::Member m{
        QStringLiteral("implant"), QStringLiteral("dental.implant"), QStringLiteral("dental.implant_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return ImplantCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> ImplantAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialityAdmission::validateDecoded(member(), result);
}

std::optional<QString> ImplantAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialityAdmission::validateEnvelope(member(), envelope);
}
