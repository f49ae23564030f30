#pragma once

#include "screens/patient_hub/patient_hub_hooks.h"
#include "services/appointments/recurrence.h"

#include <QDate>
#include <QObject>
#include <QString>
#include <memory>

class QWidget;

// "Book a course" on the patient record hub: the first day (a week on by default, within a
// year), how often and how many (daily or weekly, every 1 to 8, 2 to 52 visits), then the whole
// course booked in one transaction, each visit its own appointment.
class PatientCourseBookingFlow : public QObject {
    Q_OBJECT
public:
    explicit PatientCourseBookingFlow(PatientHubHooks hooks, QObject* parent = nullptr);

    void start(const QString& name, const QString& mobile, QDate today);

private:
    // The rule staff are choosing in the dialog.
    struct Rule {
        RecurrenceUnit unit = RecurrenceUnit::weekly;
        int interval = 1;
        int count = 4;
    };
    void askRule(QDate firstDay, const QString& name, const QString& mobile);
    // The dialog's body: the unit chips, the two sliders and the rule in words, kept in `rule`.
    static QWidget* ruleEditor(const std::shared_ptr<Rule>& rule);
    void book(const Recurrence& rule, QDate firstDay, const QString& name, const QString& mobile);

    PatientHubHooks _hooks;
};
