#pragma once

#include "screens/front_desk/todays_appointments_environment.h"

class AppointmentService;
class ClinicHolidayService;
class LocalDbService;
class MessageTemplateService;
class WhatsAppLauncher;

// The one place where the running program connects today's appointments and the waitlist
// screen to its services: the database service, the holidays of this device, the booking
// service, the hand-off and templates (all the composition's, which outlive the screens), the patient record screens, the clipboard and
// the file save.
class TodaysAppointmentsWiring {
public:
    TodaysAppointmentsWiring() = delete;
    static TodaysAppointmentsEnvironment forLocalDb(LocalDbService& db, ClinicHolidayService* holidays,
                                                    AppointmentService& appointments, WhatsAppLauncher& launcher,
                                                    MessageTemplateService& templates);
};
