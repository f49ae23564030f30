#pragma once

#include <QDate>
#include <QList>
#include <QSet>
#include <QString>

class DoctorProfile;

// WhatsApp texts drawn from the clinic's doctor profile, and the days a recall reply offers.
class WhatsAppRecallService {
public:
    WhatsAppRecallService() = delete;
    // The shareable clinic profile text: clinic, doctor, specialization, the short description
    // when there is one, address, WhatsApp number and the click-to-chat booking link (built
    // even when the number is empty). Every line ends with a line break.
    static QString generateDoctorProfileMessage(const DoctorProfile& profile);
    // "✅ *Appointment Confirmed!*" ... "- <clinic>": the day written "EEEE, MMM d", the
    // clinic's address, the doctor and the arrival note; every line ends with a line break.
    static QString generateBookingConfirmation(const DoctorProfile& profile, QDate day);
    // The next four days from tomorrow the clinic is open: Sundays and the given holidays are
    // skipped.
    static QList<QDate> getNextAvailableDays(QDate today, const QSet<QDate>& holidays = {});
    // "Saturday, Feb 7".
    static QString dayLabel(QDate day);
};
