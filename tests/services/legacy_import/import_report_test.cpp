/*
 * Checks how an import report decides that a run came across whole, and how it writes itself out
 * as text for staff. The first test edits a default report one field at a time and compares
 * clean() with the expected answer. The second fills a report, compares the saved text and its
 * file name character by character, then looks at the shorter text of a run with nothing to
 * resolve. The reports are built by hand, so neither a bundle nor a database is needed.
 */
#include "services/legacy_import/import_report.h"

#include <QTimeZone>
#include <gtest/gtest.h>

#include <functional>

// When a run counts as clean: only with nothing failed, missing, held back or noted, and with
// something brought in or found already here.
TEST(ImportReport, CleanOnlyWhenEverythingDeclaredCameAcross)
{
    // Each edit starts from a default report, so a case states just the fields that matter to it.
    struct Case {
        const char* name;
        std::function<void(ImportReport&)> edit;
        bool clean;
    };
    // The cases expected to be unclean, apart from the empty run, also set patients to 3. The run
    // has therefore brought something in, and the one extra field is what turns clean() false.
    const std::vector<Case> cases = {
        {"three patients and nothing else", [](ImportReport& r) { r.patients = 3; }, true},
        {"only records already here", [](ImportReport& r) { r.alreadyPresent = 4; }, true},
        {"nothing brought, nothing found", [](ImportReport&) {}, false},
        {"a failure", [](ImportReport& r) { r.patients = 3; r.failures << QStringLiteral("x"); }, false},
        {"a missing photograph", [](ImportReport& r) { r.patients = 3; r.photosMissing = 1; }, false},
        {"a patient without a number", [](ImportReport& r) { r.patients = 3; r.patientsWithoutNumber = 1; }, false},
        {"a row held back", [](ImportReport& r) { r.patients = 3; r.rowsHeldBack = 1; }, false},
        {"an unclaimed file", [](ImportReport& r) { r.patients = 3; r.unclaimedFiles << QStringLiteral("P1/a.jpg"); }, false},
        {"a bundle note", [](ImportReport& r) { r.patients = 3; r.bundleNotes << QStringLiteral("n"); }, false},
        // Held numbers and missing parts are reported through their own lines and failures.
        {"a held number and a missing part alone",
         [](ImportReport& r) {
             // One document counts as something brought in. The three fields after it leave
             // clean() true, so a run can be clean while a number is held and a part is still
             // listed as missing.
             r.documents = 1;
             r.patientsHeldForNumber = 1;
             r.patientsMatchingExisting = 1;
             r.missingParts << QStringLiteral("p2.zip");
         },
         true},
    };
    for (const Case& c : cases) {
        // A new report per case keeps one edit's counts and lists out of the next.
        ImportReport r;
        c.edit(r);
        EXPECT_EQ(r.clean(), c.clean) << c.name;
    }
}

// The whole text is compared, so a changed word, blank line or section order fails here.
TEST(ImportReport, TheSavedReportListsEveryLineStaffMustResolve)
{
    ImportReport r;
    r.patients = 2;
    r.appointments = 5;
    r.bills = 1;
    r.documents = 3;
    r.photosSealed = 4;
    r.alreadyPresent = 6;
    r.patientsHeldForNumber = 1;
    r.rowsHeldBack = 2;
    // The count of photographs not brought in and the reason for them are separate fields, set
    // here to agree: 2 in the heading and 2 under "not in this folder yet". The other four reasons
    // still print, as 0.
    r.photosNotInFolder = 2;
    r.photosMissing = 2;
    r.missingParts = {QStringLiteral("photos-2.zip"), QStringLiteral("photos-3.zip")};
    r.bundleNotes = {QStringLiteral("The bundle's MISSING_FILES.csv names 3 file(s).")};
    r.unclaimedFiles = {QStringLiteral("P1/stray.jpg")};
    r.failures = {QStringLiteral("bill B2: unreadable amount \"1,200\"; the bill was not imported")};
    // One-digit month, day, hour and minute show the zero padding, and the 123 milliseconds show
    // where the two outputs differ: the report prints 09:07:02.123, while the file name ends in
    // 090702.
    const QDateTime at(QDate(2027, 3, 9), QTime(9, 7, 2, 123));
    const QString expected = QStringLiteral(
        "Halvyra \u2014 bringing in old clinic records\n"
        "Run at: 2027-03-09T09:07:02.123\n"
        "Folder: /home/clinic/bundle\n"
        "\n"
        "This run did NOT bring everything across. Keep the bundle until every line below is resolved.\n"
        "\n"
        "Patients: 2\n"
        "Appointments: 5\n"
        "Bills: 1\n"
        "Ratings: 0\n"
        "Prescriptions and documents: 3\n"
        "Photographs sealed into this clinic: 4\n"
        "Already here, left alone: 6\n"
        "Patients whose number is held by someone else here: 1\n"
        "Rows held back because their source patient was not admitted: 2\n"
        "\n"
        "Photographs NOT brought in: 2\n"
        "  never exported by the old app: 0\n"
        "  not in this folder yet: 2\n"
        "  belong to no patient number: 0\n"
        "  their patient was refused: 0\n"
        "  their number belongs to someone else here: 0\n"
        "\n"
        "Parts still to be copied into the folder:\n"
        "  photos-2.zip\n"
        "  photos-3.zip\n"
        "\n"
        "About the bundle:\n"
        "  - The bundle's MISSING_FILES.csv names 3 file(s).\n"
        "\n"
        "1 file(s) in the bundle are named by no record row and were imported by nothing:\n"
        "  P1/stray.jpg\n"
        "\n"
        "1 record(s) could not be brought in:\n"
        "  - bill B2: unreadable amount \"1,200\"; the bill was not imported\n");
    EXPECT_EQ(r.asSavedReport(at, QStringLiteral("/home/clinic/bundle")), expected);
    EXPECT_EQ(ImportReport::savedFileName(at), QStringLiteral("halvyra-import-report-20270309090702.txt"));

    // One patient and nothing else makes a clean run. The folder is left out of the call, so its
    // line must vanish, and so must the photograph section, since no photograph is missing.
    ImportReport clean;
    clean.patients = 1;
    const QString text = clean.asSavedReport(at);
    EXPECT_TRUE(text.contains(QStringLiteral("\n\nEverything the bundle declared came across.\n\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("Folder:")));
    EXPECT_FALSE(text.contains(QStringLiteral("Photographs NOT brought in")));
}
