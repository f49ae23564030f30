// Certificate templates: the shipped wording, placeholders and their labels, resolving, and the
// store of reworded templates over the clinic's shared settings.

#include "app/clinical_document_services.h"
#include "services/certificates/certificate_store.h"
#include "services/certificates/certificate_template.h"
#include "services/certificates/shipped_certificate_templates.h"
#include "support/test_clinic_database.h"

#include <gtest/gtest.h>

namespace {

// Finds a shipped template by id. An unknown id yields a static empty template, so the reference
// stays valid and the caller's comparison fails with a readable difference.
const CertificateTemplate& shipped(const char* id)
{
    for (const CertificateTemplate& t : ShippedCertificateTemplates::all())
        if (t.id == QLatin1String(id))
            return t;
    static CertificateTemplate none;
    return none;
}

// Keeps the order of the list, so comparing two results also checks the order in which templates
// are offered.
QStringList ids(const QList<CertificateTemplate>& templates)
{
    QStringList out;
    for (const CertificateTemplate& t : templates)
        out.append(t.id);
    return out;
}

}  // namespace

TEST(CertificateTemplates, shipsTheFourTemplatesWordForWord)
{
    EXPECT_EQ(ids(ShippedCertificateTemplates::all()),
              (QStringList{QStringLiteral("sick-leave"), QStringLiteral("fitness"), QStringLiteral("referral"),
                           QStringLiteral("medical-summary")}));
    EXPECT_EQ(shipped("sick-leave").title, QStringLiteral("Sick leave certificate"));
    EXPECT_EQ(shipped("sick-leave").body,
              QStringLiteral("This is to certify that {{patient_name}} (Patient No. {{patient_number}}) was examined by me on "
                             "{{date}} and is advised rest from {{from_date}} to {{to_date}} ({{days}} days) on account of "
                             "{{diagnosis}}.\n\nThe patient may resume duties from {{fit_from}}."));
    EXPECT_EQ(shipped("fitness").body,
              QStringLiteral("This is to certify that {{patient_name}} (Patient No. {{patient_number}}) was examined by me on "
                             "{{date}} and is found fit to {{fit_for}} with effect from {{fit_from}}.\n\n{{remarks}}"));
    EXPECT_EQ(shipped("referral").body,
              QStringLiteral("Dear {{referred_to}},\n\nThank you for seeing {{patient_name}} (Patient No. {{patient_number}}), "
                             "whom I examined on {{date}}.\n\nReason for referral: {{reason}}\n\nSummary: {{summary}}\n\nI would "
                             "be grateful for your opinion and further management."));
    EXPECT_EQ(shipped("medical-summary").title, QStringLiteral("Medical summary"));
    EXPECT_EQ(shipped("medical-summary").body,
              QStringLiteral("Patient: {{patient_name}} (No. {{patient_number}})\nConsulted on: {{date}}\n\nSummary: "
                             "{{summary}}\n\nAdvice: {{advice}}"));
    EXPECT_TRUE(shipped("fitness").shipped);

    // Gives the labels of the fields the user has to fill in. askedOf() leaves out the patient's
    // name, number and the date: the sick leave letter has eight placeholders and asks for the
    // other five, in the order they first appear in the text.
    auto labels = [](const CertificateTemplate& t) {
        QStringList out;
        for (const QString& name : t.askedOf())
            out.append(CertificateTemplate::labelFor(name));
        return out;
    };
    EXPECT_EQ(labels(shipped("sick-leave")), (QStringList{QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Number of days"),
                                                          QStringLiteral("Condition"), QStringLiteral("Fit to resume from")}));
    EXPECT_EQ(labels(shipped("fitness")),
              (QStringList{QStringLiteral("Fit For"), QStringLiteral("Fit to resume from"), QStringLiteral("Remarks")}));
    EXPECT_EQ(labels(shipped("referral")),
              (QStringList{QStringLiteral("Referred to"), QStringLiteral("Reason"), QStringLiteral("Summary")}));
    EXPECT_EQ(labels(shipped("medical-summary")), (QStringList{QStringLiteral("Summary"), QStringLiteral("Advice")}));
}

TEST(CertificateTemplates, labelsEveryNameAndSplitsOthersAtUnderscores)
{
    // Names without a wording of their own are split at underscores, empty pieces are dropped and
    // each word gets a capital. "_next__visit_" gives the pieces next and visit, hence "Next
    // Visit". "fit_for" takes the same form, which is why it reads "Fit For" while "fit_from" has
    // a phrase of its own.
    const std::pair<const char*, const char*> cases[] = {
        {"patient_name", "Patient name"}, {"patient_number", "Patient number"}, {"date", "Date"},
        {"doctor_name", "Doctor"},        {"registration", "Registration number"}, {"clinic_name", "Clinic"},
        {"clinic_phone", "Clinic phone"}, {"from_date", "From"},  {"to_date", "To"}, {"days", "Number of days"},
        {"diagnosis", "Condition"},       {"referred_to", "Referred to"}, {"reason", "Reason"},
        {"fit_from", "Fit to resume from"}, {"summary", "Summary"}, {"advice", "Advice"},
        {"fit_for", "Fit For"},           {"_next__visit_", "Next Visit"}, {"x2_dose", "X2 Dose"},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(CertificateTemplate::labelFor(QString::fromLatin1(name)), QString::fromLatin1(label)) << name;
}

TEST(CertificateTemplates, resolvesInOnePassWithTrimmedValuesAndEachMissingNameOnce)
{
    // Besides a repeated name, the text holds three look-alikes: a capital letter, inner spaces
    // and a hyphen. They do not count as placeholders, so they are neither listed nor reported
    // missing and stay in the text as they are.
    CertificateTemplate t{QStringLiteral("x"), QStringLiteral("X"),
                          QStringLiteral("{{a}} and {{a}}; {{days}} days; {{Upper}} {{ spaced }} {{hy-phen}} {{b}}"), false};
    EXPECT_EQ(t.placeholders(), (QStringList{QStringLiteral("a"), QStringLiteral("days"), QStringLiteral("b")}));
    // Only days has a value, and "  3 " goes in as "3". A missing name keeps its braces in the
    // text, so the gap stays visible, and it is reported once although {{a}} occurs twice.
    const auto blank = t.resolve({{QStringLiteral("days"), QStringLiteral("  3 ")}});
    EXPECT_EQ(blank.missing, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(blank.text, QStringLiteral("{{a}} and {{a}}; 3 days; {{Upper}} {{ spaced }} {{hy-phen}} {{b}}"));
    // A value holding braces stays as typed; it is never resolved again.
    const auto full = t.resolve({{QStringLiteral("a"), QStringLiteral("{{b}}")}, {QStringLiteral("b"), QStringLiteral("B")},
                                 {QStringLiteral("days"), QStringLiteral("3")}});
    EXPECT_TRUE(full.missing.isEmpty());
    // The value of a is itself "{{b}}", and b has the value "B". Replacing name after name over
    // the whole text could turn the start into "B and B"; a single pass leaves it as typed.
    EXPECT_EQ(full.text, QStringLiteral("{{b}} and {{b}}; 3 days; {{Upper}} {{ spaced }} {{hy-phen}} B"));

    // Supplies all five names the medical summary uses, so no brace may be left in the finished
    // letter.
    const auto summary = shipped("medical-summary").resolve({{QStringLiteral("patient_name"), QStringLiteral("Asha")},
                                                              {QStringLiteral("patient_number"), QStringLiteral("P-1")},
                                                              {QStringLiteral("date"), QStringLiteral("31/01/2028")},
                                                              {QStringLiteral("summary"), QStringLiteral("Viral fever")},
                                                              {QStringLiteral("advice"), QStringLiteral("Rest")}});
    EXPECT_TRUE(summary.missing.isEmpty());
    EXPECT_FALSE(summary.text.contains(u'{'));
}

TEST(CertificateTemplates, decodesOnlyCompleteTemplatesAndEncodesCompactly)
{
    const CertificateTemplate t{QStringLiteral("fitness"), QStringLiteral("Fitness"), QStringLiteral("Fit \"now\"\n"), true};
    // Pins the stored form: id, title and body in this order, no spaces between them, and quotes
    // and line breaks escaped. The shipped flag is not written.
    EXPECT_EQ(t.encode(), QStringLiteral("{\"id\":\"fitness\",\"title\":\"Fitness\",\"body\":\"Fit \\\"now\\\"\\n\"}"));
    const auto back = CertificateTemplate::tryDecode(t.encode());
    ASSERT_TRUE(back);
    // The flag was true before encoding. Since it is not part of the text, a decoded template
    // counts as a reworded one.
    EXPECT_FALSE(back->shipped);
    EXPECT_EQ(back->body, t.body);
    // In turn: no text, an array in place of an object, a blank body, an empty id, no title, and a
    // title of null. Each must give an empty result and not a half-filled template.
    for (const char* text : {"", "[]", "{\"id\":\"a\",\"title\":\"A\",\"body\":\"   \"}", "{\"id\":\"\",\"title\":\"A\",\"body\":\"b\"}",
                             "{\"id\":\"a\",\"body\":\"b\"}", "{\"id\":\"a\",\"title\":null,\"body\":\"b\"}"})
        EXPECT_FALSE(CertificateTemplate::tryDecode(QString::fromUtf8(text))) << text;
    // Decoding is lenient where nothing is lost: a numeric id becomes text and an unknown key is
    // ignored. Outer spaces in a title are kept as typed.
    const auto numeric = CertificateTemplate::tryDecode(QStringLiteral("{\"id\":7,\"title\":\" T \",\"body\":\"b\",\"x\":1}"));
    ASSERT_TRUE(numeric);
    EXPECT_EQ(numeric->id, QStringLiteral("7"));
    EXPECT_EQ(numeric->title, QStringLiteral(" T "));
}

TEST(CertificateStore_, listsRewordedTemplatesFirstAndResetBringsTheShippedWordingBack)
{
    TestClinicDatabase clinic;
    const auto store = clinic.documents().certificates;
    // With nothing reworded yet, the store offers exactly the shipped list.
    EXPECT_EQ(ids(store->all()), ids(ShippedCertificateTemplates::all()));

    // Saved with shipped set to true on purpose: the flag is not stored, and the template must
    // come back as the clinic's own.
    store->save(CertificateTemplate{QStringLiteral("fitness"), QStringLiteral("Fitness to work"), QStringLiteral("Fit: {{fit_for}}"), true});
    EXPECT_EQ(clinic.db().getSetting(QStringLiteral("template_certificate_fitness")),
              QStringLiteral("{\"id\":\"fitness\",\"title\":\"Fitness to work\",\"body\":\"Fit: {{fit_for}}\"}"));
    QList<CertificateTemplate> all = store->all();
    // The reworded fitness letter moves to the front and takes the place of the shipped one, so
    // its id appears once. The remaining shipped templates keep their order.
    EXPECT_EQ(ids(all), (QStringList{QStringLiteral("fitness"), QStringLiteral("sick-leave"), QStringLiteral("referral"),
                                     QStringLiteral("medical-summary")}));
    EXPECT_FALSE(all.first().shipped);
    EXPECT_EQ(all.first().title, QStringLiteral("Fitness to work"));

    // A copy under another key, and a template whose letter is blank, are not offered.
    clinic.db().saveSetting(QStringLiteral("template_certificate_stray"),
                            QStringLiteral("{\"id\":\"referral\",\"title\":\"Stray\",\"body\":\"x\"}"));
    // Here the key does match the id, but the blank body makes the entry undecodable. The shipped
    // medical summary has to stay on offer in its place.
    clinic.db().saveSetting(QStringLiteral("template_certificate_medical-summary"),
                            QStringLiteral("{\"id\":\"medical-summary\",\"title\":\"M\",\"body\":\"  \"}"));
    all = store->all();
    // The stray entry claims the id referral but sits under a key ending in "stray". Only the
    // shipped referral may be listed, so the id is counted once.
    EXPECT_EQ(ids(all).count(QStringLiteral("referral")), 1);
    for (const CertificateTemplate& t : all)
        EXPECT_NE(t.title, QStringLiteral("Stray"));
    // The last entry is still the shipped medical summary, so the blank rewording did not hide it.
    EXPECT_TRUE(all.last().shipped);

    store->deleteTemplate(QStringLiteral("fitness"));
    // Accepts a setting that is gone as well as one left empty, because either way no rewording
    // remains.
    EXPECT_EQ(clinic.db().getSetting(QStringLiteral("template_certificate_fitness")).value_or(QString()), QString());
    // The stray and blank entries are still stored at this point, so this also shows again that
    // neither of them affects the list.
    EXPECT_EQ(ids(store->all()), ids(ShippedCertificateTemplates::all()));
    // Rewording syncs: the setting's change is queued for the clinic's other devices.
    EXPECT_GE(clinic.count(QStringLiteral("SELECT COUNT(*) FROM drive_outbox WHERE entity_id = 'template_certificate_fitness'")), 1);
}
