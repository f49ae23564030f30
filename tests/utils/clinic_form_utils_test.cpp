#include "utils/clinic_form_utils.h"

#include "runtime/format_error.h"
#include "support/thrown_message.h"
#include "utils/value_text.h"

#include <gtest/gtest.h>

namespace {
using Ctx = NationalIdValidationContext;

std::optional<QString> some(const char* text) { return QString::fromUtf8(text); }

TEST(ClinicFormUtils, NormalizeStoredNationalId)
{
    const QString shape = QStringLiteral("National ID must be blank, 4 ASCII digits, or 12 ASCII digits");
    const struct {
        QString input;
        std::optional<QString> expected;
        bool fails;
    } cases[] = {
        {QString(), std::nullopt, false},
        {QStringLiteral("   "), std::nullopt, false},
        {QStringLiteral("1234"), some("1234"), false},
        {QStringLiteral("123456789012"), some("9012"), false},
        {QStringLiteral("12345"), std::nullopt, true},
        {QStringLiteral(" 1234"), std::nullopt, true},
        {QStringLiteral("1234-5678-9012"), std::nullopt, true},
        {QStringLiteral(u"१२३४"), std::nullopt, true},  // Devanagari digits
    };
    for (const auto& c : cases) {
        if (c.fails) {
            EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicFormUtils::normalizeStoredNationalId(c.input); }), shape)
                << c.input.toStdString();
        } else {
            EXPECT_EQ(ClinicFormUtils::normalizeStoredNationalId(c.input), c.expected) << c.input.toStdString();
        }
    }
    // A value that is not text fails; an absent one is blank.
    EXPECT_EQ(thrownMessage<FormatError>([] { ClinicFormUtils::normalizeStoredNationalId(JsonValue(1234)); }), shape);
    EXPECT_EQ(ClinicFormUtils::normalizeStoredNationalId(JsonValue()), std::nullopt);
    EXPECT_EQ(ClinicFormUtils::normalizeStoredNationalId(JsonValue("123456789012")), some("9012"));
}

TEST(ClinicFormUtils, RetainedNationalIdKeepsOnlyTheLastFour)
{
    const struct {
        const char* input;
        Ctx context;
        const char* expected;  // nullptr: the error below
        const char* error;
    } cases[] = {
        {"", Ctx::registration, "", nullptr},
        {"  ", Ctx::replacement, "", nullptr},
        {"123456789012", Ctx::registration, "9012", nullptr},
        {"123456789012", Ctx::replacement, "9012", nullptr},
        {"1234", Ctx::registration, nullptr, "Enter exactly 12 ASCII digits for a new national ID"},
        {" 123456789012", Ctx::registration, nullptr, "Enter exactly 12 ASCII digits for a new national ID"},
        {"1234", Ctx::existing, "1234", nullptr},
        {"123456789012", Ctx::existing, nullptr, "Existing national ID remnant must be exactly 4 ASCII digits"},
        {"1234", Ctx::storage, "1234", nullptr},
        {"123456789012", Ctx::storage, "9012", nullptr},
        {"", Ctx::storage, "", nullptr},
        {"123", Ctx::storage, nullptr, "National ID must be blank, 4 ASCII digits, or 12 ASCII digits"},
    };
    for (const auto& c : cases) {
        const QString input = QString::fromLatin1(c.input);
        if (c.expected) {
            EXPECT_EQ(ClinicFormUtils::retainedNationalId(input, c.context), QString::fromLatin1(c.expected)) << c.input;
        } else {
            EXPECT_EQ(thrownMessage<FormatError>([&] { ClinicFormUtils::retainedNationalId(input, c.context); }),
                      QString::fromLatin1(c.error))
                << c.input;
        }
    }
}

TEST(ClinicFormUtils, MaskedAndValidatedNationalId)
{
    EXPECT_EQ(ClinicFormUtils::maskedNationalId(QStringLiteral("1234")), QStringLiteral("XXXX-XXXX-1234"));
    EXPECT_EQ(ClinicFormUtils::maskedNationalId(QStringLiteral("123456789012")), QStringLiteral("XXXX-XXXX-9012"));
    EXPECT_EQ(ClinicFormUtils::maskedNationalId(QStringLiteral("  ")), QStringLiteral(""));
    EXPECT_EQ(ClinicFormUtils::maskedNationalId(QString()), QStringLiteral(""));
    EXPECT_EQ(ClinicFormUtils::maskedNationalId(QStringLiteral("12345")), QStringLiteral("Stored value needs replacement"));

    const struct {
        const char* input;
        Ctx context;
        const char* message;  // nullptr: valid
    } cases[] = {
        {" 123456789012", Ctx::registration, "Enter exactly 12 ASCII digits"},
        {"123456789012 ", Ctx::registration, "Enter exactly 12 ASCII digits"},
        {"    ", Ctx::registration, nullptr},
        {"", Ctx::existing, nullptr},
        {"123456789012", Ctx::registration, nullptr},
        {"123456789012", Ctx::replacement, nullptr},
        {"1234", Ctx::replacement, "Enter exactly 12 ASCII digits"},
        {"1234", Ctx::existing, nullptr},
        {"123456789012", Ctx::existing, "Stored value needs replacement"},
        {"123456789012", Ctx::storage, nullptr},
        {"1234", Ctx::storage, nullptr},
        {"12345", Ctx::storage, "National ID must be blank, 4 ASCII digits, or 12 ASCII digits"},
    };
    for (const auto& c : cases) {
        const auto r = ClinicFormUtils::validateNationalId(QString::fromLatin1(c.input), c.context);
        EXPECT_EQ(r, c.message ? some(c.message) : std::nullopt) << c.input;
    }
    EXPECT_EQ(ClinicFormUtils::validateNationalId(QString()), std::nullopt);
    EXPECT_EQ(ClinicFormUtils::validateNationalId(QStringLiteral(u"१२३४५६७८९०१२")), some("Enter exactly 12 ASCII digits"));
}

TEST(ClinicFormUtils, Phones)
{
    const struct {
        const char* input;
        const char* normalized;
        const char* message;  // validatePhone (not required)
    } cases[] = {
        {"0 98765 43210", "+919876543210", nullptr},
        {"9876543210", "+919876543210", nullptr},
        {"  +91 98765-43210 ", "+919876543210", nullptr},
        {"919876543210", "+919876543210", nullptr},
        {"1234567", "1234567", "Enter a valid phone number"},
        {" 22 1234567 ", "22 1234567", "Enter a valid phone number"},
        {"call 98765 43210 now", "+919876543210", nullptr},
        {"12345678901", "12345678901", "Enter a valid phone number"},
        {"", "", nullptr},
        {"   ", "", nullptr},
        {"1234567890", "+911234567890", nullptr},  // the first digit is not checked
    };
    for (const auto& c : cases) {
        const QString input = QString::fromLatin1(c.input);
        EXPECT_EQ(ClinicFormUtils::normalizePhone(input), QString::fromLatin1(c.normalized)) << c.input;
        EXPECT_EQ(ClinicFormUtils::validatePhone(input), c.message ? some(c.message) : std::nullopt) << c.input;
    }
    EXPECT_EQ(ClinicFormUtils::validatePhone(QStringLiteral(" "), true), some("Required"));
    EXPECT_EQ(ClinicFormUtils::validatePhone(QString(), true, QStringLiteral("Phone needed")), some("Phone needed"));
    EXPECT_EQ(ClinicFormUtils::digitsOnly(QStringLiteral(u"+91 (98) ९८-1")), QStringLiteral("91981"));
}

TEST(ClinicFormUtils, FeesAndRequiredTexts)
{
    const struct {
        const char* input;
        bool valid;
    } cases[] = {
        {"0", true},      {"500", true},     {"499.50", true}, {"5e2", true},     {"1E+3", true},
        {" 250 ", true},  {".5", true},      {"+10", true},    {"-1", false},     {"-0.01", false},
        {"Infinity", false}, {"NaN", false}, {"1e400", false}, {"abc", false},   {"Rs 500", false},
        {"500/-", false}, {"1,000", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ClinicFormUtils::validateFee(QString::fromLatin1(c.input)),
                  c.valid ? std::nullopt : some("Enter a valid amount"))
            << c.input;
    }
    EXPECT_EQ(ClinicFormUtils::validateFee(QStringLiteral("  ")), some("Required"));
    EXPECT_EQ(ClinicFormUtils::validateFee(QStringLiteral(""), false), std::nullopt);

    EXPECT_EQ(ClinicFormUtils::validateRequiredTrimmed(QString()), some("Required"));
    EXPECT_EQ(ClinicFormUtils::validateRequiredTrimmed(QStringLiteral(u"\u00a0\ufeff")), some("Required"));
    EXPECT_EQ(ClinicFormUtils::validateRequiredTrimmed(QStringLiteral(" "), QStringLiteral("Name needed")),
              some("Name needed"));
    EXPECT_EQ(ClinicFormUtils::validateRequiredTrimmed(QStringLiteral(" x ")), std::nullopt);
}
TEST(ClinicFormUtils, Allergies)
{
    const struct {
        const char16_t* typed;
        const char16_t* stored;
    } encode[] = {
        {u"Penicillin, Sulfa", u"[\"Penicillin\",\"Sulfa\"]"},
        {u" , ,, ", u"[]"},
        {u"", u"[]"},
        {u"  Aspirin  ", u"[\"Aspirin\"]"},
        {u"Say \"no\" to NSAIDs", u"[\"Say \\\"no\\\" to NSAIDs\"]"},
        {u"पेनिसिलिन", u"[\"पेनिसिलिन\"]"},
    };
    for (const auto& e : encode) {
        const QString stored = ClinicFormUtils::encodeAllergies(QString::fromUtf16(e.typed));
        EXPECT_EQ(stored, QString::fromUtf16(e.stored));
        // What is stored reads back as the trimmed list.
        const QString shown = ClinicFormUtils::decodeAllergies(JsonValue(stored));
        EXPECT_EQ(ClinicFormUtils::encodeAllergies(shown), stored);
    }

    const struct {
        JsonValue stored;
        const char16_t* shown;
    } decode[] = {
        {"[\"Penicillin\", \" Sulfa \", \"\", null, 5]", u"Penicillin, Sulfa, 5"},
        {"Penicillin", u""},  // plain text that is not JSON
        {"{\"a\":1}", u""},
        {"\"Penicillin\"", u""},
        {"   ", u""},
        {JsonValue(), u""},
        {"[]", u""},
        {"[\"पेनिसिलिन\"]", u"पेनिसिलिन"},
    };
    for (const auto& d : decode)
        EXPECT_EQ(ClinicFormUtils::decodeAllergies(d.stored), QString::fromUtf16(d.shown)) << ValueText::of(d.stored).toStdString();

    EXPECT_EQ(ClinicFormUtils::encodeNkdaFlag(QStringLiteral(" "), true), 1);
    EXPECT_EQ(ClinicFormUtils::encodeNkdaFlag(QStringLiteral("Sulfa"), true), 0);
    EXPECT_EQ(ClinicFormUtils::encodeNkdaFlag(QString(), false), 0);
}
}  // namespace
