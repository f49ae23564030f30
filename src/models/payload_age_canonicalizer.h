#pragma once

#include "runtime/json_value.h"

#include <memory>

// The sync payload contract's canonical age, which the bill map uses for
// "patientAge": null for null or blank text, the integer of a non-negative integer
// or of a text of ASCII digits; anything else fails with the contract's
// FormatError. The sync event core provides it (install at start); asking before
// that fails with the state error "payload_age_contract_unavailable".
class PayloadAgeCanonicalizer {
public:
    virtual ~PayloadAgeCanonicalizer() = default;
    virtual JsonValue canonicalAge(const JsonValue& value) const = 0;

    static void install(std::shared_ptr<const PayloadAgeCanonicalizer> canonicalizer);
    static std::shared_ptr<const PayloadAgeCanonicalizer> installed();
};
