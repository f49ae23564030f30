/*
 * Checks the chat link a clinic hands out for booking requests, the parser that reads a returned
 * request into fields, the confirmation text and the QR code that carries the link. The link opens
 * a chat with a blank form already typed in; the parser has to cope with that form however the
 * patient filled it in or ignored it. Results are mostly compared as whole strings, so a change in
 * wording or spacing shows up here.
 */
#include "services/appointments/booking_link.h"
#include "services/appointments/booking_qr_code.h"

#include <gtest/gtest.h>

namespace {

// The percent-encoded form of BookingLink::requestForm(): %20 is a space, %0A a line break and %3A
// a colon. The two must change together, including the space at the very end.
const char* kForm = "Appointment%20request%0AName%3A%20%0APreferred%20day%3A%20%0APreferred%20time%3A%20";

std::string link(const QString& phone) { return BookingLink::forClinic(phone).toStdString(); }

}  // namespace

TEST(BookingLinkTest, TheFormAndItsLinkAreWrittenExactly)
{
    EXPECT_EQ(BookingLink::requestForm(), QStringLiteral("Appointment request\nName: \nPreferred day: \nPreferred time: "));
    // Every Indian mobile reaches the same chat, however it was written.
    for (const char* phone : {"+91 98765-43210", "9876543210", "09876543210", "98765 43210", "+919876543210", "91 98765 43210"})
        EXPECT_EQ(link(QString::fromLatin1(phone)), std::string("https://wa.me/919876543210?text=") + kForm) << phone;
    // Other numbers keep their digits as written (a landline, a foreign mobile).
    EXPECT_EQ(link(QStringLiteral("020 2612 3456")), std::string("https://wa.me/02026123456?text=") + kForm);
    // Only the plus sign and the spaces go; the number already has its country code, so no 91 is
    // put in front.
    EXPECT_EQ(link(QStringLiteral("+44 7700 900123")), std::string("https://wa.me/447700900123?text=") + kForm);
    // Ten digits alone do not make an Indian mobile: 9876543210 gains the 91 prefix, while this
    // number, starting with 5, does not.
    EXPECT_EQ(link(QStringLiteral("5876543210")), std::string("https://wa.me/5876543210?text=") + kForm) << "not a mobile lead";
    // Without a single digit there is no chat to open, so the link is empty instead of one with a
    // blank number.
    for (const char* none : {"N/A", "", "  ", "+", "phone: none"})
        EXPECT_EQ(link(QString::fromLatin1(none)), "") << none;
}

TEST(BookingLinkTest, PastedRequestsReadBackIntoTheirFields)
{
    struct Case {
        const char* pasted;
        BookingRequest expected;
    };
    // The expected fields are name, preferred day, preferred time and note. A colon or a dash ends
    // a label, and only the first one counts, so "Friday: after lunch" stays whole. Lines that
    // match no label are trimmed and joined with single spaces into the note, blank lines and the
    // form's heading being dropped: "back pain" and "  since Monday  " become "back pain since
    // Monday".
    const Case cases[] = {
        {"Appointment request\nName: Asha Rao\nPreferred day: Monday\nPreferred time: morning\nPlease call first",
         {"Asha Rao", "Monday", "morning", "Please call first"}},
        {"name - Ravi", {"Ravi", "", "", ""}},
        {"Appointment request\nName: \nPreferred day: Monday\nPreferred time: ", {"", "Monday", "", ""}},
        {"hi i need appointment tomorrow", {"", "", "", "hi i need appointment tomorrow"}},
        {"", {"", "", "", ""}},
        {"  \n \n", {"", "", "", ""}},
        // Case-blind labels, white space around them, a carriage return from a Windows paste.
        {"  NAME  :  Meera Iyer \r\nPREFERRED TIME-after 5\r\n", {"Meera Iyer", "", "after 5", ""}},
        // The first labelled line decides; a later one is neither the value nor the note.
        {"Name:\nName: Second\nPreferred day: Tue", {"", "Tue", "", ""}},
        // Text that only begins like a label stays in the note.
        {"Named after my grandfather\nNameless: x", {"", "", "", "Named after my grandfather Nameless: x"}},
        {"Appointment Request\n\nback pain\n  since Monday  ", {"", "", "", "back pain since Monday"}},
        {"Preferred day: Friday: after lunch", {"", "Friday: after lunch", "", ""}},
    };
    // Each field is compared on its own, with the pasted text in the message, so a failure names
    // both the case and the field.
    for (const Case& c : cases) {
        const BookingRequest got = BookingLink::parse(QString::fromUtf8(c.pasted));
        EXPECT_EQ(got.name.toStdString(), c.expected.name.toStdString()) << c.pasted;
        EXPECT_EQ(got.preferredDay.toStdString(), c.expected.preferredDay.toStdString()) << c.pasted;
        EXPECT_EQ(got.preferredTime.toStdString(), c.expected.preferredTime.toStdString()) << c.pasted;
        EXPECT_EQ(got.note.toStdString(), c.expected.note.toStdString()) << c.pasted;
    }
}

TEST(BookingLinkTest, TheConfirmationNamesPatientClinicAndSlot)
{
    // A clinic name of spaces only counts as missing and becomes "the clinic". The next case has a
    // missing patient name, which becomes "there", and a clinic name that is trimmed.
    EXPECT_EQ(BookingLink::confirmation(QStringLiteral("  "), QStringLiteral("Asha"), QStringLiteral("Tue 10:30")).toStdString(),
              "Hello Asha, your appointment at the clinic is booked for Tue 10:30. Please reply here if you need to change it.");
    EXPECT_EQ(BookingLink::confirmation(QStringLiteral(" Sunrise Clinic "), QString(), QStringLiteral("the agreed time")).toStdString(),
              "Hello there, your appointment at Sunrise Clinic is booked for the agreed time. Please reply here if you need to change it.");
}

TEST(BookingLinkTest, TheQrCodeHoldsTheWholeLink)
{
    const QByteArray whole = BookingLink::forClinic(QStringLiteral("9876543210")).toUtf8();
    const auto code = BookingQrCode::encode(whole);
    ASSERT_TRUE(code.has_value());
    // A QR code grows by four modules a side with each version: version 1 is 21 wide, version 40
    // is 177.
    EXPECT_EQ(code->width(), 17 + 4 * code->version());
    // The finder pattern's corner modules are dark, the module inside its ring light.
    EXPECT_TRUE(code->isDark(0, 0));
    EXPECT_TRUE(code->isDark(code->width() - 1, 0));
    EXPECT_FALSE(code->isDark(1, 1));
    // Input that cannot be encoded gives an empty optional, which is why the code above is checked
    // before it is used.
    EXPECT_FALSE(BookingQrCode::encode(QByteArray()).has_value());
    EXPECT_FALSE(BookingQrCode::encode(QByteArray(4000, 'x')).has_value()) << "more than a version-40 code holds";
}
