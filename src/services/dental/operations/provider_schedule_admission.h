#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/operations/dental_operations_admission.h"

#include <QString>
#include <optional>

// The admission of provider schedules (module "dental.providers", schema
// "dental.provider_schedule.v1", scoped to the provider): the operations pattern with the prefix
// "dental_provider_schedule_"; identifiers are bounded by 128 code points. The payload's provider
// must be the scope ("dental_provider_schedule_provider_scope_invalid"), and its actor and
// recording instant the envelope's ("dental_provider_schedule_audit_identity_mismatch").
class ProviderScheduleAdmission {
public:
    ProviderScheduleAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const DentalOperationsAdmission::Family& family();
};
