#pragma once

#include "screens/front_desk/todays_appointments_environment.h"

class LocalDbService;

// The one place where the running program connects today's appointments and the waitlist
// screen to its services: the database service, the holidays of this device, the booking
// service, the installed hand-off and templates, the patient record screens, the clipboard and
// the file save.
class TodaysAppointmentsWiring {
public:
    TodaysAppointmentsWiring() = delete;
    static TodaysAppointmentsEnvironment forLocalDb(LocalDbService& db);
};
