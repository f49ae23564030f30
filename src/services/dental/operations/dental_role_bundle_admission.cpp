/*
 * Binds role bundles to the shared operations admission by describing them as one Family, built on
 * first use and then reused. Both validators pass that description on and add no rules of their
 * own.
 */
#include "services/dental/operations/dental_role_bundle_admission.h"

#include "services/dental/operations/dental_role_bundle_codec.h"

const DentalOperationsAdmission::Family& DentalRoleBundleAdmission::family()
{
    // The initializers are positional: the first true is identifiersByCodePoints, the false is
    // providerScope and the last true is bundleLifecycle.
    static const DentalOperationsAdmission::Family f{
        QStringLiteral("dental_role_bundle_"), QStringLiteral("dental.operations"), QStringLiteral("dental.role_bundle.v1"),
        true, false,
        [](const ClinicalResourceEnvelope& e) -> DentalOperationsAdmission::Payload {
            const DentalRoleBundleCodec::Result r = DentalRoleBundleCodec::decode(JsonValue(e.payload));
            // On rejection active keeps its default of true, which has no effect because
            // validateEnvelope returns the code first.
            if (!r.accepted())
                return {r.code};
            return {std::nullopt, r.bundle->active()};
        },
        true};
    return f;
}

std::optional<QString> DentalRoleBundleAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return DentalOperationsAdmission::validateDecoded(family(), result);
}

std::optional<QString> DentalRoleBundleAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return DentalOperationsAdmission::validateEnvelope(family(), envelope);
}
