#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of the ledger entries (module "dental.finance", schema
// "dental.financial_event.v1"): a decode result in, a rejection code or none out; stateless.
//
// An envelope that did not decode is refused "financial_event_envelope_invalid". A record this
// device cannot type must belong to the module ("financial_event_schema_module_mismatch") and be
// of version 2 or later ("financial_event_requires_supported_envelope"); it is then kept as
// opaque. A typed entry of version 1 is never a deleted row, carries a known kind, the patient
// scope and a ledger identity, and its payload is read and must agree with the envelope
// ("financial_event_envelope_payload_mismatch"). Reading errors end as codes (a format error's
// message, an argument error "financial_event_payload_invalid"); other errors propagate.
class FinancialEventAdmission {
public:
    FinancialEventAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static std::optional<QString> validateRaw(const JsonObject& row);
};

// The validator handler of the ledger entries' resource type: the admission itself.
class FinancialEventLifecycle {
public:
    FinancialEventLifecycle() = delete;
    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result)
    {
        return FinancialEventAdmission::validateDecoded(result);
    }
};
