#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of endodontic events ("dental.endodontic_event.v1", patient scope): the specialty
// pattern with the prefix "endodontic_", claiming typed records by module id "dental.endodontic", whatever the schema, and the
// EndodonticCodec on live payloads.
class EndodonticAdmission {
public:
    EndodonticAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
