#pragma once

#include "runtime/halvyra_error.h"

// A restore of the clinic database is running: the database is not opened, and work that
// would touch it waits for a later attempt.
class ClinicRestoreInProgressException : public HalvyraError {
public:
    ClinicRestoreInProgressException() : HalvyraError(QStringLiteral("ClinicRestoreInProgressException")) {}
    const char* typeName() const noexcept override { return "ClinicRestoreInProgressException"; }
};
