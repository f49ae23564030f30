#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of orthodontic events ("dental.orthodontic_event.v1", patient scope): the specialty
// pattern with the prefix "orthodontic_", claiming typed records by schema name, and the
// OrthodonticCodec on live payloads.
class OrthodonticAdmission {
public:
    OrthodonticAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
