#pragma once

#include "runtime/state_error.h"

// A compare-and-set step of the filing intents found the row, the store's scope or a queue row
// other than the operation read. Carries no detail; raised inside the caller's transaction, it
// rolls the whole step back.
class ClinicalMediaFilingConflict : public StateError {
public:
    ClinicalMediaFilingConflict() : StateError(QStringLiteral("ClinicalMediaFilingConflict")) {}
    const char* typeName() const noexcept override { return "ClinicalMediaFilingConflict"; }
};
