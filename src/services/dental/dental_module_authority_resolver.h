#pragma once

#include "services/dental/dental_module_authority_result.h"

#include <QString>

class Database;

// Resolves a dental module manifest against the authority held now, read inside the caller's
// open transaction: nothing is renewed, forgotten or cleared. The base is the unconfigured
// authority: it denies every manifest (registryRosterUnavailable).
class DentalModuleTransactionAuthorityResolver {
public:
    virtual ~DentalModuleTransactionAuthorityResolver() = default;

    virtual DentalModuleAuthorityResult verifyCanonicalInTransaction(const QString&, Database&) const
    {
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    }
};

// The source of the dental modules' authority that the sync lifecycle's manifest ledger and
// apply engine consult (the registry's refreshing resolver implements it). The ledger resolves
// both outside a transaction and inside one, so this resolver is also the transaction form. The
// database service only holds one and hands it to each lifecycle it builds. A bad manifest is a
// denial, never an error. The base is the unconfigured authority: it denies every manifest
// (registryRosterUnavailable).
class DentalModuleAuthorityResolver : public DentalModuleTransactionAuthorityResolver {
public:
    // Renews the registry's authority first, then resolves the manifest against it.
    virtual DentalModuleAuthorityResult verifyCanonical(const QString&) const
    {
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    }
};
