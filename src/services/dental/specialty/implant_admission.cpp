/*
 * Ties the implant codec to the shared specialty checks: both validators hand the same member
 * record to SpecialtyAdmission, which can run the codec through the record's lambda.
 */
#include "services/dental/specialty/implant_admission.h"

#include "services/dental/specialty/implant_codec.h"

const SpecialtyAdmission::Member& ImplantAdmission::member()
{
    // Built on the first call; later calls return a reference to the same record.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("implant"), QStringLiteral("dental.implant"), QStringLiteral("dental.implant_event.v1"), true,
        [](const ClinicalResourceEnvelope& e) { return ImplantCodec::decode(JsonValue(e.payload)).code; }};
    return m;
}

std::optional<QString> ImplantAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> ImplantAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
