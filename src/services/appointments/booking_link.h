#pragma once

#include "services/appointments/booking_request.h"

#include <QString>

// The WhatsApp booking request: the short form a patient sends, the click-to-chat link that opens
// a chat with the clinic with that form filled in (the poster's QR code), the reading of a pasted
// request back into its fields, and the reply the desk copies into the chat once it has booked.
// Nothing here books or stores anything.
class BookingLink {
public:
    BookingLink() = delete;

    // "https://wa.me"
    static const QString& clickToChatBase();
    // "Appointment request", "Name: ", "Preferred day: ", "Preferred time: " on four lines.
    static const QString& requestForm();
    // The phone as the link carries it: an Indian mobile written with ten digits (or 0 and ten
    // digits) gets the country code 91 in front, since a link without one opens a chat with
    // another number; any other phone is its ASCII digits as written. Empty when it has none.
    static QString linkPhone(const QString& phone);
    // The link for the clinic's phone, or the empty text when the phone has no digit.
    static QString forClinic(const QString& phone);
    static BookingRequest parse(const QString& pasted);
    static QString confirmation(const QString& clinicName, const QString& patientName, const QString& slot);
};
