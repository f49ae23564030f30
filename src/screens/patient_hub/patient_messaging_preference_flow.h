#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"

#include <QObject>
#include <QString>
#include <exception>

// "Messaging preference" on the patient record hub: reads whether the patient's stored mobile
// number is on the clinic's opt-out list and offers the opposite (stop, or start again). It fails
// closed: an unreadable list opens no dialog and says that sending is blocked.
class PatientMessagingPreferenceFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientMessagingPreferenceFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    // `mobile` is the row's stored "mobile_number" (empty: the patient has none).
    void start(const QString& mobile);

private:
    void confirm(const QString& mobile, bool optedOut);
    void change(const QString& mobile, bool stop);
    // The list could not be read or changed: `unavailable` is shown; any other failure ("read" or
    // "save" at `step`) is logged by its type.
    void reportFailure(const std::exception_ptr& failure, const QString& unavailable, const char* step);

    PatientHubHooks _hooks;
};
