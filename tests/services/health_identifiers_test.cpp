/*
 * Checks how ABHA numbers and addresses are brought to one form, and how the text of a QR code
 * becomes a reading of number, address and name. The cases cover bare numbers, bare addresses and
 * JSON-like texts, with an empty reading for whatever does not fit. A separate test pins the
 * shallow scan that collects string pairs from such a text.
 */
#include "services/health_identifiers.h"

#include <gtest/gtest.h>

namespace {

using Reading = HealthIdentifiers::QrReading;

TEST(HealthIdentifiers, NumberAndAddressForms)
{
    // Exactly 14 digits are regrouped as 2-4-4-4. The next two inputs have 13 and 15 digits and
    // keep their grouping, with only outer blanks removed.
    EXPECT_EQ(HealthIdentifiers::formatAbhaNumber(u" 12 3456-7890 1234 "), u"12-3456-7890-1234");
    EXPECT_EQ(HealthIdentifiers::formatAbhaNumber(u" 12-3456-7890-123 "), u"12-3456-7890-123");
    EXPECT_EQ(HealthIdentifiers::formatAbhaNumber(u"123456789012345"), u"123456789012345");
    EXPECT_EQ(HealthIdentifiers::normaliseAbhaNumber(u"12-३४56"), u"1256");  // ASCII digits only
    EXPECT_TRUE(HealthIdentifiers::looksLikeAbhaAddress(u" Priya.Sharma@ABDM "));
    EXPECT_EQ(HealthIdentifiers::normaliseAbhaAddress(u" Priya.Sharma@ABDM "), u"priya.sharma@abdm");
    // A blank inside, two signs, an empty part on either side, empty text, and no sign at all.
    for (const char16_t* bad : {u"priya sharma@abdm", u"a@b@c", u"@abdm", u"priya@", u"", u"priya"})
        EXPECT_FALSE(HealthIdentifiers::looksLikeAbhaAddress(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(HealthIdentifiers, ReadsQrTexts)
{
    struct Case {
        const char16_t* text;
        Reading expected;
    };
    // The 7 in the padding makes 15 digits in all, so the bare-number rule for exactly 14 cannot
    // apply. The 4100 further characters make the text long, and it must read as nothing.
    const QString longJson = QStringLiteral("{\"hidn\":\"12345678901234\",\"pad\":\"7") + QString(4100, u'x') +
                             QStringLiteral("\"}");
    // In the long JSON case "12-34" has too few digits, so abhaNumber supplies the number;
    // likewise the blank name gives way to fullName, which is trimmed. In the nested case the
    // escaped name is left empty while the address is still read.
    const Case cases[] = {
        {u"  12 3456 7890 1234 ", {QStringLiteral("12345678901234"), {}, {}}},
        {u"  Priya.Sharma@ABDM ", {{}, QStringLiteral("priya.sharma@abdm"), {}}},
        {u"priya sharma@abdm", {}},
        {u"a@b@c", {}},
        {u"hid: priya@abdm, name: Priya", {}},
        // Step two reads any text with exactly 14 digits and no "@" as a bare number.
        {u"hidn: 12-3456-7890-1234, name: Priya", {QStringLiteral("12345678901234"), {}, {}}},
        {u"{\"hidn\":\"12-34\",\"abhaNumber\":\"91-2345-6789-0123\",\"hid\":\"Priya@abdm\","
         u"\"name\":\"  \",\"fullName\":\" Priya Sharma \",\"gender\":\"F\"}",
         {QStringLiteral("91234567890123"), QStringLiteral("priya@abdm"), QStringLiteral("Priya Sharma")}},
        // Nested keys count; a value with an escape is not read.
        {u"{\"profile\":{\"phrAddress\":\"ravi@sbx\",\"patientName\":\"Ra\\\"vi\"}}",
         {{}, QStringLiteral("ravi@sbx"), {}}},
        // The only digits are the number's and there is no "@": read as a bare number.
        {u"{\"hidn\":\"12-3456-7890-1234\",\"name\":\"Priya\"}", {QStringLiteral("12345678901234"), {}, {}}},
        {u"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HealthIdentifiers::readAbhaQr(QString::fromUtf16(c.text)), c.expected)
            << QString::fromUtf16(c.text).toStdString();
    EXPECT_EQ(HealthIdentifiers::readAbhaQr(longJson), Reading{});
}

TEST(HealthIdentifiers, ShallowScanKeepsOrderAndLastValue)
{
    const auto fields =
        HealthIdentifiers::shallowJsonStrings(u"{\"a\":\"1\", \"b\" : \"2\", \"a\":\"3\", \"n\": 5, \"9x\":\"no\"}");
    // The repeated key keeps its first position but takes the later value "3". The number 5 is not
    // a string, and the key 9x starts with a digit, so neither is collected.
    ASSERT_EQ(fields.size(), 2);
    EXPECT_EQ(fields[0], (QPair<QString, QString>{"a", "3"}));
    EXPECT_EQ(fields[1], (QPair<QString, QString>{"b", "2"}));
    // Without the enclosing braces even a well-formed pair is not collected.
    EXPECT_TRUE(HealthIdentifiers::shallowJsonStrings(u"\"a\":\"1\"").isEmpty());
}

}  // namespace
