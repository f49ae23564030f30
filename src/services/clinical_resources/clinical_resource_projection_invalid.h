#pragma once

#include "runtime/format_error.h"

// A clinical resource projection's source row or recorded state is out of shape. The message is
// the code: "clinical_resource_projection_source_invalid", "_state_invalid" or "_state_missing".
// A restore that meets one is blocked by it, as by ClinicalResourceProjectionUnavailable.
class ClinicalResourceProjectionInvalid : public FormatError {
public:
    explicit ClinicalResourceProjectionInvalid(const char* code) : FormatError(QString::fromLatin1(code)) {}
};
