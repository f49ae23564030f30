/*
 * Describes operatory records to DentalOperationsAdmission, which runs the shared checks; both
 * entry points pass it the same family.
 */
#include "services/dental/operations/operatory_admission.h"

#include "services/dental/operations/operatory_codec.h"

// Built once, on first use, and handed out by reference afterwards.
const DentalOperationsAdmission::Family& OperatoryAdmission::family()
{
    static const DentalOperationsAdmission::Family f{
        QStringLiteral("dental_operatory_"), QStringLiteral("dental.operatories"), QStringLiteral("dental.operatory.v1"),
        false, false,
        [](const ClinicalResourceEnvelope& e) -> DentalOperationsAdmission::Payload {
            // A payload that fails to decode yields its code. One that decodes yields no code and
            // its active flag, so an inactive operatory is not refused here.
            const OperatoryCodec::Result r = OperatoryCodec::decode(JsonValue(e.payload));
            if (!r.accepted())
                return {r.code};
            return {std::nullopt, r.operatory->active()};
        },
        false};
    return f;
}

std::optional<QString> OperatoryAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return DentalOperationsAdmission::validateDecoded(family(), result);
}

std::optional<QString> OperatoryAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return DentalOperationsAdmission::validateEnvelope(family(), envelope);
}
