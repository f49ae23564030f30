#pragma once

#include "runtime/halvyra_error.h"

// The registry's answer to a prepare or seal call, or this device's request, is out of form;
// the code names the part ("prepare.request", "result.keys", "intent_digest", ...). Its text
// never carries the code.
class RegistryActionIntentInvalid : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "RegistryActionIntentInvalid"; }
    static QString text() { return QStringLiteral("RegistryActionIntentInvalid()"); }
};
