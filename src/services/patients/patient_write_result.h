#pragma once

#include "runtime/json_value.h"

#include <QString>
#include <cstdint>

// What one write of the CSV patient writer returns.
struct PatientWriteResult {
    std::int64_t rowId = 0;
    QString patientId;     // the canonical chart number written
    bool created = false;  // no row under the number or its aliases existed before
    JsonObject payload;    // a copy of the stored row's sync payload
};
