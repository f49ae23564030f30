/*
 * Checks paediatric records by handing one shared member description to SpecialtyAdmission. The
 * check in that description decodes the payload first and then compares the guardian with the
 * envelope's patient.
 */
#include "services/dental/specialty/paediatric_admission.h"

#include "services/dental/specialty/paediatric_codec.h"

const SpecialtyAdmission::Member& PaediatricAdmission::member()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const SpecialtyAdmission::Member m{
        QStringLiteral("paediatric"), QStringLiteral("dental.paediatric"), QStringLiteral("dental.paediatric_event.v1"), false,
        [](const ClinicalResourceEnvelope& e) -> std::optional<QString> {
            const PaediatricPayloadResult r = PaediatricCodec::decode(JsonValue(e.payload));
            // The payload is dereferenced below, so a refusal has to leave first.
            if (!r.accepted())
                return r.code;
            // A child is not their own guardian.
            if (r.payload->guardianPatientId && e.patientId && *r.payload->guardianPatientId == *e.patientId)
                return QStringLiteral("paediatric_guardian_is_patient");
            return std::nullopt;
        }};
    return m;
}

std::optional<QString> PaediatricAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return SpecialtyAdmission::validateDecoded(member(), result);
}

std::optional<QString> PaediatricAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return SpecialtyAdmission::validateEnvelope(member(), envelope);
}
