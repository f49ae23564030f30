#pragma once

#include "services/registry/registry_dental_authority_credential_snapshot.h"

#include <QString>

// Who is asking for the registry's dental authority, read twice and found unchanged: the clinic
// and registry tenant, the registry user and sign-in session, the device credential and the
// access token.
struct RegistryDentalAuthorityStateSnapshot {
    QString clinicId;
    QString registryTenantId;
    QString userId;
    QString correlationSessionId;
    RegistryDentalAuthorityCredentialSnapshot credential;
    QString accessToken;
};
