/*
 * Builds the list of base kinds once and returns it by reference. Corrections and reversals stay
 * out of it because FinancialEventPayload gives them link and sign rules of their own.
 */
#include "services/dental/finance/financial_event_resource_types.h"

const QStringList& FinancialEventResourceTypes::baseEventKinds()
{
    static const QStringList kinds{QStringLiteral("deposit_received"), QStringLiteral("discount_authorized"),
                                   QStringLiteral("bill_allocation"),  QStringLiteral("refund"),
                                   QStringLiteral("credit_issued"),    QStringLiteral("credit_applied"),
                                   QStringLiteral("write_off")};
    return kinds;
}
