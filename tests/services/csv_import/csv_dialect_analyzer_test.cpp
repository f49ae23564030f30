/*
 * Feeds short text samples to the dialect analyzer and checks the separator, header position,
 * column names and line ending it reports. A separator directive settles the question outright;
 * otherwise the analyzer weighs the candidates and flags a doubtful choice for confirmation.
 * Record indexes count from zero and include directive and title lines, so they can be used
 * against the same text later.
 */
#include "services/csv_import/csv_dialect_analyzer.h"

#include "csv_test_support.h"

#include <gtest/gtest.h>

namespace {

// Uses a new analyzer for each sample, so nothing carries over between calls.
CsvDialect analyze(const char* sample)
{
    return CsvDialectAnalyzer().analyze(QString::fromUtf8(sample));
}

QStringList displayNames(const CsvDialect& d)
{
    QStringList names;
    for (const CsvHeaderCandidate& h : d.headers)
        names << h.displayName;
    return names;
}

TEST(CsvDialectAnalyzer, EmptySample)
{
    const CsvDialect d = analyze("");
    EXPECT_EQ(d.delimiter, CsvDelimiter::comma);
    EXPECT_EQ(d.columnCount, 1);
    // -1 stands for no header row.
    EXPECT_EQ(d.headerRecordIndex, -1);
    EXPECT_EQ(d.firstRecordIndex, 0);
    EXPECT_TRUE(d.delimiterNeedsConfirmation);
    EXPECT_TRUE(d.headerNeedsConfirmation);
    EXPECT_EQ(d.lineEnding, QStringLiteral("None"));
    ASSERT_EQ(d.headers.size(), 1);
    // An empty sample still yields one column: index 0, no source name, a made-up display name,
    // and the flag that says it was made up.
    EXPECT_EQ(d.headers[0], (CsvHeaderCandidate{0, QString(), QStringLiteral("Column 1"), true}));
}

TEST(CsvDialectAnalyzer, ClearSemicolonFileWithHeader)
{
    const CsvDialect d = analyze("Name;Phone;City\nAsha;Ravi;Pune\nMeera;Anil;Goa\nJohn;Joy;Agra\n");
    EXPECT_EQ(d.delimiter, CsvDelimiter::semicolon);
    EXPECT_EQ(d.columnCount, 3);
    EXPECT_EQ(d.headerRecordIndex, 0);
    // When there is a header, firstRecordIndex points at the header itself and not at the first
    // data row.
    EXPECT_EQ(d.firstRecordIndex, 0);
    EXPECT_FALSE(d.delimiterNeedsConfirmation);
    EXPECT_FALSE(d.headerNeedsConfirmation);
    EXPECT_EQ(d.lineEnding, QStringLiteral("LF"));
    EXPECT_EQ(displayNames(d), (QStringList{"Name", "Phone", "City"}));
}

TEST(CsvDialectAnalyzer, SepDirective)
{
    // The directive wins over dominant commas and is never a header or data.
    const CsvDialect d = analyze("sep=;\r\nName;Phone,Alt;City\r\nAsha;98,97;Pune\r\nRavi;99,96;Goa\r\n");
    EXPECT_EQ(d.delimiter, CsvDelimiter::semicolon);
    EXPECT_FALSE(d.delimiterNeedsConfirmation);
    // The directive line is record 0, which puts the header at 1.
    EXPECT_EQ(d.headerRecordIndex, 1);
    EXPECT_EQ(d.firstRecordIndex, 1);
    EXPECT_EQ(d.columnCount, 3);
    EXPECT_EQ(d.lineEnding, QStringLiteral("CRLF"));

    // Without a header row the data starts after the directive line.
    const CsvDialect noHeader = analyze("  SEP=|\n1|2\n3|4\n");
    EXPECT_EQ(noHeader.delimiter, CsvDelimiter::pipe);
    EXPECT_EQ(noHeader.headerRecordIndex, -1);
    EXPECT_EQ(noHeader.firstRecordIndex, 1);

    // A space before the separator is no directive.
    const CsvDialect notDirective = analyze("sep= ;\na,b\nc,d\n");
    // The line is then ordinary text and counts as record 0. The two lines after it agree on the
    // comma.
    EXPECT_EQ(notDirective.delimiter, CsvDelimiter::comma);
    EXPECT_EQ(notDirective.firstRecordIndex, 0);
}

TEST(CsvDialectAnalyzer, UncertainSeparators)
{
    const CsvDialect single = analyze("Asha,Pune");
    EXPECT_EQ(single.delimiter, CsvDelimiter::comma);
    // One record gives nothing to compare widths with, so the comma is a guess that must be
    // confirmed.
    EXPECT_TRUE(single.delimiterNeedsConfirmation);
    EXPECT_EQ(single.columnCount, 2);
    EXPECT_EQ(single.lineEnding, QStringLiteral("None"));

    // Comma and semicolon score alike: comma comes first.
    const CsvDialect tie = analyze("a,b;c\nd;e,f\n");
    // Both lines hold one comma and one semicolon, so either separator gives two columns
    // throughout.
    EXPECT_EQ(tie.delimiter, CsvDelimiter::comma);
    EXPECT_TRUE(tie.delimiterNeedsConfirmation);

    const CsvDialect tabs = analyze("Name\tAge\nAsha\t31\nRavi\t40\n");
    EXPECT_EQ(tabs.delimiter, CsvDelimiter::tab);
    EXPECT_FALSE(tabs.delimiterNeedsConfirmation);
}

TEST(CsvDialectAnalyzer, HeaderSearch)
{
    const CsvDialect titled =
        analyze("Clinic patient list\nExported 2024\nName,Phone,DOB\nAsha,9876543210,01/02/1990\nRavi,9876543211,03/04/1985\n");
    // The title and the export line are records 0 and 1 and are passed over.
    EXPECT_EQ(titled.headerRecordIndex, 2);
    EXPECT_EQ(titled.firstRecordIndex, 2);
    EXPECT_EQ(displayNames(titled), (QStringList{"Name", "Phone", "DOB"}));

    const CsvDialect numbers = analyze("1,2,3\n4,5,6\n7,8,9\n");
    // No row of plain numbers is taken for labels, so the columns get generated names.
    EXPECT_EQ(numbers.headerRecordIndex, -1);
    EXPECT_EQ(numbers.firstRecordIndex, 0);
    EXPECT_TRUE(numbers.headerNeedsConfirmation);
    EXPECT_EQ(displayNames(numbers), (QStringList{"Column 1", "Column 2", "Column 3"}));

    // A quoted header cell may hold the separator.
    const CsvDialect quoted = analyze("\"Full, name\",\"Phone\"\nAsha,98765 43210\nRavi,98765 43211\n");
    EXPECT_EQ(quoted.headerRecordIndex, 0);
    EXPECT_EQ(quoted.headers[0].sourceName, QStringLiteral("Full, name"));
    // A cell holding a line break is no label, so this row scores too low for a header.
    EXPECT_EQ(analyze("\"Client, name\",\"Phone\nnumber\"\nAsha,98765 43210\nRavi,98765 43211\n").headerRecordIndex, -1);
}

TEST(CsvDialectAnalyzer, DisplayNamesAreUnique)
{
    const CsvDialect d = analyze("Name,Phone,phone,,Email\nAsha,1,2,,a@b.in\nRavi,3,4,,c@d.in\n");
    // "phone" clashes with "Phone" because case is ignored, but it keeps its own spelling before
    // the number. The empty fourth cell is named after its position, counted from one.
    EXPECT_EQ(displayNames(d), (QStringList{"Name", "Phone", "phone (2)", "Column 4", "Email"}));
    EXPECT_TRUE(d.headers[3].generated);
    EXPECT_TRUE(d.headerNeedsConfirmation);

    // A header that already reads like a numbered copy never collides.
    const CsvDialect copies = analyze("Phone,Phone,Phone (2),Column 5,\nAsha,1,2,3,4\nRavi,5,6,7,8\n");
    // The second "Phone" takes "Phone (2)", so the real "Phone (2)" has to become "Phone (2) (2)".
    // In the same way the empty fifth cell finds "Column 5" already used.
    EXPECT_EQ(displayNames(copies), (QStringList{"Phone", "Phone (2)", "Phone (2) (2)", "Column 5", "Column 5 (2)"}));
}

TEST(CsvDialectAnalyzer, LineEndingLabels)
{
    // Two CRLF breaks and one LF: a single differing break is enough for the mixed label.
    EXPECT_EQ(analyze("a,b\r\nc,d\r\ne,f\n").lineEnding, QStringLiteral("Mixed"));
    EXPECT_EQ(analyze("a,b\rc,d\r").lineEnding, QStringLiteral("CR"));
    EXPECT_EQ(analyze("a,\"b\r\nc\"\r\nd,e\r\n").lineEnding, QStringLiteral("CRLF"));
}

TEST(CsvDialectAnalyzer, WideRecordsAreBounded)
{
    // 200 cells per record: no width is measured; under a directive the count is
    // the widest record capped at 128. Without one the comma scores lowest of all.
    QString wide = QStringLiteral("sep=,\n");
    for (int r = 0; r < 3; ++r) {
        QStringList cells;
        for (int c = 0; c < 200; ++c)
            cells << QString::number(c);
        wide += cells.join(u',') + u'\n';
    }
    const CsvDialect d = CsvDialectAnalyzer().analyze(wide);
    EXPECT_EQ(d.columnCount, 128);
    EXPECT_EQ(d.headers.size(), 128);
    // Drops the six characters of "sep=," and its line feed, leaving the same wide rows with no
    // directive.
    const CsvDialect guessed = CsvDialectAnalyzer().analyze(wide.mid(6));
    EXPECT_NE(guessed.delimiter, CsvDelimiter::comma);
    EXPECT_TRUE(guessed.delimiterNeedsConfirmation);
}

}  // namespace
