#pragma once

#include "services/dental/dental_module_authority_result.h"

#include <QString>
#include <optional>

class Database;

enum class DentalModuleManifestAcceptanceCode {
    verified,
    accepted,
    idempotent,
    malformed,
    tenantMismatch,
    authorityDenied,
    ledgerCorrupt,
    revisionRollback,
    equivocation,
    genesisRequired,
    revisionSkipped,
    predecessorMismatch,
};

// The result of a manifest ledger step: its code and, once verified, the receipt, its canonical
// text and manifest hash, the authority that authorized it and the transaction the verification
// was bound to (none outside one).
struct DentalModuleManifestAcceptance {
    DentalModuleManifestAcceptanceCode code = DentalModuleManifestAcceptanceCode::malformed;
    std::optional<DentalModuleManifestReceiptV2> receipt;
    std::optional<QString> canonicalText;
    std::optional<QString> manifestHash;
    std::optional<AuthorizedDentalModuleAuthority> authority;
    Database* boundaryTransaction = nullptr;

    static DentalModuleManifestAcceptance refused(DentalModuleManifestAcceptanceCode code)
    {
        DentalModuleManifestAcceptance a;
        a.code = code;
        return a;
    }
};
