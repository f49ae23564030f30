/*
 * Feeds texts through StreamingCsvParser and compares the events it yields, in order, with the
 * expected ones. Most tests go through parse() or events(), which drain the stream; events() also
 * turns each event into a short string such as "record 1 [c|d]". Several tests repeat one text
 * with different chunk sizes, because the result must not depend on where the input is cut. The
 * tests for the row limit, cancellation and input errors call next() themselves, since they act or
 * count between events.
 */
#include "services/csv_import/csv_import_cancelled.h"
#include "services/csv_import/streaming_csv_parser.h"

#include "csv_test_support.h"

#include <gtest/gtest.h>
#include <stdexcept>

using csvtest::ChunkedTextStream;
using csvtest::collect;
using csvtest::describeAll;

namespace {

// A header of -1 means the input has none. Positions count from zero, and the header is skipped
// even when first points at it: with both at 2, the first record reported is number 3.
CsvDialect dialect(int columns, int header = -1, int first = 0, CsvDelimiter d = CsvDelimiter::comma)
{
    CsvDialect out;
    out.delimiter = d;
    out.headerRecordIndex = header;
    out.firstRecordIndex = first;
    out.columnCount = columns;
    return out;
}

std::vector<CsvParseEvent> parse(const QString& text, const CsvDialect& d, qsizetype chunk = 1 << 20)
{
    auto stream = StreamingCsvParser().parse(std::make_unique<ChunkedTextStream>(text, chunk), d,
                                             CsvCancellationToken());
    return collect(*stream);
}

QStringList events(const QString& text, const CsvDialect& d, qsizetype chunk = 1 << 20)
{
    return describeAll(parse(text, d, chunk));
}

// std::get throws std::bad_variant_access when the event is not a record, so an unexpected repair
// or issue fails the test instead of yielding empty cells.
QStringList cellsOf(const CsvParseEvent& e)
{
    return std::get<CsvRecordEvent>(e).record.cells;
}

// Skipped lines still use up an index. The empty line after e,f is record 3, so g,h comes out as
// record 4, and a line of blank cells takes index 0 before a,b.
TEST(StreamingCsvParser, RecordBoundariesAndSkippedRecords)
{
    struct Case {
        const char* what;
        QString text;
        CsvDialect dialect;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"empty input", QString(), dialect(2), {}},
        {"only line breaks", QStringLiteral("\n\r\n\r\n \t \n"), dialect(2), {}},
        {"last line without a break", QStringLiteral("a,b\nc,d"), dialect(2), {"record 0 [a|b]", "record 1 [c|d]"}},
        {"trailing break adds nothing", QStringLiteral("a,b\n"), dialect(2), {"record 0 [a|b]"}},
        {"CRLF and lone CR", QStringLiteral("a,b\r\nc,d\re,f\n\ng,h"), dialect(2),
         {"record 0 [a|b]", "record 1 [c|d]", "record 2 [e|f]", "record 4 [g|h]"}},
        {"lines above and the header", QStringLiteral("Title\nExported\nName,Age\nAsha,31\n"), dialect(2, 2, 2),
         {"record 3 [Asha|31]"}},
        {"blank cells only", QStringLiteral(" , \na,b"), dialect(2), {"record 1 [a|b]"}},
        {"tab separator", QStringLiteral("a\tb\n"), dialect(2, -1, 0, CsvDelimiter::tab), {"record 0 [a|b]"}},
    };
    for (const Case& c : cases) {
        // One-character chunks cut between the CR and LF of a CRLF pair, which must still count as
        // one break; otherwise c,d would become record 2.
        for (const qsizetype chunk : {qsizetype(1), qsizetype(2), qsizetype(1 << 20)})
            EXPECT_EQ(events(c.text, c.dialect, chunk), c.expected) << c.what << " chunk " << chunk;
    }
}

// A quote is judged by what follows it. In "ab"c",d the quote before c stays as text and the one
// before the comma closes the cell, giving ab"c. In ab"c,d" a quote opening after text still
// protects the comma, and no repair is reported.
TEST(StreamingCsvParser, QuotingRules)
{
    struct Case {
        const char* what;
        QString text;
        QStringList expected;
    };
    const std::vector<Case> cases = {
        {"quoted separator and escaped quote", QStringLiteral("\"a,b\",\"say \"\"hi\"\"\"\n"),
         {"record 0 [a,b|say \"hi\"]"}},
        {"line break inside quotes becomes one line feed", QStringLiteral("\"x\r\ny\",\"p\rq\"\nz,w"),
         {"record 0 [x\ny|p\nq]", "record 1 [z|w]"}},
        {"quote in the middle of an unquoted field", QStringLiteral("ab\"c,d\",e\n"), {"record 0 [abc,d|e]"}},
        {"misplaced quote kept as text", QStringLiteral("\"ab\"c\",d\n"),
         {"repair 0 unexpected_quote_repaired", "record 0 [ab\"c|d]"}},
        {"unclosed quote drops the last record", QStringLiteral("a,b\n\"open,c\nmore"),
         {"record 0 [a|b]", "issue 1 unclosed_quote"}},
    };
    for (const Case& c : cases) {
        // With one-character chunks the character after a quote arrives later, so the choice
        // between an escaped, a closing and a misplaced quote has to wait across the cut.
        for (const qsizetype chunk : {qsizetype(1), qsizetype(3), qsizetype(1 << 20)})
            EXPECT_EQ(events(c.text, dialect(2), chunk), c.expected) << c.what << " chunk " << chunk;
    }
}

TEST(StreamingCsvParser, RepairsAreReportedOncePerRecordBeforeTheRecord)
{
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and the b would be read as part of it.
    const auto e = parse(QStringLiteral("a\x01" "b\x02,c\x7F\n\"q\"x\"y\"z\",\x03\nonly\n"), dialect(3));
    EXPECT_EQ(describeAll(e), (QStringList{"repair 0 control_character_removed", "repair 0 missing_trailing_cells",
                                           "record 0 [ab|c|]", "repair 1 unexpected_quote_repaired",
                                           "repair 1 control_character_removed", "repair 1 missing_trailing_cells",
                                           "record 1 [q\"x\"y\"z||]", "repair 2 missing_trailing_cells",
                                           "record 2 [only||]"}));
    const auto& record = std::get<CsvRecordEvent>(e[2]).record;
    ASSERT_EQ(record.issues.size(), 2);
    EXPECT_EQ(record.issues[0].severity, CsvIssueSeverity::repair);
    EXPECT_EQ(record.issues[1].message, QStringLiteral("Missing trailing cells were filled with empty values."));
}

// Extra cells are not cut off: the record comes out as its own event type with all four cells and
// a blocking issue. The removed \x01 adds no repair event here, hence the size of one.
TEST(StreamingCsvParser, WiderRecordsAreAmbiguous)
{
    const auto e = parse(QStringLiteral("a,b,c,d\x01\n"), dialect(2));
    ASSERT_EQ(e.size(), 1u);
    const auto& a = std::get<CsvAmbiguousRecordEvent>(e[0]);
    EXPECT_EQ(a.cells, (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(a.issue.code, QStringLiteral("extra_cells"));
    EXPECT_EQ(a.issue.severity, CsvIssueSeverity::blocking);
}

TEST(StreamingCsvParser, ColumnLimit)
{
    QStringList cells128;
    for (int i = 0; i < 128; ++i)
        cells128 << QString::number(i);
    const QString ok = cells128.join(u',');
    const auto accepted = parse(ok + u'\n', dialect(128));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(cellsOf(accepted[0]).size(), 128);

    // The limit goes before the column count: 130 cells against one expected column give
    // column_limit, not an ambiguous record, and the next line is read as usual.
    EXPECT_EQ(events(ok + QStringLiteral(",x,y\nnext\n"), dialect(1)),
              (QStringList{"issue 0 column_limit", "record 1 [next]"}));
}

TEST(StreamingCsvParser, FieldSizeLimitCountsUtf8Bytes)
{
    const QString exact = QString(524'288, QChar(0x00E9));  // 2 bytes each: exactly 1 MiB
    const auto accepted = parse(exact + QStringLiteral(",x\n"), dialect(2), 65'536);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(cellsOf(accepted[0])[0].size(), 524'288);

    // Three bytes short of the limit, then a 4-byte character: over by one.
    const QString pair = QStringLiteral("😀");
    const QString over = QString(1'048'573, u'a') + pair;
    // The emoji is two UTF-16 units. A chunk of 1,048,574 ends between them, so the byte count
    // must join the halves across chunks: 1,048,573 + 4 = 1,048,577.
    for (const qsizetype chunk : {qsizetype(65'536), qsizetype(1'048'574)}) {
        EXPECT_EQ(events(over + QStringLiteral(",rest \"of,line\"\nnext,row\n"), dialect(2), chunk),
                  (QStringList{"issue 0 field_size_limit", "record 1 [next|row]"}))
            << "chunk " << chunk;
    }
    EXPECT_EQ(events(QString(1'048'577, u'b') + u'\n', dialect(1)), (QStringList{"issue 0 field_size_limit"}));
}

TEST(StreamingCsvParser, LimitInsideAQuotedMultiLineFieldDiscardsTheWholeField)
{
    // The rest of the oversized quoted cell spans more lines; none of them may
    // come back as records of their own.
    const QString big = u'"' + QString(1'048'577, u'n') + QStringLiteral("\nMallory,9999999999\nstill inside\",x\n");
    EXPECT_EQ(events(big + QStringLiteral("Asha,31\n"), dialect(2)),
              (QStringList{"issue 0 field_size_limit", "record 1 [Asha|31]"}));

    QStringList wide;
    // The limit is passed at the 129th cell, before the quoted one opens, so quotes must be
    // tracked even while cells are discarded; otherwise Eve,1234567 would surface as a record.
    for (int i = 0; i < 130; ++i)
        wide << QStringLiteral("c");
    const QString text = wide.join(u',') + QStringLiteral(",\"quoted\nEve,1234567\nend\"\nAsha,31\n");
    EXPECT_EQ(events(text, dialect(2)), (QStringList{"issue 0 column_limit", "record 1 [Asha|31]"}));

    // A discarded quoted field that never closes still ends at the record's 101st line.
    QString unclosed = u'"' + QString(1'048'577, u'n');
    for (int i = 0; i < 100; ++i)
        unclosed += QStringLiteral("\nline");
    EXPECT_EQ(events(unclosed + QStringLiteral("\nAsha,31\n"), dialect(2)),
              (QStringList{"issue 0 field_size_limit", "repair 1 missing_trailing_cells", "record 1 [line|]",
                           "record 2 [Asha|31]"}));
}

TEST(StreamingCsvParser, RecordLineLimit)
{
    auto quotedLines = [](int lines) {
        QStringList parts;
        for (int i = 1; i <= lines; ++i)
            parts << QStringLiteral("l%1").arg(i);
        return u'"' + parts.join(u'\n') + u'"';
    };
    const auto accepted = parse(quotedLines(100) + QStringLiteral(",x\n"), dialect(2));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(cellsOf(accepted[0])[0].count(u'\n'), 99);

    // Dropped at its 101st line; parsing resumes there as a new record.
    const QString open101 = quotedLines(100).chopped(1) + QStringLiteral("\nresumed,here\n");
    EXPECT_EQ(events(open101, dialect(2)), (QStringList{"issue 0 record_line_limit", "record 1 [resumed|here]"}));
}

TEST(StreamingCsvParser, RowLimitStopsAfterOneHundredThousandDataRows)
{
    QString text = QStringLiteral("Title\nName\n\n");
    text.reserve(700'000);
    // These rows have indexes 3 to 100,003. The three records before them do not count toward the
    // limit, so the 100,000th data row is 3 + 99,999 = 100,002 and the next one raises the issue.
    for (int i = 0; i < 100'001; ++i)
        text += QStringLiteral("r\n");
    text += QStringLiteral("after\n");
    auto stream = StreamingCsvParser().parse(std::make_unique<ChunkedTextStream>(text, 4096), dialect(1, 1, 1),
                                             CsvCancellationToken());
    CsvParseEvent e;
    std::int64_t records = 0;
    std::int64_t lastIndex = -1;
    QStringList others;
    while (stream->next(e)) {
        if (const auto* r = std::get_if<CsvRecordEvent>(&e)) {
            ++records;
            EXPECT_GT(r->record.recordIndex, lastIndex);
            lastIndex = r->record.recordIndex;
        } else {
            others << csvtest::describe(e);
        }
    }
    EXPECT_EQ(records, 100'000);
    EXPECT_EQ(lastIndex, 100'002);  // records 0-2 are the title, the header and a blank line
    EXPECT_EQ(others, (QStringList{"issue 100003 row_limit"}));
}

class ThrowingTextStream final : public CsvTextStream {
public:
    bool next(QString& chunk) override
    {
        if (_sent)
            throw std::runtime_error("disk went away");
        _sent = true;
        chunk = QStringLiteral("a,b\nc,");
        return true;
    }

private:
    bool _sent = false;
};

TEST(StreamingCsvParser, CancellationAndInputErrors)
{
    CsvCancellationToken cancelled;
    cancelled.cancel();
    auto s1 = StreamingCsvParser().parse(CsvTextStream::fromText(QStringLiteral("a\n")), dialect(1), cancelled);
    CsvParseEvent e;
    EXPECT_THROW(s1->next(e), CsvImportCancelled);

    // Cancelled mid-file: the parse stops at its next check.
    CsvCancellationToken token;
    QString text;
    for (int i = 0; i < 50'000; ++i)
        text += QStringLiteral("row\n");
    auto s2 = StreamingCsvParser().parse(std::make_unique<ChunkedTextStream>(text, 1 << 20), dialect(1), token);
    ASSERT_TRUE(s2->next(e));
    // The stream was given the token earlier, so cancel() has to reach it through state shared
    // with the caller's object.
    token.cancel();
    int more = 0;
    EXPECT_THROW(
        while (s2->next(e)) ++more, CsvImportCancelled);
    // Each row takes 4 characters, so 32,768 characters hold 8,192 rows, and 2 more leave room at
    // the edges. Without regular checks all 49,999 remaining rows would be delivered.
    EXPECT_LT(more, 32'768 / 4 + 2);

    auto s3 = StreamingCsvParser().parse(std::make_unique<ThrowingTextStream>(), dialect(2), CsvCancellationToken());
    ASSERT_TRUE(s3->next(e));
    EXPECT_EQ(csvtest::describe(e), QStringLiteral("record 0 [a|b]"));
    // The half-read "c," is not turned into a record; the failure of the input comes out of next()
    // as std::runtime_error.
    EXPECT_THROW(s3->next(e), std::runtime_error);
}

}  // namespace
