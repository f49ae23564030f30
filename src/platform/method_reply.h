#pragma once

#include "platform/method_value.h"

#include <QString>
#include <optional>

// The answer to one method-channel call: a success with a value, an error with a code,
// an optional message and optional details, or "not implemented" (no handler for the
// channel, or a method the handler does not know).
struct MethodReply {
    enum class Kind { success, error, notImplemented };

    Kind kind = Kind::notImplemented;
    MethodValue value;  // success
    QString errorCode;
    std::optional<QString> errorMessage;
    std::optional<MethodValue> errorDetails;

    static MethodReply success(MethodValue value)
    {
        MethodReply r;
        r.kind = Kind::success;
        r.value = std::move(value);
        return r;
    }
    static MethodReply error(QString code, std::optional<QString> message = std::nullopt,
                             std::optional<MethodValue> details = std::nullopt)
    {
        MethodReply r;
        r.kind = Kind::error;
        r.errorCode = std::move(code);
        r.errorMessage = std::move(message);
        r.errorDetails = std::move(details);
        return r;
    }
    static MethodReply notImplemented() { return MethodReply(); }

    bool isSuccess() const noexcept { return kind == Kind::success; }
    bool isError() const noexcept { return kind == Kind::error; }
    bool isNotImplemented() const noexcept { return kind == Kind::notImplemented; }
};
