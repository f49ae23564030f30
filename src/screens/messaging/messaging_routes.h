#pragma once

#include "screens/messaging/messaging_screens_environment.h"

#include <QString>
#include <memory>

class QWidget;

// The messaging screens a tile of the messaging menu opens, by tile id ("hub", "reminders",
// "booking_qr", "reschedule", "follow_ups", "recall_rules", "service_recovery", "recall",
// "review_referral", "birthdays", "five_star") and the two message setups the recall and
// referral campaigns link to ("recall_message_setup", "refer_setup").
class MessagingRoutes {
public:
    MessagingRoutes() = delete;
    // The screen, or null for a tile whose screen is not part of this build.
    static QWidget* build(const QString& tileId, const MessagingScreensEnvironment& env);
    // Plugs the patient record hub's review-queue entry (opened after a five-star rating) into
    // the "five_star" screen over `env` (none: the entry is unplugged). UI thread.
    static void plugLaunchers(std::shared_ptr<const MessagingScreensEnvironment> env);
};
