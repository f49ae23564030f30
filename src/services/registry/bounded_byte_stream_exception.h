#pragma once

#include "runtime/halvyra_error.h"

// A byte stream went over its bound, or its bound or declared length was
// invalid; the message is the caller's code (or "content_stream_limit_invalid").
class BoundedByteStreamException : public HalvyraError {
public:
    using HalvyraError::HalvyraError;
    const char* typeName() const noexcept override { return "BoundedByteStreamException"; }
};
