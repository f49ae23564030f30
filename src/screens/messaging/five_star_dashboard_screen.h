#pragma once

#include "screens/messaging/patient_queue_screen.h"

// "Review requests": the patients with a live five-star rating, each asked by WhatsApp for a
// public review from the Hindi review template and recorded as "review_request" against the
// patient id. No request leaves while the setup does not allow it (a template that uses the
// review link needs a usable one). "Dismiss" and "Clear queue" delete five-star ratings only:
// a patient's 1-3-star rating stays and the low-rating follow-up still lists them.
class FiveStarDashboardScreen : public PatientQueueScreen {
    Q_OBJECT
public:
    explicit FiveStarDashboardScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    // "Rated five stars · 7 Feb 2026", or "Rated five stars recently" when the time does not parse.
    static QString ratedLine(const QString& ratedAt);
    static Config config();
};
