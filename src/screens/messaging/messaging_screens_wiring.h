#pragma once

#include "screens/messaging/messaging_screens_environment.h"

class AppointmentService;
class LocalDbService;
class MessageTemplateService;
class WhatsAppLauncher;

// The one place where the running program connects the messaging screens to its services: the
// database service, the hand-off, templates and booking (the composition's, which outlive the
// screens), the patient record screens, the
// clipboard and the date picker.
class MessagingScreensWiring {
public:
    MessagingScreensWiring() = delete;
    static MessagingScreensEnvironment forLocalDb(LocalDbService& db, WhatsAppLauncher& launcher,
                                                  MessageTemplateService& templates, AppointmentService& appointments);
};
