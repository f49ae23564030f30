#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/dental/operations/dental_operations_admission.h"

#include <QString>
#include <optional>

// The admission of operatory records (module "dental.operatories", schema
// "dental.operatory.v1", clinic scope): the operations pattern with the prefix
// "dental_operatory_" and the operatory payload codec. Identifiers are bounded by 128 UTF-8 bytes.
class OperatoryAdmission {
public:
    OperatoryAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
    static const DentalOperationsAdmission::Family& family();
};
