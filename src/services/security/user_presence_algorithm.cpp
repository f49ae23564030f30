#include "services/security/user_presence_algorithm.h"

QString userPresenceAlgorithmWireName(UserPresenceAlgorithm algorithm)
{
    return algorithm == UserPresenceAlgorithm::es256 ? QStringLiteral("ES256") : QStringLiteral("RS256");
}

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
    if (*text == QLatin1String("ES256"))
        return UserPresenceAlgorithm::es256;
    if (*text == QLatin1String("RS256"))
        return UserPresenceAlgorithm::rs256;
    return std::nullopt;
}
