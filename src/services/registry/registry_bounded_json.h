#pragma once

#include "services/registry/registry_bounded_json_object.h"

#include <QByteArrayView>
#include <cstdint>

// Reads untrusted JSON from the hosted registry and from token parts (access
// token payloads, authority claims, key sets, RPC replies) and other bounded
// JSON, in three passes over the same bytes: the wire preflight (size, depth,
// tokens, string bytes, UTF-8 and escapes), a byte scanner that checks the
// grammar skeleton, refuses a member repeated within any one object and can
// capture one top-level member's raw bytes, and the plain reader that builds the
// values. Only the top level of a result is frozen; nested values are the
// reader's own. Every failure is a FormatError: the preflight's "sync_json_"
// codes, the scanner's "registry_json..." and "duplicate_json_key" codes, and
// the reader's "json_" codes pass through unchanged. Stateless; any thread.
class RegistryBoundedJson {
public:
    static constexpr std::int64_t RawMemberMaxInput = 12'288;
    static constexpr int RawMemberMaxDepth = 8;
    static constexpr std::int64_t RawMemberMaxStructuralTokens = 1'024;
    static constexpr std::int64_t RawMemberMaxStringBytes = 4'608;
    static constexpr std::int64_t RawMemberMaxLength = 4'608;
    static constexpr const char* RawMemberName = "hv_registry_authority_v1";

    static JsonObject decodeObject(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                   std::int64_t maxStringBytes, std::int64_t maxStructuralTokens);
    static JsonArray decodeArray(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                 std::int64_t maxStringBytes, std::int64_t maxStructuralTokens);
    // Fixed limits above; captures the top-level member "hv_registry_authority_v1".
    static RegistryBoundedJsonObject decodeObjectWithRawMember(QByteArrayView bytes);

private:
    static JsonValue decodeChecked(QByteArrayView bytes, std::int64_t maxBytes, int maxDepth,
                                   std::int64_t maxStringBytes, std::int64_t maxStructuralTokens);
    static JsonValue parse(QByteArrayView bytes, int maxDepth);
    static JsonObject frozenTopObject(const JsonValue& parsed);
};
