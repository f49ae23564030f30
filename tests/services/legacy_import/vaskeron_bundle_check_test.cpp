/*
 * Tests the two checks around an import: one on the bundle folder before anything is read in, and
 * one that compares the folder with what the import claimed. The fixture writes a good bundle into
 * a temporary folder, and a test then spoils or adds files and looks at the result. For the first
 * check, refusal() turns the outcome into one string, so a table of cases can compare error type
 * and wording together. For the second, the test fills an input with claimed paths, the count of
 * records without a file and declared row counts, and expects warnings in a fixed order instead of
 * exceptions.
 */
#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "services/legacy_import/vaskeron_bundle_check.h"
#include "support/thrown_message.h"
#include "vaskeron_bundle_fixture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vaskeron_fixture;

namespace {

// Closing sentence shared by many refusals but not by all of them; a case without it expects the
// message to end earlier.
const QString kNothing = QStringLiteral(" Nothing has been imported.");
// 64 lower-case hexadecimal digits. The letters among them matter, because the upper-case case
// below relies on toUpper() changing the text.
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// The members are public because the case functions reach them through a reference to this class,
// which a derived test body may not do with protected members. GoogleTest builds a new fixture for
// each test, so each one begins with an empty folder of its own.
class VaskeronBundleCheckTest : public ::testing::Test {
public:
    QString root() const { return dir.path(); }
    VaskeronBundleSource source() const { return VaskeronBundleSource::folder(dir.path()); }
    QString in(const QString& name) const { return QDir(dir.path()).filePath(name); }
    void put(const QString& name, const QByteArray& bytes) const { writeFile(in(name), bytes); }
    // Writes the records tables together with a README.txt that declares them. Tests call it first
    // and then overwrite, extend or remove single files.
    void bundle(int patients = 1) const { writeFiles(root(), recordsTables(patients)); }
    // The refusal's message and whether it was an argument error ("A: ") or a format error ("F: ").
    QString refusal() const
    {
        // Just these two error types are turned into text. An exception of another type leaves
        // this method and fails the test.
        try {
            VaskeronBundleCheck::checkBundle(source());
        } catch (const FormatError& e) {
            return QStringLiteral("F: ") + e.message();
        } catch (const ArgumentError& e) {
            return QStringLiteral("A: ") + e.message();
        }
        // Has neither prefix, so it cannot be mistaken for a refusal.
        return QStringLiteral("<accepted>");
    }
    // Deletes the folder and its contents when the fixture is destroyed.
    QTemporaryDir dir;
};

}  // namespace

TEST_F(VaskeronBundleCheckTest, AcceptsABundleThatKeepsItsDeclarations)
{
    bundle(2);
    put(QStringLiteral("SOURCE_IDENTITY.json"),
        QByteArrayLiteral("{\"format_version\": 1, \"source_app\": \"Vaskeron\", \"database_identity\": \"") + kDigest.toUtf8()
            + "\"}\n");
    // Appends to the README already there, because replacing it would drop the declarations of the
    // records tables and the bundle would be refused. One line uses a long dash and the other a
    // hyphen; both must be read.
    put(QStringLiteral("README.txt"), readFile(in(QStringLiteral("README.txt"))) + "MEDIA_MANIFEST.csv — 3 rows\n"
                                                                                   "MISSING_FILES.csv - 1 rows\n");
    // Three rows, as declared, but two distinct files. The second path loses its spaces and its
    // leading "./", and its backslash becomes a slash, giving p1/b.jpg. The third differs from the
    // first in letter case alone, so its 999 is ignored. An owner written p1 agrees with a path
    // under P1, and an empty owner is accepted.
    put(QStringLiteral("MEDIA_MANIFEST.csv"), QByteArrayLiteral("bundle_path,bytes,patient_id\n"
                                                                "P1/2024-01-01/a.jpg,120,p1\n"
                                                                " ./P1\\b.jpg , 7 ,\n"
                                                                "P1/2024-01-01/A.JPG,999,P1\n"));
    const auto result = VaskeronBundleCheck::checkBundle(source());
    EXPECT_EQ(result.sourceIdentity, kDigest);
    EXPECT_TRUE(result.hasReadme);
    EXPECT_EQ(result.declaredRows.value(QStringLiteral("patients.csv")), 2);
    // Declared counts are of rows, so the repeated path is included here though it adds nothing to
    // manifestBytes.
    EXPECT_EQ(result.declaredRows.value(QStringLiteral("MEDIA_MANIFEST.csv")), 3);
    // The first row of a key wins.
    EXPECT_EQ(result.manifestBytes, (QHash<QString, qint64>{{QStringLiteral("p1/2024-01-01/a.jpg"), 120},
                                                            {QStringLiteral("p1/b.jpg"), 7}}));
    // A declared MISSING_FILES.csv that is absent gives a warning, whereas a declared records
    // table that is absent refuses the bundle.
    EXPECT_EQ(result.warnings, QStringList{QStringLiteral("MISSING_FILES.csv is named in the bundle's README (1 rows) and "
                                                          "is not in this folder.")});
}

TEST_F(VaskeronBundleCheckTest, ReadsReadmeDeclarations)
{
    // No tables are written, since the declarations come from README.txt alone. Leading spaces,
    // trailing words, a dash without spaces and a lone CR as line end are all accepted. The lines
    // ending in .CSV, starting with other words, saying "Rows" or lacking the space before "rows"
    // must yield nothing.
    put(QStringLiteral("README.txt"),
        QByteArrayLiteral("Export of 2025-01-01\r\n"
                          "  patients.csv - 12 rows and more words\r\n"
                          "bills.csv—3 rows\r"
                          "star_ratings.csv \xE2\x80\x94 4 rows\n"
                          "APPOINTMENTS.csv - 5 rows\n"
                          "local_documents.CSV - 6 rows\n"
                          "star_ratings.csv - 9 rows\n"
                          "notes: patients.csv - 1 rows\n"
                          "x.csv - 2 Rows\n"
                          "y.csv - 2rows\n"));
    // Names keep the letter case of the README, so APPOINTMENTS.csv is its own key and is not
    // folded to lower case.
    EXPECT_EQ(VaskeronBundleCheck::loadDeclaredRows(source()),
              (VaskeronDeclaredRows{{QStringLiteral("patients.csv"), 12},
                                    {QStringLiteral("bills.csv"), 3},
                                    {QStringLiteral("star_ratings.csv"), 9},  // a later line replaces the count
                                    {QStringLiteral("APPOINTMENTS.csv"), 5}}));
}

TEST_F(VaskeronBundleCheckTest, RefusesABundleThatBreaksItsDeclarations)
{
    // Shared tail of the row count refusals for records tables. The manifest's refusal has the
    // same wording but ends without the last sentence, so that case spells it out in full.
    const QString incomplete = QStringLiteral(" could be read. That part did not transfer in full. Send it again and "
                                              "re-run.")
                               + kNothing;
    struct Case {
        const char* name;
        std::function<void(const VaskeronBundleCheckTest&)> change;
        QString refusal;
    };
    // Besides the wording, the cases fix which refusal wins when several could apply. A
    // patients.csv with repeated headers also lacks required ones, yet the repetition is reported.
    // Its header " patient_name " counts as a repeat because headers are trimmed before they are
    // compared.
    const QList<Case> cases{
        {"no records table at all",
         [](const auto& t) {
             // README.txt stays and still declares these tables, yet the answer is the general one
             // about the folder and not a complaint about the first missing table.
             for (const QString& table : {QStringLiteral("patients.csv"), QStringLiteral("appointments.csv"),
                                          QStringLiteral("bills.csv"), QStringLiteral("star_ratings.csv"),
                                          QStringLiteral("local_documents.csv")})
                 QFile::remove(t.in(table));
         },
         QStringLiteral("A: No clinic records were found in that folder. Extract every part of the bundle into the SAME "
                        "folder — including the records part — and choose that folder.")},
        {"README without declarations",
         [](const auto& t) { t.put(QStringLiteral("README.txt"), "Vaskeron export\nPatients: 4\n"); },
         QStringLiteral("F: README.txt is present but contains no readable CSV row declarations. The bundle contract "
                        "cannot be verified. Ask for the bundle to be made again from scratch.")
             + kNothing},
        {"a declared table missing", [](const auto& t) { QFile::remove(t.in(QStringLiteral("bills.csv"))); },
         QStringLiteral("A: bills.csv is missing from this folder, and the bundle says it holds 0 rows. Extracting the "
                        "bundle did not finish, or that file was lost on the way. Put every part of the bundle in this "
                        "folder and run this again.")
             + kNothing},
        {"one data row more than declared",
         [](const auto& t) {
             // The count must match exactly, so a surplus is refused like a shortage: 1 row is
             // declared and 2 are found.
             t.put(QStringLiteral("patients.csv"), readFile(t.in(QStringLiteral("patients.csv"))) + "9,P9,Extra,9000000009\n");
         },
         QStringLiteral("F: patients.csv is incomplete — the bundle says it holds 1 rows and only 2") + incomplete},
        {"a table cut short", [](const auto& t) { t.put(QStringLiteral("patients.csv"), "id,patient_number,patient_name,mobile_number\n"); },
         QStringLiteral("F: patients.csv is incomplete — the bundle says it holds 1 rows and only 0") + incomplete},
        {"a declared table cut inside a quoted value",
         [](const auto& t) { t.put(QStringLiteral("bills.csv"), "id,patientId\n\"b1,P1\n"); },
         QStringLiteral("F: bills.csv: a quoted value is never closed, so the rest of the file was read as a single field")},
        {"records tables left undeclared",
         [](const auto& t) {
             // "Patients.csv" does not declare patients.csv, because names are matched with their
             // letter case. The message lists it together with the two tables that are not
             // mentioned at all.
             t.put(QStringLiteral("README.txt"), "Patients.csv - 1 rows\nappointments.csv - 0 rows\nbills.csv - 0 rows\n");
         },
         QStringLiteral("F: README.txt does not declare patients.csv, star_ratings.csv, local_documents.csv. The records "
                        "contract is incomplete, so those tables cannot be confirmed. Ask for the bundle to be made again "
                        "from scratch.")
             + kNothing},
        {"a repeated header, though a required one is also missing",
         [](const auto& t) { t.put(QStringLiteral("patients.csv"), "id, patient_name ,patient_name,x,x\n1,a,b,c,d\n"); },
         QStringLiteral("F: patients.csv repeats header(s): patient_name, x. The columns are ambiguous, so nothing has "
                        "been imported.")},
        {"required headers missing",
         [](const auto& t) { t.put(QStringLiteral("star_ratings.csv"), "score,patient\n"); },
         QStringLiteral("F: star_ratings.csv is missing required header(s): patient_id, rating. Ask for the records part "
                        "to be sent again.")
             + kNothing},
        {"a media file owned by another patient than its path",
         [](const auto& t) { t.put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\nP12/a.jpg,1,P13\n"); },
         QStringLiteral("F: MEDIA_MANIFEST.csv assigns a file to a different patient than its path. No records were "
                        "imported. Keep the bundle and export it again.")},
        {"a manifest cut short of its declaration",
         [](const auto& t) {
             // The existing README text is kept so that the records tables pass and the manifest's
             // own count, 2 declared against 1 row, is what fails.
             t.put(QStringLiteral("README.txt"), readFile(t.in(QStringLiteral("README.txt"))) + "MEDIA_MANIFEST.csv - 2 rows\n");
             t.put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\nP1/a.jpg,1,P1\n");
         },
         QStringLiteral("F: MEDIA_MANIFEST.csv is incomplete — the bundle says it holds 2 rows and only 1 could be read. "
                        "That part did not transfer in full. Send it again and re-run.")},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left behind. This deletes the folder itself too, so it has
        // to be made again before files can be written.
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        bundle();
        // Must come after bundle(), which would otherwise write good files over the spoiled ones.
        c.change(*this);
        EXPECT_EQ(refusal(), c.refusal) << c.name;
    }
}

TEST_F(VaskeronBundleCheckTest, ChecksTheSourceIdentity)
{
    // One message covers all the bad identity files below, so the case name printed on failure is
    // what tells them apart.
    const QString damaged = QStringLiteral("F: SOURCE_IDENTITY.json is damaged or unsupported. No records were imported. "
                                           "Export a fresh bundle from Vaskeron.");
    const QByteArray digest = kDigest.toUtf8();
    struct Case {
        const char* name;
        QByteArray json;
        bool accepted;
    };
    // The smallest accepted form: three members and no spaces. The refused JSON objects below each
    // depart from it in one respect.
    const QByteArray good = "{\"format_version\":1,\"source_app\":\"Vaskeron\",\"database_identity\":\"" + digest + "\"}";
    QByteArray padded = good;
    // JSON allows trailing spaces, so the padded text still parses and its length is all that is
    // tested. Exactly 4,096 bytes pass; the same text with one more space is refused.
    padded.append(QByteArray(4096 - padded.size(), ' '));
    // Matching is strict: the digest must be lower case and full length, the app name must match
    // in letter case, and the version must be written as the number 1, so neither "1" nor 1.0 will
    // do. A member beyond the three also refuses the file.
    const QList<Case> cases{
        {"exact", good, true},
        {"4,096 bytes with trailing space", padded, true},
        {"4,097 bytes", padded + " ", false},
        {"a fourth member", "{\"format_version\":1,\"source_app\":\"Vaskeron\",\"database_identity\":\"" + digest
                                + "\",\"extra\":0}",
         false},
        {"an upper-case digest", "{\"format_version\":1,\"source_app\":\"Vaskeron\",\"database_identity\":\""
                                     + digest.toUpper() + "\"}",
         false},
        {"format_version as text", "{\"format_version\":\"1\",\"source_app\":\"Vaskeron\",\"database_identity\":\"" + digest
                                       + "\"}",
         false},
        {"format_version 1.0", "{\"format_version\":1.0,\"source_app\":\"Vaskeron\",\"database_identity\":\"" + digest
                                   + "\"}",
         false},
        {"another app", "{\"format_version\":1,\"source_app\":\"vaskeron\",\"database_identity\":\"" + digest + "\"}", false},
        {"a short digest", "{\"format_version\":1,\"source_app\":\"Vaskeron\",\"database_identity\":\"abc\"}", false},
        {"not UTF-8", "{\"format_version\":1,\"source_app\":\"Vask\xE9ron\",\"database_identity\":\"" + digest + "\"}", false},
        {"not JSON", "format_version=1", false},
        {"an array", "[1]", false},
    };
    for (const Case& c : cases) {
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        // The rest of the bundle is good each time, so a refusal can come from the identity file
        // alone.
        bundle();
        put(QStringLiteral("SOURCE_IDENTITY.json"), c.json);
        EXPECT_EQ(refusal(), c.accepted ? QStringLiteral("<accepted>") : damaged) << c.name;
    }
    // The last case left its array in the file. With the file gone, the bundle is accepted and
    // simply has no identity.
    QFile::remove(in(QStringLiteral("SOURCE_IDENTITY.json")));
    EXPECT_EQ(VaskeronBundleCheck::checkBundle(source()).sourceIdentity, std::nullopt);
}

TEST_F(VaskeronBundleCheckTest, ABundleWithoutReadmeIsReadWithAWarningOnly)
{
    bundle(3);
    QFile::remove(in(QStringLiteral("README.txt")));
    // With a README this would be refused as a declared table that is missing. Without one nothing
    // says that the table should exist.
    QFile::remove(in(QStringLiteral("bills.csv")));
    // Without README.txt nothing is counted: a manifest row for nobody and one with an unsafe path pass.
    put(QStringLiteral("MEDIA_MANIFEST.csv"),
        "bundle_path,bytes,patient_id\nP12/a.jpg,1,\n../P13/b.jpg,1,P12\nC:/P14/c.jpg,x,P12\n");
    const auto result = VaskeronBundleCheck::checkBundle(source());
    EXPECT_FALSE(result.hasReadme);
    EXPECT_TRUE(result.declaredRows.isEmpty());
    // One of the three rows is kept. The path that climbs out with "../" is left out, and so is
    // the row with a drive letter and a size that is not a number. Neither stops the check,
    // although the second path names P13 and its owner is P12.
    EXPECT_EQ(result.manifestBytes, (QHash<QString, qint64>{{QStringLiteral("p12/a.jpg"), 1}}));
    EXPECT_EQ(result.warnings,
              QStringList{QStringLiteral("This bundle has no README.txt, so there is nothing to check the files against. "
                                         "It cannot be confirmed that everything the old app wrote is here — keep the "
                                         "bundle until the patient list looks right.")});
}

TEST_F(VaskeronBundleCheckTest, TheClosingReconciliationReportsWhatNothingFiled)
{
    bundle();
    // Media files lie under "documents", while manifest and claimed paths start below it, at the
    // patient's folder.
    const QString media = in(QStringLiteral("documents"));
    writeFile(QDir(media).filePath(QStringLiteral("P1/2024-01-01/a.jpg")), QByteArray(10, 'a'));
    writeFile(QDir(media).filePath(QStringLiteral("P1/2024-01-01/b.jpg")), QByteArray(5, 'b'));
    writeFile(QDir(media).filePath(QStringLiteral("P2/orphan.jpg")), "o");
    // Claimed by the import but absent from the manifest. It must cause no warning, because there
    // is no byte count to hold it against.
    writeFile(QDir(media).filePath(QStringLiteral("P1/z.pdf")), "z");
    // The rows are chosen so that each warning has its own count: two unclaimed, one repeated, one
    // unsafe, and one of the wrong size, 5 bytes on disk against 6. The last row has an empty path
    // and adds to none of them.
    put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\n"
                                             "P1/2024-01-01/a.jpg,10,P1\n"    // claimed, right size
                                             "P1/2024-01-01/b.jpg,6,P1\n"     // claimed, wrong size
                                             "./p1/2024-01-01/A.jpg,10,P1\n"  // repeated
                                             "../etc/passwd,1,P1\n"           // unsafe
                                             "P2/orphan.jpg,1,P2\n"           // unclaimed
                                             "P3/gone.jpg,4,P3\n"             // unclaimed, not in the folder
                                             ",5,P1\n");
    // Three names count. The row of blanks is skipped, so the total is 3 and not 4.
    put(QStringLiteral("MISSING_FILES.csv"), "bundle_path\nP3/gone.jpg\nP3/x.jpg\n , \nP4/y.jpg\n");

    VaskeronBundleReconciliationInput input;
    // Claimed paths are given in lower case with forward slashes, the same form as the keys of
    // manifestBytes.
    input.claimedPaths = {QStringLiteral("p1/2024-01-01/a.jpg"), QStringLiteral("p1/2024-01-01/b.jpg"),
                          QStringLiteral("p1/z.pdf")};
    input.bundle = source();
    // Set against the 3 names in MISSING_FILES.csv to bring out the warning that the two lists
    // disagree.
    input.notExported = 2;
    const auto result = VaskeronBundleCheck::reconcileBundle(input);
    // This list holds files found on disk, spelled as they are there. P3/gone.jpg is unclaimed as
    // well but is not in the folder, so it shows up just in the manifest warning, which counts 2.
    EXPECT_EQ(result.unclaimedFiles, QStringList{QStringLiteral("P2/orphan.jpg")});
    // The lists are compared in order, so moving one warning before another fails the test.
    EXPECT_EQ(result.warnings,
              (QStringList{
                  QStringLiteral("2 file(s) listed in the bundle's own MEDIA_MANIFEST.csv are named by no record row, so "
                                 "nothing could bring them in. The records part of this bundle is older than the photo "
                                 "parts: ask for it to be made again from scratch."),
                  QStringLiteral("MEDIA_MANIFEST.csv repeats 1 bundle path(s). The photo-part contract is ambiguous; ask "
                                 "for the bundle to be made again from scratch."),
                  QStringLiteral("MEDIA_MANIFEST.csv contains 1 unsafe path(s). They were not trusted or imported."),
                  QStringLiteral("1 extracted file(s) do not match the byte count in MEDIA_MANIFEST.csv. Send those photo "
                                 "parts again before deleting the bundle."),
                  QStringLiteral("The bundle's MISSING_FILES.csv names 3 file(s) the old phone no longer had, and 2 "
                                 "record(s) here say they had no file. The two lists disagree, so the records part and the "
                                 "photo parts of this bundle were not made at the same time."),
              }));

    // Everything accounted for: nothing to say.
    input.claimedPaths.insert(QStringLiteral("p2/orphan.jpg"));
    input.claimedPaths.insert(QStringLiteral("p3/gone.jpg"));
    // Now equal to the 3 names in MISSING_FILES.csv, which is still the file written above.
    input.notExported = 3;
    // The other files on disk are no longer listed, but all of them are claimed. A file that is
    // claimed and not listed is nothing to report.
    put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\nP1/2024-01-01/a.jpg,10,P1\n");
    const auto quiet = VaskeronBundleCheck::reconcileBundle(input);
    EXPECT_TRUE(quiet.unclaimedFiles.isEmpty());
    EXPECT_TRUE(quiet.warnings.isEmpty()) << quiet.warnings.join(u'\n').toStdString();

    // Manifests that cannot be read are said to be so, never thrown.
    put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path\n\"open");
    // Both files end inside an open quote. Each gets its own warning, so failing to read the first
    // does not stop the second from being looked at.
    put(QStringLiteral("MISSING_FILES.csv"), "bundle_path\n\"open");
    EXPECT_EQ(VaskeronBundleCheck::reconcileBundle(input).warnings,
              (QStringList{QStringLiteral("MEDIA_MANIFEST.csv could not be read, so the files in this bundle could not be "
                                          "checked against the records."),
                           QStringLiteral("MISSING_FILES.csv could not be read.")}));

    // README.txt's counts hold here too: a file cut short against its declaration could not be
    // read, and one that holds its count is counted as usual.
    input.declaredRows.insert(QStringLiteral("MEDIA_MANIFEST.csv"), 2);
    // Each declaration is one more than the file holds: 2 against 1 manifest row, and 3 against 2
    // missing files. Both must be treated as unreadable and not as short lists, or the smaller
    // count would be compared with notExported.
    input.declaredRows.insert(QStringLiteral("MISSING_FILES.csv"), 3);
    put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\nP1/2024-01-01/a.jpg,10,P1\n");
    put(QStringLiteral("MISSING_FILES.csv"), "bundle_path\nP3/gone.jpg\nP3/x.jpg\n");
    EXPECT_EQ(VaskeronBundleCheck::reconcileBundle(input).warnings,
              (QStringList{QStringLiteral("MEDIA_MANIFEST.csv could not be read, so the files in this bundle could not be "
                                          "checked against the records."),
                           QStringLiteral("MISSING_FILES.csv could not be read.")}));
    // Replaces the earlier 2, so the one-row manifest already in the folder now agrees with its
    // declaration.
    input.declaredRows.insert(QStringLiteral("MEDIA_MANIFEST.csv"), 1);
    // Three rows satisfy both the declared count and notExported, so no warning is left.
    put(QStringLiteral("MISSING_FILES.csv"), "bundle_path\nP3/gone.jpg\nP3/x.jpg\nP4/y.jpg\n");
    const auto declared = VaskeronBundleCheck::reconcileBundle(input);
    EXPECT_TRUE(declared.warnings.isEmpty()) << declared.warnings.join(u'\n').toStdString();
}

// The manifest's byte counts are checked on the file its path names whatever the letter case on
// disk, and files are listed as they are named on disk.
TEST_F(VaskeronBundleCheckTest, TheClosingReconciliationFindsFilesWhateverTheirLetterCase)
{
    bundle();
    const QString media = in(QStringLiteral("documents"));
    // Disk, manifest and claim spell the same file differently. Where file names are
    // case-sensitive, opening the manifest's spelling directly would find nothing, and the wrong
    // size would go unseen.
    writeFile(QDir(media).filePath(QStringLiteral("P12/scan.jpg")), QByteArray(5, 's'));
    writeFile(QDir(media).filePath(QStringLiteral("P12/Notes.PDF")), QByteArray(3, 'n'));
    // Scan.JPG must be matched to scan.jpg to notice 6 against 5 bytes. The second row needs its
    // "./", backslash and letter case evened out to reach Notes.PDF, whose 3 bytes agree, so the
    // warning counts 1.
    put(QStringLiteral("MEDIA_MANIFEST.csv"), "bundle_path,bytes,patient_id\n"
                                             "P12/Scan.JPG,6,P12\n"      // the file holds 5 bytes
                                             "./p12\\notes.pdf,3,P12\n");

    VaskeronBundleReconciliationInput input;
    input.claimedPaths = {QStringLiteral("p12/scan.jpg"), QStringLiteral("p12/notes.pdf")};
    input.bundle = source();
    const auto result = VaskeronBundleCheck::reconcileBundle(input);
    EXPECT_TRUE(result.unclaimedFiles.isEmpty()) << result.unclaimedFiles.join(u'\n').toStdString();
    EXPECT_EQ(result.warnings,
              QStringList{QStringLiteral("1 extracted file(s) do not match the byte count in MEDIA_MANIFEST.csv. Send those "
                                         "photo parts again before deleting the bundle.")});

    // Dropping the claim on the second file makes it appear as Notes.PDF, the name on disk, and
    // not in the lower-case form used for matching.
    input.claimedPaths = {QStringLiteral("p12/scan.jpg")};
    EXPECT_EQ(VaskeronBundleCheck::reconcileBundle(input).unclaimedFiles, QStringList{QStringLiteral("P12/Notes.PDF")});
}
