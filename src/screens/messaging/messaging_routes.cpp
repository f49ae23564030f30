/*
 * Turns a tile id into a new screen over the shared environment. build compares the id with each
 * known one in turn and answers null when none fits, so callers must be ready for null.
 * plugLaunchers sends the patient hub's entry through the same build, so both ways in open the
 * same kind of screen.
 */
#include "screens/messaging/messaging_routes.h"

#include "screens/messaging/appointment_reminders_screen.h"
#include "screens/messaging/central_messaging_dashboard_screen.h"
#include "screens/front_desk/booking_qr_screen.h"
#include "screens/front_desk/reschedule_notice_screen.h"
#include "screens/messaging/low_rating_followup_screen.h"
#include "screens/messaging/recall_message_setup_screen.h"
#include "screens/messaging/recall_rules_screen.h"
#include "screens/messaging/refer_message_setup_screen.h"
#include "screens/messaging/admin_birthday_screen.h"
#include "screens/messaging/five_star_dashboard_screen.h"
#include "screens/messaging/whatsapp_recall_all_patients_screen.h"
#include "screens/messaging/whatsapp_recall_five_star_screen.h"
#include "screens/patient_hub/patient_hub_launchers.h"

// The screens are created without a parent, so whoever receives one has to take ownership.
QWidget* MessagingRoutes::build(const QString& tileId, const MessagingScreensEnvironment& env)
{
    // Comes before the ids, so without a database even "follow_ups", which has its own builder,
    // answers null.
    if (!env.db)
        return nullptr;
    if (tileId == QLatin1String("hub"))
        return new CentralMessagingDashboardScreen(env);
    if (tileId == QLatin1String("reminders"))
        return new AppointmentRemindersScreen(env);
    if (tileId == QLatin1String("booking_qr"))
        return new BookingQrScreen(env);
    if (tileId == QLatin1String("reschedule"))
        return new RescheduleNoticeScreen(env);
    // Today's follow-ups are the front desk's day over its own services; this system has no
    // dental core contribution to hand it.
    if (tileId == QLatin1String("follow_ups"))
        return env.followUpsScreen ? env.followUpsScreen() : nullptr;
    if (tileId == QLatin1String("recall_rules"))
        return new RecallRulesScreen(env);
    if (tileId == QLatin1String("service_recovery"))
        return new ServiceRecoveryScreen(env);
    if (tileId == QLatin1String("recall"))
        return new WhatsAppRecallAllPatientsScreen(env);
    if (tileId == QLatin1String("review_referral"))
        return new WhatsAppRecallFiveStarScreen(env);
    if (tileId == QLatin1String("birthdays"))
        return new AdminBirthdayScreen(env);
    if (tileId == QLatin1String("five_star"))
        return new FiveStarDashboardScreen(env);
    if (tileId == QLatin1String("recall_message_setup"))
        return new RecallMessageSetupScreen(env);
    if (tileId == QLatin1String("refer_setup"))
        return new ReferMessageSetupScreen(env);
    // Ids are compared exactly, including case; an unknown one ends here.
    return nullptr;
}

void MessagingRoutes::plugLaunchers(std::shared_ptr<const MessagingScreensEnvironment> env)
{
    if (!env) {
        // Plugging null takes the place of an earlier launcher, which could otherwise go on using
        // the environment it captured.
        PatientHubLaunchers::plug(PatientHubScreen::reviewQueue, nullptr);
        return;
    }
    // The lambda shares ownership of the environment, which therefore lives at least as long as
    // the launcher. The screen is built at each launch, so the database check in build applies
    // then and not at plugging time.
    PatientHubLaunchers::plug(PatientHubScreen::reviewQueue,
                              [env](const PatientHubLaunch&) -> QWidget* { return build(QStringLiteral("five_star"), *env); });
}
