/*
 * Wires the bootstrapper for one lifecycle from its parameters. A single record loader is shared
 * by two callbacks, the record source and the clock ceiling, and their captures keep it alive as
 * long as the bootstrapper holds them. Nothing is read here: the database is touched once
 * preflight or completion invokes the callbacks.
 */
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"

#include "services/dental/dental_identifier.h"
#include "services/dental/dental_module_manifest_receipt_ledger.h"
#include "services/sync_bootstrap/sqlite_sync_bootstrap_record_loader.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrapper.h"
#include "storage/database.h"

namespace {

// The verified head through the executor the loader reads with: inside a transaction against the
// authority held now (no registry call while the transaction is open), outside with a renewal.
SqliteSyncBootstrapRecordLoader::ManifestLedger manifestHeadOf(std::shared_ptr<const DentalModuleManifestReceiptLedger> ledger)
{
    if (!ledger)
        return {};
    return [ledger](Database& executor) -> std::optional<SqliteSyncBootstrapRecordLoader::VerifiedManifest> {
        // Staging passes the database itself, while applyActivations passes the completion's open
        // transaction, so the same callback must serve both cases.
        const std::optional<VerifiedDentalModuleManifestSnapshot> head =
            executor.inTransaction() ? ledger->snapshotV2InTransaction(executor) : ledger->snapshotV2();
        if (!head)
            return std::nullopt;
        return SqliteSyncBootstrapRecordLoader::VerifiedManifest{head->canonicalText,
                                                                 head->receipt.claims.issuedAt.toIsoString()};
    };
}

}  // namespace

std::shared_ptr<SyncStateBootstrapper> SqliteSyncStateBootstrapFactory::make(const SyncStateBootstrapper::Parameters& p)
{
    std::shared_ptr<const DentalModuleManifestReceiptLedger> ledger;
    if (p.dentalModuleAuthorityResolver && p.database && DentalIdentifier::isBounded(p.tenantNamespace))
        ledger = std::make_shared<const DentalModuleManifestReceiptLedger>(p.tenantNamespace,
                                                                           p.dentalModuleAuthorityResolver, p.database);
    auto loader = std::make_shared<const SqliteSyncBootstrapRecordLoader>(p.acceptedTenantNamespaces, p.tenantNamespace,
                                                                          manifestHeadOf(std::move(ledger)));
    // The literal true is discardOnFailure: an exception in preflight or completion then runs the
    // compensation.
    auto bootstrapper = std::make_shared<SqliteSyncStateBootstrapper>(
        p.ownerToken, true, p.database, p.eventStore, p.isCurrent,
        [loader](Database& executor, const std::function<void(const SyncBootstrapRecord&)>& emit) {
            loader->load(executor, emit);
        },
        p.deviceId, p.tenantNamespace, p.nowMicros);
    bootstrapper->setProgressListener(p.progress);
    // The floor is raised within the single preflight run, so a listener set after that would
    // never be called.
    bootstrapper->setClockFloorListener(p.clockFloorRaised);
    bootstrapper->setClockCeilingSource(
        [loader](Database& executor, std::int64_t futureBoundMicros)
            -> std::optional<std::optional<std::pair<std::int64_t, std::int64_t>>> {
            const auto ceiling = loader->clockCeiling(executor, futureBoundMicros);
            // The outer optional tells "unknown" from "no clock". Unknown makes raiseClockFloor
            // scan every record instead; known but empty skips that scan and leaves the floor to
            // existing state. With a clock of (500, 2) and existing state at (700, 0), the floor
            // becomes (700, 0).
            if (!ceiling.known)
                return std::nullopt;
            return ceiling.clock;
        });
    return bootstrapper;
}
