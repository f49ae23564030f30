/*
 * Guards the way into a liveness request: the constructor is private, so checked is how a caller
 * builds a snapshot from a token, and a refused token throws before any object exists.
 */
#include "services/registry/registry_dental_authority_request_snapshot.h"

#include "services/registry/registry_dental_authority_liveness_invalid.h"

bool RegistryDentalAuthorityRequestSnapshot::isAccessToken(const QString& token)
{
    if (token.isEmpty() || token.size() > MaxTokenLength)
        return false;
    // One code unit above 127 is enough to refuse the whole token.
    for (const QChar c : token)
        if (c.unicode() > 127)
            return false;
    return true;
}

RegistryDentalAuthorityRequestSnapshot RegistryDentalAuthorityRequestSnapshot::checked(
    QString accessToken, RegistryDentalAuthorityCredentialSnapshot credential)
{
    if (!isAccessToken(accessToken))
        throw RegistryDentalAuthorityLivenessInvalid(QStringLiteral("access_token"));
    return RegistryDentalAuthorityRequestSnapshot(std::move(accessToken), std::move(credential));
}
