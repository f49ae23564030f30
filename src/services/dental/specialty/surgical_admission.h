#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of surgical events ("dental.surgical_event.v1", patient scope): the specialty
// pattern with the prefix "surgical_", claiming typed records by schema name, and the
// SurgicalCodec on live payloads.
class SurgicalAdmission {
public:
    SurgicalAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
