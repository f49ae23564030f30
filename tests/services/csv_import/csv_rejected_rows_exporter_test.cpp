/*
 * Checks the CSV file that lists the import rows a person still has to look at. One test calls the
 * encoder directly for cell guarding and quoting; the others stage a session through the rig,
 * export it through the coordinator and compare the bytes or line count on disk. The failure cases
 * check that neither the target nor its .part neighbour remains.
 */
#include "csv_import_store_fixture.h"
#include "services/csv_import/csv_rejected_rows_exporter.h"

#include <QDir>
#include <QFile>

using namespace csvstore;

namespace {

// The byte-order mark followed by 25 columns: record and disposition, the 22 patient fields, then
// the issue labels.
const QByteArray kHeader =
    "\xEF\xBB\xBF" "source_record,disposition,patient_number,patient_name,mobile_number,contact_number,email_address,"
    "secondary_mobile,gender,address,locality,city,pincode,national_id,date_of_birth,age,anniversary_date,blood_group,"
    "remarks,diagnosis,medical_history,referred_by,groups,patient_notes,issue_labels\r\n";

// A file that cannot be opened reads as empty, which can never equal an expectation that starts
// with kHeader. Tests that need to know whether a file is there ask QFile::exists instead.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class CsvRejectedRowsExporterTest : public CsvStoreTest {
protected:
    QString path() const { return dir.filePath(QStringLiteral("patient_import_rows_needing_review.csv")); }
};

TEST(CsvRejectedRowsEncodingTest, CellsAreGuardedAndQuotedAsASpreadsheetNeeds)
{
    // The guard is an apostrophe before text whose first character, after spaces or control
    // characters, could start a formula. Quoting wraps the guarded text, so the apostrophe lands
    // inside the quotes in the first case. A space at the end forces quotes, a number is written
    // bare, and null becomes an empty cell.
    const struct {
        JsonValue in;
        const char* out;
    } cases[] = {
        {JsonValue("=HYPERLINK(\"x\")"), "\"'=HYPERLINK(\"\"x\"\")\""},
        {JsonValue("  @SUM(A1)"), "'  @SUM(A1)"},
        {JsonValue("+919876543210"), "'+919876543210"},
        {JsonValue("\x01-2"), "'\x01-2"},
        {JsonValue("a,b"), "\"a,b\""},
        {JsonValue("line\nbreak"), "\"line\nbreak\""},
        {JsonValue("trailing "), "\"trailing \""},
        {JsonValue(42), "42"},
        {JsonValue(), ""},
        {JsonValue("plain"), "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CsvRejectedRowsExporter::encodeRows({{c.in}}), QString::fromUtf8(c.out)) << c.out;
    EXPECT_EQ(CsvRejectedRowsExporter::encodeRows({}), QString());
    // Line breaks stand between rows only, with none after the last, and a shorter row is not
    // padded to the width of the first.
    EXPECT_EQ(CsvRejectedRowsExporter::encodeRows({{JsonValue("a"), JsonValue("b")}, {JsonValue("c")}}), QStringLiteral("a,b\r\nc"));
}

TEST_F(CsvRejectedRowsExporterTest, WritesTheRowsNeedingReviewByteForByte)
{
    const QString id = rig->stagedSession({{QStringLiteral("insert"), QStringLiteral("{\"patient_name\":\"Fine\"}")},
                                           {QStringLiteral("reject"), QStringLiteral("{\"patient_name\":\"=cmd\",\"mobile_number\":\"+919876543210\",\"age\":7}")},
                                           {QStringLiteral("rejected"), QStringLiteral("{}")}});
    // Added out of record order on purpose: each label must land on its own row, the two for
    // record 2 joined by a bar. file_note has no record number and must not appear in the output.
    rig->repository->addIssues({CsvImportIssueDraft{QStringLiteral("row_limit"), QStringLiteral("blocking"), QStringLiteral("Too many rows."), 3, std::nullopt},
                                CsvImportIssueDraft{QStringLiteral("name_short"), QStringLiteral("warning"), QStringLiteral("Short."), 2, std::nullopt},
                                CsvImportIssueDraft{QStringLiteral("phone_odd"), QStringLiteral("warning"), QStringLiteral("Odd."), 2, std::nullopt},
                                CsvImportIssueDraft{QStringLiteral("file_note"), QStringLiteral("warning"), QStringLiteral("File."), std::nullopt, std::nullopt}},
                               id);
    rig->coordinator->exportRejectedRows(id, path());
    // 22 field columns: number, name, mobile, ten empty, age, eight empty.
    const QByteArray expected = kHeader + "2,reject,,'=cmd,'+919876543210" + QByteArray(11, ',') + "7" + QByteArray(9, ',')
                                + "name_short|phone_odd\r\n" + "3,rejected" + QByteArray(23, ',') + "row_limit\r\n";
    EXPECT_EQ(readAll(path()), expected);
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".part")));
}

TEST_F(CsvRejectedRowsExporterTest, PagesOf250AndAnEmptySession)
{
    const QString empty = rig->stagedSession({{QStringLiteral("insert"), QStringLiteral("{}")}});
    rig->coordinator->exportRejectedRows(empty, path());
    EXPECT_EQ(readAll(path()), kHeader);

    QList<std::pair<QString, QString>> rows;
    // One row more than a page, so the export has to fetch a second one. The header and 251 rows
    // make 252 line ends; stopping after the first page would give 251.
    for (int i = 0; i < 251; ++i)
        rows.append({QStringLiteral("ambiguous"), QStringLiteral("{}")});
    const QString id = rig->stagedSession(rows);
    rig->coordinator->exportRejectedRows(id, path());
    EXPECT_EQ(readAll(path()).count("\r\n"), 252);
}

TEST_F(CsvRejectedRowsExporterTest, AFailedWriteLeavesNoFileBehind)
{
    const QString id = rig->stagedSession({{QStringLiteral("reject"), QStringLiteral("{}")}});
    // Still valid JSON, but an array where the staged rows hold an object, so the export fails on
    // the row's content rather than on the file system.
    rig->device.db->execute(QStringLiteral("UPDATE csv_import_rows SET canonical_json = '[1]'"));
    EXPECT_ANY_THROW(rig->coordinator->exportRejectedRows(id, path()));
    EXPECT_FALSE(QFile::exists(path()));
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".part")));
    // A destination folder that does not exist: nothing is created anywhere.
    const QString missing = dir.filePath(QStringLiteral("no/such/folder/out.csv"));
    EXPECT_ANY_THROW(rig->coordinator->exportRejectedRows(id, missing));
    EXPECT_FALSE(QFile::exists(missing));
}

}  // namespace
