#pragma once

#include "runtime/json_value.h"

// What one forced Drive sync did: the pull's scanned, applied and failed counts, the pulse it
// sent (its payload), and the baseline rows queued for upload.
struct DriveManualSyncResult {
    int scanned = 0;
    int applied = 0;
    int failed = 0;
    bool pulseSent = false;
    JsonObject pulse;
    int seededRows = 0;
};
