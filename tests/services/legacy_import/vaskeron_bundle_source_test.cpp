#include "services/legacy_import/vaskeron_bundle_source.h"

#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/legacy_import/vaskeron_bundle_layout.h"
#include "support/thrown_message.h"
#include "vaskeron_bundle_fixture.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vaskeron_fixture;

namespace {

// The same files as a plain folder and as a ZIP part, so that every case runs on both roots.
struct BothRoots {
    explicit BothRoots(const Files& files)
    {
        writeFiles(folder.path(), files);
        writeZip(QDir(parts.path()).filePath(QStringLiteral("part.zip")), files);
    }
    std::vector<std::pair<const char*, VaskeronBundleSource>> roots() const
    {
        return {{"folder", VaskeronBundleSource::folder(folder.path())},
                {"zip part", VaskeronBundleLayout::openBundle(parts.path())}};
    }
    QTemporaryDir folder;
    QTemporaryDir parts;
};

QByteArray text(int bytes)
{
    QByteArray out;
    for (int i = 0; out.size() < bytes; ++i)
        out += "row " + QByteArray::number(i * 7919 % 100'000) + ",";
    return out.left(bytes);
}

}  // namespace

// A row or manifest path names its media file by key, whatever the letter case in the bundle; the
// file found must still lie inside the "documents" folder.
TEST(VaskeronBundleSourceTest, FindsADocumentByItsKeyWhateverItsLetterCase)
{
    const BothRoots both({{QStringLiteral("documents/P12/scan.jpg"), "s"},
                          {QStringLiteral("documents/P12/2024-01-01/Notes.PDF"), "n"},
                          {QStringLiteral("outside.jpg"), "o"}});
    struct Case {
        const char* path;
        const char* found;  // relative to "documents"; null: none
    };
    const std::vector<Case> cases = {
        {"P12/scan.jpg", "P12/scan.jpg"},
        {"P12/Scan.JPG", "P12/scan.jpg"},
        {" ./p12\\SCAN.jpg ", "P12/scan.jpg"},
        {"p12/2024-01-01/notes.pdf", "P12/2024-01-01/Notes.PDF"},
        {"P12/other.jpg", nullptr},
        {"P12", nullptr},
        {"../outside.jpg", nullptr},
        {"P12/../../outside.jpg", nullptr},
    };
    for (const auto& [form, root] : both.roots()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form) + ": " + c.path);
            const std::optional<QString> found = root.findDocument(QString::fromUtf8(c.path));
            EXPECT_EQ(found, c.found ? std::optional<QString>(QString::fromUtf8(c.found)) : std::nullopt);
        }
        QStringList listed = root.documentPaths();
        listed.sort();
        EXPECT_EQ(listed, (QStringList{QStringLiteral("P12/2024-01-01/Notes.PDF"), QStringLiteral("P12/scan.jpg")})) << form;
    }

    // No "documents" folder: nothing listed, nothing found.
    QTemporaryDir empty;
    const VaskeronBundleSource none = VaskeronBundleSource::folder(empty.path());
    EXPECT_TRUE(none.documentPaths().isEmpty());
    EXPECT_FALSE(none.findDocument(u"P12/scan.jpg"));
}

// A folder bundle on a case-sensitive file system can hold two names with one key; then only the
// name written exactly is taken, never one of them at random.
TEST(VaskeronBundleSourceTest, TwoFilesWithOneKeyAreFoundOnlyByTheirExactName)
{
    QTemporaryDir dir;
    writeFile(QDir(dir.path()).filePath(QStringLiteral("documents/P12/a.jpg")), "lower");
    writeFile(QDir(dir.path()).filePath(QStringLiteral("documents/P12/A.jpg")), "upper");
    const VaskeronBundleSource root = VaskeronBundleSource::folder(dir.path());
    if (root.documentPaths().size() < 2)
        GTEST_SKIP() << "this file system ignores letter case";
    EXPECT_EQ(root.findDocument(u"P12/a.jpg"), std::optional<QString>(QStringLiteral("P12/a.jpg")));
    EXPECT_EQ(root.findDocument(u"./P12\\A.jpg"), std::optional<QString>(QStringLiteral("P12/A.jpg")));
    EXPECT_FALSE(root.findDocument(u"p12/a.jpg"));
}

// A file is handed on in pieces of at most 1 MiB, no further than the reader asks, and whole only
// into wiped memory within a stated size.
TEST(VaskeronBundleSourceTest, ReadsAFileInPiecesAndWholeWithinItsSize)
{
    const QByteArray table = text(3 << 20);
    const BothRoots both({{QStringLiteral("patients.csv"), table}});
    for (const auto& [form, root] : both.roots()) {
        SCOPED_TRACE(form);
        EXPECT_EQ(root.fileSize(QStringLiteral("patients.csv")), std::optional<qint64>(table.size()));
        QByteArray streamed;
        qsizetype largest = 0;
        root.read(QStringLiteral("patients.csv"), [&](QByteArrayView piece) {
            streamed += piece;
            largest = std::max(largest, piece.size());
            return true;
        });
        EXPECT_EQ(streamed, table);
        EXPECT_LE(largest, 1 << 20);
        int pieces = 0;
        root.read(QStringLiteral("patients.csv"), [&](QByteArrayView) { return ++pieces < 2; });
        EXPECT_EQ(pieces, 2);

        EXPECT_EQ(root.readAll(QStringLiteral("patients.csv"), table.size()).toByteArray(), table);
        EXPECT_EQ(thrownMessage<FormatError>([&] { root.readAll(QStringLiteral("patients.csv"), table.size() - 1); }),
                  QStringLiteral("vaskeron_bundle_file_too_large"));
        EXPECT_FALSE(root.isFile(QStringLiteral("bills.csv")));
        EXPECT_EQ(root.fileSize(QStringLiteral("bills.csv")), std::nullopt);
        EXPECT_EQ(thrownMessage<StateError>([&] { root.read(QStringLiteral("bills.csv"), [](QByteArrayView) { return true; }); }),
                  QStringLiteral("vaskeron_bundle_file_unreadable"));
    }
}

// Every entry was checked when the parts were opened; a part changed on disk after that is
// refused when the changed entry is read, naming the file and its part.
TEST(VaskeronBundleSourceTest, AnEntryChangedOnDiskAfterTheCheckIsRefusedWhenRead)
{
    QTemporaryDir dir;
    const QString part = QDir(dir.path()).filePath(QStringLiteral("p.zip"));
    writeZip(part, {{QStringLiteral("patients.csv"), text(20'000)}, {QStringLiteral("documents/P1/a.txt"), text(50'000)}});
    const VaskeronBundleSource root = VaskeronBundleLayout::openBundle(dir.path());
    damageEntryData(part, QStringLiteral("documents/P1/a.txt"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { root.readAll(QStringLiteral("documents/P1/a.txt"), 1 << 20); }),
              QStringLiteral("The file documents/P1/a.txt in p.zip changed or was damaged while it was being read. Send "
                             "that part again and run this again."));
    EXPECT_EQ(root.readAll(QStringLiteral("patients.csv"), 1 << 20).toByteArray(), text(20'000));
}
