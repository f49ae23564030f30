#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of prosthodontic events ("dental.prosthodontic_event.v1", patient scope): the specialty
// pattern with the prefix "prosthodontic_", claiming typed records by module id "dental.prosthodontic", whatever the schema, and the
// ProsthodonticCodec on live payloads.
class ProsthodonticAdmission {
public:
    ProsthodonticAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
