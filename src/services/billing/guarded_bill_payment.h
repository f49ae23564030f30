#pragma once

#include "services/bills/bill_status_receipt.h"
#include "services/billing/bill_payment_guard.h"

class PrivilegedActionGuard;

// A bill's payment change sealed by the privileged action guard: a privileged session (the
// guard asks for presence when none is open), the change's digest sealed under it, and the
// guard's receipt carried for the store to record in the change's own transaction (through
// SealedBillReceiptRecorder). A refusal of the guard is BillPaymentRefused with the guard's code.
class GuardedBillPayment final : public BillPaymentGuard {
public:
    explicit GuardedBillPayment(PrivilegedActionGuard& guard) : _guard(guard) {}

    BillStatusReceipt sealPaymentChange(const QString& billId, const QString& newStatus) override;

private:
    PrivilegedActionGuard& _guard;
};
