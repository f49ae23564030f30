#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/operations/dental_operations_admission.h"

#include <QString>
#include <optional>

// The admission of provider profiles (module "dental.providers", schema
// "dental.provider_profile.v1", scoped to the clinic): the operations pattern with the prefix
// "dental_provider_profile_"; identifiers are bounded by 128 UTF-8 bytes. The profile's own id is
// not compared with any envelope field; a raw schedule record of the module is not its concern.
class ProviderProfileAdmission {
public:
    ProviderProfileAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const DentalOperationsAdmission::Family& family();
};
