#pragma once

#include "services/dental/dental_module_manifest_acceptance.h"

#include <QString>
#include <memory>

class DentalModuleAuthorityResolver;

// The preparation side of the clinic's dental module manifest ledger: an incoming manifest text
// (the synced setting "dental_module_manifest_v2") is verified by the authority resolver and
// becomes `verified` only when it is the canonical text of a receipt of the ledger's tenant that
// the authority authorized; a denial is `malformed`, `tenantMismatch` or `authorityDenied`. The
// tenant namespace is the store's primary one (a bounded identifier, else ArgumentError
// "tenantNamespace"). Blocks while the resolver renews the registry's authority.
class DentalModuleManifestReceiptLedger {
public:
    DentalModuleManifestReceiptLedger(QString tenantNamespace, std::shared_ptr<const DentalModuleAuthorityResolver> resolver);

    DentalModuleManifestAcceptance prepareCanonical(const QString& text) const;
    DentalModuleManifestAcceptance acceptanceForAuthority(const QString& text, const DentalModuleAuthorityResult& result,
                                                          Database* boundaryTransaction = nullptr) const;

    const QString& tenantNamespace() const { return _tenantNamespace; }

private:
    QString _tenantNamespace;
    std::shared_ptr<const DentalModuleAuthorityResolver> _resolver;
};
