#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of the finance estimate records (module "dental.finance", schema
// "dental.estimate_snapshot.v1"): a decode result in, a rejection code or none out; stateless.
//
// An envelope that did not decode is refused "finance_estimate_envelope_invalid". A record this
// device cannot type must belong to the module ("finance_estimate_schema_module_mismatch") and
// be of a version after the three typed ones ("finance_estimate_requires_supported_envelope");
// it is then kept as opaque. A typed record of versions 1 to 3 meets, in order: the module, no
// deleted row, a known kind, the patient scope, a root identity, the payload's own identity,
// the link shape of its kind, the payload reader, the snapshot version and the acknowledgement's
// binding to the record. Records of other schemas are not this check's concern.
class FinanceEstimateAdmission {
public:
    FinanceEstimateAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static std::optional<QString> validateRaw(const JsonObject& row);
};

// The validator handler of the estimate records' resource type: the admission itself.
class FinanceEstimateLifecycle {
public:
    FinanceEstimateLifecycle() = delete;
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result)
    {
        return FinanceEstimateAdmission::validateDecoded(result);
    }
};
