#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/operations/dental_operations_admission.h"

#include <QString>
#include <optional>

// The admission of role bundles (module "dental.operations", schema "dental.role_bundle.v1",
// clinic scope): the operations pattern with the prefix "dental_role_bundle_", identifiers of at
// most 128 code points, a bundle made inactive only by its archive, and tombstones checked only
// for an empty payload. It is the validator of its resource type; the admission chain does not
// call it.
class DentalRoleBundleAdmission {
public:
    DentalRoleBundleAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const DentalOperationsAdmission::Family& family();
};
