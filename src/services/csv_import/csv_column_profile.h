#pragma once

#include "services/csv_import/patient_value_kind.h"

#include <array>

// The shares (0 to 1) of a column's sampled values that look like each value kind,
// indexed by PatientValueKind. A column without sampled values has every share 0.
struct CsvColumnProfile {
    std::array<double, 10> shares = {};

    double share(PatientValueKind kind) const { return shares[static_cast<std::size_t>(kind)]; }
};
