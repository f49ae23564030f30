/*
 * Reduces a list of consent events to the latest standing per purpose, and uses a purpose's basis
 * to explain why it cannot be withdrawn.
 */
#include "services/consent/consent_ledger.h"

QMap<ConsentPurpose, ConsentStanding> ConsentLedger::currentFor(const QList<ConsentEvent>& events)
{
    QMap<ConsentPurpose, ConsentStanding> out;
    for (const ConsentEvent& event : events) {
        if (!event.purpose)
            continue;
        auto it = out.find(*event.purpose);
        // The list need not be sorted, since times are compared here. With >= a grant at 10:00
        // followed in the list by a withdrawal at 10:00 ends as withdrawn.
        if (it == out.end() || !it->at || event.at >= *it->at)
            out.insert(*event.purpose, ConsentStanding{event.granted, event.at});
    }
    return out;
}

std::optional<QString> ConsentLedger::refusalToWithdraw(ConsentPurpose purpose)
{
    // Purposes resting on consent leave here, so the switch below words the refusal just for those
    // that rest on a legal obligation.
    if (ConsentPurposes::basis(purpose) == ConsentBasis::consent)
        return std::nullopt;
    switch (purpose) {
    case ConsentPurpose::treatment:
        return QStringLiteral("Treatment is recorded because it happened. There is nothing to withdraw \u2014 what can be "
                              "withdrawn is agreement to further treatment, which is a decision made in the room, not a "
                              "setting.");
    case ConsentPurpose::recordKeeping:
        return QStringLiteral("The clinic is required to keep this record for the retention period, so this is not the "
                              "patient's to withdraw. What they can ask for is a copy of it, and to have it corrected.");
    default:
        return QStringLiteral("This rests on a legal obligation rather than on consent, so there is nothing to withdraw.");
    }
}
