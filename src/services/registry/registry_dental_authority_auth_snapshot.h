#pragma once

#include <QString>

// The registry sign-in as the dental authority sees it: the access token, its user and the
// correlation session id the token carries.
struct RegistryDentalAuthorityAuthSnapshot {
    QString accessToken;
    QString userId;
    QString correlationSessionId;

    bool sameExact(const RegistryDentalAuthorityAuthSnapshot& other) const
    {
        return accessToken == other.accessToken && userId == other.userId
               && correlationSessionId == other.correlationSessionId;
    }
};
