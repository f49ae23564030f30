#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"

#include <QObject>
#include <QString>

// "Start a visit note" on the patient record hub: a walk-in is seen without a booking, so the
// visit is recorded now, at the clock's time, and its note opens; the appointments are read
// again after the booking and when the note closes.
class PatientVisitStartFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientVisitStartFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    void start(const QString& name, const QString& mobile);

private:
    void openNote(const QString& visitId, const QString& name);

    PatientHubHooks _hooks;
};
