/*
 * Describes provider schedules to DentalOperationsAdmission and adds the checks that tie a payload
 * to its envelope. Both entry points pass on the same family, built once on first use.
 */
#include "services/dental/operations/provider_schedule_admission.h"

#include "services/dental/operations/provider_schedule_codec.h"

const DentalOperationsAdmission::Family& ProviderScheduleAdmission::family()
{
    static const DentalOperationsAdmission::Family f{
        QStringLiteral("dental_provider_schedule_"), QStringLiteral("dental.providers"),
        QStringLiteral("dental.provider_schedule.v1"), true, true,
        [](const ClinicalResourceEnvelope& e) -> DentalOperationsAdmission::Payload {
            // The steps run in order: decoding, then scope, then audit identity. A schedule with
            // both the wrong provider and the wrong actor therefore reports the scope code.
            const ProviderScheduleCodec::Result r = ProviderScheduleCodec::decode(JsonValue(e.payload));
            if (!r.accepted())
                return {r.code};
            if (r.schedule->providerId() != e.scope.id)
                return {QStringLiteral("dental_provider_schedule_provider_scope_invalid")};
            // One difference is enough: the right actor with another recording instant is still a
            // mismatch.
            if (r.schedule->actorUserId() != e.actorUserId || r.schedule->recordedAt() != e.recordedAt)
                return {QStringLiteral("dental_provider_schedule_audit_identity_mismatch")};
            // Having no code means accepted; the active flag is passed on and an inactive schedule
            // is not refused here.
            return {std::nullopt, r.schedule->active()};
        },
        false};
    return f;
}

std::optional<QString> ProviderScheduleAdmission::validateDecoded(const ClinicalResourceDecodeResult& result)
{
    return DentalOperationsAdmission::validateDecoded(family(), result);
}

std::optional<QString> ProviderScheduleAdmission::validateEnvelope(const ClinicalResourceEnvelope& envelope)
{
    return DentalOperationsAdmission::validateEnvelope(family(), envelope);
}
