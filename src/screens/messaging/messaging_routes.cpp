#include "screens/messaging/messaging_routes.h"

#include "screens/messaging/appointment_reminders_screen.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"

QWidget* MessagingRoutes::build(const QString& tileId, const MessagingScreensEnvironment& env)
{
    if (!env.db)
        return nullptr;
    if (tileId == QLatin1String("hub"))
        return new CentralMessagingDashboardScreen(env);
    if (tileId == QLatin1String("reminders"))
        return new AppointmentRemindersScreen(env);
    return nullptr;
}
