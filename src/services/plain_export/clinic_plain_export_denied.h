#pragma once

#include "runtime/halvyra_error.h"

// The whole-clinic export was refused because the signed-in staff user is missing, inactive,
// not a doctor, or not the doctor who started it.
class ClinicPlainExportDenied : public HalvyraError {
public:
    ClinicPlainExportDenied() : HalvyraError(QStringLiteral("ClinicPlainExportDenied")) {}
    const char* typeName() const noexcept override { return "ClinicPlainExportDenied"; }
};
