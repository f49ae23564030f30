#pragma once

// The source of the dental modules' authority that the sync lifecycle's manifest ledger and
// apply engine consult (the registry's refreshing resolver implements it). The database service
// only holds one and hands it to each lifecycle it builds.
class DentalModuleAuthorityResolver {
public:
    virtual ~DentalModuleAuthorityResolver() = default;
};
