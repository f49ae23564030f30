#pragma once

#include "services/bills/bill_status_receipt.h"

#include <QString>
#include <memory>

// What billing needs of the privileged-action guard: one sealed receipt for changing a bill's
// payment status, within the guard's privileged session for bill payments (opened, with one
// presence confirmation, when none is live). A refusal of the guard is BillPaymentRefused with
// its denial code; any other failure passes through.
class BillPaymentGuard {
public:
    virtual ~BillPaymentGuard() = default;
    virtual BillStatusReceipt sealPaymentChange(const QString& billId, const QString& newStatus) = 0;

    // The guard of a program that has none connected: every change is refused "guard_unavailable".
    static std::shared_ptr<BillPaymentGuard> unavailable();
};
