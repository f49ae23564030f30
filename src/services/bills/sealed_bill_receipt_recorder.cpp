/*
 * Gives the bill store a callback that unwraps the guard's own receipt and records it in the
 * caller's transaction.
 */
#include "services/bills/sealed_bill_receipt_recorder.h"

#include "services/bills/bill_payment_refused.h"
#include "services/security/privileged_action_receipt_store.h"
#include "services/security/sealed_action_receipt.h"

BillReceiptRecorder SealedBillReceiptRecorder::recorder()
{
    return [](Database& tx, const BillStatusReceipt& receipt) {
        // The pointer form yields null for an empty or differently typed value instead of
        // throwing.
        const auto* sealed = std::any_cast<SealedActionReceipt>(&receipt.sealed);
        if (!sealed)
            throw BillPaymentRefused(QStringLiteral("guard_unavailable"));
        PrivilegedActionReceiptStore::record(tx, *sealed);
    };
}
