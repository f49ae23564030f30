/*
 * Checks a reply envelope from the outside in and either returns the server time and result or
 * throws. Size, object, time and version come first, then the presence of "error" chooses between
 * a refusal and a result. The first failing check decides the part code. A refusal is therefore
 * reported only from an envelope whose time and version were already accepted.
 */
#include "services/registry/registry_rpc_reply.h"

#include "runtime/json_writer.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_rpc_error_codes.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_utc_time.h"

#include <QSet>

namespace {
[[noreturn]] void invalid(const char* code)
{
    throw RegistrySessionInvalid(QString::fromLatin1(code));
}

bool hasExactly(const JsonObject& object, const QStringList& members)
{
    if (object.size() != members.size())
        return false;
    for (const QString& member : members)
        if (!object.contains(member))
            return false;
    return true;
}
}  // namespace

RegistryRpcReply::Decoded RegistryRpcReply::decode(const JsonValue& reply, const std::optional<QStringList>& expectedMembers)
{
    // The limit applies to the value written out again as JSON, not to the bytes that were
    // received.
    if (!JsonWriter::write(reply, MaxBytes).has_value())
        invalid("response");
    const JsonObject* object = reply.objectPtr();
    if (!object)
        invalid("response");
    const JsonValue* time = object->find(QStringLiteral("server_time"));
    const QString* timeText = time ? time->stringPtr() : nullptr;
    // A missing time, one that is not text and one that does not parse all end as an empty
    // optional, and so share one code.
    const std::optional<Instant> serverTime = timeText ? RegistryUtcTime::parse(*timeText) : std::nullopt;
    if (!serverTime)
        invalid("server_time");
    const JsonValue* version = object->find(QStringLiteral("protocol_version"));
    if (!version || !version->isInteger() || version->toInteger() != 2)
        invalid("protocol_version");

    // Presence alone selects this branch, even when the value is null. A reply with both "error"
    // and "result" has four members, not three, and fails here as "response.keys".
    if (const JsonValue* error = object->find(QStringLiteral("error"))) {
        if (!hasExactly(*object, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("error")}))
            invalid("response.keys");
        const JsonObject* body = error->objectPtr();
        if (!body)
            invalid("error");
        if (!hasExactly(*body, {QStringLiteral("code")}))
            invalid("error.keys");
        const QString* code = body->value(QStringLiteral("code")).stringPtr();
        // A code the table lacks is treated as a malformed reply, not as a refusal, so a new
        // registry code has to be added to RegistryRpcErrorCodes before callers can see it as a
        // denial.
        if (!code || !RegistryRpcErrorCodes::contains(*code))
            invalid("error.code");
        throw RegistryAuthorizationDenied(*code);
    }
    if (!hasExactly(*object, {QStringLiteral("protocol_version"), QStringLiteral("server_time"), QStringLiteral("result")}))
        invalid("response.keys");
    const JsonObject* result = object->value(QStringLiteral("result")).objectPtr();
    if (!result)
        invalid("result");
    // Without expected members the result's content goes back unchecked, and its members are left
    // for the caller to verify.
    if (expectedMembers && !hasExactly(*result, *expectedMembers))
        invalid("result.keys");
    return Decoded{*serverTime, *result};
}
