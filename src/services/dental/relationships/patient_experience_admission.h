#pragma once

#include "runtime/json_value.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of the records of module "dental.relationships" (relationships and guardian
// authorities in a household's scope, named by the relationship; financial guarantors in a
// financial account's scope, named by the fact): a decode result in, a rejection code or none
// out; stateless. An envelope that did not decode keeps its own code. A record of the three
// schemas that this device cannot type needs a known event kind
// ("patient_experience_event_unsupported") and is kept as opaque. A typed one meets the envelope
// rules ("patient_experience_envelope_invalid", "patient_experience_patient_required"), the
// tombstone rules or, live, its payload codec and its agreement with the envelope. Records of
// other modules are not this check's concern, even under one of the three schema names.
class PatientExperienceAdmission {
public:
    PatientExperienceAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateStructure(const ClinicalResourceEnvelope& envelope);
    static bool isRelationshipIdentifier(const QString& text);
};
