/*
 * Checks how patient values become export bytes, from a single cell to a finished file. Text that
 * a spreadsheet could run gets a leading apostrophe, and the page writer applies the same guard
 * while it lays rows out in column order. The last step joins the record texts as UTF-8 behind a
 * byte order mark and takes two digests, one of the text and one of the whole file.
 */
#include "services/csv_export_encoding.h"

#include "services/perf/cooperative_pacer.h"
#include "services/security/crypto_primitives.h"

#include <gtest/gtest.h>

namespace {

TEST(CsvExportEncoding, GuardsEveryCellASpreadsheetWouldRun)
{
    struct Case {
        JsonValue in;
        JsonValue out;
    };
    // Type matters as well as content: the text "-250" gains an apostrophe, while the number -250
    // passes unchanged.
    const Case cases[] = {
        {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"},
        {"+919876543210", "'+919876543210"},
        {"-250", "'-250"},
        {"@handle", "'@handle"},
        {"  =1+1", "'  =1+1"},
        {" \t=1+1", "' \t=1+1"},
        // Tab and carriage return open a formula in some spreadsheets once they drop them.
        {"\tcmd", "'\tcmd"},
        {"\rcmd", "'\rcmd"},
        // A byte order mark and control characters before the formula are skipped like spaces.
        {QStringLiteral("\uFEFF=1+1"), QStringLiteral("'\uFEFF=1+1")},
        {QStringLiteral("\u00A0\u3000-5"), QStringLiteral("'\u00A0\u3000-5")},
        {"\x01=x", "'\x01=x"},
        {QStringLiteral("\uFEFFPriya"), QStringLiteral("\uFEFFPriya")},
        {"   ", "   "},
        {"", ""},
        {"Priya Sharma", "Priya Sharma"},
        {"a=b", "a=b"},
        {-250, -250},
        {2.5, 2.5},
        {true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CsvExportEncoding::csvExportSafeCell(c.in), c.out) << c.in.toString().toStdString();
}

TEST(CsvExportEncoding, WritesPagesInColumnOrder)
{
    int yields = 0;
    std::int64_t micros = 0;
    // The clock moves 5,000 microseconds at each reading, so the pacer sees time pass without the
    // test waiting.
    CooperativePacer pacer([&] { return micros += 5000; }, [&] { ++yields; });
    QList<QList<JsonValue>> records;
    const QList<JsonObject> rows{
        JsonObject{{"name", "Asha"}, {"phone", "+911234567890"}, {"tags", JsonArray{"=x", 1}}, {"age", 34}},
        JsonObject{{"name", "-Ravi"}, {"meta", JsonObject{{"k", "v"}}}},
    };
    CsvExportEncoding::appendPatientCsvPage(rows, {"name", "age", "phone", "tags", "meta"},
                                            [&](const QList<JsonValue>& r) { records.append(r); }, pacer);
    ASSERT_EQ(records.size(), 2);
    // The list becomes JSON text beginning with a bracket, so the "=x" inside needs no apostrophe.
    // A missing column gives an empty cell, which keeps later ones in place.
    EXPECT_EQ(records[0], (QList<JsonValue>{"Asha", 34, "'+911234567890", "[\"=x\",1]", ""}));
    EXPECT_EQ(records[1], (QList<JsonValue>{"'-Ravi", "", "", "", "{\"k\":\"v\"}"}));
    EXPECT_GE(yields, 1);
}

TEST(CsvExportEncoding, BytesCarryTheMarkAndBothDigests)
{
    const auto empty = CsvExportEncoding::prepareCsvExport({});
    EXPECT_EQ(empty.bytes, QByteArray("\xEF\xBB\xBF"));
    // The SHA-256 of no input at all: the mark is left out of this digest and counted in
    // fileDigest.
    EXPECT_EQ(empty.digest.toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty.fileDigest, CryptoPrimitives::sha256("\xEF\xBB\xBF"));
    const auto record = CsvExportEncoding::prepareCsvExport({"name\r\n", QString::fromUtf16(u"प्रिया\r\n")});
    const QByteArray text = QString::fromUtf16(u"name\r\nप्रिया\r\n").toUtf8();
    EXPECT_EQ(record.bytes, QByteArray("\xEF\xBB\xBF") + text);
    EXPECT_EQ(record.digest, CryptoPrimitives::sha256(text));
    EXPECT_EQ(record.fileDigest, CryptoPrimitives::sha256(record.bytes));
}

}  // namespace
