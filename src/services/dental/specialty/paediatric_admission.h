#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of paediatric events ("dental.paediatric_event.v1", patient scope): the specialty
// pattern with the prefix "paediatric_", claiming typed records by schema name, and the
// PaediatricCodec on live payloads.
class PaediatricAdmission {
public:
    PaediatricAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
