#pragma once

#include "services/registry/registry_dental_authority_credential_snapshot.h"

#include <QString>

// What one liveness call sends: the registry access token (1 to 16,384 characters, all ASCII)
// and the device credential.
class RegistryDentalAuthorityRequestSnapshot {
public:
    static constexpr qsizetype MaxTokenLength = 16'384;

    // RegistryDentalAuthorityLivenessInvalid "access_token" for a token outside those bounds.
    static RegistryDentalAuthorityRequestSnapshot checked(QString accessToken,
                                                          RegistryDentalAuthorityCredentialSnapshot credential);
    static bool isAccessToken(const QString& token);

    const QString& accessToken() const { return _accessToken; }
    const RegistryDentalAuthorityCredentialSnapshot& credential() const { return _credential; }

private:
    RegistryDentalAuthorityRequestSnapshot(QString token, RegistryDentalAuthorityCredentialSnapshot credential)
        : _accessToken(std::move(token)), _credential(std::move(credential))
    {
    }

    QString _accessToken;
    RegistryDentalAuthorityCredentialSnapshot _credential;
};
