/*
 * Builds small export bundles in a temporary folder and checks how VaskeronBundleLayout opens
 * them, refuses them and clears up after them. A test writes loose files or ZIP parts, sometimes
 * damages a part, and then calls expand() for the opened source or refusal() for the message of
 * the ArgumentError. What the opening did to the disk is checked by comparing listings of the
 * folder, or by reading back a file planted there earlier. Refusal texts are compared whole, so a
 * change of wording in the layout code has to be made here too.
 */
#include "runtime/argument_error.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "support/thrown_message.h"
#include "vaskeron_bundle_fixture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vaskeron_fixture;

namespace {

// The ending that several refusals share, with its leading space so that it can be appended
// directly. The refusals for two phones and for a damaged entry do not end with it, so it is added
// per expectation and not inside refusal().
const QString kNothing = QStringLiteral(" Nothing has been imported.");

// GoogleTest constructs this anew for each test, so each one starts with an empty folder of its
// own, which QTemporaryDir deletes at the end.
class VaskeronBundleLayoutTest : public ::testing::Test {
protected:
    QString folder() const { return dir.path(); }
    QString in(const QString& name) const { return QDir(dir.path()).filePath(name); }
    // This name and the one below must stay equal to those the layout code uses. With another
    // name, a planted copy would be just an unrelated folder, and checks that nothing exists there
    // would pass without testing anything.
    QString unpacked() const { return in(QStringLiteral("_unpacked")); }
    QString inProgress() const { return in(QStringLiteral("_unpacked_in_progress")); }
    // The source reads from the files in the folder, so they have to stay in place for as long as
    // a test uses the result.
    VaskeronBundleSource expand(const VaskeronBundleLayout::Limits& limits = {}) const
    {
        return VaskeronBundleLayout::openBundle(folder(), limits);
    }
    // Only the opening runs inside the lambda and its result is dropped, so the message comes from
    // openBundle itself and not from a later read.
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
    const VaskeronBundleSource root = expand();
    EXPECT_TRUE(root.isFile(QStringLiteral("patients.csv")));
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
    // Taken after the opening, so the comparison shows the effect of the clear-up alone. The run
    // is passed as clean, the setting that removes the most, and loose files must still survive
    // it.
    const QStringList before = listTree(folder());
    VaskeronBundleLayout::removeUnpacked(folder(), true);
    EXPECT_EQ(listTree(folder()), before);
}

// The parts are read where they are: the folder holds after the opening exactly what it held
// before, and every entry is there to read under its path.
TEST_F(VaskeronBundleLayoutTest, ReadsEveryPartWhereItIsAndWritesNothing)
{
    // So many equal bytes deflate to a few hundred, a ratio far above 200 to 1, yet this part must
    // open. The refusal by ratio tested further down must therefore leave entries of this size
    // alone.
    const QByteArray photo(300'000, 'x');
    // Parts are taken in the order of their lower-cased names; the photo part is named first.
    writeZip(in(QStringLiteral("B-photos.ZIP")),
             {{QStringLiteral("documents/"), {}},
              {QStringLiteral("documents/P1/2024-01-01/scan.jpg"), photo},
              {QStringLiteral("documents\\P1\\xray.png"), QByteArrayLiteral("png bytes")}});
    writeZip(in(QStringLiteral("a-records.zip")), recordsTables());
    // Once the folder holds parts, they alone make up the bundle: this loose file must not be
    // visible through the source, which isFile() confirms below.
    writeFile(in(QStringLiteral("notes.txt")), "not a part");
    const QStringList before = listTree(folder());

    const VaskeronBundleSource root = expand();
    EXPECT_EQ(listTree(folder()), before);
    EXPECT_EQ(root.readAll(QStringLiteral("documents/P1/2024-01-01/scan.jpg"), 1 << 20).toByteArray(), photo);
    // A Windows archiver's backslashes are folders, not one file name holding backslashes.
    EXPECT_EQ(root.readAll(QStringLiteral("documents/P1/xray.png"), 1 << 20).toByteArray(), QByteArrayLiteral("png bytes"));
    // The paths are relative to "documents" and use forward slashes, and the folder entry
    // "documents/" is not among them. The list is compared unsorted, so its order counts too.
    EXPECT_EQ(root.documentPaths(), (QStringList{QStringLiteral("P1/2024-01-01/scan.jpg"), QStringLiteral("P1/xray.png")}));
    EXPECT_TRUE(root.isFile(QStringLiteral("patients.csv")));
    EXPECT_FALSE(root.isFile(QStringLiteral("notes.txt")));
    EXPECT_FALSE(root.isFile(QStringLiteral("documents")));
}

TEST_F(VaskeronBundleLayoutTest, RefusesRecordsFromTwoPhonesBeforeUnpacking)
{
    // Both archives hold the same six names, so they would also qualify for the refusal of
    // duplicate entries. The expected text requires the one about several phones to come first, as
    // it tells the user what to do.
    writeZip(in(QStringLiteral("phone1.zip")), recordsTables());
    writeZip(in(QStringLiteral("phone2.zip")), recordsTables(2));
    writeZip(in(QStringLiteral("photos.zip")), {{QStringLiteral("documents/P1/a.jpg"), "a"}});
    EXPECT_EQ(refusal(),
              QStringLiteral("This folder holds records from more than one phone (phone1.zip, phone2.zip). Importing them "
                             "together would keep only one of them and silently discard the rest. Import one phone at a "
                             "time: put the parts from a single phone in their own folder, run this, then do the next."));
    // photos.zip is not named in the message because it holds no records tables. The listing shows
    // that the refusal left the three parts as they were and added nothing.
    EXPECT_EQ(listTree(folder()), (QStringList{QStringLiteral("phone1.zip"), QStringLiteral("phone2.zip"),
                                               QStringLiteral("photos.zip")}));
}

TEST_F(VaskeronBundleLayoutTest, RefusesAnEntryThatTwoPartsHold)
{
    struct Case {
        const char* name;
        QString first;
        QString second;
        QString message;
    };
    // The paths in a row differ as text but share one key: "././documents/P1/a.jpg" loses both
    // leading "./" and is lower-cased to "documents/p1/a.jpg". The message quotes the second entry
    // as its archive spells it, not the key, so that it can be found there.
    const QList<Case> cases{
        {"differing only in case", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("documents/p1/A.JPG"),
         QStringLiteral("documents/p1/A.JPG appears in more than one part (1.zip and 2.zip).")},
        {"with a leading ./", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("././documents/P1/a.jpg"),
         QStringLiteral("././documents/P1/a.jpg appears in more than one part (1.zip and 2.zip).")},
        {"with backslashes", QStringLiteral("documents/P1/a.jpg"), QStringLiteral("documents\\P1\\a.jpg"),
         QStringLiteral("documents\\P1\\a.jpg appears in more than one part (1.zip and 2.zip).")},
    };
    for (const Case& c : cases) {
        writeZip(in(QStringLiteral("1.zip")), {{c.first, "one"}});
        writeZip(in(QStringLiteral("2.zip")), {{c.second, "two"}});
        EXPECT_EQ(refusal(), c.message
                                 + QStringLiteral(" Importing would let one part silently replace the other. Ask for the "
                                                  "bundle to be made again from scratch.")
                                 + kNothing)
            << c.name;
    }
    // Within one part as well.
    QFile::remove(in(QStringLiteral("2.zip")));
    // With a single part left, the clash can only be inside it, and the message names that part on
    // both sides.
    writeZip(in(QStringLiteral("1.zip")), {{QStringLiteral("x.csv"), "one"}, {QStringLiteral("X.csv"), "two"}});
    EXPECT_EQ(refusal(), QStringLiteral("X.csv appears in more than one part (1.zip and 1.zip). Importing would let one "
                                        "part silently replace the other. Ask for the bundle to be made again from "
                                        "scratch.")
                             + kNothing);
}

TEST_F(VaskeronBundleLayoutTest, PassesOverEntriesWithUnsafeNames)
{
    // One unsafe name does not refuse the whole part: the other entries stay readable.
    // "documents/../../escape2.txt" begins in a permitted folder but goes one level down and two
    // up, so looking at the start of the path would not be enough.
    writeZip(in(QStringLiteral("part.zip")),
             {{QStringLiteral("patients.csv"), "patient_number\n"},
              {QStringLiteral("../escape.txt"), "outside"},
              {QStringLiteral("documents/../../escape2.txt"), "outside"},
              {QStringLiteral("C:/Windows/evil.txt"), "drive"},
              {QStringLiteral("/etc/evil.txt"), "absolute"},
              {QStringLiteral("..\\escape3.txt"), "outside"}});
    const VaskeronBundleSource root = expand();
    EXPECT_TRUE(root.isFile(QStringLiteral("patients.csv")));
    // Names are tried as written and also as they would look once cleaned, such as "etc/evil.txt"
    // for "/etc/evil.txt". An entry must be left out altogether, not offered under a repaired
    // name.
    for (const char* name : {"../escape.txt", "escape.txt", "documents/../../escape2.txt", "escape2.txt",
                             "C:/Windows/evil.txt", "/etc/evil.txt", "etc/evil.txt", "../escape3.txt"})
        EXPECT_FALSE(root.isFile(QString::fromUtf8(name))) << name;
    EXPECT_EQ(listTree(folder()), QStringList{QStringLiteral("part.zip")});
}

TEST_F(VaskeronBundleLayoutTest, ADamagedPartStopsTheRunAndKeepsTheEarlierCopy)
{
    // An earlier, completed unpacking of this folder.
    writeFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE")), "Written by Halvyra after unpacking:\nold.zip\n");
    // The content "old" is the telltale: it would differ if a refused opening had replaced or
    // mixed into the earlier copy.
    writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "old");
    const QByteArray photo = QByteArrayLiteral("PHOTO-BYTES-THAT-WILL-BE-DAMAGED-IN-TRANSFER");
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    // The entry's own bytes stay intact and only the recorded checksum changes, so the mismatch
    // shows only if the opening unpacks the entry and compares. The intact a.zip does not help:
    // one bad part refuses the whole bundle.
    damageRecordedCrc(in(QStringLiteral("b.zip")), QStringLiteral("documents/P1/a.jpg"));

    EXPECT_EQ(refusal(), QStringLiteral("The file documents/P1/a.jpg in b.zip is damaged — it did not survive the transfer "
                                        "intact. Send that part again and re-run; nothing from it has been imported."));
    EXPECT_EQ(readFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv"))), QByteArrayLiteral("old"));

    // Damage inside the compressed bytes is found the same way, by the broken stream or by the CRC-32.
    QByteArray text;
    // The numbers jump about (0, 919, 838, ...) and repeat only after 1000 rows, which leaves a
    // compressed stream long enough for the byte that damageEntryData changes, the fourth, to lie
    // well inside it.
    for (int i = 0; i < 2000; ++i)
        text += "row " + QByteArray::number(i * 7919 % 1000) + ", ";
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/notes.txt"), text}});
    damageEntryData(in(QStringLiteral("b.zip")), QStringLiteral("documents/P1/notes.txt"));
    EXPECT_EQ(refusal(), QStringLiteral("The file documents/P1/notes.txt in b.zip is damaged — it did not survive the "
                                        "transfer intact. Send that part again and re-run; nothing from it has been "
                                        "imported."));

    // A part cut short is no archive at all.
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    const QByteArray whole = readFile(in(QStringLiteral("b.zip")));
    // The end record of a ZIP without a comment is 22 bytes long, so cutting 30 removes it
    // together with the tail of what precedes it. No entry can be located then, which is why the
    // message names only the part.
    writeFile(in(QStringLiteral("b.zip")), whole.left(whole.size() - 30));
    EXPECT_EQ(refusal(), QStringLiteral("b.zip could not be read as a zip archive — it did not survive the transfer intact. "
                                        "Send that part again and re-run.")
                             + kNothing);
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
    // Each Limits object changes one field and leaves the others at their defaults, so a refusal
    // can be traced to that cap. The photo alone has exactly 5000 bytes; the tables and README.txt
    // add about 300, which takes the sum over the cap.
    VaskeronBundleLayout::Limits total;
    total.maxTotalBytes = 5000;
    EXPECT_EQ(refusal(total), tooLarge);
    VaskeronBundleLayout::Limits one;
    one.maxEntryBytes = 4999;
    EXPECT_EQ(refusal(one), tooLarge);

    // The caps are inclusive: seven entries pass a cap of seven, and an entry of 5000 bytes passes
    // a cap of 5000. The total of about 5300 bytes fits within 6000.
    entries.maxEntries = 7;
    total.maxTotalBytes = 6000;
    one.maxEntryBytes = 5000;
    for (const auto& limits : {entries, total, one})
        EXPECT_EQ(expand(limits).fileSize(QStringLiteral("documents/P1/a.jpg")), std::optional<qint64>(5000));
}

TEST_F(VaskeronBundleLayoutTest, AnEntryThatUnpacksToFarMoreThanItsPackedSizeIsRefusedBeforeAnythingIsWritten)
{
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    // 64 MiB of one byte: deflate packs it about a thousand times.
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), QByteArray(64 << 20, 'a')}}, 9);
    // Guards the premise of the test: the archive must be smaller than 335,544 bytes, a 200th of
    // the 64 MiB, or the ratio would not be exceeded and the refusal below would prove nothing.
    ASSERT_LT(QFileInfo(in(QStringLiteral("b.zip"))).size(), (64 << 20) / 200);
    EXPECT_EQ(refusal(), QStringLiteral("documents/P1/a.jpg in b.zip would unpack to far more than a real export holds "
                                        "(more than 200 times its packed size), so the bundle was not unpacked. Ask for "
                                        "the bundle to be made again from scratch.")
                             + kNothing);
    // Many small entries that each pass, together against the parts' size.
    Files many;
    // Forty entries of 3 MiB come to 120 MiB from a small archive. Each gets its own folder, since
    // equal paths would bring the duplicate refusal instead, and the message expected is the one
    // for the whole bundle, which names no entry.
    for (int i = 0; i < 40; ++i)
        many.emplace_back(QStringLiteral("documents/P%1/a.jpg").arg(i), QByteArray(3 << 20, char('a' + i % 20)));
    writeZip(in(QStringLiteral("b.zip")), many, 9);
    EXPECT_EQ(refusal(), QStringLiteral("This bundle unpacks to more than Halvyra will unpack from one folder, so it "
                                        "was not unpacked. Ask for the bundle to be made again from scratch.")
                             + kNothing);
    // A real photo part (incompressible bytes) is read.
    QByteArray photo(6 << 20, Qt::Uninitialized);
    // The bytes are computed, not random, so each run tests the same content: index 0 gives 0 and
    // index 1 gives 187.
    for (qsizetype i = 0; i < photo.size(); ++i)
        photo[i] = char((i * 2654435761u) >> 13);
    writeZip(in(QStringLiteral("b.zip")), {{QStringLiteral("documents/P1/a.jpg"), photo}});
    EXPECT_EQ(expand().readAll(QStringLiteral("documents/P1/a.jpg"), 8 << 20).toByteArray(), photo);
}

// What an earlier version unpacked into the folder: a copy cut short is refused until the parts
// are back, and then the parts are read and the clear-up removes the copy.
TEST_F(VaskeronBundleLayoutTest, AnInterruptedUnpackingIsRefusedUntilThePartsAreBack)
{
    writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "partial");
    EXPECT_EQ(refusal(), QStringLiteral("The last attempt was stopped while it was still unpacking, so what is in this "
                                        "folder is only part of the bundle. Put the bundle's zip files back in this folder "
                                        "and run this again.")
                             + kNothing);
    // Leftovers of both kinds now lie beside a valid part. Neither may block the opening or supply
    // data: patients.csv must come from a.zip, not from the copy that says "partial".
    writeFile(QDir(inProgress()).filePath(QStringLiteral("half.jpg")), "half");
    writeZip(in(QStringLiteral("a.zip")), recordsTables());
    const VaskeronBundleSource root = expand();
    EXPECT_EQ(root.readAll(QStringLiteral("patients.csv"), 1 << 20).toByteArray(), recordsTables().front().second);
    // Even a run that was not clean removes this copy, because it has no completion marker and the
    // part can supply everything again. The part itself stays.
    VaskeronBundleLayout::removeUnpacked(folder(), false);
    EXPECT_EQ(listTree(folder()), QStringList{QStringLiteral("a.zip")});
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
    // In these rows, a copy with a part beside it goes whatever the other flags say. Without parts
    // it stays, except when it is marked complete and the run was clean, since the import then no
    // longer needs it.
    const QList<Case> cases{
        {"clean run with parts", true, true, true, false},
        {"clean run without parts", true, false, true, false},
        {"non-clean run, marked copy", true, false, false, true},
        // The run read the parts, not the copy, and the parts make it again.
        {"non-clean run, marked copy, parts here", true, true, false, false},
        {"no marker, parts here", false, true, false, false},
        {"no marker, parts gone", false, false, false, true},
    };
    for (const Case& c : cases) {
        // The clear-up leaves parts in place, so without this reset the part.zip of the first row
        // would still be there in the second, which needs the parts gone.
        QDir(folder()).removeRecursively();
        QDir().mkpath(folder());
        writeFile(QDir(unpacked()).filePath(QStringLiteral("patients.csv")), "p");
        if (c.marker)
            writeFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE")), "m");
        if (c.partsStillHere)
            writeFile(in(QStringLiteral("part.zip")), "zip");
        // Planted in each row because an unpacking in progress is to be removed in all of them,
        // whatever happens to the finished copy.
        writeFile(QDir(inProgress()).filePath(QStringLiteral("x")), "x");
        VaskeronBundleLayout::removeUnpacked(folder(), c.clean);
        EXPECT_FALSE(QFileInfo::exists(inProgress())) << c.name;
        EXPECT_EQ(QFileInfo::exists(unpacked()), c.kept) << c.name;
    }
}

// A marked copy an earlier version left after a run that was not clean is the root while the
// parts are gone; a clean run clears it.
TEST_F(VaskeronBundleLayoutTest, ACopyLeftByAnEarlierRunIsTheRootOnceThePartsAreGone)
{
    writeFiles(unpacked(), recordsTables());
    writeFile(QDir(unpacked()).filePath(QStringLiteral("_EXTRACTION_COMPLETE")), "Written by Halvyra after unpacking:\na.zip\n");
    // The copy itself becomes the root, so patients.csv is read without the "_unpacked" prefix.
    EXPECT_EQ(expand().readAll(QStringLiteral("patients.csv"), 1 << 20).toByteArray(), recordsTables().front().second);
    // The run that was not clean has to come first: the clean one deletes the copy, and nothing
    // would be left to show that the other keeps it.
    VaskeronBundleLayout::removeUnpacked(folder(), false);
    EXPECT_TRUE(QFileInfo::exists(unpacked()));
    VaskeronBundleLayout::removeUnpacked(folder(), true);
    EXPECT_FALSE(QFileInfo::exists(unpacked()));
}

TEST(VaskeronBundlePathKeyTest, ComparesPathsByTheirKey)
{
    // Outer spaces are trimmed, backslashes become slashes, both leading "./" are dropped and the
    // rest is lower-cased.
    EXPECT_EQ(VaskeronBundleLayout::bundlePathKey(u"  ././Documents\\P12\\Scan.JPG "), QStringLiteral("documents/p12/scan.jpg"));
    // Only a leading "./" is dropped. One in the middle stays, so "a/./b" and "a/b" have different
    // keys.
    EXPECT_EQ(VaskeronBundleLayout::bundlePathKey(u"a/./b"), QStringLiteral("a/./b"));
}

