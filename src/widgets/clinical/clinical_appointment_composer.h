#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>

#include <functional>
#include <optional>

class QWidget;

// The small steps of composing an appointment: the stored form of a booked time, and the
// steering of a chosen date away from the clinic's closed day (Sunday).
class ClinicalAppointmentComposer {
public:
    // "HH:mm" (09:05, 14:30); empty for none.
    static QString formatTime(const std::optional<QTime>& time);

    // The dates offered instead of a Sunday: the Saturday before and the Monday after, each only
    // when it is not before `earliest`'s calendar date. Empty for a date that is not a Sunday.
    static QList<QDate> openAlternatives(const QDate& chosen, const QDateTime& earliest);
    // "Sunday, 09 Mar 2025".
    static QString dateText(const QDate& date);
    static QString closedDayMessage(const QDate& chosen);
};

// Steers `chosen` away from Sunday: a weekday comes back at once; a Sunday opens the action
// sheet "Clinic closed on Sunday" offering the open neighbours, and `done` receives the one
// chosen, or none when the sheet is closed without a choice or no neighbour may be booked.
void chooseOpenAppointmentDate(QWidget* context, const QDate& chosen, const QDateTime& earliest,
                               std::function<void(std::optional<QDate>)> done);
