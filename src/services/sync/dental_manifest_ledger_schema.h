#pragma once

class Database;

// The two tables of the dental module manifest receipt ledger: one row per accepted manifest
// (a per-tenant hash chain) and the reader floor (the highest accepted manifest per tenant and
// the authority it came under). The ledger's logic lives with the dental authority; this class
// only installs its tables, as the sync apply-side schema's first step.
class DentalManifestLedgerSchema {
public:
    DentalManifestLedgerSchema() = delete;
    // installDentalModuleManifestReceiptLedgerSchema: the tables when absent, the eight reader
    // evidence columns of an older ledger when missing, and the head index.
    static void install(Database& db);
};
