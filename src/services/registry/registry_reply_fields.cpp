/*
 * Reads single members of a JSON object and throws the caller's part code when one is missing, of
 * the wrong type or out of range.
 */
#include "services/registry/registry_reply_fields.h"

#include "services/registry/registry_session_invalid.h"

QString RegistryReplyFields::textOf(const JsonObject& object, const char* member, const char* part)
{
    const QString* text = object.value(QLatin1String(member)).stringPtr();
    if (!text)
        throw RegistrySessionInvalid(QString::fromLatin1(part));
    return *text;
}

std::int64_t RegistryReplyFields::integerOf(const JsonObject& object, const char* member, const char* part,
                                            std::int64_t minimum)
{
    const JsonValue& value = object.value(QLatin1String(member));
    // The type is checked before the value is read. The upper bound is the largest integer up to
    // which a double holds every integer exactly.
    if (!value.isInteger() || value.toInteger() < minimum || value.toInteger() > 9'007'199'254'740'991LL)
        throw RegistrySessionInvalid(QString::fromLatin1(part));
    return value.toInteger();
}

bool RegistryReplyFields::hasExactly(const JsonObject& object, const QStringList& members)
{
    // Equal sizes plus every name found leave no room for an extra member, provided the list
    // itself has no duplicates.
    if (object.size() != members.size())
        return false;
    for (const QString& m : members)
        if (!object.contains(m))
            return false;
    return true;
}
