#pragma once

#include "services/sync/sync_inbound_quarantine.h"

#include <QString>

// The quarantines of one Drive pull: retryable ones (a transient code that does not yet need
// attention) keep the pull's position so that the files are read again; durable ones do not.
class SyncInboundCursorGate {
public:
    int retryableQuarantines = 0;
    int durableQuarantines = 0;

    void recordQuarantine(const QString& code, bool retryable)
    {
        if (retryable && SyncInboundQuarantine::isTransient(code))
            ++retryableQuarantines;
        else
            ++durableQuarantines;
    }
    bool holdsCursor() const { return retryableQuarantines > 0; }
};
