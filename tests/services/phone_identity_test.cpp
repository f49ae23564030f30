/*
 * Pins down two phone number conversions with tables of examples: canonical() turns typed text
 * into the stored form, or empty text when it is no usable number, and display() turns the stored
 * form into what is shown.
 */
#include "services/phone_identity.h"

#include <gtest/gtest.h>

namespace {
TEST(PhoneIdentity, CanonicalForms)
{
    // Indian mobiles are stored as 91 plus ten digits without a plus, while other countries keep
    // one. Quotes, spaces, hyphens and brackets are dropped, but a letter rejects the whole text.
    // After a plus, 7 digits are too few, 16 too many, and a leading zero is refused.
    const struct {
        const char16_t* input;
        const char16_t* canonical;
    } cases[] = {
        {u"9876543210", u"919876543210"},
        {u"09876543210", u"919876543210"},
        {u"'9876543210'", u"919876543210"},
        {u"\" 98765 43210 \"", u"919876543210"},
        {u"+91 98765 43210", u"919876543210"},
        {u"0091 98765-43210", u"919876543210"},
        {u"919876543210", u"919876543210"},
        {u"+44 20 7946 0958", u"+442079460958"},
        {u"+1 (415) 555-2671", u"+14155552671"},
        {u"  \u00a09876543210\ufeff", u"919876543210"},
        {u"14155552671", u"+14155552671"},
        {u"1234567890", u""},
        {u"1234567", u""},
        {u"+0123456789", u""},
        {u"+1234567", u""},
        {u"+1234567890123456", u""},
        {u"98765x43210", u""},
        {u"'", u""},
        {u"\"\"", u""},
        {u"", u""},
        {u"   ", u""},
        {u"---", u""},
        {u"01234567890", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneIdentity::canonical(c.input), QString::fromUtf16(c.canonical))
            << QString::fromUtf16(c.input).toStdString();
}

// What staff read: an Indian mobile in its stored form gains its "+"; every other stored form,
// and text that is not one, shows as it stands.
TEST(PhoneIdentity, DisplayGivesAStoredIndianMobileItsPlus)
{
    // A plus already present is not doubled, and 91987654321 stays bare because it is one digit
    // short.
    const struct {
        const char16_t* stored;
        const char16_t* shown;
    } cases[] = {
        {u"919876543210", u"+919876543210"},
        {u"+442079460958", u"+442079460958"},
        {u"+919876543210", u"+919876543210"},
        {u"911234567890", u"911234567890"},  // not a mobile after the code
        {u"91987654321", u"91987654321"},
        {u"", u""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneIdentity::display(QString::fromUtf16(c.stored)), QString::fromUtf16(c.shown))
            << QString::fromUtf16(c.stored).toStdString();
}
} // namespace
