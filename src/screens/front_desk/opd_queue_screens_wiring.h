#pragma once

#include "screens/front_desk/opd_queue_screens_environment.h"

class LocalDbService;

// The one place where the running program connects the queue screens to its services: the
// clinic database service, its event bus and clock, and the display's own window.
class OpdQueueScreensWiring {
public:
    OpdQueueScreensWiring() = delete;
    static OpdQueueScreensEnvironment forLocalDb(LocalDbService& db);
};
