#pragma once

#include <QString>

// A patient's appointment request as read back from a pasted WhatsApp message; every field is
// text, empty when the message did not give it.
struct BookingRequest {
    QString name;
    QString preferredDay;
    QString preferredTime;
    QString note;

    bool isEmpty() const { return name.isEmpty() && preferredDay.isEmpty() && preferredTime.isEmpty() && note.isEmpty(); }
    bool operator==(const BookingRequest&) const = default;
};
