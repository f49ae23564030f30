/*
 * Converts the algorithms to their texts and reads them back from JSON. Both wire directions share
 * one table, whose names must stay in the order of the enum; the longer text form has no reader
 * here.
 */
#include "services/security/user_presence_algorithm.h"

#include "runtime/enum_names.h"

namespace {
constexpr EnumNames<UserPresenceAlgorithm, 2> kWireNames({u"ES256", u"RS256"});
}

QString userPresenceAlgorithmWireName(UserPresenceAlgorithm algorithm) { return kWireNames.name(algorithm); }

QString userPresenceAlgorithmText(UserPresenceAlgorithm algorithm)
{
    return algorithm == UserPresenceAlgorithm::es256 ? QStringLiteral("UserPresenceAlgorithm.es256")
                                                     : QStringLiteral("UserPresenceAlgorithm.rs256");
}

std::optional<UserPresenceAlgorithm> userPresenceAlgorithmFromWireName(const JsonValue& value)
{
    const QString* text = value.stringPtr();
    if (!text)
        return std::nullopt;
    return kWireNames.fromName(*text);
}
