/*
 * Turns approval decisions into their wire names and back, the reverse lookup comparing against
 * the forward one so that both directions use the same names.
 */
#include "services/sync/dental_c18_approval_decision.h"

QString DentalC18ApprovalDecisions::wireName(DentalC18ApprovalDecision decision)
{
    switch (decision) {
    case DentalC18ApprovalDecision::pending:
        return QStringLiteral("pending");
    case DentalC18ApprovalDecision::approved:
        return QStringLiteral("approved");
    case DentalC18ApprovalDecision::revoked:
        return QStringLiteral("revoked");
    }
    // Reached only by a value outside the three enumerators, such as one made by a cast; the
    // result is a null string.
    return {};
}

std::optional<DentalC18ApprovalDecision> DentalC18ApprovalDecisions::fromWireName(const JsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    // The comparison is case-sensitive, so "Approved" gives none.
    for (const auto decision :
         {DentalC18ApprovalDecision::pending, DentalC18ApprovalDecision::approved, DentalC18ApprovalDecision::revoked})
        if (wireName(decision) == value.toString())
            return decision;
    return std::nullopt;
}

QString DentalC18ApprovalDecisions::toString(DentalC18ApprovalDecision decision)
{
    return QStringLiteral("DentalC18ApprovalDecision.") + wireName(decision);
}
