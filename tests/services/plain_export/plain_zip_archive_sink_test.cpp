/*
 * Checks the ZIP sink by writing real archives into a temporary folder and reading them back
 * through ZipContents. Entries go into a staging file first, and the destination keeps its earlier
 * content until close() publishes the new archive; discard() drops the staging file instead.
 * Buffers handed to addBytes are overwritten by the sink, so the tests copy whatever they need to
 * compare later. Refusals are compared by the error's message text, which the code() helper
 * catches.
 */
#include "runtime/format_error.h"
#include "runtime/state_error.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "support/thrown_message.h"
#include "support/zip_contents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Only HalvyraError is caught. An exception of another type leaves the helper and fails the test,
// so it can't pass for a refusal.
QString code(const std::function<void()>& call)
{
    try {
        call();
    } catch (const HalvyraError& e) {
        return e.message();
    }
    return QStringLiteral("<ok>");
}

// A file that can't be opened reads as empty, so this proves content only when compared with
// non-empty bytes.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden files are listed too, so a staging file left under a dot name would show up.
QStringList besides(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// This looks in the system's temporary folder, which other runs share, so callers compare the list
// before and after instead of expecting it to be empty.
QStringList scratchFolders()
{
    return QDir(QDir::tempPath()).entryList({QStringLiteral("halvyra-plain-export-*")}, QDir::Dirs);
}

TEST(PlainZipArchiveSink, PublishesAStandardZipWithEveryKindOfEntryAndLeavesNothingBehind)
{
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("copy.zip"));
    const QStringList scratchBefore = scratchFolders();
    {
        QFile old(destination);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an earlier copy");
    }
    PlainZipArchiveSink sink(destination);
    // The explicit length counts bytes, not characters: 12 before the dash, 3 for the dash in
    // UTF-8 and 15 after it.
    QByteArray bytes("plain bytes \xE2\x80\x94 kept in memory", 30);
    const QByteArray original = bytes;
    sink.addBytes(QStringLiteral("documents\\patients\\P1\\a.jpg"), bytes);
    EXPECT_EQ(bytes, QByteArray(original.size(), '\0'));  // overwritten once on disk
    QByteArray kept("{\"manifest\":1}");
    // The third argument asks the sink to leave the caller's buffer as it is, unlike the call
    // above.
    sink.addBytes(QStringLiteral("export_manifest.json"), kept, true);
    EXPECT_EQ(kept, QByteArray("{\"manifest\":1}"));
    // 3145745 bytes, an odd size that fills no whole number of power-of-two blocks. The bytes
    // changed at every 97th place would show a block that was lost or moved.
    QByteArray big(3 * 1024 * 1024 + 17, 'x');
    for (qsizetype i = 0; i < big.size(); i += 97)
        big[i] = char(i % 251);
    const QByteArray bigCopy = big;
    sink.addBytes(QStringLiteral("a//b"), big);
    EXPECT_TRUE(sink.addGeneratedFile(QStringLiteral("a/./c.csv"), [](QFile& out) { out.write("x,y\r\n1,2"); }));
    // With the last argument false, a generator that writes nothing leaves no entry and the call
    // returns false. With the default, the next call records an empty entry.
    EXPECT_FALSE(sink.addGeneratedFile(QStringLiteral("empty.jsonl"), [](QFile&) {}, {}, false));
    EXPECT_TRUE(sink.addGeneratedFile(QStringLiteral("empty.csv"), [](QFile&) {}));
    // Backslashes become slashes, but a doubled slash and a "." part stay as given; the order is
    // that of the calls.
    EXPECT_EQ(sink.fileNames(), (QStringList{QStringLiteral("documents/patients/P1/a.jpg"),
                                             QStringLiteral("export_manifest.json"), QStringLiteral("a//b"),
                                             QStringLiteral("a/./c.csv"), QStringLiteral("empty.csv")}));
    EXPECT_EQ(fileBytes(destination), QByteArray("an earlier copy"));  // nothing published yet
    sink.close();
    sink.close();  // once only

    const ZipContents zip = ZipContents::read(destination);
    ASSERT_TRUE(zip.readable);
    EXPECT_TRUE(zip.crcOk);
    EXPECT_TRUE(zip.allDeflated);
    EXPECT_EQ(zip.names(), sink.fileNames());
    EXPECT_EQ(zip.bytes(QStringLiteral("documents/patients/P1/a.jpg")), original);
    EXPECT_EQ(zip.bytes(QStringLiteral("a//b")), bigCopy);
    EXPECT_EQ(zip.bytes(QStringLiteral("a/./c.csv")), QByteArray("x,y\r\n1,2"));
    EXPECT_EQ(zip.bytes(QStringLiteral("empty.csv")), QByteArray());
    EXPECT_EQ(besides(dir), QStringList{QStringLiteral("copy.zip")});
    EXPECT_EQ(scratchFolders(), scratchBefore);
    EXPECT_EQ(code([&] { QByteArray b("x"); sink.addBytes(QStringLiteral("late"), b); }),
              QStringLiteral("plain_export_archive_closed"));
}

TEST(PlainZipArchiveSink, RefusesNamesThatClimbOutNameADriveOrRepeat)
{
    QTemporaryDir dir;
    PlainZipArchiveSink sink(dir.filePath(QStringLiteral("a.zip")));
    const QString invalid = QStringLiteral("plain_export_archive_path_invalid_traversal_or_drive");
    // The last name is built from an explicit length of 3, so the NUL in the middle is part of it
    // and doesn't end it.
    for (const QString& name : {QStringLiteral("/etc/x"), QStringLiteral("a/../b"), QStringLiteral("a\\..\\b"),
                                QStringLiteral("C:/x"), QStringLiteral("a/b:c"), QString(), QString::fromUtf16(u"a\0b", 3)}) {
        QByteArray b("secret");
        EXPECT_EQ(code([&] { sink.addBytes(name, b); }), invalid) << name.toStdString();
        EXPECT_EQ(b, QByteArray(6, '\0'));  // zeroed on failure too
    }
    QByteArray first("first");
    sink.addBytes(QStringLiteral("same"), first);
    QByteArray second("second");
    // A repeated name gives the same error as a malformed one, and the first entry keeps its
    // bytes.
    EXPECT_EQ(code([&] { sink.addBytes(QStringLiteral("same"), second); }), invalid);
    EXPECT_EQ(sink.fileNames(), QStringList{QStringLiteral("same")});
    sink.close();
    EXPECT_EQ(ZipContents::read(dir.filePath(QStringLiteral("a.zip"))).bytes(QStringLiteral("same")), QByteArray("first"));
}

TEST(PlainZipArchiveSink, AnEntryPastTheBoundIsRefusedBeforeItIsCopiedAndADiscardKeepsTheEarlierFile)
{
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("copy.zip"));
    {
        QFile old(destination);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier");
    }
    const QString sparse = dir.filePath(QStringLiteral("big.bin"));
    {
        QFile f(sparse);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing gives the file a length one byte past the bound without writing that much data.
        ASSERT_TRUE(f.resize(PlainZipArchiveSink::kMaxEntryBytes + 1));
    }
    PlainZipArchiveSink sink(destination);
    EXPECT_EQ(code([&] { sink.addFile(QStringLiteral("big.bin"), sparse); }),
              QStringLiteral("plain_export_archive_size_limit"));
    EXPECT_TRUE(sink.fileNames().isEmpty());  // the name is released
    const QString staging = sink.stagingPath();
    EXPECT_TRUE(QFile::exists(staging));
    sink.discard();
    EXPECT_FALSE(QFile::exists(staging));
    EXPECT_EQ(fileBytes(destination), QByteArray("earlier"));
    // The file is still too large, yet the answer is "closed": a discarded sink refuses before the
    // size matters.
    EXPECT_EQ(code([&] { sink.addFile(QStringLiteral("x"), sparse); }), QStringLiteral("plain_export_archive_closed"));
}

}  // namespace

// Media that deflate cannot shrink (a JPEG's bytes) is stored as it is (ZIP method 0); media that
// it can (an uncompressed scan) is still deflated. Both read back exactly.
TEST(PlainZipArchiveSink, IncompressibleMediaIsStoredAndCompressibleMediaDeflated)
{
    QTemporaryDir dir;
    const QString destination = dir.filePath(QStringLiteral("copy.zip"));
    QByteArray noise(1024 * 1024, Qt::Uninitialized);
    quint32 x = 2463534242u;
    // A xorshift generator with a fixed, non-zero start gives the same noise on every run; from
    // zero it would produce only zeros.
    for (qsizetype i = 0; i < noise.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        noise[i] = char(x >> 24);
    }
    QByteArray scan(1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < scan.size(); ++i)
        scan[i] = char((i / 640) % 7 * 30);  // flat rows of grey
    const QByteArray noiseCopy = noise;
    const QByteArray scanCopy = scan;
    PlainZipArchiveSink sink(destination);
    sink.addBytes(QStringLiteral("documents/P1/photo.jpg"), noise);
    sink.addBytes(QStringLiteral("dental_media/pending/imaging/intent-1.bin"), scan);
    sink.close();

    const ZipContents zip = ZipContents::read(destination);
    ASSERT_TRUE(zip.readable);
    EXPECT_TRUE(zip.crcOk);
    // One stored entry is enough to make this false; the size limits below show that the scan was
    // still deflated.
    EXPECT_FALSE(zip.allDeflated);
    EXPECT_EQ(zip.bytes(QStringLiteral("documents/P1/photo.jpg")), noiseCopy);
    EXPECT_EQ(zip.bytes(QStringLiteral("dental_media/pending/imaging/intent-1.bin")), scanCopy);
    // The noise costs its size; the scan next to nothing.
    const qint64 size = QFileInfo(destination).size();
    EXPECT_GT(size, noiseCopy.size());
    // The scan, both entries' headers and the directory must fit in 64 KiB together, though the
    // scan alone is 1 MiB unpacked.
    EXPECT_LT(size, noiseCopy.size() + 64 * 1024);
}
