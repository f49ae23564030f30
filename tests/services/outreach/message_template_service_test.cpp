// The clinic's message templates: the fourteen built-in defaults, stored overrides, the one-pass
// fill and the message setup check.

#include "models/doctor_profile.h"
#include "services/outreach/message_template_service.h"

#include <QHash>
#include <gtest/gtest.h>

namespace {

using F = DoctorProfile::Field;

// Settings held in memory, standing in for the stored ones. The callbacks made by service()
// capture this object by address, so it must stay in place and outlive the service.
struct Settings {
    QHash<QString, QString> values;
    MessageTemplateService service()
    {
        MessageTemplateService::Dependencies deps;
        // A missing key gives nullopt, while a key holding empty text gives that text. The service
        // has to handle both, and the tests reach each of them.
        deps.getSetting = [this](const QString& key) -> std::optional<QString> {
            if (!values.contains(key))
                return std::nullopt;
            return values.value(key);
        };
        deps.saveSetting = [this](const QString& key, const QString& value) { values.insert(key, value); };
        // Wraps the phone it was given, so the expected text shows which number the service chose;
        // with no number the result is "BOOK<>".
        deps.bookingLink = [](const QString& phone) { return QStringLiteral("BOOK<") + phone + u'>'; };
        return MessageTemplateService(deps);
    }
};

// Every field that the placeholders draw on is filled. Cases that need a gap blank one field with
// a further with() call.
DoctorProfile profile()
{
    return DoctorProfile()
        .with(F::doctorName, QStringLiteral("Dr. Mehta"))
        .with(F::doctorNameHindi, QStringLiteral("डॉ. मेहता"))
        .with(F::clinicName, QStringLiteral("Sunrise Clinic"))
        .with(F::clinicPhone, QStringLiteral("020 2612 3456"))
        .with(F::whatsappNumber, QStringLiteral("9822012345"))
        .with(F::googleReviewLink, QStringLiteral("https://g.page/r/sunrise/review"));
}

}  // namespace

TEST(MessageTemplateService, FourteenDefaultsComeFromTheResourceInTableOrder)
{
    // List equality also compares order, so adding, removing or moving a key fails here. Each kind
    // of message has its English key directly before its Hindi one.
    EXPECT_EQ(MessageTemplateService::templateKeys(),
              (QStringList{"template_reminder_en", "template_reminder_hi", "template_next_appt_en", "template_next_appt_hi",
                           "template_birthday_en", "template_birthday_hi", "template_review_en", "template_review_hi",
                           "template_reschedule_en", "template_reschedule_hi", "template_referral_en",
                           "template_referral_hi", "template_mass_recall_en", "template_mass_recall_hi"}));
    // Compares the whole text, line breaks included, so any change of wording in the resource must
    // be made here too.
    EXPECT_EQ(MessageTemplateService::defaultTemplate(QStringLiteral("template_reminder_en")),
              QStringLiteral("Dear {{patient_name}},\n\nYou have an appointment with {{doctor_name}} on {{date}}.\n"
                             "Please confirm by calling the clinic.\n\nCall: {{clinic_phone}}\n\n- {{clinic_name}}"));
    EXPECT_EQ(MessageTemplateService::defaultTemplate(QStringLiteral("template_reschedule_hi")),
              QString::fromUtf8("प्रिय {{patient_name}},\n\nखेद है — आपकी अपॉइंटमेंट वाले दिन क्लिनिक खुला नहीं रहेगा:\n\n"
                                "📅 *{{date}}*\n\nकृपया फ़ोन कीजिए या इसी संदेश का उत्तर दीजिए, हम आपके लिए दूसरा समय तय "
                                "कर देंगे।\n\nधन्यवाद,\n{{clinic_name}}\nसंपर्क: {{clinic_phone}}"));
    EXPECT_TRUE(MessageTemplateService::defaultTemplate(QStringLiteral("template_review_hi"))
                    .contains(QString::fromUtf8("धन्यवाद! 🙏\n\n⭐⭐⭐⭐⭐\n\nReview Link:\n{{google_review_link}}")));
    // Rules that hold for all the defaults: the greeting is in the language named by the key's
    // ending, and no text ends in a line break that would trail in the sent message.
    for (const QString& key : MessageTemplateService::templateKeys()) {
        const QString text = MessageTemplateService::defaultTemplate(key);
        EXPECT_TRUE(text.startsWith(key.endsWith(QLatin1String("_hi")) ? QString::fromUtf8("प्रिय {{patient_name}},")
                                                                         : QStringLiteral("Dear {{patient_name}},")))
            << qPrintable(key);
        EXPECT_FALSE(text.endsWith(u'\n')) << qPrintable(key);
    }
    // An unknown key gives empty text, not an error.
    EXPECT_EQ(MessageTemplateService::defaultTemplate(QStringLiteral("template_unknown_en")), QString());
}

TEST(MessageTemplateService, StoredTemplatesOverrideUntilEmptied)
{
    Settings settings;
    MessageTemplateService templates = settings.service();
    const QString key = QStringLiteral("template_birthday_en");
    // Nothing is stored yet, so the default comes back.
    EXPECT_EQ(templates.getTemplate(key), MessageTemplateService::defaultTemplate(key));
    templates.saveTemplate(key, QStringLiteral("Hello {{patient_name}}"));
    EXPECT_EQ(templates.getTemplate(key), QStringLiteral("Hello {{patient_name}}"));
    templates.saveTemplate(key, QStringLiteral("  "));  // only spaces is a stored text
    EXPECT_EQ(templates.getTemplate(key), QStringLiteral("  "));
    // Saving empty text is the way back to the default. Only zero length counts as empty; the two
    // spaces above were kept as an override.
    templates.saveTemplate(key, QString());
    EXPECT_EQ(settings.values.value(key), QString());
    EXPECT_EQ(templates.getTemplate(key), MessageTemplateService::defaultTemplate(key));
    EXPECT_EQ(templates.getTemplate(QStringLiteral("template_unknown_en")), QString());
}

TEST(MessageTemplateService, FillsOnceFromTheProfileAndKeepsValuesLiteral)
{
    Settings settings;
    MessageTemplateService templates = settings.service();
    // Holds the seven known placeholders, then an unknown name and a known name with inner spaces.
    // The last two must come out exactly as written, since only the exact form of a known name is
    // replaced.
    const QString all = QStringLiteral("{{patient_name}}|{{doctor_name}}|{{clinic_name}}|{{clinic_phone}}|"
                                       "{{google_review_link}}|{{booking_link}}|{{date}}|{{unknown}}|{{ date }}");
    // Both keys get the same text, so a difference between the English and Hindi results comes
    // from the key, not the template.
    settings.values.insert(QStringLiteral("template_reminder_en"), all);
    settings.values.insert(QStringLiteral("template_reminder_hi"), all);
    // The key's ending selects the doctor's name: "_hi" takes the Hindi name and falls back to the
    // other one if it is blank. The clinic phone falls back to the WhatsApp number, and the same
    // choice feeds both the phone and the booking link.
    const struct {
        const char* name;
        DoctorProfile profile;
        const char* key;
        // Without a date the placeholder is replaced by nothing, which shows as "||" in the
        // expected texts.
        std::optional<QString> date;
        QString expected;
    } cases[] = {
        {"English names", profile(), "template_reminder_en", QStringLiteral("07 Feb 2026 (Saturday)"),
         QStringLiteral("Ravi|Dr. Mehta|Sunrise Clinic|020 2612 3456|https://g.page/r/sunrise/review|BOOK<020 2612 3456>|"
                        "07 Feb 2026 (Saturday)|{{unknown}}|{{ date }}")},
        {"Hindi names", profile(), "template_reminder_hi", std::nullopt,
         QString::fromUtf8("Ravi|डॉ. मेहता|Sunrise Clinic|020 2612 3456|https://g.page/r/sunrise/review|"
                           "BOOK<020 2612 3456>||{{unknown}}|{{ date }}")},
        {"Hindi key without Hindi name", profile().with(F::doctorNameHindi, QString()), "template_reminder_hi",
         std::nullopt,
         QStringLiteral("Ravi|Dr. Mehta|Sunrise Clinic|020 2612 3456|https://g.page/r/sunrise/review|"
                        "BOOK<020 2612 3456>||{{unknown}}|{{ date }}")},
        {"WhatsApp number when no clinic phone", profile().with(F::clinicPhone, QString()), "template_reminder_en",
         std::nullopt,
         QStringLiteral("Ravi|Dr. Mehta|Sunrise Clinic|9822012345|https://g.page/r/sunrise/review|BOOK<9822012345>||"
                        "{{unknown}}|{{ date }}")},
        {"no phone at all", DoctorProfile(), "template_reminder_en", std::nullopt,
         QStringLiteral("Ravi|||||BOOK<>||{{unknown}}|{{ date }}")},
    };
    // The service is shared by all rows, so a result may depend only on the arguments and the two
    // stored templates.
    for (const auto& c : cases)
        EXPECT_EQ(templates.generateMessage(QStringLiteral("Ravi"), c.profile, QString::fromLatin1(c.key), c.date),
                  c.expected)
            << c.name;

    // A patient whose name is a placeholder keeps that name: values are never scanned again.
    settings.values.insert(QStringLiteral("template_referral_en"), QStringLiteral("Dear {{patient_name}}, book at {{booking_link}}"));
    EXPECT_EQ(templates.generateMessage(QStringLiteral("{{booking_link}}"), profile(), QStringLiteral("template_referral_en")),
              QStringLiteral("Dear {{booking_link}}, book at BOOK<020 2612 3456>"));
    // The inner "{{date}}" is replaced and the outer braces stay, giving "{{D}}". The second one
    // lacks a closing brace, so it is left as plain text.
    EXPECT_EQ(MessageTemplateService::parseTemplate(QStringLiteral("{{{{date}}}} {{date}"), {{QStringLiteral("date"), QStringLiteral("D")}}),
              QStringLiteral("{{D}} {{date}"));
    // Replacing one name after the other would first give "{{b}}{{b}}" and then "xx". A single
    // pass leaves the inserted "{{b}}" alone and fills only the one that was in the template.
    EXPECT_EQ(MessageTemplateService::parseTemplate(QStringLiteral("{{a}}{{b}}"),
                                                    {{QStringLiteral("a"), QStringLiteral("{{b}}")}, {QStringLiteral("b"), QStringLiteral("x")}}),
              QStringLiteral("{{b}}x"));
}

TEST(MessageTemplateService, SetupIssueOnlyWhenTheTemplateNeedsTheReviewLink)
{
    const QString noProfile = QStringLiteral("Ask the clinic administrator to complete Doctor Setup before preparing messages.");
    const QString badLink = QStringLiteral(
        "Ask the clinic administrator to add a valid clinic review link in Doctor Setup before preparing this message.");
    const QString review = QStringLiteral("Rate us: {{google_review_link}}");
    const QString plain = QStringLiteral("Hello {{patient_name}}");
    // A missing profile blocks even a template that has no use for the review link.
    EXPECT_EQ(MessageTemplateService::messageSetupIssue(plain, nullptr), std::optional<QString>(noProfile));
    // A usable link needs https in any letter case and a host. Spaces around it are tolerated but
    // not inside it, and a user name with password is refused. The path ending in "example" is
    // refused with or without a closing slash, so a link left at a sample value does not reach a
    // patient.
    const struct {
        const char* link;
        bool usable;
    } links[] = {
        {"https://g.page/r/sunrise/review", true},
        {"  https://g.page/r/sunrise/review  ", true},
        {"HTTPS://g.page/r/sunrise", true},
        {"", false},
        {"http://g.page/r/sunrise/review", false},
        {"https://g.page/r/sun rise/review", false},
        {"https://user:pw@g.page/r/sunrise", false},
        {"https://g.page/r/example", false},
        {"https://g.page/r/example/", false},
        {"https:///r/sunrise", false},
        {"g.page/r/sunrise", false},
    };
    for (const auto& l : links) {
        // Each link is tried with both templates: a bad one stops only the text that contains the
        // review placeholder, and even an empty link does not hold up the plain greeting.
        const DoctorProfile p = profile().with(F::googleReviewLink, QString::fromLatin1(l.link));
        EXPECT_EQ(MessageTemplateService::messageSetupIssue(review, &p), l.usable ? std::nullopt : std::optional<QString>(badLink))
            << l.link;
        EXPECT_EQ(MessageTemplateService::messageSetupIssue(plain, &p), std::nullopt) << l.link;
    }
}

// A Hindi message reads its date in Hindi: month and weekday names, AM and PM; digits,
// brackets and anything already in Devanagari stay as they are.
TEST(MessageTemplateService, AHindiMessageReadsItsDateInHindi)
{
    // Besides the names, the word "at" between date and time turns into a comma: "(Wednesday) at
    // 10:30 AM" becomes "(बुधवार), 10:30 पूर्वाह्न". Text already in Hindi comes back unchanged,
    // so converting a date twice does no harm.
    const struct {
        const char* english;
        const char* hindi;
    } cases[] = {
        {"09 Feb 2026 (Monday)", "09 फ़रवरी 2026 (सोमवार)"},
        {"Tuesday 4 March, 10:30 AM", "मंगलवार 4 मार्च, 10:30 पूर्वाह्न"},
        {"19 March 2025 (Wednesday) at 10:30 AM", "19 मार्च 2025 (बुधवार), 10:30 पूर्वाह्न"},
        {"14 मार्च 2025", "14 मार्च 2025"},
        {"", ""},
    };
    // One of the inputs is itself Devanagari, so the English column also has to be read as UTF-8.
    for (const auto& c : cases)
        EXPECT_EQ(MessageTemplateService::hindiDateText(QString::fromUtf8(c.english)), QString::fromUtf8(c.hindi)) << c.english;
}
