#pragma once

#include "utils/clinic_date_time.h"

#include <QString>

// One event of an exported calendar. A timed event lasts 15 minutes; an all-day
// event covers its day.
struct CalendarEvent {
    QString uid;
    ClinicDateTime start;
    bool allDay = false;
    QString summary;
    QString location;
    QString description;
};
