#pragma once

#include "runtime/json_value.h"
#include "screens/patient_hub/patient_hub_hooks.h"

#include <QObject>

// "Calendar file" on an upcoming visit of the patient record hub: the visit as a calendar file
// carrying the clinic's name and address, saved where staff choose.
class PatientCalendarFileAction : public QObject {
    Q_OBJECT
public:
    explicit PatientCalendarFileAction(PatientHubHooks hooks, QObject* parent = nullptr);

    void save(const JsonObject& appointment);

private:
    PatientHubHooks _hooks;
};
