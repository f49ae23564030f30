#pragma once

#include "runtime/json_value.h"

#include <QString>

// One change notice: a snake_case type ("patient_updated", "shared_setting_updated",
// ...) and a payload of identifiers only, never patient details.
struct AppEvent {
    QString type;
    JsonObject payload;
};
