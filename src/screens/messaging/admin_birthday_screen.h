#pragma once

#include "screens/messaging/patient_queue_screen.h"

// "Birthday messages": today's birthdays (those taken off today's list left out), each wished
// by WhatsApp from the Hindi birthday template and recorded as "birthday" against the patient
// number; a wished patient stays listed with today's attempts.
class AdminBirthdayScreen : public PatientQueueScreen {
    Q_OBJECT
public:
    explicit AdminBirthdayScreen(MessagingScreensEnvironment env, QWidget* parent = nullptr);

    // Whole years from an ISO-8601 birth date or date-time to today; 0 when it does not parse.
    static int calculateAge(const QString& dateOfBirth, QDate today);
    // "Birthday today" below 1, else "Turns <age> today".
    static QString ageLine(int age);
    static Config config(const MessagingScreensEnvironment& env);
};
