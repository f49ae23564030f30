/*
 * Supplies the fallback guard, whose sealPaymentChange always throws BillPaymentRefused, so it
 * never yields a receipt and its holders need no null check.
 */
#include "services/billing/bill_payment_guard.h"

#include "services/bills/bill_payment_refused.h"

namespace {

class UnavailableGuard : public BillPaymentGuard {
public:
    BillStatusReceipt sealPaymentChange(const QString&, const QString&) override
    {
        throw BillPaymentRefused(QStringLiteral("guard_unavailable"));
    }
};

}  // namespace

std::shared_ptr<BillPaymentGuard> BillPaymentGuard::unavailable() { return std::make_shared<UnavailableGuard>(); }
