#pragma once

#include "runtime/halvyra_error.h"

// A disk has too little free space for the operation that was asked for.
class ClinicStorageInsufficient : public HalvyraError {
public:
    ClinicStorageInsufficient() : HalvyraError(QStringLiteral("Not enough free space for this operation.")) {}
    const char* typeName() const noexcept override { return "ClinicStorageInsufficient"; }
};
