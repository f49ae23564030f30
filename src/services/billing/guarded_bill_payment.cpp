/*
 * Seals a change of a bill's payment status in a privileged session, copies the seal into the
 * plain receipt that the bill store checks, and turns the guard's denial into the billing error.
 */
#include "services/billing/guarded_bill_payment.h"

#include "services/bills/bill_payment_refused.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/security/sealed_action_receipt.h"

BillStatusReceipt GuardedBillPayment::sealPaymentChange(const QString& billId, const QString& newStatus)
{
    try {
        const auto session = _guard.openSession();
        // This text must match BillStatusReceipt::digestFor exactly, or the store refuses the
        // receipt. The store checks against a trimmed id, so pass billId trimmed.
        const SealedActionReceipt sealed =
            _guard.seal(session, _guard.digestUtf8(QStringLiteral("bill|") + billId + QStringLiteral("|status|") + newStatus), billId);
        BillStatusReceipt out;
        out.sessionId = sealed.sessionId;
        out.sequence = sealed.sequence;
        out.targetType = sealed.targetType;
        out.targetId = sealed.targetId;
        out.postMutationDigest = sealed.postMutationDigest;
        out.sealedAtUtc = sealed.sealedAtUtc.toIsoString();
        out.receipt = sealed.receipt;
        out.sealed = sealed;
        return out;
    } catch (const PrivilegedActionDenied& denied) {
        throw BillPaymentRefused(denied.denialCode());
    }
}
