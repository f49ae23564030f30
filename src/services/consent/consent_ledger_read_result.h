#pragma once

#include "services/consent/consent_event.h"

#include <QList>

// One patient's readable consent events, oldest first, and how many entries could not be read.
struct ConsentLedgerReadResult {
    QList<ConsentEvent> events;
    int unreadable = 0;
};
