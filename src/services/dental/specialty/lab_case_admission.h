#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/specialty/specialty_admission.h"

#include <QString>
#include <optional>

// The admission of lab case events ("dental.lab_case_event.v1", patient scope): the specialty
// pattern with the prefix "lab_case_", claiming typed records by module id "dental.lab", whatever the schema, and the
// LabCaseCodec on live payloads.
class LabCaseAdmission {
public:
    LabCaseAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const SpecialtyAdmission::Member& member();
};
