#pragma once

#include "runtime/instant.h"
#include "services/consent/consent_event.h"

#include <QList>
#include <QMap>
#include <optional>

// A patient's standing for one purpose: the grant of the latest event and its time (none: nothing
// recorded).
struct ConsentStanding {
    bool granted = false;
    std::optional<Instant> at;
};

// What a list of consent events comes to per purpose, and which purposes cannot be withdrawn.
class ConsentLedger {
public:
    ConsentLedger() = delete;

    // Only purposes with at least one event; the latest time wins, a tie goes to the later one
    // in the list; events of unknown purposes count for nothing.
    static QMap<ConsentPurpose, ConsentStanding> currentFor(const QList<ConsentEvent>& events);
    // Why the purpose cannot be withdrawn, or none when it can.
    static std::optional<QString> refusalToWithdraw(ConsentPurpose purpose);
};
