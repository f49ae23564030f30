#pragma once

#include "runtime/json_value.h"

// What sending a sync pulse gave: the pulse map sent on Drive, which the home screen then
// broadcasts on the LAN.
struct DriveSyncPulseResult {
    JsonObject pulse;
};
