/*
 * Builds the list of estimate event kinds on the first call and returns that same list by
 * reference afterwards; the header's isKnownEventKind searches it with an exact, case-sensitive
 * match.
 */
#include "services/dental/finance/finance_estimate_resource_types.h"

const QStringList& FinanceEstimateResourceTypes::eventKinds()
{
    static const QStringList kinds{QStringLiteral("created"),  QStringLiteral("revised"),
                                   QStringLiteral("shared"),   QStringLiteral("accepted"),
                                   QStringLiteral("acknowledgement_withdrawn"), QStringLiteral("tombstoned")};
    return kinds;
}
