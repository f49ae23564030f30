#include "runtime/argument_error.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "support/thrown_message.h"
#include "vaskeron_bundle_fixture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vaskeron_fixture;

namespace {

const QString kNothing = QStringLiteral(" Nothing has been imported.");

class VaskeronBundleLayoutTest : public ::testing::Test {
protected:
    QString folder() const { return dir.path(); }
    QString in(const QString& name) const { return QDir(dir.path()).filePath(name); }
    QString unpacked() const { return in(QStringLiteral("_unpacked")); }
    QString inProgress() const { return in(QStringLiteral("_unpacked_in_progress")); }
    QString expand(const VaskeronBundleLayout::Limits& limits = {}) const
    {
        return VaskeronBundleLayout::expandParts(folder(), limits);
    }
    QString refusal(const VaskeronBundleLayout::Limits& limits = {}) const
    {
        return thrownMessage<ArgumentError>([&] { expand(limits); });
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(VaskeronBundleLayoutTest, APlainFolderIsItsOwnRootAndNothingIsCleared)
{
    writeFiles(folder(), recordsTables());
    EXPECT_EQ(expand(), folder());
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
    const QStringList before = listTree(folder());
    VaskeronBundleLayout::removeUnpacked(folder(), true);
    EXPECT_EQ(listTree(folder()), before);
}

TEST_F(VaskeronBundleLayoutTest, UnpacksEveryPartIntoOneMarkedRoot)
{
    const QByteArray photo(300'000, 'x');
    // Parts are taken in the order of their lower-cased names; the photo part is named first.
    writeZip(in(QStringLiteral("B-photos.ZIP")),
             {{QStringLiteral("documents/"), {}},
              {QStringLiteral("documents/P1/2024-01-01/scan.jpg"), photo},
              {QStringLiteral("documents\\P1\\xray.png"), QByteArrayLiteral("png bytes")}});
    writeZip(in(QStringLiteral("a-records.zip")), recordsTables());
    writeFile(in(QStringLiteral("notes.txt")), "not a part");

    EXPECT_EQ(expand(), unpacked());
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("documents/P1/2024-01-01/scan.jpg"))), photo);
    // A Windows archiver's backslashes become folders, not one file name holding backslashes.
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("documents/P1/xray.png"))), QByteArrayLiteral("png bytes"));
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE"))),
              QByteArrayLiteral("Written by Halvyra after unpacking:\na-records.zip\nB-photos.ZIP\n"));
    EXPECT_TRUE(listTree(unpacked()).contains(QStringLiteral("patients.csv")));

    // A second run unpacks the parts afresh and replaces the earlier copy.
    writeFile(QDir(unpacked()).filePath(QStringLiteral("stale.txt")), "left from before");
    EXPECT_EQ(expand(), unpacked());
    EXPECT_FALSE(QFileInfo::exists(QDir(unpacked()).filePath(QStringLiteral("stale.txt"))));
}

TEST_F(VaskeronBundleLayoutTest, RefusesRecordsFromTwoPhonesBeforeUnpacking)
{
    writeZip(in(QStringLiteral("phone1.zip")), recordsTables());
    writeZip(in(QStringLiteral("phone2.zip")), recordsTables(2));
    writeZip(in(QStringLiteral("photos.zip")), {{QStringLiteral("documents/P1/a.jpg"), "a"}});
    EXPECT_EQ(refusal(),
              QStringLiteral("This folder holds records from more than one phone (phone1.zip, phone2.zip). Importing them "
                             "together would keep only one of them and silently discard the rest. Import one phone at a "
                             "time: put the parts from a single phone in their own folder, run this, then do the next."));
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
}

TEST_F(VaskeronBundleLayoutTest, RefusesAnEntryThatTwoPartsHold)
{
    struct Case {
        const char* name;
        QString first;
        QString second;
        QString message;
    };
    const QList<Case> cases{
        {"differing only in case", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("documents/p1/A.JPG"),
         QStringLiteral("documents/p1/A.JPG appears in more than one part (1.zip and 2.zip).")},
        {"with a leading ./", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("././documents/P1/a.jpg"),
         QStringLiteral("././documents/P1/a.jpg appears in more than one part (1.zip and 2.zip).")},
        {"with backslashes", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("documents\\P1\\a.jpg"),
         QStringLiteral("documents\\P1\\a.jpg appears in more than one part (1.zip and 2.zip).")},
    };
    for (const Case& c : cases) {
        QDir(unpacked()).removeRecursively();
        writeZip(in(QStringLiteral("1.zip")), {{c.first, "one"}});
        writeZip(in(QStringLiteral("2.zip")), {{c.second, "two"}});
        EXPECT_EQ(refusal(), c.message
                                 + QStringLiteral(" Importing would let one part silently replace the other. Ask for the "
                                                  "bundle to be made again from scratch.")
                                 + kNothing)
            << c.name;
        EXPECT_FALSE(QFileInfo::exists(inProgress())) << c.name;
    }
    // Within one part as well.
    QFile::remove(in(QStringLiteral("2.zip")));
    writeZip(in(QStringLiteral("1.zip")), {{QStringLiteral("x.csv"), "one"}, {QStringLiteral("X.csv"), "two"}});
    EXPECT_EQ(refusal(), QStringLiteral("X.csv appears in more than one part (1.zip and 1.zip). Importing would let one "
                                        "part silently replace the other. Ask for the bundle to be made again from "
                                        "scratch.")
                             + kNothing);
}

TEST_F(VaskeronBundleLayoutTest, PassesOverEntriesWithUnsafeNames)
{
    writeZip(in(QStringLiteral("part.zip")),
             {{QStringLiteral("patients.csv"), "patient_number\n"},
              {QStringLiteral("../escape.txt"), "outside"},
              {QStringLiteral("documents/../../escape2.txt"), "outside"},
              {QStringLiteral("C:/Windows/evil.txt"), "drive"},
              {QStringLiteral("/etc/evil.txt"), "absolute"},
              {QStringLiteral("..\\escape3.txt"), "outside"}});
    EXPECT_EQ(expand(), unpacked());
    EXPECT_EQ(listTree(unpacked()), (QStringList{QStringLiteral("_EXTRACTION_COMPLETE"), QStringLiteral("patients.csv")}));
    EXPECT_EQ(listTree(folder()), (QStringList{QStringLiteral("_unpacked/_EXTRACTION_COMPLETE"),
                                               QStringLiteral("_unpacked/patients.csv"), QStringLiteral("part.zip")}));
}

TEST_F(VaskeronBundleLayoutTest, ADamagedPartStopsTheRunAndKeepsTheEarlierCopy)
{
    // An earlier, completed unpacking of this folder.
    writeFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE")), "Written by Halvyra after unpacking:\nold.zip\n");
    writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "old");
    const QByteArray photo = QByteArrayLiteral("PHOTO-BYTES-THAT-WILL-BE-DAMAGED-IN-TRANSFER");
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    damageRecordedCrc(in(QStringLiteral("b.zip")), QStringLiteral("documents/P1/a.jpg"));

    EXPECT_EQ(refusal(), QStringLiteral("The file documents/P1/a.jpg in b.zip is damaged — it did not survive the transfer "
                                        "intact. Send that part again and re-run; nothing from it has been imported."));
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv"))), QByteArrayLiteral("old"));

    // Damage inside the compressed bytes is found the same way, by the broken stream or by the CRC-32.
    QByteArray text;
    for (int i = 0; i < 2000; ++i)
        text += "row " + QByteArray::number(i * 7919 % 1000) + ", ";
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/notes.txt"), text}});
    damageEntryData(in(QStringLiteral("b.zip")), QStringLiteral("documents/P1/notes.txt"));
    EXPECT_EQ(refusal(), QStringLiteral("The file documents/P1/notes.txt in b.zip is damaged — it did not survive the "
                                        "transfer intact. Send that part again and re-run; nothing from it has been "
                                        "imported."));
    EXPECT_FALSE(QFileInfo::exists(inProgress()));

    // A part cut short is no archive at all.
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    const QByteArray whole = readFile(in(QStringLiteral("b.zip")));
    writeFile(in(QStringLiteral("b.zip")), whole.left(whole.size() - 30));
    EXPECT_EQ(refusal(), QStringLiteral("b.zip could not be read as a zip archive — it did not survive the transfer intact. "
                                        "Send that part again and re-run.")
                             + kNothing);
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv"))), QByteArrayLiteral("old"));
}

TEST_F(VaskeronBundleLayoutTest, CapsEntriesAndDecompressedBytes)
{
    writeZip(in(QStringLiteral("a.zip")), recordsTables());  // six entries
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), QByteArray(5000, 'a')}});
    const QString tooLarge = QStringLiteral("This bundle unpacks to more than Halvyra will unpack from one folder, so it "
                                            "was not unpacked. Ask for the bundle to be made again from scratch.")
                             + kNothing;
    const QString tooMany = QStringLiteral("This export has more files than it can be, so it was not unpacked. Ask for "
                                           "the bundle to be made again from scratch.")
                            + kNothing;
    VaskeronBundleLayout::Limits entries;
    entries.maxEntries = 6;  // the parts together hold seven
    EXPECT_EQ(refusal(entries), tooMany);
    entries.maxEntries = 5;  // a.zip alone holds more
    EXPECT_EQ(refusal(entries), tooMany);
    VaskeronBundleLayout::Limits total;
    total.maxTotalBytes = 5000;
    EXPECT_EQ(refusal(total), tooLarge);
    VaskeronBundleLayout::Limits one;
    one.maxEntryBytes = 4999;
    EXPECT_EQ(refusal(one), tooLarge);
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_FALSE(QFileInfo::exists(unpacked()));

    entries.maxEntries = 7;
    total.maxTotalBytes = 6000;
    one.maxEntryBytes = 5000;
    for (const auto& limits : {entries, total, one}) {
        EXPECT_EQ(expand(limits), unpacked());
        EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("documents/P1/a.jpg"))).size(), 5000);
    }
}

TEST_F(VaskeronBundleLayoutTest, AnEntryThatUnpacksToFarMoreThanItsPackedSizeIsRefusedBeforeAnythingIsWritten)
{
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    // 64 MiB of one byte: deflate packs it about a thousand times.
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), QByteArray(64 << 20, 'a')}}, 9);
    ASSERT_LT(QFileInfo(in(QStringLiteral("b.zip"))).size(), (64 << 20) / 200);
    EXPECT_EQ(refusal(), QStringLiteral("documents/P1/a.jpg in b.zip would unpack to far more than a real export holds "
                                        "(more than 200 times its packed size), so the bundle was not unpacked. Ask for "
                                        "the bundle to be made again from scratch.")
                             + kNothing);
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
    // Many small entries that each pass, together against the parts' size.
    Files many;
    for (int i = 0; i < 40; ++i)
        many.emplace_back(QStringLiteral("documents/P%1/a.jpg").arg(i), QByteArray(3 << 20, char('a' + i % 20)));
    writeZip(in(QStringLiteral("b.zip")), many, 9);
    EXPECT_EQ(refusal(), QStringLiteral("This bundle unpacks to more than Halvyra will unpack from one folder, so it "
                                        "was not unpacked. Ask for the bundle to be made again from scratch.")
                             + kNothing);
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    // A real photo part (incompressible bytes) unpacks.
    QByteArray photo(6 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < photo.size(); ++i)
        photo[i] = char((i * 2654435761u) >> 13);
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    EXPECT_EQ(expand(), unpacked());
}

TEST_F(VaskeronBundleLayoutTest, AnInterruptedUnpackingIsRefusedUntilThePartsAreBack)
{
    writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "partial");
    EXPECT_EQ(refusal(), QStringLiteral("The last attempt was stopped while it was still unpacking, so what is in this "
                                        "folder is only part of the bundle. Put the bundle's zip files back in this folder "
                                        "and run this again.")
                             + kNothing);
    // A crash mid-unpacking left its working folder too; the next run with the parts clears it.
    writeFile(QDir(inProgress()).filePath(QStringLiteral("half.jpg")), "half");
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    EXPECT_EQ(expand(), unpacked());
    EXPECT_FALSE(QFileInfo::exists(inProgress()));
    EXPECT_FALSE(QFileInfo::exists(QDir(unpacked()).filePath(QStringLiteral("half.jpg"))));
}

TEST_F(VaskeronBundleLayoutTest, TheClearUpKeepsOnlyACompletedCopyThatCannotBeMadeAgain)
{
    struct Case {
        const char* name;
        bool marker;
        bool partsStillHere;
        bool clean;
        bool kept;
    };
    const QList<Case> cases{
        {"clean run with parts", true, true, true, false},
        {"clean run without parts", true, false, true, false},
        {"non-clean run, marked copy", true, false, false, true},
        {"non-clean run, marked copy, parts here", true, true, false, true},
        {"no marker, parts here", false, true, false, false},
        {"no marker, parts gone", false, false, false, true},
    };
    for (const Case& c : cases) {
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "p");
        if (c.marker)
            writeFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE")), "m");
        if (c.partsStillHere)
            writeFile(in(QStringLiteral("part.zip")), "zip");
        writeFile(QDir(inProgress()).filePath(QStringLiteral("x")), "x");
        VaskeronBundleLayout::removeUnpacked(folder(), c.clean);
        EXPECT_FALSE(QFileInfo::exists(inProgress())) << c.name;
        EXPECT_EQ(QFileInfo::exists(unpacked()), c.kept) << c.name;
    }
}

TEST_F(VaskeronBundleLayoutTest, ASecondRunUsesTheKeptCopyOnceThePartsAreGone)
{
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    ASSERT_EQ(expand(), unpacked());
    VaskeronBundleLayout::removeUnpacked(folder(), false);  // the first run was not clean
    QFile::remove(in(QStringLiteral("a.zip")));
    EXPECT_EQ(expand(), unpacked());
    VaskeronBundleLayout::removeUnpacked(folder(), true);
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
}

TEST(VaskeronBundlePathKeyTest, ComparesPathsByTheirKey)
{
    EXPECT_EQ(VaskeronBundleLayout::bundlePathKey(u"  ././Documents\\P12\\Scan.JPG "), QStringLiteral("documents/p12/scan.jpg"));
    EXPECT_EQ(VaskeronBundleLayout::bundlePathKey(u"a/./b"), QStringLiteral("a/./b"));
}

// A row or manifest path names its media file by key, whatever the letter case on disk; the file
// found must still lie inside the "documents" folder.
TEST(VaskeronBundleDocumentFilesTest, FindsAFileByItsKeyWhateverItsLetterCase)
{
    QTemporaryDir dir;
    const QString documents = QDir(dir.path()).filePath(QStringLiteral("documents"));
    writeFile(QDir(documents).filePath(QStringLiteral("P12/scan.jpg")), "s");
    writeFile(QDir(documents).filePath(QStringLiteral("P12/2024-01-01/Notes.PDF")), "n");
    writeFile(QDir(dir.path()).filePath(QStringLiteral("outside.jpg")), "o");
    const VaskeronBundleLayout::DocumentFiles files(documents);

    struct Case {
        const char* path;
        QString found;  // relative to "documents"; empty: none
    };
    const std::vector<Case> cases = {
        {"P12/scan.jpg", QStringLiteral("P12/scan.jpg")},
        {"P12/Scan.JPG", QStringLiteral("P12/scan.jpg")},
        {" ./p12\\SCAN.jpg ", QStringLiteral("P12/scan.jpg")},
        {"p12/2024-01-01/notes.pdf", QStringLiteral("P12/2024-01-01/Notes.PDF")},
        {"P12/other.jpg", QString()},
        {"P12", QString()},
        {"../outside.jpg", QString()},
        {"P12/../../outside.jpg", QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<QString> found = files.find(QString::fromUtf8(c.path));
        if (c.found.isEmpty())
            EXPECT_FALSE(found) << found->toStdString();
        else
            EXPECT_EQ(found, std::optional<QString>(QDir::cleanPath(QDir(documents).filePath(c.found))));
    }
    QStringList listed = files.relativePaths();
    listed.sort();
    EXPECT_EQ(listed, (QStringList{QStringLiteral("P12/2024-01-01/Notes.PDF"), QStringLiteral("P12/scan.jpg")}));

    // No folder: nothing listed, nothing found.
    const VaskeronBundleLayout::DocumentFiles none(QDir(dir.path()).filePath(QStringLiteral("missing")));
    EXPECT_TRUE(none.relativePaths().isEmpty());
    EXPECT_FALSE(none.find(u"P12/scan.jpg"));
}

// A folder bundle on a case-sensitive file system can hold two names with one key; then only the
// name written exactly is taken, never one of them at random.
TEST(VaskeronBundleDocumentFilesTest, TwoFilesWithOneKeyAreFoundOnlyByTheirExactName)
{
    QTemporaryDir dir;
    const QString documents = QDir(dir.path()).filePath(QStringLiteral("documents"));
    writeFile(QDir(documents).filePath(QStringLiteral("P12/a.jpg")), "lower");
    writeFile(QDir(documents).filePath(QStringLiteral("P12/A.jpg")), "upper");
    const VaskeronBundleLayout::DocumentFiles files(documents);
    if (files.relativePaths().size() < 2)
        GTEST_SKIP() << "this file system ignores letter case";
    EXPECT_EQ(files.find(u"P12/a.jpg"), std::optional<QString>(QDir::cleanPath(documents + QStringLiteral("/P12/a.jpg"))));
    EXPECT_EQ(files.find(u"./P12\\A.jpg"), std::optional<QString>(QDir::cleanPath(documents + QStringLiteral("/P12/A.jpg"))));
    EXPECT_FALSE(files.find(u"p12/a.jpg"));
}
