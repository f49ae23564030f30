#pragma once

#include "screens/messaging/messaging_screens_environment.h"

class LocalDbService;

// The one place where the running program connects the messaging screens to its services: the
// database service, the installed hand-off and templates, the patient record screens, the
// clipboard and the date picker.
class MessagingScreensWiring {
public:
    MessagingScreensWiring() = delete;
    static MessagingScreensEnvironment forLocalDb(LocalDbService& db);
};
