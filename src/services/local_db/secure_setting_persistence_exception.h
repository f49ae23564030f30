#pragma once

#include "runtime/halvyra_error.h"

// A secure setting was not written, did not read back as written, or has older copies
// that disagree. Nothing was changed that the caller could rely on.
class SecureSettingPersistenceException : public HalvyraError {
public:
    SecureSettingPersistenceException() : HalvyraError(QStringLiteral("Secure setting could not be persisted.")) {}
    const char* typeName() const noexcept override { return "SecureSettingPersistenceException"; }
};
