// The recall campaigns' fixed WhatsApp texts, written out code point by code point, and the
// days a booking reply offers.

#include "models/doctor_profile.h"
#include "services/outreach/whatsapp_recall_service.h"

#include <gtest/gtest.h>

namespace {

// The one profile the expected texts below are spelled from. Without an argument the short
// description is a null string, which is how the message without that paragraph is tested; the
// other fields stay the same.
DoctorProfile profile(const QString& description = QString())
{
    return DoctorProfile()
        .with(DoctorProfile::Field::doctorName, QStringLiteral("Mehta"))
        .with(DoctorProfile::Field::clinicName, QStringLiteral("Sunrise Clinic"))
        .with(DoctorProfile::Field::specialization, QStringLiteral("Dentist"))
        .with(DoctorProfile::Field::shortDescription, description)
        .with(DoctorProfile::Field::clinicAddress, QStringLiteral("12 MG Road, Pune"))
        .with(DoctorProfile::Field::whatsappNumber, QStringLiteral("9822012345"));
}

// Written as escapes because the joiner U+200D and the selector U+FE0F are invisible in an editor:
// losing either would change the text without showing.
const QString kDoctor = QString::fromUcs4(U"\U0001F468\u200D\u2695\uFE0F");

}  // namespace

TEST(WhatsAppRecallServiceTest, TheBookingConfirmationIsTheFixedText)
{
    // 9 February 2026 is a Monday, hence the day in the text. Whole strings are compared, so the
    // blank lines and the line break after the clinic name count too.
    const QString expected = QString::fromUcs4(U"\u2705") + QStringLiteral(" *Appointment Confirmed!*\n\n")
                             + QStringLiteral("Your appointment has been booked for *Monday, Feb 9*.\n\n")
                             + QString::fromUcs4(U"\U0001F4CD") + QStringLiteral(" 12 MG Road, Pune\n") + kDoctor
                             + QStringLiteral(" Dr. Mehta\n\nPlease arrive 10 minutes before your scheduled time.\n\n")
                             + QStringLiteral("Thank you! ") + QString::fromUcs4(U"\U0001F64F") + QStringLiteral("\n- Sunrise Clinic\n");
    EXPECT_EQ(WhatsAppRecallService::generateBookingConfirmation(profile(), QDate(2026, 2, 9)), expected);
    // The doctor is the four code points U+1F468 U+200D U+2695 U+FE0F.
    EXPECT_EQ(kDoctor.toUcs4(), (QList<uint>{0x1F468, 0x200D, 0x2695, 0xFE0F}));
}

TEST(WhatsAppRecallServiceTest, TheDoctorProfileMessageIsTheFixedText)
{
    const QString rule = QString(20, QChar(0x2501));
    const QString blue = QString::fromUcs4(U"\U0001F7E6");
    const QString blues = blue.repeated(10);
    // Shared by the messages with and without a description. In the link the ten digits 9822012345
    // stand behind 91, and the greeting is percent-encoded: %2C for the comma, %20 for each space.
    const QString tail = QString::fromUcs4(U"\U0001F4CD") + QStringLiteral(" *Address:* 12 MG Road, Pune\n\n")
                         + QString::fromUcs4(U"\U0001F4DE") + QStringLiteral(" *WhatsApp:* +9822012345\n\n") + rule
                         + QStringLiteral("\n\n        ") + QString::fromUcs4(U"\U0001F447").repeated(5) + u'\n' + blues + u'\n'
                         + blue + QStringLiteral(" BOOK APPOINTMENT ") + blue + u'\n' + blues + u'\n'
                         + QString::fromUcs4(U"\U0001F449")
                         + QStringLiteral(" https://wa.me/919822012345?text=Hi%2C%20I%20want%20to%20book%20an%20appointment\n\n")
                         + rule + u'\n';
    const QString head = QString::fromUcs4(U"\U0001F3E5") + QStringLiteral(" *Sunrise Clinic*\n\n") + kDoctor
                         + QStringLiteral(" *Dr. Mehta*\n   Dentist\n\n");
    // A null description leaves out its whole paragraph, so head and tail meet directly; with one,
    // the paragraph and its blank line stand between them.
    EXPECT_EQ(WhatsAppRecallService::generateDoctorProfileMessage(profile()), head + tail);
    EXPECT_EQ(WhatsAppRecallService::generateDoctorProfileMessage(profile(QStringLiteral("Gentle care."))),
              head + QStringLiteral("Gentle care.\n\n") + tail);
    // Without a number the link is still there, with an empty number part.
    EXPECT_TRUE(WhatsAppRecallService::generateDoctorProfileMessage(DoctorProfile())
                    .contains(QStringLiteral("https://wa.me/?text=Hi%2C%20I%20want")));
    EXPECT_EQ(rule.toUcs4().size(), 20);
}

TEST(WhatsAppRecallServiceTest, TheNextFourDaysSkipSundaysAndTheClinicsHolidays)
{
    struct Case {
        QDate today;
        QSet<QDate> holidays;
        QList<QDate> days;
    };
    // Each list starts after today and holds four days however many are skipped: from Saturday 7
    // February, Sunday 8 drops out, and with the 10th a holiday the list runs on to the 13th
    // instead of ending on the 12th.
    const QList<Case> cases{
        // Saturday: Monday to Thursday.
        {QDate(2026, 2, 7), {}, {QDate(2026, 2, 9), QDate(2026, 2, 10), QDate(2026, 2, 11), QDate(2026, 2, 12)}},
        // Friday: Saturday, Monday, Tuesday, Wednesday.
        {QDate(2026, 2, 6), {}, {QDate(2026, 2, 7), QDate(2026, 2, 9), QDate(2026, 2, 10), QDate(2026, 2, 11)}},
        // A holiday on Tuesday is skipped like a Sunday.
        {QDate(2026, 2, 7), {QDate(2026, 2, 10)}, {QDate(2026, 2, 9), QDate(2026, 2, 11), QDate(2026, 2, 12), QDate(2026, 2, 13)}},
    };
    // The date is printed with a failure; two cases share 7 February, so the holiday case is told
    // from the other by its list.
    for (const Case& c : cases)
        EXPECT_EQ(WhatsAppRecallService::getNextAvailableDays(c.today, c.holidays), c.days) << c.today.toString().toStdString();
    // The label has the same form as the day inside the booking confirmation above.
    EXPECT_EQ(WhatsAppRecallService::dayLabel(QDate(2026, 2, 9)), QStringLiteral("Monday, Feb 9"));
}
