#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

// "New appointment" on the patient record hub: when the patient should come next (in one, two
// or three months, or a typed date), the open day if that one is closed, the booked time, and
// the follow-up visit booked through the appointment service.
class PatientFollowUpFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientFollowUpFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    void start(const QString& name, const QString& mobile);
    // The typed-date dialog: the chosen date, or none (an unreadable or past date says why).
    void pickCustomDate(std::function<void(std::optional<QDate>)> done);

private:
    void bookOn(const QDate& chosen, const QString& name, const QString& mobile);
    void book(const QDate& date, const QString& name, const QString& mobile, std::optional<QTime> time);

    PatientHubHooks _hooks;
};
