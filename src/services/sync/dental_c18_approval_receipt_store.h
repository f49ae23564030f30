#pragma once

class Database;

// The device-local table dental_c18_approval_receipt_ledger (receipts per tenant, scope,
// revision and receipt hash) and the upgrade of its legacy layout (one receipt per revision).
// This system writes no receipt; backups and restores empty the table.
class DentalC18ApprovalReceiptStore {
public:
    DentalC18ApprovalReceiptStore() = delete;
    // The table when absent, the legacy layout moved to the current one after every row was
    // checked (FormatError "C18 approval legacy rows contain invalid data." or "... an invalid
    // canonical receipt."), and the head index.
    static void installSchema(Database& db);
};
