// The hub's small decisions: collections, viewer paths, dates, follow-up arithmetic, the custom
// date, the identity texts and the timeline labels.

#include "screens/patient_hub/patient_hub_rules.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

namespace {

// Builds a document row. A null kind leaves doc_type out altogether, while the other three keys
// are inserted even when their value is null. The name defaults to scan.jpg, so a row that must
// count as nameless has to pass QString() explicitly.
JsonObject doc(const QString& kind, const QString& path, const QString& relative = QString(),
               const QString& name = QStringLiteral("scan.jpg"))
{
    JsonObject row;
    if (!kind.isNull())
        row.insert(QStringLiteral("doc_type"), JsonValue(kind));
    row.insert(QStringLiteral("file_path"), JsonValue(path));
    row.insert(QStringLiteral("file_path_relative"), JsonValue(relative));
    row.insert(QStringLiteral("file_name"), JsonValue(name));
    return row;
}

}  // namespace

TEST(PatientHubRules, ViewerOpensOnlySafeRelativePathsInsideTheMediaFolder)
{
    // An expected nullopt means the viewer must refuse the row.
    struct Case {
        const char* relative;
        const char* local;
        std::optional<QString> expected;
    };
    const QString ok = QStringLiteral("media/CLINIC7/P1234/documents/2026-01-02/doc_1.jpg");
    // Accepted paths come back trimmed and with forward slashes but keep their letter case, so
    // SCAN.JPG stays in capitals. The refused ones include parent steps, drive letters and URL
    // schemes in either case, and the local database file, also with a suffix such as -wal.
    const Case cases[] = {
        {"media/CLINIC7/P1234/documents/2026-01-02/doc_1.jpg", "/data/x.jpg", ok},
        {"  media\\CLINIC7\\P1234\\documents\\2026-01-02\\doc_1.jpg  ", "", ok},
        {"media\\CLINIC7\\P1234\\documents\\2026-01-02\\SCAN.JPG", "", QStringLiteral("media/CLINIC7/P1234/documents/2026-01-02/SCAN.JPG")},
        {"media\\CLINIC7\\P1234\\documents\\2026-01-02\\REPORT.PDF", "", QStringLiteral("media/CLINIC7/P1234/documents/2026-01-02/REPORT.PDF")},
        {"media/CLINIC7/../../clinic_local.db", "", std::nullopt},
        {"media/../secrets.jpg", "", std::nullopt},
        {"C:/Users/clinic/scan.jpg", "", std::nullopt},
        {"c:\\scan.jpg", "", std::nullopt},
        {"/etc/passwd", "", std::nullopt},
        {"clinic_local.db", "", std::nullopt},
        {"backup/CLINIC_LOCAL.DB-wal", "", std::nullopt},
        {"HTTPS://example.org/scan.jpg", "", std::nullopt},
        {"hTtP:scan.jpg", "", std::nullopt},
        // A network local path refuses even a good relative one.
        {"media/CLINIC7/P1234/documents/2026-01-02/doc_1.jpg", "https://example.org/x.jpg", std::nullopt},
        // Without a relative path the absolute local path is never opened.
        {"", "/home/clinic/media/doc.jpg", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        // The helper takes the local path before the relative one, the reverse of the table's
        // columns. Each row also carries the default name scan.jpg, so the last case shows that a
        // file name without a path opens nothing.
        const auto got = PatientHubRules::viewerPathFor(doc(QStringLiteral("document"), QString::fromUtf8(c.local),
                                                            QString::fromUtf8(c.relative)));
        EXPECT_EQ(got, c.expected) << c.relative << " | " << c.local;
    }
    // The extension is matched without regard to case.
    EXPECT_TRUE(PatientHubRules::isPdfPath(QStringLiteral("a/REPORT.PDF")));
    EXPECT_FALSE(PatientHubRules::isPdfPath(QStringLiteral("a/scan.JPG")));
}

TEST(PatientHubRules, CollectionsSortDocumentsByKind)
{
    // Stands in both path fields of rows whose content is not a file. A digital prescription with
    // this value is still listed, while a plain prescription with it is dropped from all three
    // collections.
    const QString tp = QStringLiteral("text_payload");
    const QList<JsonObject> rows{
        doc(QStringLiteral("document"), QStringLiteral("/a/1.jpg")),                 // 0 general
        doc(QStringLiteral("Consent"), QStringLiteral("/a/2.pdf")),                  // hidden, any case
        doc(QStringLiteral("lab_result"), QStringLiteral("/a/3.pdf")),               // hidden
        doc(QStringLiteral("digital_prescription_v2"), tp, tp, QString()),           // 3 prescriptions
        doc(QStringLiteral("prescription"), tp, tp),                                 // text payload: nowhere
        doc(QStringLiteral("certificate"), QStringLiteral("/a/6.pdf")),              // 5 certificates
        doc(QStringLiteral("prescription"), QStringLiteral("/a/7.jpg")),             // 6 prescriptions
        doc(QStringLiteral("consent_form"), QStringLiteral("/a/8.pdf")),             // 7 general
        doc(QString(), QString(), QString(), QStringLiteral("named.jpg")),           // 8 general (type absent, name only)
        doc(QStringLiteral("document"), QString(), QString(), QString()),            // no path, no name: nowhere
    };
    // Turns the picked rows back into positions in the table above, so the expectations can be
    // read against its numbered comments. indexOf returns the first equal row, so the rows must
    // differ from one another; a copy of row 0 would be reported as 0.
    auto indexes = [&](const QList<JsonObject>& picked) {
        QList<int> out;
        for (const JsonObject& row : picked)
            out << int(rows.indexOf(row));
        return out;
    };
    // The second argument selects prescriptions and the third certificates; with neither set, the
    // general documents are returned. Rows 1, 2, 4 and 9 must turn up in none of the three
    // results. Row 7 shows that consent_form is not treated like the hidden kind consent.
    EXPECT_EQ(indexes(PatientHubRules::documentsFor(rows, false)), (QList<int>{0, 7, 8}));
    EXPECT_EQ(indexes(PatientHubRules::documentsFor(rows, true)), (QList<int>{3, 6}));
    EXPECT_EQ(indexes(PatientHubRules::documentsFor(rows, false, true)), (QList<int>{5}));

    // A title is the file name, trimmed and without its extension; when the name is empty the text
    // depends on the kind.
    EXPECT_EQ(PatientHubRules::documentTitle(
                  doc(QStringLiteral("document"), QString(), QString(), QStringLiteral("  Blood report.jpg "))),
              QStringLiteral("Blood report"));
    EXPECT_EQ(PatientHubRules::documentTitle(doc(QStringLiteral("document"), QString(), QString(), QString())),
              QStringLiteral("Clinical document"));
    EXPECT_EQ(PatientHubRules::documentTitle(doc(QStringLiteral("digital_prescription"), tp, tp, QString())),
              QStringLiteral("Digital prescription"));
    // These rows have no path, so the answer has to come from the kind.
    for (const char* kind : {"document", "prescription"})
        EXPECT_TRUE(PatientHubRules::hasRecognizableText(doc(QString::fromLatin1(kind), QString()))) << kind;
    for (const char* kind : {"certificate", "digital_prescription", "consent_form"})
        EXPECT_FALSE(PatientHubRules::hasRecognizableText(doc(QString::fromLatin1(kind), QString()))) << kind;
}

TEST(PatientHubRules, FollowUpMonthsKeepTheDayWithinTheMonth)
{
    struct Case {
        QDate from;
        int months;
        QDate expected;
    };
    // A day that the target month lacks falls back to that month's last day: 31 January plus one
    // month gives 28 February in 2027 but 29 February in the leap year 2028. 30 November plus
    // three months also crosses into the next year, and a day that fits, such as the 15th, is
    // kept.
    const Case cases[] = {
        {QDate(2027, 1, 31), 1, QDate(2027, 2, 28)}, {QDate(2028, 1, 31), 1, QDate(2028, 2, 29)},
        {QDate(2026, 8, 31), 1, QDate(2026, 9, 30)}, {QDate(2026, 3, 31), 1, QDate(2026, 4, 30)},
        {QDate(2026, 11, 30), 3, QDate(2027, 2, 28)}, {QDate(2027, 11, 30), 3, QDate(2028, 2, 29)},
        {QDate(2026, 12, 15), 2, QDate(2027, 2, 15)}, {QDate(2026, 5, 10), 1, QDate(2026, 6, 10)},
    };
    for (const Case& c : cases) {
        // Starts at 9:45:30 because the result must keep the hour and minute but have its seconds
        // set to zero.
        const ClinicDateTime from = ClinicDateTime::local(c.from.year(), c.from.month(), c.from.day(), 9, 45, 30);
        const ClinicDateTime got = PatientHubRules::addMonths(from, c.months);
        EXPECT_EQ(got.date(), c.expected) << c.from.toString(Qt::ISODate).toStdString();
        EXPECT_EQ(got.hour(), 9);
        EXPECT_EQ(got.minute(), 45);
        EXPECT_EQ(got.second(), 0);
    }
}

TEST(PatientHubRules, CustomDateIsARealDateOfTodayOrLater)
{
    SettableClock clock;
    // The afternoon hour matters: 10/02/2025 must still be accepted at 15:00, which a comparison
    // against the current moment instead of the current day would reject.
    clock.setLocal(2025, 2, 10, 15, 0);
    struct Case {
        const char* typed;
        std::optional<QDate> date;
        const char* error;
    };
    // 31/02/2025 has the right shape but is no calendar day, so it gets the same message as plain
    // text. A date and an error exclude each other: accepted input leaves the error empty.
    const Case cases[] = {
        {"31/02/2025", std::nullopt, "Use DD/MM/YYYY format."},
        {"not a date", std::nullopt, "Use DD/MM/YYYY format."},
        {"09/02/2025", std::nullopt, "Appointment date cannot be in the past."},
        {"10/02/2025", QDate(2025, 2, 10), ""},
        {"28/02/2025", QDate(2025, 2, 28), ""},
    };
    for (const Case& c : cases) {
        const auto got = PatientHubRules::readCustomDate(QString::fromUtf8(c.typed), clock);
        EXPECT_EQ(got.date, c.date) << c.typed;
        EXPECT_EQ(got.error, QString::fromUtf8(c.error)) << c.typed;
    }
}

TEST(PatientHubRules, AppointmentCardsReadTheirDates)
{
    auto appointment = [](const QString& date, const QString& notes = QString()) {
        JsonObject row;
        row.insert(QStringLiteral("appointment_date"), JsonValue(date));
        row.insert(QStringLiteral("notes"), JsonValue(notes));
        return row;
    };
    const QDate today(2025, 3, 6);
    // Past is decided by day, not by time: midnight today is not past, 23:59 yesterday is. A date
    // that cannot be read does not count as past.
    EXPECT_FALSE(PatientHubRules::appointmentIsPast(appointment(QStringLiteral("2025-03-06T00:00:00.000")), today));
    EXPECT_TRUE(PatientHubRules::appointmentIsPast(appointment(QStringLiteral("2025-03-05T23:59:00.000")), today));
    EXPECT_FALSE(PatientHubRules::appointmentIsPast(appointment(QStringLiteral("soon")), today));
    // Seen today: a signed note or a completed visit is no longer upcoming.
    JsonObject seen = appointment(QStringLiteral("2025-03-06T10:00:00.000"));
    seen.insert(QStringLiteral("note_signed_at"), JsonValue(QStringLiteral("2025-03-06T05:00:00.000Z")));
    EXPECT_TRUE(PatientHubRules::appointmentIsPast(seen, today));
    JsonObject completed = appointment(QStringLiteral("2025-03-06T10:00:00.000"));
    completed.insert(QStringLiteral("status"), JsonValue(QStringLiteral("completed")));
    EXPECT_TRUE(PatientHubRules::appointmentIsPast(completed, today));
    // A date without a time is accepted too, and the notes are trimmed before they follow the dot.
    // With an unreadable date and no notes, the label is the fallback text alone, with no trailing
    // separator.
    EXPECT_EQ(PatientHubRules::appointmentLabel(appointment(QStringLiteral("2025-03-05"), QStringLiteral("  Review  "))),
              QStringLiteral("05 Mar 2025 \u00b7 Review"));
    EXPECT_EQ(PatientHubRules::appointmentLabel(appointment(QStringLiteral("soon"))), QStringLiteral("Not recorded"));
    EXPECT_EQ(PatientHubRules::calendarFileName(appointment(QStringLiteral("2025-03-05T10:00:00.000"))),
              QStringLiteral("appointment-2025-03-05.ics"));
    EXPECT_EQ(PatientHubRules::calendarFileName(appointment(QStringLiteral("soon"))), QStringLiteral("appointment-upcoming.ics"));
    // 22:30 UTC plus the Indian offset of 5:30 is 4:00 the next morning, so the day moves from the
    // 5th to the 6th along with the time.
    EXPECT_EQ(PatientHubRules::formatPatientDateTime(JsonValue(QStringLiteral("2024-03-05T22:30:00Z"))),
              QStringLiteral("06 Mar 2024 \u00b7 4:00 AM"));
    EXPECT_EQ(PatientHubRules::formatPatientDateTime(JsonValue(QString())), QStringLiteral("Date not recorded"));
    EXPECT_EQ(PatientHubRules::retentionDay(QDate(2024, 3, 5)), QStringLiteral("05/03/2024"));
    EXPECT_EQ(PatientHubRules::retentionDay(std::nullopt), QStringLiteral("not recorded"));
}

TEST(PatientHubRules, IdentityTextsFallBackAndNeverShowTheFullNationalId)
{
    // Twelve digits are reduced to their last four, and a value of four digits gets the same mask.
    // Five digits fit neither form, so a message replaces them and none of the stored digits is
    // shown.
    EXPECT_EQ(PatientHubRules::maskNationalId(QStringLiteral("123456789012")), QStringLiteral("XXXX-XXXX-9012"));
    EXPECT_EQ(PatientHubRules::maskNationalId(QStringLiteral("9012")), QStringLiteral("XXXX-XXXX-9012"));
    EXPECT_EQ(PatientHubRules::maskNationalId(QStringLiteral("12345")), QStringLiteral("Stored value needs replacement"));
    EXPECT_EQ(PatientHubRules::maskNationalId(QStringLiteral("Not recorded")), QStringLiteral("Not recorded"));

    const QDate today(2026, 6, 15);
    auto person = [](const QString& age, const QString& born) {
        JsonObject row;
        row.insert(QStringLiteral("age"), JsonValue(age));
        row.insert(QStringLiteral("date_of_birth"), JsonValue(born));
        return row;
    };
    EXPECT_EQ(PatientHubRules::ageLabel(person(QStringLiteral("42"), QString()), today), QStringLiteral("42 years"));
    // An age of 0 or one that is not a number gives way to the date of birth. With today at 15
    // June 2026, someone born on 16 June 2000 is still 25, while a birthday on the 15th already
    // counts and gives 26.
    EXPECT_EQ(PatientHubRules::ageLabel(person(QStringLiteral("0"), QStringLiteral("2000-06-16")), today), QStringLiteral("25 years"));
    EXPECT_EQ(PatientHubRules::ageLabel(person(QStringLiteral("abc"), QStringLiteral("2000-06-15")), today), QStringLiteral("26 years"));
    // An age of zero worked out from a birth date is a real answer, unlike a stored 0.
    EXPECT_EQ(PatientHubRules::ageLabel(person(QString(), QStringLiteral("2026-01-01")), today), QStringLiteral("0 years"));
    EXPECT_EQ(PatientHubRules::ageLabel(person(QString(), QStringLiteral("someday")), today), QStringLiteral("Not recorded"));

    JsonObject address;
    address.insert(QStringLiteral("city"), JsonValue(QStringLiteral(" Pune ")));
    address.insert(QStringLiteral("pincode"), JsonValue(QStringLiteral("411001")));
    // Parts are trimmed and joined with a comma; absent ones leave no empty gap.
    EXPECT_EQ(PatientHubRules::addressOf(address), QStringLiteral("Pune, 411001"));
    EXPECT_EQ(PatientHubRules::addressOf(JsonObject()), QStringLiteral("Not recorded"));
    JsonObject names;
    // A value of spaces counts as missing, so the lookup moves on to the next key in the list.
    names.insert(QStringLiteral("patient_name"), JsonValue(QStringLiteral("   ")));
    names.insert(QStringLiteral("name"), JsonValue(QStringLiteral("Asha")));
    EXPECT_EQ(PatientHubRules::patientValue(names, {QStringLiteral("patient_name"), QStringLiteral("name")}), QStringLiteral("Asha"));
    EXPECT_EQ(PatientHubRules::patientValue(JsonObject(), {QStringLiteral("name")}), QStringLiteral("Unknown patient"));

    // Indexed by the number of stars, with 0 meaning that none has been chosen. The list needs an
    // entry for each value the loop visits, since at() requires a valid index.
    const QStringList verdicts{QStringLiteral("Choose a rating"), QStringLiteral("Needs attention"), QStringLiteral("Needs attention"),
                               QStringLiteral("Good"), QStringLiteral("Good"), QStringLiteral("Excellent")};
    for (int stars = 0; stars <= 5; ++stars)
        EXPECT_EQ(PatientHubRules::ratingVerdict(stars), verdicts.at(stars)) << stars;
}

TEST(PatientHubRules, TimelineDaysAreLocalAndLabelsNameTheNote)
{
    // 22:30 UTC is the next morning in India.
    EXPECT_EQ(PatientHubRules::dayOf(QStringLiteral("2024-03-05T22:30:00Z")), QStringLiteral("6 Mar 2024"));
    // Text that is not a date is returned unchanged, while an empty value gets its own wording.
    EXPECT_EQ(PatientHubRules::dayOf(QStringLiteral("yesterday")), QStringLiteral("yesterday"));
    EXPECT_EQ(PatientHubRules::dayOf(QString()), QStringLiteral("No date recorded"));
    // occurredAt is left unset for the first label, which must then say so in words; the subtitle
    // is trimmed and added after a comma.
    ClinicalSearchHit hit;
    hit.entity = ClinicalSearchEntity::appointment;
    hit.subtitle = QStringLiteral("  Follow-up  ");
    EXPECT_EQ(PatientHubRules::openNoteLabel(hit), QStringLiteral("Open the visit note with no date recorded, Follow-up"));
    hit.occurredAt = QStringLiteral("2024-03-05T10:00:00Z");
    // Without a subtitle the label must end at the date, with no comma left over. 10:00 UTC is
    // 15:30 in India, so here the day stays the 5th.
    hit.subtitle.clear();
    EXPECT_EQ(PatientHubRules::openNoteLabel(hit), QStringLiteral("Open the visit note from 5 Mar 2024"));
}
