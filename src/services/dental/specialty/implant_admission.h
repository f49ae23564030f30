#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of implant events ("dental.implant_event.v1", patient scope): the specialty
// pattern with the prefix "implant_", claiming typed records by module id "dental.implant", whatever the schema, and the
// ImplantCodec on live payloads.
class ImplantAdmission {
public:
    ImplantAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
