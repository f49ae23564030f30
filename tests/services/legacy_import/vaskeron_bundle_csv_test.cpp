/*
 * Tests how the bundle's CSV files become rows and how single cells become text, timestamps and
 * dates. The parser is tried first on plain strings, then through readCsv on files with headers
 * and declared counts, and then as a stream whose records must equal those of the whole reading.
 * The last two tests cover encoded text cells and time values. Files are written to a temporary
 * folder, and expected errors are compared by their message.
 */
#include "runtime/byte_codecs.h"
#include "runtime/format_error.h"
#include "runtime/range_error.h"
#include "services/legacy_import/vaskeron_bundle_csv.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The file is closed
// when f goes out of scope, so the bytes are on disk before the caller reads the path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// Makes a bare zlib stream. Qt's qCompress() would put four length bytes in front, which is a
// different format.
QByteArray zlibCompress(const QByteArray& plain)
{
    // Starts as the upper bound for the output. compress() then replaces it with the real length,
    // to which the buffer is cut; otherwise zero bytes would trail the stream.
    uLongf size = compressBound(uLong(plain.size()));
    QByteArray out(qsizetype(size), '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.constData()),
                       uLong(plain.size())),
              Z_OK);
    out.resize(qsizetype(size));
    return out;
}

QString b64(const QByteArray& bytes) { return QStringLiteral("base64:") + ByteCodecs::base64Encode(bytes); }

}  // namespace

TEST(VaskeronBundleCsvTest, ParsesTheBundleDialect)
{
    struct Case {
        const char* name;
        QString text;
        QList<QStringList> rows;
    };
    // A quote opens a quoted value just at the start of a cell; later in an unquoted cell it is an
    // ordinary character. A line feed ends a row and does not begin another, so "a\nb" and
    // "a\nb\n" both have two rows, while an empty line between them is a row of its own.
    const QList<Case> cases{
        {"quoted comma and escaped quote", QStringLiteral("a,\"b, \"\"c\"\"\",d\n"),
         {{QStringLiteral("a"), QStringLiteral("b, \"c\""), QStringLiteral("d")}}},
        {"quote inside an unquoted cell stays", QStringLiteral("a\"b,c\n"), {{QStringLiteral("a\"b"), QStringLiteral("c")}}},
        {"text after a closing quote is kept", QStringLiteral("\"ab\"c,d"), {{QStringLiteral("abc"), QStringLiteral("d")}}},
        {"CR LF and LF give the same rows", QStringLiteral("a,b\r\nc,d\ne,f\r\n"),
         {{QStringLiteral("a"), QStringLiteral("b")}, {QStringLiteral("c"), QStringLiteral("d")},
          {QStringLiteral("e"), QStringLiteral("f")}}},
        {"a lone CR is dropped even between values", QStringLiteral("a\rb,c\n"), {{QStringLiteral("ab"), QStringLiteral("c")}}},
        {"a quoted line feed stays in its cell", QStringLiteral("\"line1\nline2\",x\ny,z"),
         {{QStringLiteral("line1\nline2"), QStringLiteral("x")}, {QStringLiteral("y"), QStringLiteral("z")}}},
        {"last row without a line feed is kept", QStringLiteral("a\nb"), {{QStringLiteral("a")}, {QStringLiteral("b")}}},
        {"a trailing comma ends in an empty cell", QStringLiteral("a,\nb,"),
         {{QStringLiteral("a"), QString()}, {QStringLiteral("b"), QString()}}},
        {"an empty line is a row of one empty cell", QStringLiteral("a\n\nb\n"),
         {{QStringLiteral("a")}, {QString()}, {QStringLiteral("b")}}},
        {"empty text has no rows", QString(), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VaskeronBundleCsv::parseCsv(c.text), c.rows) << c.name;

    // The parser sees text without a name, so its message names no file. The file readings below
    // put the name in front.
    EXPECT_EQ(thrownMessage<FormatError>([] { VaskeronBundleCsv::parseCsv(QStringLiteral("a,\"open\nrest")); }),
              QStringLiteral("a quoted value is never closed, so the rest of the file was read as a single field"));
}

TEST(VaskeronBundleCsvTest, ReadsNamedRowsAgainstTheDeclaredCount)
{
    QTemporaryDir dir;
    // A byte-order mark, a header with spaces, a blank row, a short row and a long row.
    const QString path = writeFile(dir, QStringLiteral("patients.csv"),
                                   QByteArrayLiteral("\xEF\xBB\xBF patient_number ,patient_name,mobile_number\r\n"
                                                     "P1, Asha ,9876543210\r\n"
                                                     " , ,\r\n"
                                                     "P2,Ravi\r\n"
                                                     "P3,Meena,9000000000,extra\r\n"));
    // No counts are given to this reader, so the number of rows is not checked.
    const auto rows = VaskeronBundleCsv().readCsv(path);
    // Four lines follow the header, but the one of blanks is dropped. This is an ASSERT because
    // the lines below index the rows.
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].value(QStringLiteral("patient_number")), QStringLiteral("P1"));
    EXPECT_EQ(rows[0].value(QStringLiteral("patient_name")), QStringLiteral(" Asha "));  // cells stay as written
    // A short row lacks the key altogether, which lets a caller tell a missing cell from an empty
    // one.
    EXPECT_FALSE(rows[1].contains(QStringLiteral("mobile_number")));
    // The fourth cell has no header to go under and is dropped.
    EXPECT_EQ(rows[2].size(), 3);

    // The blank row does not count towards the declaration either: 3 declared and 3 read.
    EXPECT_EQ(VaskeronBundleCsv({{QStringLiteral("patients.csv"), 3}}).readCsv(path).size(), 3);
    EXPECT_EQ(thrownMessage<FormatError>([&] { VaskeronBundleCsv({{QStringLiteral("patients.csv"), 4}}).readCsv(path); }),
              QStringLiteral("patients.csv is incomplete — the bundle says it holds 4 rows and only 3 could be read. That "
                             "part did not transfer in full. Send it again and re-run."));

    // A header alone or a missing file reads as no rows, whatever is declared.
    const QString headerOnly = writeFile(dir, QStringLiteral("bills.csv"), QByteArrayLiteral("id,patientId\n"));
    // The count is not enforced here although 5 rows are declared. A table reduced to its header
    // is refused by the bundle check, which has to run before the rows are relied on.
    EXPECT_TRUE(VaskeronBundleCsv({{QStringLiteral("bills.csv"), 5}}).readCsv(headerOnly).isEmpty());
    EXPECT_TRUE(VaskeronBundleCsv({{QStringLiteral("x.csv"), 5}}).readCsv(dir.filePath(QStringLiteral("x.csv"))).isEmpty());

    // A repeated header: the later column wins.
    const QString repeated = writeFile(dir, QStringLiteral("r.csv"), QByteArrayLiteral("a,a\n1,2\n"));
    EXPECT_EQ(VaskeronBundleCsv().readCsv(repeated).first().value(QStringLiteral("a")), QStringLiteral("2"));

    // Parse failures name the file; malformed UTF-8 is replaced, not refused.
    const QString broken = writeFile(dir, QStringLiteral("appointments.csv"), QByteArrayLiteral("id\n\"never closed\n"));
    EXPECT_EQ(thrownMessage<FormatError>([&] { VaskeronBundleCsv().readCsv(broken); }),
              QStringLiteral("appointments.csv: a quoted value is never closed, so the rest of the file was read as a "
                             "single field"));
    const QString latin = writeFile(dir, QStringLiteral("l.csv"), QByteArrayLiteral("name\nJos\xE9\n"));
    // The single byte E9 is not valid UTF-8 and becomes the replacement character, so one bad
    // letter does not cost the whole file.
    EXPECT_EQ(VaskeronBundleCsv().readCsv(latin).first().value(QStringLiteral("name")), QStringLiteral("Jos\uFFFD"));
}

TEST(VaskeronBundleCsvTest, TheStreamedReadingGivesTheWholeReadingsRecordsWhereverAChunkEnds)
{
    // A doubled quote, a closing quote, a line break in quotes, a CR LF and a three-byte
    // character each put across the 1 MiB boundary of the streamed reading.
    QTemporaryDir dir;
    const qsizetype chunk = 1 << 20;
    // Each piece has bytes that must be understood together, so reading them in two halves goes
    // wrong unless the reader carries its state across the boundary.
    const QByteArray pieces[] = {"\"a \"\"quoted\"\" b\"", "\"two\nlines\"", "x\r\n", "\xE0\xA4\x85\xE0\xA4\x86", "\"end\""};
    for (const QByteArray& piece : pieces)
        for (qsizetype shift = 0; shift < piece.size(); ++shift) {
            SCOPED_TRACE(piece.toStdString() + " at " + std::to_string(shift));
            QByteArray bytes = "\xEF\xBB\xBFid,note\n";
            // 65 bytes per row, which lets the loop below come close to the boundary in few steps.
            const QByteArray filler = "1,\"" + QByteArray(60, 'f') + "\"\n";
            while (bytes.size() + filler.size() < chunk - shift - 2)
                bytes += filler;
            // The loop stops 1 to 65 bytes short, so the padding length is never negative. After
            // the padding and the comma, the piece starts at offset chunk - shift - 1, which puts
            // its byte number shift last in the first chunk. With "x\r\n" and shift 1, the CR ends
            // one chunk and the LF begins the next.
            bytes += QByteArray(chunk - shift - 2 - bytes.size(), 'p') + "," + piece + "\n2,last\n";
            const QString file = writeFile(dir, QStringLiteral("t.csv"), bytes);
            QList<QStringList> streamed;
            VaskeronBundleCsv::forEachRecord(file, [&](const QStringList& cells) {
                streamed.append(cells);
                return true;
            });
            // The whole reading is the yardstick: the same file decoded at once and parsed as one
            // string.
            ASSERT_EQ(streamed, VaskeronBundleCsv::parseCsv(VaskeronBundleCsv::decode(file)));
            // Counting straight from the file must agree with counting the collected records.
            EXPECT_EQ(VaskeronBundleCsv::countDataRows(file), VaskeronBundleCsv::countRows(streamed));
        }
    // The long line pushes the open quote past the first chunk, so the error must still be found
    // when the file ends in a later one.
    const QString broken = writeFile(dir, QStringLiteral("b.csv"), QByteArray("id\n") + QByteArray(chunk, 'x') + "\n\"open");
    EXPECT_EQ(thrownMessage<FormatError>([&] { VaskeronBundleCsv::countDataRows(broken); }),
              QStringLiteral("b.csv: a quoted value is never closed, so the rest of the file was read as a single field"));
}

TEST(VaskeronBundleCsvTest, DecodesPatientTextCells)
{
    const QString hindi = QStringLiteral("राम कुमार, flat 4");
    const QByteArray utf8 = hindi.toUtf8();
    // These bytes encode to -_8_Pg, which has both characters peculiar to the URL-safe alphabet
    // and a length that would need padding. The first two bytes are not valid UTF-8, so the
    // expected text holds replacement characters for them.
    QString urlSafe = ByteCodecs::base64UrlEncode(QByteArrayLiteral("\xFB\xFF?>"), ByteCodecs::Padding::Unpadded);
    struct Case {
        const char* name;
        QString cell;
        QString text;
    };
    // Decoding does not fail on bad input. If the base64 or the zlib stream is broken, the cell
    // comes back whole, prefix included, so nothing the clinic wrote is lost.
    const QList<Case> cases{
        {"plain cell unchanged, spaces kept", QStringLiteral("  Asha "), QStringLiteral("  Asha ")},
        {"prefix alone is empty text", QStringLiteral("base64:"), QString()},
        {"not base64: the cell as written", QStringLiteral("base64:not*base64!"), QStringLiteral("base64:not*base64!")},
        {"uncompressed UTF-8", b64(utf8), hindi},
        {"zlib-compressed UTF-8", b64(zlibCompress(utf8)), hindi},
        {"a broken zlib stream: the cell as written", b64(zlibCompress(utf8).left(6)), b64(zlibCompress(utf8).left(6))},
        {"URL-safe alphabet without padding", QStringLiteral("base64:") + urlSafe, QString::fromUtf8("\xFB\xFF?>")},
        {"prefix is case sensitive", QStringLiteral("BASE64:QQ=="), QStringLiteral("BASE64:QQ==")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VaskeronBundleCsv::plainText(c.cell), c.text) << c.name;
}

TEST(VaskeronBundleCsvTest, ReadsTimestampsAndDates)
{
    // The tests run with TZ=Asia/Kolkata (UTC+05:30).
    struct Case {
        const char* cell;
        // Empty when the cell cannot be read as a time.
        std::optional<QString> utc;
    };
    // A time without a zone is taken as local and moved back 5:30, so a bare date falls on the
    // evening before in UTC. Numbers up to 99999999999 are seconds and larger ones milliseconds.
    // Zero, negatives and fractions give no value, and 30 February is refused and not rolled into
    // March. Microseconds are kept when written; otherwise three decimals are printed.
    const QList<Case> cases{
        {"2024-03-05T10:20:30Z", QStringLiteral("2024-03-05T10:20:30.000Z")},
        {"2024-03-05 10:20:30", QStringLiteral("2024-03-05T04:50:30.000Z")},  // local time
        {"2024-03-05", QStringLiteral("2024-03-04T18:30:00.000Z")},
        {"2024-03-05T10:20:30.123456+01:00", QStringLiteral("2024-03-05T09:20:30.123456Z")},
        {" 1709634030 ", QStringLiteral("2024-03-05T10:20:30.000Z")},   // epoch seconds
        {"1709634030000", QStringLiteral("2024-03-05T10:20:30.000Z")},  // the same in milliseconds
        {"99999999999", QStringLiteral("5138-11-16T09:46:39.000Z")},    // the last value read as seconds
        {"100000000000", QStringLiteral("1973-03-03T09:46:40.000Z")},   // the first read as milliseconds
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"12.5", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"yesterday", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VaskeronBundleCsv::isoOrNull(QString::fromUtf8(c.cell)), c.utc) << c.cell;
    // Beyond the dates the earlier system could represent: the row being imported fails.
    EXPECT_EQ(thrownMessage<RangeError>([] { VaskeronBundleCsv::isoOrNull(QStringLiteral("8640000000000001")); }),
              QStringLiteral("a timestamp in this row lies beyond the dates that can be stored"));
    // The limit itself is accepted: 8640000000000000 ms is exactly 100,000,000 days after the
    // epoch. One millisecond more throws, unlike the unreadable numbers above, which give no
    // value. A year beyond 9999 is written with a sign and six digits.
    EXPECT_EQ(VaskeronBundleCsv::isoOrNull(QStringLiteral("8640000000000000")), QStringLiteral("+275760-09-13T00:00:00.000Z"));

    const auto local = VaskeronBundleCsv::parseDate(QStringLiteral(" 2024-03-05 "));
    ASSERT_TRUE(local);
    // Unlike isoOrNull(), parseDate() leaves a time without a zone as local, so the day stays 5
    // March and the text has no Z.
    EXPECT_FALSE(local->isUtc());
    EXPECT_EQ(local->toIsoString(), QStringLiteral("2024-03-05T00:00:00.000"));
    const auto zoned = VaskeronBundleCsv::parseDate(QStringLiteral("2024-03-05T23:00:00Z"));
    ASSERT_TRUE(zoned);
    EXPECT_TRUE(zoned->isUtc());
    // The same digits are a valid timestamp for isoOrNull(), but parseDate() does not accept epoch
    // numbers.
    EXPECT_FALSE(VaskeronBundleCsv::parseDate(QStringLiteral("1709634030")));
    EXPECT_FALSE(VaskeronBundleCsv::parseDate(QStringLiteral("  ")));
}
