#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"
#include "services/appointments/time_band.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <memory>

class QWidget;

// "Join the waitlist" on the patient record hub: the time of day and the weekdays that suit the
// patient, a note for the desk, and the wish stored under a write binding taken just before.
class PatientWaitlistFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientWaitlistFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    void start(const QString& name, const QString& mobile);

private:
    struct Wish {
        TimeBand band = TimeBand::any;
        QSet<int> weekdays;
    };
    // One chip a band (any, morning, afternoon, evening), one chosen at a time.
    static QWidget* bandChips(const std::shared_ptr<Wish>& wish, QWidget* context);
    // One chip a weekday, Monday (1) to Sunday (7), any number chosen.
    static QWidget* dayChips(const std::shared_ptr<Wish>& wish, QWidget* context);
    void join(const Wish& wish, const QString& note, const QString& name, const QString& mobile);

    PatientHubHooks _hooks;
};
