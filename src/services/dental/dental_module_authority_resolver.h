#pragma once

#include "services/dental/dental_module_authority_result.h"

#include <QString>

class Database;

// The source of the dental modules' authority that the sync lifecycle's manifest ledger and
// apply engine consult (the registry's refreshing resolver implements it). The database service
// only holds one and hands it to each lifecycle it builds. A bad manifest is a denial, never an
// error. The base is the unconfigured authority: it denies every manifest
// (registryRosterUnavailable).
class DentalModuleAuthorityResolver {
public:
    virtual ~DentalModuleAuthorityResolver() = default;

    // Renews the registry's authority first, then resolves the manifest against it.
    virtual DentalModuleAuthorityResult verifyCanonical(const QString&) const
    {
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    }
    // Against the authority held now, read inside the caller's open transaction; nothing is
    // renewed, forgotten or cleared.
    virtual DentalModuleAuthorityResult verifyCanonicalInTransaction(const QString&, Database&) const
    {
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    }
};
