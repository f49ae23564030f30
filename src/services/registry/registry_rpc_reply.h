#pragma once

#include "runtime/instant.h"
#include "runtime/json_value.h"

#include <QStringList>
#include <optional>

// The registry's reply envelope, checked strictly: an object of exactly
// "protocol_version" (the integer 2), "server_time" (a registry UTC time text) and
// either "result" (an object) or "error" (an object of exactly "code"), at most
// 16,384 bytes as JSON. A known error code throws RegistryAuthorizationDenied(code);
// everything else out of shape throws RegistrySessionInvalid with the part's code:
// "response", "response.keys", "server_time", "protocol_version", "error",
// "error.keys", "error.code", "result", "result.keys".
class RegistryRpcReply {
public:
    static constexpr qsizetype MaxBytes = 16'384;

    struct Decoded {
        Instant serverTime;
        JsonObject result;
    };

    // With `expectedMembers`, the result must have exactly those members (any order).
    static Decoded decode(const JsonValue& reply, const std::optional<QStringList>& expectedMembers = std::nullopt);
};
