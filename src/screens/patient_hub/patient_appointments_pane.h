#pragma once

#include "runtime/json_value.h"

#include <QDate>
#include <QList>
#include <QWidget>
#include <functional>

// The "Appointments" section's body on the patient record hub: a card per visit in the order
// given (upcoming first), each labelled with its day, booked time and notes, the course it
// belongs to, and for a visit still to come its "Calendar file" button.
class PatientAppointmentsPane : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const JsonObject& row)> saveCalendarFile;
        std::function<void()> retry;
    };

    explicit PatientAppointmentsPane(Actions actions, QWidget* parent = nullptr);

    // The read failure when none could be read, the empty card when there are none.
    void setAppointments(const QList<JsonObject>& rows, bool readFailed, QDate today);

private:
    static QWidget* card(const Actions& actions, const JsonObject& row, QDate today);

    Actions _actions;
};
