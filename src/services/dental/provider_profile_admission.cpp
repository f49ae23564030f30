/*
 * Binds provider profiles to the shared dental admission check by describing them as a family,
 * which both validate functions pass on with the record.
 */
#include "services/dental/provider_profile_admission.h"

#include "services/dental/provider_profile_codec.h"

const DentalOperationsAdmission::Family& ProviderProfileAdmission::family()
{
    static const DentalOperationsAdmission::Family f{
        QStringLiteral("dental_provider_profile_"), QStringLiteral("dental.providers"),
        QStringLiteral("dental.provider_profile.v1"), false, false,
        [](const ClinicalResourceEnvelope& e) -> DentalOperationsAdmission::Payload {
            // The strict decode decides admission: a refusal passes on its code, while an accepted
            // profile gives no code and reports its active flag.
            const ProviderProfileCodec::Result r = ProviderProfileCodec::decode(JsonValue(e.payload));
            if (!r.accepted())
                return {r.code};
            return {std::nullopt, r.profile->active()};
        },
        false};
    return f;
}

std::optional<QString> ProviderProfileAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return DentalOperationsAdmission::validateDecoded(family(), result);
}

std::optional<QString> ProviderProfileAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return DentalOperationsAdmission::validateEnvelope(family(), envelope);
}
