/*
 * Composes the clinic's WhatsApp texts from a doctor profile and picks the open days to offer a
 * patient. Both longer texts grow line by line through a small local lambda that adds the line
 * break, so a call with an empty string gives a blank line. The functions keep no state between
 * calls and send nothing. Asterisks in the texts are WhatsApp's marks for bold.
 */
#include "services/outreach/whatsapp_recall_service.h"

#include "models/doctor_profile.h"
#include "services/outreach/whatsapp_launcher.h"

#include <QLocale>

QString WhatsAppRecallService::generateDoctorProfileMessage(const DoctorProfile& profile)
{
    // Hosts() is a fresh default here, so a host set on a particular launcher does not change this
    // link.
    const QString booking = QStringLiteral("https://") + WhatsAppLauncher::Hosts().clickToChat + u'/'
                            + WhatsAppLauncher::formatPhone(profile.whatsappNumber()) + QStringLiteral("?text=")
                            + WhatsAppLauncher::encodeComponent(QStringLiteral("Hi, I want to book an appointment"));
    const QString rule = QString(20, QChar(0x2501));
    // This character lies outside the 16-bit range and takes two QChars, so the row is built by
    // appending strings; the single-character fill used for the rule cannot hold it.
    const QString blue = QString::fromUcs4(U"\U0001F7E6");
    QString blues;
    for (int i = 0; i < 10; ++i)
        blues += blue;
    QString text;
    const auto line = [&text](const QString& content) { text += content + u'\n'; };
    line(QString::fromUcs4(U"\U0001F3E5 *") + profile.clinicName() + u'*');
    line(QString());
    // The zero-width joiner (U+200D) binds the two symbols into one emoji; keep the sequence whole
    // and in this order.
    line(QString::fromUcs4(U"\U0001F468\u200D\u2695\uFE0F *Dr. ") + profile.doctorName() + u'*');
    line(QStringLiteral("   ") + profile.specialization());
    line(QString());
    // The blank line belongs to the description, so a profile without one does not show two blank
    // lines in a row.
    if (!profile.shortDescription().isEmpty()) {
        line(profile.shortDescription());
        line(QString());
    }
    line(QString::fromUcs4(U"\U0001F4CD *Address:* ") + profile.clinicAddress());
    line(QString());
    line(QString::fromUcs4(U"\U0001F4DE *WhatsApp:* +") + profile.whatsappNumber());
    line(QString());
    line(rule);
    line(QString());
    line(QStringLiteral("        ") + QString::fromUcs4(U"\U0001F447\U0001F447\U0001F447\U0001F447\U0001F447"));
    line(blues);
    line(blue + QStringLiteral(" BOOK APPOINTMENT ") + blue);
    line(blues);
    line(QString::fromUcs4(U"\U0001F449 ") + booking);
    line(QString());
    line(rule);
    return text;
}

// The locale is fixed to English, so the label does not change with the desktop's language.
QString WhatsAppRecallService::dayLabel(QDate day) { return QLocale(QLocale::English).toString(day, QStringLiteral("dddd, MMM d")); }

QString WhatsAppRecallService::generateBookingConfirmation(const DoctorProfile& profile, QDate day)
{
    QString text;
    const auto line = [&text](const QString& content) { text += content + u'\n'; };
    line(QString::fromUcs4(U"\u2705 *Appointment Confirmed!*"));
    line(QString());
    line(QStringLiteral("Your appointment has been booked for *") + dayLabel(day) + QStringLiteral("*."));
    line(QString());
    line(QString::fromUcs4(U"\U0001F4CD ") + profile.clinicAddress());
    line(QString::fromUcs4(U"\U0001F468\u200D\u2695\uFE0F Dr. ") + profile.doctorName());
    line(QString());
    line(QStringLiteral("Please arrive 10 minutes before your scheduled time."));
    line(QString());
    line(QString::fromUcs4(U"Thank you! \U0001F64F"));
    line(QStringLiteral("- ") + profile.clinicName());
    return text;
}

// From Friday, Feb 6, 2026 with no holidays the answer is Feb 7, 9, 10 and 11, since the 8th is a
// Sunday; with the 9th a holiday it is Feb 7, 10, 11 and 12. The list can hold fewer than four
// days, or none, when holidays fill the year searched.
QList<QDate> WhatsAppRecallService::getNextAvailableDays(QDate today, const QSet<QDate>& holidays)
{
    QList<QDate> days;
    // A clinic closed for a long stretch still gets an answer: the search stops after a year.
    for (QDate day = today.addDays(1); days.size() < 4 && day <= today.addDays(366); day = day.addDays(1))
        if (day.dayOfWeek() != Qt::Sunday && !holidays.contains(day))
            days.append(day);
    return days;
}
