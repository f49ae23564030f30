#include "screens/front_desk/opd_queue_screens_wiring.h"

#include "screens/front_desk/queue_display_window.h"
#include "services/app_event_bus.h"
#include "services/local_db/local_db_service.h"

OpdQueueScreensEnvironment OpdQueueScreensWiring::forLocalDb(LocalDbService& db)
{
    OpdQueueScreensEnvironment env;
    env.db = &db;
    env.bus = db.eventBus();
    env.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    env.showDisplay = [base = env](QWidget* context) { QueueDisplayWindow::show(context, base); };
    return env;
}
