#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The first check of the dental admission chain. Answers every envelope that did not decode
// ("dental_core_envelope_invalid"), refuses a core schema under any other module, and checks
// identity, scope and payload of every core record at version 1 whose event kind it knows;
// later versions and unknown kinds are kept as they came. A payload that breaks a rule is
// refused "dental_core_value_malformed" whatever the rule (the reader's own code stays with
// the reader).
class DentalCoreInboundAdmission {
public:
    DentalCoreInboundAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validate(const ClinicalResourceEnvelope& envelope);
};
