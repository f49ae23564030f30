#pragma once

#include "runtime/instant.h"

#include <QString>

// One row of the device's access log as shown to users (the user id is not carried).
struct AccessLogEntry {
    QString userName;
    QString action;
    QString entityType;
    QString entityId;
    Instant at;
};
