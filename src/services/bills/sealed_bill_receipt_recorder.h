#pragma once

#include "services/bills/bill_status_receipt.h"

// The bill store's recorder of a payment change's receipt: the privileged action guard's sealed
// receipt (and its session), written inside the change's own transaction. A receipt that carries
// no sealed receipt of the guard is refused (BillPaymentRefused "guard_unavailable").
class SealedBillReceiptRecorder {
public:
    SealedBillReceiptRecorder() = delete;
    static BillReceiptRecorder recorder();
};
