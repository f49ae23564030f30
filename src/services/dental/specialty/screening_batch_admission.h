#pragma once

#include "services/clinical_resources/clinical_resource_decode_result.h"

#include <QString>
#include <optional>

// The admission of screening batches and their entry events (module "dental.paediatric",
// clinic scope, no patient): a batch is a recorded root record; an entry event is a child of
// the batch its payload names, and a correction or retraction of one points back to it
// through its correction or supersession id and its single reference id, with an audited
// reason. Only typed records of the two schemas are claimed.
class ScreeningBatchAdmission {
public:
    ScreeningBatchAdmission() = delete;

    static std::optional<QString> validateDecoded(const ClinicalResourceDecodeResult& result);
    static std::optional<QString> validateEnvelope(const ClinicalResourceEnvelope& envelope);
};
