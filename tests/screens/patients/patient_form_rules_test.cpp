/*
 * Checks the patient forms' field rules without a database: typed text goes in, and a storable row
 * or an error text comes out. A settable clock pins today, so ages and future-date checks do not
 * depend on the day the tests run. For editing, a stored row becomes form values, the form values
 * become a row again, and the difference between two such rows is what gets saved and checked for
 * conflicts. One test goes through the real form widgets, because the age there reacts to typing;
 * the others call the rules or the message builder directly.
 */
#include "screens/patients/patient_form_rules.h"
#include "screens/patients/patient_form_sections.h"
#include "screens/patients/patient_registration_screen.h"

#include "support/settable_clock.h"
#include "utils/value_text.h"
#include "widgets/clinical/clinical_line_edit.h"
#include "widgets/clinical/clinical_text_field.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Renders a stored value as text, so one string comparison serves text and numbers alike. A null
// QString equals an empty one in Qt, so comparing with QString() accepts both.
QString text(const SyncStoredRow& row, const char* key) { return ValueText::of(row.value(QString::fromLatin1(key)).json()); }

// Fills only the text fields; gender and the allergy switch keep their defaults until a test sets
// them. Values are read as UTF-8 because names may be in Devanagari, while keys are plain ASCII.
PatientFormValues typed(std::initializer_list<std::pair<const char*, const char*>> fields)
{
    PatientFormValues v;
    for (const auto& [k, val] : fields)
        v.text.insert(QString::fromLatin1(k), QString::fromUtf8(val));
    return v;
}

// The registration form takes a complete DD/MM/YYYY date only; the edit form any date the
// date reader accepts, a two-digit year expanded.
TEST(PatientFormRules, AgeFollowsABirthDateThatIsNotInTheFuture)
{
    SettableClock clock;
    const struct {
        int y, m, d;
        const char* dob;
        // nullopt means the date gives no age at all, which differs from 0, the age of a child
        // born today.
        std::optional<int> registration;
        std::optional<int> edit;
    } cases[] = {
        {2024, 8, 14, "15/08/2000", 23, 23},
        {2024, 8, 15, "15/08/2000", 24, 24},
        {2024, 8, 15, " 15/08/2000 ", 24, 24},
        {2024, 8, 15, "15/08/2024", 0, 0},                        // born today
        {2024, 8, 15, "16/08/2024", std::nullopt, std::nullopt},  // tomorrow
        {2024, 8, 15, "15/08/00", std::nullopt, 24},              // a two-digit year
        {2024, 8, 15, "15/08/29", std::nullopt, std::nullopt},    // 2029, after today
        {2024, 8, 15, "15/08/30", std::nullopt, 94},              // 1930
        {2024, 8, 15, "1-2-2000", std::nullopt, 24},
        {2024, 8, 15, "31/02/2020", std::nullopt, std::nullopt},  // no such day
        {2024, 8, 15, "31/02/20", std::nullopt, std::nullopt},
        {2024, 8, 15, "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The date is set per case because the first one stands a day before the birthday: on
        // 14/08/2024 someone born 15/08/2000 is still 23, and a day later 24.
        clock.setLocal(c.y, c.m, c.d, 10);
        EXPECT_EQ(PatientFormRules::ageFor(QString::fromLatin1(c.dob), clock, true), c.registration) << c.dob;
        EXPECT_EQ(PatientFormRules::ageFor(QString::fromLatin1(c.dob), clock, false), c.edit) << c.dob;
    }
}

// Typed into the forms' birth-date field: the edit form follows a two-digit year, the
// registration form waits for the full date and never overwrites an age.
TEST(PatientFormSections, TheAgeFollowsTheTypedBirthDateByForm)
{
    auto clock = std::make_shared<SettableClock>();
    clock->setLocal(2024, 8, 15, 10);
    const struct {
        PatientFormSections::Mode mode;
        const char* age;
        // Digits only: the field puts in the slashes itself, so 150800 reads 15/08/00. Typing
        // 15082000 passes through 15/08/20 on the way. If registration took that as 2020 it would
        // fill in 4, and its rule of keeping an age already there would then block the right 24.
        const char* digits;
        const char* dob;
        const char* shownAge;
    } cases[] = {
        {PatientFormSections::Mode::edit, "50", "150800", "15/08/00", "24"},
        {PatientFormSections::Mode::edit, "", "15082000", "15/08/2000", "24"},
        {PatientFormSections::Mode::registration, "", "150800", "15/08/00", ""},
        {PatientFormSections::Mode::registration, "", "15082000", "15/08/2000", "24"},
        {PatientFormSections::Mode::registration, "50", "15082000", "15/08/2000", "50"},
    };
    for (const auto& c : cases) {
        // A new form per case, so an age left by the previous case cannot pass for one typed by
        // hand.
        PatientFormSections form(c.mode, clock);
        // The age goes in before the date, so the case shows which one wins: 50 becomes 24 in the
        // edit form and stays 50 in registration.
        form.field(QStringLiteral("age"))->setText(QString::fromLatin1(c.age));
        QTest::keyClicks(form.field(QStringLiteral("date_of_birth"))->lineEditor(), QString::fromLatin1(c.digits));
        EXPECT_EQ(form.field(QStringLiteral("date_of_birth"))->text(), QString::fromLatin1(c.dob)) << c.digits;
        EXPECT_EQ(form.field(QStringLiteral("age"))->text(), QString::fromLatin1(c.shownAge)) << c.digits;
    }
}

TEST(PatientFormRules, RegistrationFieldsAreNormalisedAndDatesChecked)
{
    SettableClock clock;
    clock.setLocal(2024, 8, 15, 10);
    auto v = typed({{"patient_name", "  अनन्या शर्मा "}, {"mobile_number", "098120 12345"}, {"contact_number", ""},
                    {"secondary_mobile", "+91 98200-00001"}, {"date_of_birth", "15/08/2000"}, {"age", "24"},
                    {"national_id", "123456789012"}, {"allergies", " Penicillin, , Sulfa "}, {"city", " Pune "}});
    v.noKnownDrugAllergies = true;
    const auto out = PatientFormRules::registrationFields(v, clock);
    // Stops the test here on a refusal, since the next line dereferences the optional row.
    ASSERT_TRUE(out.fields) << out.error.toStdString();
    const SyncStoredRow& f = *out.fields;
    // Nine typed fields and one switch give 23 entries, so the row also carries entries nobody
    // filled in. A field added to or dropped from the row changes this count.
    EXPECT_EQ(f.size(), 23);
    EXPECT_FALSE(f.contains(QStringLiteral("patient_number")));
    EXPECT_EQ(text(f, "patient_name"), QStringLiteral("अनन्या शर्मा"));
    // The leading 0 and the space go and +91 is put in front. The secondary number already has its
    // +91, which must not be doubled.
    EXPECT_EQ(text(f, "mobile_number"), QStringLiteral("+919812012345"));
    EXPECT_EQ(text(f, "secondary_mobile"), QStringLiteral("+919820000001"));
    EXPECT_EQ(text(f, "contact_number"), QString());
    EXPECT_EQ(text(f, "date_of_birth"), QStringLiteral("2000-08-15"));
    EXPECT_EQ(text(f, "age"), QString()) << "with a birth date the age is not stored";
    EXPECT_EQ(text(f, "national_id"), QStringLiteral("9012"));
    // The list is split at commas, its parts are trimmed and the blank part between the two commas
    // is dropped; what remains is stored as JSON array text.
    EXPECT_EQ(text(f, "allergies"), QStringLiteral("[\"Penicillin\",\"Sulfa\"]"));
    EXPECT_EQ(f.value(QStringLiteral("no_known_drug_allergies")).json().toInteger(), 0) << "a typed allergy wins over the switch";
    EXPECT_EQ(text(f, "city"), QStringLiteral("Pune"));
    EXPECT_EQ(text(f, "gender"), QString()) << "nobody chose a gender";

    const struct {
        const char* dob;
        const char* anniversary;
        const char* error;
    } refusals[] = {
        {"31/02/1990", "", "Invalid Date of Birth format. Use DD/MM/YYYY"},
        {"16/08/2024", "", "Date of Birth cannot be in the future."},
        {"", "32/01/2020", "Invalid Anniversary format. Use DD/MM/YYYY"},
    };
    for (const auto& r : refusals) {
        // Both date keys are present even when blank. The third case gets as far as the
        // anniversary error, so a blank birth date is no error in itself.
        auto bad = typed({{"patient_name", "A"}, {"mobile_number", "9812012345"}, {"date_of_birth", r.dob}, {"anniversary_date", r.anniversary}});
        const auto refused = PatientFormRules::registrationFields(bad, clock);
        EXPECT_FALSE(refused.fields);
        EXPECT_EQ(refused.error, QString::fromLatin1(r.error));
    }
    // No mobile number is given and the fields are still accepted, so a missing number is not
    // refused at this level. Without a birth date the typed age is stored.
    auto future = typed({{"patient_name", "A"}, {"anniversary_date", "01/01/2030"}, {"age", "40"}});
    const auto accepted = PatientFormRules::registrationFields(future, clock);
    ASSERT_TRUE(accepted.fields) << "an anniversary ahead is accepted";
    EXPECT_EQ(text(*accepted.fields, "age"), QStringLiteral("40"));
}

TEST(PatientFormRules, EditStartsFromTheRowAndWritesOnlyWhatChanged)
{
    SettableClock clock;
    clock.setLocal(2024, 8, 15, 10);
    const JsonObject row{{QStringLiteral("name"), QStringLiteral("Ravi Kumar")},
                         {QStringLiteral("mobile_number"), QStringLiteral("+919812012345")},
                         {QStringLiteral("date_of_birth"), QStringLiteral("1990-02-01")},
                         {QStringLiteral("abha_number"), QStringLiteral("12345678901234")},
                         {QStringLiteral("allergies"), QStringLiteral("[\"Sulfa\"]")},
                         {QStringLiteral("no_known_drug_allergies"), qint64(2)},
                         {QStringLiteral("gender"), QStringLiteral("Transgender")},
                         {QStringLiteral("remarks"), QStringLiteral("old remark")}};
    const PatientFormValues start = PatientFormRules::fromPatientRow(row);
    // The row has its name under "name", not "patient_name", and the form still finds it.
    EXPECT_EQ(start.get(QStringLiteral("patient_name")), QStringLiteral("Ravi Kumar"));
    EXPECT_EQ(start.get(QStringLiteral("date_of_birth")), QStringLiteral("01/02/1990"));
    EXPECT_EQ(start.get(QStringLiteral("abha_number")), QStringLiteral("12-3456-7890-1234"));
    EXPECT_EQ(start.get(QStringLiteral("allergies")), QStringLiteral("Sulfa"));
    // A stored 2 beside a recorded allergy reads as the switch being off.
    EXPECT_FALSE(start.noKnownDrugAllergies);
    EXPECT_EQ(start.gender, QStringLiteral("Transgender")) << "kept unless another is picked";

    // The baseline is the untouched form put through the same conversion as the edited one.
    // Compared with the raw row, mere formatting such as the ABHA number's dashes could pass for a
    // change.
    const auto original = PatientFormRules::editFields(start, QStringLiteral("P12"), QString(), clock).fields;
    ASSERT_TRUE(original);
    EXPECT_EQ(text(*original, "abha_number"), QStringLiteral("12345678901234"));
    PatientFormValues edited = start;
    edited.text[QStringLiteral("city")] = QStringLiteral("Nagpur");
    const auto after = PatientFormRules::editFields(edited, QStringLiteral("P12"), QString(), clock).fields;
    const SyncStoredRow changed = PatientFormRules::changedFields(*after, *original);
    // The patient number is unchanged but stays in the result, so the row to update can be
    // identified.
    EXPECT_EQ(changed.keys(), QStringList({"patient_number", "city"}));

    // Another device changed the remarks meanwhile: no conflict with a change of the city.
    SyncStoredRow current = *original;
    current.insert(QStringLiteral("remarks"), SyncStoredValue(QStringLiteral("new remark")));
    // A key conflicts when this form changed it and the current value differs from both the
    // baseline and the new value. Remarks differ from the baseline, but this form did not change
    // them.
    EXPECT_TRUE(PatientFormRules::conflictingKeys(changed, *original, current).isEmpty());
    // It changed the city too: that is a conflict, unless to the same value.
    current.insert(QStringLiteral("city"), SyncStoredValue(QStringLiteral("Pune")));
    // City was blank in the baseline, is Nagpur here and Pune there: three different values, hence
    // a conflict.
    EXPECT_EQ(PatientFormRules::conflictingKeys(changed, *original, current), QStringList({"city"}));
    current.insert(QStringLiteral("city"), SyncStoredValue(QStringLiteral("Nagpur")));
    EXPECT_TRUE(PatientFormRules::conflictingKeys(changed, *original, current).isEmpty());
}

TEST(PatientFormRules, NationalIdOnFile)
{
    const struct {
        JsonObject row;
        bool onFile, needs;
        const char* remnant;
        const char* display;
    } cases[] = {
        {JsonObject{}, false, false, "", ""},
        {JsonObject{{QStringLiteral("national_id"), QStringLiteral("123456789012")}}, true, false, "9012", "XXXX-XXXX-9012"},
        {JsonObject{{QStringLiteral("aadhar"), QStringLiteral("4321")}}, true, false, "4321", "XXXX-XXXX-4321"},
        {JsonObject{{QStringLiteral("national_id"), QStringLiteral("1234567")}}, true, true, "", "Stored value needs replacement"},
        {JsonObject{{QStringLiteral("national_id"), QStringLiteral("4321")}, {QStringLiteral("national_id_needs_replacement"), QStringLiteral("1")}},
         true, true, "", "Stored value needs replacement"},
        {JsonObject{{QStringLiteral("national_id"), QStringLiteral("4321")}, {QStringLiteral("national_id_needs_replacement"), true}},
         true, true, "", "Stored value needs replacement"},
    };
    for (const auto& c : cases) {
        // Twelve digits or four leave the last four as remnant; seven digits leave none and ask
        // for replacement. The replacement flag, as text "1" or as true, overrides even a usable
        // 4321. The number is also found under "aadhar".
        const auto s = PatientFormRules::storedNationalId(c.row);
        EXPECT_EQ(s.onFile, c.onFile);
        EXPECT_EQ(s.needsReplacement, c.needs);
        EXPECT_EQ(s.remnant, QString::fromLatin1(c.remnant));
        EXPECT_EQ(s.display, QString::fromLatin1(c.display));
    }
}

TEST(PatientFormRules, DocumentCapacityMessageNamesTheFirstTenPositions)
{
    EXPECT_EQ(PatientRegistrationScreen::documentCapacityMessage({2}, 1).left(33), QStringLiteral("Selected image 2 was not added. R"));
    // Ten positions are passed with a total of 12, and the message tells the reader that the list
    // is cut short.
    const QString twelve = PatientRegistrationScreen::documentCapacityMessage({4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 12);
    EXPECT_TRUE(twelve.startsWith(QStringLiteral("Selected images 4, 5, 6, 7, 8, 9, 10, 11, 12, 13 (first 10 of 12) were not added.")))
        << twelve.toStdString();
    EXPECT_TRUE(twelve.endsWith(QStringLiteral("add remaining documents from the patient record after registration.")));
}

}  // namespace
