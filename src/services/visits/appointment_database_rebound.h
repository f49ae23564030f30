#pragma once

#include "runtime/state_error.h"

// The clinic database a booking was read from has been replaced (a restore, a re-open) since the
// write binding was taken: nothing was written, and the screen that asked gives up its record.
class AppointmentDatabaseRebound : public StateError {
public:
    AppointmentDatabaseRebound() : StateError(QStringLiteral("appointment_database_rebound")) {}
};
