/*
 * Exercises ZipArchiveReader against archives built on the fly in temporary directories: one from
 * Python's zipfile, others from the fixture's writeZip, and some byte strings that are no archive.
 * A test writes the file first, then constructs the reader, looks at the entry list and streams
 * contents through a callback. Checksums returned by extraction are compared with those listed for
 * the entry, and refusals are compared by message key through thrownMessage.
 */
#include "runtime/format_error.h"
#include "services/legacy_import/zip_archive_entry_too_large.h"
#include "services/legacy_import/zip_archive_reader.h"
#include "services/legacy_import/zip_archive_too_many_entries.h"
#include "support/thrown_message.h"
#include "vaskeron_bundle_fixture.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vaskeron_fixture;

namespace {

// Gathers the streamed pieces into one array, so it suits small entries only. If extract throws,
// the partial bytes are lost and crc keeps its old value.
QByteArray extractAll(ZipArchiveReader& reader, const ZipArchiveReader::Entry& entry, std::uint32_t* crc = nullptr,
                      qint64 maxBytes = 1 << 30)
{
    QByteArray out;
    const std::uint32_t c = reader.extract(entry, [&](const char* d, qint64 n) { out.append(d, n); }, maxBytes);
    if (crc)
        *crc = c;
    return out;
}

// An archive as another archiver writes it (Python's zipfile): stored and deflated entries, a
// folder entry, a symbolic link and a name written with backslashes.
void writeForeignZip(const QString& path)
{
    QProcess python;
    // With -c, Python puts the first argument after the script in sys.argv[1], so path must follow
    // it. The link's Unix mode sits in the upper 16 bits of external_attr, hence the shift.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, zipfile\n"
                                 "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                 "z.writestr(zipfile.ZipInfo('documents/'), b'')\n"
                                 "z.writestr('documents\\\\P1\\\\a.jpg', b'stored bytes', zipfile.ZIP_STORED)\n"
                                 "z.writestr('patients.csv', b'patient_number\\nP1\\n' * 100, zipfile.ZIP_DEFLATED)\n"
                                 "link = zipfile.ZipInfo('documents/link')\n"
                                 "link.create_system = 3\n"
                                 "link.external_attr = 0o120777 << 16\n"
                                 "z.writestr(link, b'/etc/passwd')\n"
                                 "z.close()\n"),
                  path});
    // ASSERT macros return from the enclosing function, which is why this helper has to be void.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
}

}  // namespace

TEST(ZipArchiveReaderTest, ReadsEntriesOfAnotherArchiver)
{
    // Declared before the reader, so it is destroyed after it and the file outlives its user.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part.zip"));
    writeForeignZip(path);
    ZipArchiveReader reader(path);
    const auto& entries = reader.entries();
    // Fatal on a mismatch, because the indexing below relies on four entries in the order the
    // script wrote them.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, QStringLiteral("documents/"));
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_FALSE(entries[0].isRegularFile);
    // Four backslashes in the script literal become two in Python's source and one in the stored
    // name; the reader reports them unconverted.
    EXPECT_EQ(entries[1].name, QStringLiteral("documents\\P1\\a.jpg"));
    EXPECT_EQ(entries[1].method, 0);
    EXPECT_TRUE(entries[1].isRegularFile);
    EXPECT_EQ(entries[3].name, QStringLiteral("documents/link"));
    EXPECT_FALSE(entries[3].isRegularFile);

    std::uint32_t crc = 0;
    EXPECT_EQ(extractAll(reader, entries[1], &crc), QByteArrayLiteral("stored bytes"));
    EXPECT_EQ(crc, entries[1].crc32);
    QByteArray csv;
    // Rebuilds the expected text: 18 bytes a round, 1800 in total.
    for (int i = 0; i < 100; ++i)
        csv += "patient_number\nP1\n";
    EXPECT_EQ(extractAll(reader, entries[2], &crc), csv);
    EXPECT_EQ(entries[2].method, 8);
    EXPECT_EQ(crc, entries[2].crc32);
    // Never more than the caller allows, and nothing of it handed on.
    QByteArray partial;
    // The limit is 1799 for 1800 bytes, so a single byte too many is enough to refuse the entry.
    EXPECT_EQ(thrownMessage<ZipArchiveEntryTooLarge>([&] {
                  reader.extract(entries[2], [&](const char* d, qint64 n) { partial.append(d, n); }, csv.size() - 1);
              }),
              QStringLiteral("zip_archive_entry_too_large"));
    EXPECT_TRUE(partial.isEmpty());
    // A reader that stops is handed nothing more, and nothing is claimed of the bytes not read.
    qint64 pieces = 0;
    // The first call raises pieces to 1, and 1 < 1 is false, so the callback stops at once. The
    // limit equals the full size and therefore plays no part.
    EXPECT_EQ(reader.extractWhile(entries[2], [&](const char*, qint64) { return ++pieces < 1; }, csv.size()), std::nullopt);
    EXPECT_EQ(pieces, 1);
}

TEST(ZipArchiveReaderTest, ReadsTheZip64DirectoryOfAPartWithManyEntries)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("many.zip"));
    Files files;
    // 66,000 exceeds 65,535, the largest count the classic 16-bit field can hold, so the Zip64
    // record is needed.
    for (int i = 0; i < 66'000; ++i)
        files.emplace_back(QStringLiteral("documents/P%1/f.txt").arg(i), QByteArray::number(i));
    writeZip(path, files, 1);
    ZipArchiveReader reader(path);
    ASSERT_EQ(reader.entries().size(), 66'000u);
    // The last entry shows the directory was read to its end: index 65,999 gives both its name and
    // its content.
    EXPECT_EQ(reader.entries().back().name, QStringLiteral("documents/P65999/f.txt"));
    EXPECT_EQ(extractAll(reader, reader.entries().back()), QByteArrayLiteral("65999"));
    // One below the real count, and the constructor itself must throw.
    EXPECT_EQ(thrownMessage<ZipArchiveTooManyEntries>([&] { ZipArchiveReader(path, 65'999); }),
              QStringLiteral("zip_archive_too_many_entries"));
}

TEST(ZipArchiveReaderTest, HandsALargeEntryOnInPieces)
{
    // 48 MiB that deflate to very little: what comes out is handed on piece by piece, never whole.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.zip"));
    const QByteArray large(48 << 20, 'x');
    writeZip(path, {{QStringLiteral("documents/P1/video.bin"), large}});
    ZipArchiveReader reader(path);
    qint64 total = 0;
    qint64 largestPiece = 0;
    const auto& entry = reader.entries().front();
    // The callback only counts, so the test never holds the extracted output.
    const std::uint32_t crc = reader.extract(
        entry,
        [&](const char*, qint64 n) {
            total += n;
            largestPiece = std::max(largestPiece, n);
        },
        qint64(1) << 30);
    EXPECT_EQ(total, large.size());
    // At 1 MiB a piece at most, the 48 MiB arrive in 48 calls or more.
    EXPECT_LE(largestPiece, qint64(1) << 20);
    EXPECT_EQ(crc, entry.crc32);
}

TEST(ZipArchiveReaderTest, RefusesWhatIsNoArchive)
{
    QTemporaryDir dir;
    // An empty file, an end-of-directory signature with 14 bytes where that record needs at least
    // 22, and 4096 bytes without any signature.
    for (const QByteArray& bytes : {QByteArray(), QByteArrayLiteral("PK\x05\x06 too short"), QByteArray(4096, 'z')}) {
        const QString path = dir.filePath(QStringLiteral("bad.zip"));
        writeFile(path, bytes);
        // The reader needs a name here: ZipArchiveReader(path); alone would declare a variable
        // called path instead of opening the file.
        EXPECT_EQ(thrownMessage<FormatError>([&] { ZipArchiveReader reader(path); }), QStringLiteral("zip_archive_unreadable"));
    }
}
