#pragma once

#include "services/dental/dental_module_manifest_acceptance.h"
#include "services/dental/verified_dental_module_manifest_snapshot.h"

#include <QString>
#include <memory>
#include <optional>

class Clock;
class Database;
class DentalModuleAuthorityResolver;

// The preparation side of the clinic's dental module manifest ledger: an incoming manifest text
// (the synced setting "dental_module_manifest_v2") is verified by the authority resolver and
// becomes `verified` only when it is the canonical text of a receipt of the ledger's tenant that
// the authority authorized; a denial is `malformed`, `tenantMismatch` or `authorityDenied`. The
// tenant namespace is the store's primary one (a bounded identifier, else ArgumentError
// "primaryTenantNamespace"). Blocks while the resolver renews the registry's authority.
// The revision chain (over the clinic database the ledger is built on): a verified manifest is
// verified again inside the apply transaction (no registry refresh) and appended only as the next
// revision of the tenant's hash chain ("GENESIS" before revision 1), under the same registry
// authority certificate and registry tenant as the reader floor's, never reusing a hash or
// manifest id. The head again is `idempotent`; everything else is a refusal code. Steps inside a
// transaction of another database fail with StateError "dental_manifest_transaction_database_mismatch".
// The snapshot is the stored manifest only when it can be proven to be the verified head: the
// setting verifies, the tenant's chain runs 1..n without a gap or fork from "GENESIS", n is the
// manifest's revision and the last link is its hash; anything else is none.
class DentalModuleManifestReceiptLedger {
public:
    DentalModuleManifestReceiptLedger(QString tenantNamespace, std::shared_ptr<const DentalModuleAuthorityResolver> resolver,
                                      std::shared_ptr<Database> db = nullptr, std::shared_ptr<const Clock> clock = nullptr);

    DentalModuleManifestAcceptance prepareCanonical(const QString& text) const;
    DentalModuleManifestAcceptance acceptanceForAuthority(const QString& text, const DentalModuleAuthorityResult& result,
                                                          Database* boundaryTransaction = nullptr) const;

    DentalModuleManifestAcceptance reverifyAtTransactionBoundary(Database& transaction,
                                                                 const DentalModuleManifestAcceptance& prepared) const;
    DentalModuleManifestAcceptance acceptRevision(Database& transaction, const DentalModuleManifestAcceptance& prepared,
                                                  const std::optional<DentalModuleManifestAcceptance>& boundary,
                                                  const std::optional<QString>& sourceEventId) const;

    // Outside any transaction, on the ledger's database; verifies with a registry refresh (blocks).
    std::optional<VerifiedDentalModuleManifestSnapshot> snapshotV2() const;
    // Inside the caller's transaction of the ledger's database, against the authority held now.
    std::optional<VerifiedDentalModuleManifestSnapshot> snapshotV2InTransaction(Database& transaction) const;

    const QString& tenantNamespace() const { return _tenantNamespace; }

private:
    void requireOwnedTransaction(Database& transaction) const;
    std::optional<VerifiedDentalModuleManifestSnapshot> snapshot(Database& executor, Database* boundary) const;

    QString _tenantNamespace;
    std::shared_ptr<const DentalModuleAuthorityResolver> _resolver;
    std::shared_ptr<Database> _db;
    std::shared_ptr<const Clock> _clock;
};
