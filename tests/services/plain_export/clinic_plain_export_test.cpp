/*
 * Tests the plain ZIP export of one patient's record and of a whole clinic, together with the CSV
 * encoding and paging beneath it. Two fixtures, PatientClinic and SmallClinic, fill a test
 * database with rows chosen to be included, skipped or guarded, and their write methods run the
 * export against it. The tests then reopen the archive from disk and compare its entries, README
 * and manifest with one another and with the returned report. Failure tests pass a stale memory
 * generation or damage the database first, and expect the earlier file to remain untouched.
 */
#include "app/clinical_media_filing_services.h"
#include "services/clinical_resources/clinical_resource_test_support.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/storage_path_manager.h"
#include "services/compression_engine.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/plain_export/plain_export_csv_tables.h"
#include "services/plain_export/plain_export_data_exception.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/sensitive_memory_cache_registry.h"
#include "support/test_clinic_database.h"
#include "support/zip_contents.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Requires the UTF-8 byte order mark and cuts off its three bytes, so callers compare bare text. A
// failed check does not stop the test. An entry written without a mark, such as the manifest, has
// to be read as raw bytes instead.
QString text(const QByteArray& utf8WithBom)
{
    EXPECT_TRUE(utf8WithBom.startsWith("\xEF\xBB\xBF"));
    return QString::fromUtf8(utf8WithBom.mid(3));
}

// A patient filed under three spellings of one number, with a scan, a scan of a file that is
// not on this computer, a prescription stored as a record, another patient's file wrongly
// listed under this patient, and a second row naming the same scan.
struct PatientClinic {
    TestClinicDatabase clinic;
    QTemporaryDir out;
    QByteArray scan = QByteArray("\xFF\xD8\xFF\xE0 scanned report \xFF\xD9", 22).repeated(50);
    QString scanPath;

    PatientClinic()
    {
        clinic.addPatient(QStringLiteral("P123"), QStringLiteral("Asha Rao"));
        clinic.addPatient(QStringLiteral("P9"), QStringLiteral("Other Person"));
        PatientScreensWiring::forLocalDb(clinic.db()).fileDocument(QStringLiteral("P123"), scan, QStringLiteral("HbA1c 6.1"));
        // The rows below are written bare, without sync state: the sync-state set-up must be over
        // first, or it finds them half-way and ends "sync_bootstrap_sources_changed".
        clinic.db().waitForSyncStateBootstrap();
        auto db = clinic.db().database();
        // This has to run before d3 is inserted: that row is also listed under P123, and the query
        // could then return its path into another patient's folder.
        scanPath = db->queryValue(QStringLiteral("SELECT file_path FROM local_documents WHERE patient_id = 'P123'")).toText();
        const QString folder = scanPath.section(QLatin1Char('/'), 0, 2);  // CLINIC7/P123/<date>
        const auto doc = [&](const QString& id, const QString& patient, const QString& path, const QString& name,
                             const QString& type) {
            db->execute(QStringLiteral("INSERT INTO local_documents (id, patient_id, file_path, file_name, doc_type, "
                                       "created_at) VALUES (?, ?, ?, ?, ?, ?)"),
                        {id, patient, path, name, type, QStringLiteral("2028-01-3%1T05:00:00.000Z").arg(id.right(1))});
        };
        // d1's file is never written to disk, so its row is exported but its name goes to the
        // README's list of absent files. d2 has no file path at all, only a marker word, so it
        // must not be counted as absent.
        doc(QStringLiteral("d1"), QStringLiteral(" p123"), folder + QStringLiteral("/documents/lost_xray.jpg"),
            QStringLiteral("Chest X-ray"), QStringLiteral("document"));
        doc(QStringLiteral("d2"), QStringLiteral("123"), QStringLiteral("text_payload"), QStringLiteral("Rx"),
            QStringLiteral("digital_prescription_v2"));
        // The row says P123 but the path lies in P9's folder. Its file must stay out of the
        // archive, while the README still names it among those to ask for.
        doc(QStringLiteral("d3"), QStringLiteral("P123"), QStringLiteral("CLINIC7/P9/2028-01-31/documents/x.jpg"),
            QStringLiteral("Someone else's scan"), QStringLiteral("document"));
        // Same path as the filed scan, so two rows share one file and the archive must store it
        // once.
        doc(QStringLiteral("d4"), QStringLiteral("P123"), scanPath, QString(), QStringLiteral("document"));
        // The ids become apt-P123, apt-p123 and apt-123. Only the id is trimmed; the patient
        // column keeps its trailing space, so the alias match has to cope with it. The note starts
        // with an equals sign to exercise the spreadsheet guard.
        for (const QString& spelling : {QStringLiteral("P123"), QStringLiteral("p123 "), QStringLiteral("123")})
            db->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name, appointment_date, status, "
                                       "notes, created_at) VALUES (?, ?, 'Asha Rao', '2028-01-31T10:00:00', 'scheduled', "
                                       "?, '2028-01-30T05:00:00.000Z')"),
                        {QStringLiteral("apt-") + spelling.trimmed(), spelling, QStringLiteral("=HYPERLINK(\"x\")")});
        db->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, created_at) VALUES ('apt-other', 'P9', '')"));
        db->execute(QStringLiteral("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy, invoiceNo) "
                                   "VALUES ('b1', '123', 'Asha Rao', 450.0, '2028-01-31', 'desk', '0042')"));
        // A message names its target either by appointment id or by patient number. The first row
        // is hers only through apt-123, so the export has to follow her appointments to find it;
        // the second belongs to P9.
        db->execute(QStringLiteral("INSERT INTO message_logs (target_id, message_type, message_text) VALUES "
                                   "('apt-123', 'reminder', 'See you, Asha'), ('P9', 'reminder', 'Not hers'), "
                                   "('P123', 'recall', 'Hello, \"Asha\"')"));
    }
    LocalDbService& db() { return clinic.db(); }
    ClinicPlainArchiveReport write(const QString& destination, std::uint64_t generation)
    {
        // The store is passed by reference, so this local owner has to live until the export
        // returns. The patient is asked for as " p123", yet the README and manifest must say P123.
        auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(db());
        return ClinicPlainExport::writePatientArchiveToPath(db(), QStringLiteral(" p123"),
                                                            {QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40")},
                                                            *filings, generation, destination);
    }
};

TEST(ClinicPlainExport, APatientArchiveHoldsEveryAliasRowTheirFilesTheReadmeAndAManifestOfItsEntries)
{
    PatientClinic c;
    const QString destination = c.out.filePath(QStringLiteral("copy.zip"));
    ClinicPlainArchiveReport report = c.write(destination, SensitiveMemoryCacheRegistry::generation());
    const ZipContents zip = ZipContents::read(destination);
    ASSERT_TRUE(zip.readable);
    EXPECT_TRUE(zip.crcOk);
    EXPECT_TRUE(zip.allDeflated);

    // The scan is there once, decrypted; the records and the others are not. It is named as it is
    // on disk, in the clinic id's folder: the clinic code (a credential) names no entry and no row.
    const QString code = c.scanPath.section(QLatin1Char('/'), 0, 0);
    // Only the first path part changes: mid keeps the rest from its slash on, so CLINIC7/P123/...
    // becomes the folder key followed by /P123/...
    const QString shown = c.db().storagePaths().storageFolderKey() + c.scanPath.mid(code.size());
    EXPECT_NE(shown, c.scanPath);
    EXPECT_EQ(zip.bytes(QStringLiteral("documents/") + shown), c.scan);
    EXPECT_TRUE(zip.names().filter(code).isEmpty()) << zip.names().join(u' ').toStdString();
    EXPECT_FALSE(text(zip.bytes(QStringLiteral("local_documents.csv"))).contains(code + u'/'));
    EXPECT_TRUE(text(zip.bytes(QStringLiteral("local_documents.csv"))).contains(shown));
    // The slash in the filter keeps local_documents.csv out of the count. Five rows give one file:
    // the scan and d4 share it, d1's is absent, d2 is a record and d3 points to another patient.
    EXPECT_EQ(zip.names().filter(QStringLiteral("documents/")).size(), 1);
    EXPECT_EQ(report.documentFileCount, 1);
    EXPECT_EQ(report.entryCount, qint64(zip.entries.size()));
    EXPECT_FALSE(zip.names().contains(ClinicPlainExport::kPendingEntryName));  // nothing pending

    // Every table holds the rows of every spelling, and only those.
    const QString appointments = text(zip.bytes(QStringLiteral("appointments.csv")));
    EXPECT_TRUE(appointments.startsWith(QStringLiteral("id,patient_id,patient_name,appointment_date,appointment_time,"
                                                       "status,notes,note_subjective")));
    // Lines are parted by CRLF with none after the last, so the number of breaks equals the number
    // of rows: a header and three visits make four lines and three breaks.
    EXPECT_EQ(appointments.count(QStringLiteral("\r\n")), 3);
    EXPECT_TRUE(appointments.contains(QStringLiteral("apt-123,123,Asha Rao")));
    EXPECT_TRUE(appointments.contains(QStringLiteral("\"'=HYPERLINK(\"\"x\"\")\"")));  // guarded and quoted
    EXPECT_FALSE(appointments.contains(QStringLiteral("apt-other")));
    EXPECT_FALSE(appointments.endsWith(QStringLiteral("\r\n")));
    const QString bills = text(zip.bytes(QStringLiteral("bills.csv")));
    // The invoice number 0042 gets an apostrophe so that a spreadsheet keeps its zeros, while the
    // amount stays a bare 450.0. The empty field and Pending stand in columns the insert did not
    // set.
    EXPECT_TRUE(bills.contains(QStringLiteral("\r\nb1,123,Asha Rao,'0042,450.0,,2028-01-31,Pending,")));
    const QString messages = text(zip.bytes(QStringLiteral("message_logs.csv")));
    EXPECT_TRUE(messages.contains(QStringLiteral("apt-123,reminder,\"See you, Asha\"")));  // about her appointment
    EXPECT_TRUE(messages.contains(QStringLiteral("P123,recall,\"Hello, \"\"Asha\"\"\"")));
    EXPECT_FALSE(messages.contains(QStringLiteral("Not hers")));
    // One row for the filed scan and four for d1 to d4: a document's row is exported even when its
    // file is not.
    EXPECT_EQ(text(zip.bytes(QStringLiteral("local_documents.csv"))).count(QStringLiteral("\r\n")), 5);
    EXPECT_EQ(text(zip.bytes(QStringLiteral("star_ratings.csv"))),
              QStringLiteral("id,patient_id,patient_name,patient_phone,rating,rated_at,updated_at"));
    EXPECT_EQ(zip.bytes(ClinicalResourcePlainExport::kEntryName), QByteArray());

    // The README speaks to the patient and names what is not included.
    const QString readme = text(zip.bytes(QStringLiteral("README.txt")));
    EXPECT_TRUE(readme.startsWith(QStringLiteral("YOUR MEDICAL RECORD\n\nThis is a copy of everything this clinic holds "
                                                 "about you,\npatient number P123, in files any computer can\n")));
    EXPECT_TRUE(readme.contains(QStringLiteral("appointments.csv\n  One row per visit.")));
    EXPECT_TRUE(readme.contains(QStringLiteral("  Rows: 3\n")));
    // The expected text runs from one blank line to the next, so these two names are the whole
    // list. Rx is not on it because it is a record, and d4 is not because its file is in the
    // archive.
    EXPECT_TRUE(readme.contains(QStringLiteral("made from. Ask the clinic for them:\n\n    Chest X-ray\n    Someone else's "
                                               "scan\n\n")));
    EXPECT_FALSE(readme.contains(QStringLiteral("There are no files in this record.")));
    EXPECT_FALSE(readme.contains(QStringLiteral("    Rx\n")));
    EXPECT_TRUE(readme.contains(QStringLiteral("  0 pending filing(s) were enumerated completely.\n")));
    EXPECT_FALSE(readme.contains(QStringLiteral("OLDER DATABASE DISCLOSURE")));

    // The manifest lists the archive's entries exactly and is what the report carries.
    const QByteArray manifestBytes = zip.bytes(QStringLiteral("export_manifest.json"));
    EXPECT_EQ(manifestBytes, report.manifestJson);
    const JsonObject manifest = JsonReader::read(manifestBytes).value.toObject();
    QStringList files;
    for (const JsonValue& v : manifest.value(QStringLiteral("files")).toArray())
        files.append(v.toString());
    // The zip gives names in the order written and the manifest gives them sorted, so one side is
    // sorted first. The match takes in every entry, the manifest's own name included.
    QStringList names = zip.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(files, names);
    EXPECT_EQ(manifest.value(QStringLiteral("scope")).toString(), QStringLiteral("patient"));
    EXPECT_EQ(manifest.value(QStringLiteral("patient_id")).toString(), QStringLiteral("P123"));
    const JsonObject media = manifest.value(QStringLiteral("media")).toObject();
    EXPECT_EQ(media.value(QStringLiteral("disclosure")).toString(),
              QStringLiteral("The README names the recorded files unavailable on this device."));
    EXPECT_EQ(media.value(QStringLiteral("includedFileCount")).toInteger(), 1);
    EXPECT_EQ(manifest.value(QStringLiteral("csv_row_counts")).toObject().value(QStringLiteral("appointments.csv")).toInteger(),
              3);
    EXPECT_TRUE(
        manifest.value(QStringLiteral("pending_media_filings")).toObject().value(QStringLiteral("complete")).toBool());

    // A patient without dental records gets no empty dental tables; the two dental lists say
    // there is nothing.
    for (const char* name : {"dental_findings.csv", "dental_plan_items.csv", "dental_procedures.csv", "dental_images.csv",
                             "dental_lab_cases.csv", "dental_implants.csv", "dental_endodontic.csv", "dental_prosthodontic.csv",
                             "dental_paediatric.csv", "dental_surgical.csv", "dental_pathology.csv", "dental_orthodontic.csv"})
        EXPECT_FALSE(zip.names().contains(QLatin1String(name))) << name;
    for (const char* name : {"dental_dicom_originals.json", "dental_export_warnings.json"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(zip.names().contains(QLatin1String(name)));
        // Unlike the manifest, these two JSON entries carry a byte order mark, which text()
        // checks. They must have content even when there is nothing to report.
        EXPECT_FALSE(text(zip.bytes(QLatin1String(name))).isEmpty());
    }
    const JsonObject dental = manifest.value(QStringLiteral("dental_media")).toObject();
    EXPECT_EQ(dental.value(QStringLiteral("included_file_count")).toInteger(), 0);
    EXPECT_TRUE(dental.value(QStringLiteral("missing_or_unreadable")).toArray().isEmpty());
    report.wipeManifest();
}

TEST(ClinicPlainExport, ACopyStoppedBySignOutOrAnOlderDatabaseLeavesTheEarlierFileAndNoStagingFile)
{
    PatientClinic c;
    const QString destination = c.out.filePath(QStringLiteral("copy.zip"));
    {
        // The inner block closes and flushes the file before the export tries to replace it.
        QFile old(destination);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("earlier copy");
    }
    // Taken before clearAll, so the number is out of date when the export checks it. With the two
    // lines swapped it would be current and the copy would not be stopped.
    const std::uint64_t before = SensitiveMemoryCacheRegistry::generation();
    SensitiveMemoryCacheRegistry::clearAll();
    try {
        (void)c.write(destination, before);
        ADD_FAILURE() << "the archive was written";
    } catch (const StateError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("sensitive_memory_invalidated"));
    }
    // A patients table that lacks a catalogue column cannot be read.
    c.db().database()->execute(QStringLiteral("ALTER TABLE patients DROP COLUMN blood_group"));
    // A fresh generation is passed here, so the dropped column is the reason for the failure and
    // not the earlier clearing.
    EXPECT_THROW((void)c.write(destination, SensitiveMemoryCacheRegistry::generation()), PlainExportDataException);
    QFile f(destination);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("earlier copy"));
    // Hidden files are listed too, so a staging file with a dot name would also show up.
    EXPECT_EQ(QDir(c.out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("copy.zip")});

    // Without the star_ratings table the file is header only and the README says why.
    PatientClinic older;
    // This needs a second clinic, because the first one's patients table can no longer be
    // exported.
    older.db().database()->execute(QStringLiteral("DROP TABLE star_ratings"));
    const QString path = older.out.filePath(QStringLiteral("older.zip"));
    ClinicPlainArchiveReport report = older.write(path, SensitiveMemoryCacheRegistry::generation());
    const ZipContents zip = ZipContents::read(path);
    EXPECT_TRUE(text(zip.bytes(QStringLiteral("README.txt")))
                    .contains(QStringLiteral("OLDER DATABASE DISCLOSURE\n  These legacy tables were not present, so their "
                                             "CSV files\n  contain headers only: star_ratings.\n")));
    EXPECT_EQ(report.csvRowCounts.value(QStringLiteral("star_ratings.csv"), -1), 0);
    report.wipeManifest();
}

TEST(PlainExportCsvTables, TheSpreadsheetGuardAndTheRecordEncoding)
{
    // One input to the guard: the value, the column it stands in and the value expected back. The
    // column matters because the same digits are treated differently from one column to another.
    struct Case {
        SqlValue value;
        const char* column;
        SqlValue expected;
    };
    // Text starting with =, -, @ or a tab gets an apostrophe. 0123 gets one in patient_number and
    // invoiceNo but not in pincode, and 012A, not all digits, is left alone even in patient_id. A
    // lone 0 also stays. The integer -5 is not text, so its minus sign starts no formula and the
    // value keeps its type.
    const Case cases[] = {
        {SqlValue(QStringLiteral("=SUM(A1)")), "notes", SqlValue(QStringLiteral("'=SUM(A1)"))},
        {SqlValue(QStringLiteral("-5")), "notes", SqlValue(QStringLiteral("'-5"))},
        {SqlValue(QStringLiteral("@x")), "notes", SqlValue(QStringLiteral("'@x"))},
        {SqlValue(QStringLiteral("\tx")), "notes", SqlValue(QStringLiteral("'\tx"))},
        {SqlValue(QStringLiteral("0123")), "patient_number", SqlValue(QStringLiteral("'0123"))},
        {SqlValue(QStringLiteral("0123")), "invoiceNo", SqlValue(QStringLiteral("'0123"))},
        {SqlValue(QStringLiteral("0123")), "pincode", SqlValue(QStringLiteral("0123"))},
        {SqlValue(QStringLiteral("0")), "id", SqlValue(QStringLiteral("0"))},
        {SqlValue(QStringLiteral("012A")), "patient_id", SqlValue(QStringLiteral("012A"))},
        {SqlValue(qint64(-5)), "amount", SqlValue(qint64(-5))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlainExportCsvTables::spreadsheetSafe(c.value, QString::fromLatin1(c.column)), c.expected) << c.column;
    // A comma, a leading space or a line break forces quotes. Null becomes an empty field without
    // quotes, the double 450 is written with its decimal as 450.0, and the integer 7 without one.
    EXPECT_EQ(PlainExportCsvTables::encodeRecord({SqlValue(QStringLiteral("a,b")), SqlValue(), SqlValue(450.0),
                                                  SqlValue(QStringLiteral(" padded")), SqlValue(QStringLiteral("two\nlines")),
                                                  SqlValue(qint64(7))}),
              QByteArray("\"a,b\",,450.0,\" padded\",\"two\nlines\",7"));
    // The result is positive when the second value sorts after the first: 10 follows 9 as an
    // integer. As text, "10" comes before "9" because '1' is lower than '9', so the sign turns.
    EXPECT_GT(PlainExportCsvTables::compareExportCursor(SqlValue(qint64(9)), SqlValue(qint64(10))), 0);
    EXPECT_LT(PlainExportCsvTables::compareExportCursor(SqlValue(QStringLiteral("9")), SqlValue(QStringLiteral("10"))), 0);
}

TEST(PlainExportCsvTables, ThreeHundredVisitsArePagedInIdOrderAndADeletedOneIsLeftOut)
{
    TestClinicDatabase clinic;
    auto db = clinic.db().database();
    // Rows go in from a300 down to a000, so ascending output cannot be mere insertion order.
    // Padding to three digits (7 becomes a007) makes text order equal number order; without it a10
    // would come before a9.
    db->transaction([](Database& tx) {
        for (int i = 300; i >= 0; --i)
            tx.execute(QStringLiteral("INSERT INTO appointments (id, patient_id, deleted_at) VALUES (?, 'P1', ?)"),
                       {QStringLiteral("a%1").arg(i, 3, 10, QLatin1Char('0')),
                        i == 150 ? SqlValue(QStringLiteral("2028-01-01T00:00:00.000Z")) : SqlValue()});
    });
    QTemporaryDir out;
    PlainZipArchiveSink sink(out.filePath(QStringLiteral("t.zip")));
    QSet<QString> missing;
    QMap<QString, qint64> counts;
    // Index 1 has to be the appointments table: the checks below look for its file name and would
    // fail if the catalogue were reordered.
    PlainExportCsvTables::writeCsvToSink(sink, *db, PlainExportCsvTables::catalogue()[1], missing, counts);
    // A ZIP's directory is written at its end, so the sink has to be closed before the archive can
    // be read back.
    sink.close();
    EXPECT_EQ(counts.value(QStringLiteral("appointments.csv")), 300);
    EXPECT_TRUE(missing.isEmpty());
    const QString csv = text(ZipContents::read(out.filePath(QStringLiteral("t.zip"))).bytes(QStringLiteral("appointments.csv")));
    const QStringList lines = csv.split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 301);
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("a000,P1")));
    EXPECT_TRUE(lines[150].startsWith(QStringLiteral("a149,")));
    EXPECT_TRUE(lines[151].startsWith(QStringLiteral("a151,")));
    EXPECT_TRUE(lines[300].startsWith(QStringLiteral("a300,")));
}

}  // namespace

namespace clinicarchive {

using namespace clinical_resource_test;

// A finding the dental module validators admit: its event names the envelope's kind and patient.
JsonObject admittedFinding(const QString& id)
{
    // The payload's event_id is f- plus the envelope id, so res-1 carries f-res-1. The payload's
    // patient is P1001 whatever id is passed in.
    return with(findingEnvelope(id), QStringLiteral("payload"),
                JsonObject{{QStringLiteral("event_id"), QStringLiteral("f-") + id},
                           {QStringLiteral("patient_id"), QStringLiteral("P1001")},
                           {QStringLiteral("event_kind"), QStringLiteral("added")},
                           {QStringLiteral("tooth_fdi"), 16},
                           {QStringLiteral("finding_kind"), QStringLiteral("caries")},
                           {QStringLiteral("surfaces"), JsonArray{QStringLiteral("occlusal")}}});
}

// A small clinic: two patients (and one deleted), appointments of both, a bill, a filed scan,
// a rating, two messages, the opt-out register and a dental finding of the clinic's namespace
// beside one of a namespace this clinic does not accept.
struct SmallClinic {
    TestClinicDatabase clinic;
    QTemporaryDir out;

    SmallClinic()
    {
        clinic.addPatient(QStringLiteral("P1001"), QStringLiteral("Asha Rao"));
        clinic.addPatient(QStringLiteral("P1002"), QStringLiteral("Ravi Kumar"));
        PatientScreensWiring::forLocalDb(clinic.db())
            .fileDocument(QStringLiteral("P1001"), QByteArray("\xFF\xD8\xFF\xE0 scan \xFF\xD9", 12).repeated(20),
                          QStringLiteral("X-ray"));
        // As in PatientClinic, the bare rows below must wait until the sync-state set-up has
        // ended.
        clinic.db().waitForSyncStateBootstrap();
        auto db = clinic.db().database();
        // Inserted by hand because it needs a deletion time. The table then has three patients, of
        // which two may be exported.
        db->execute(QStringLiteral("INSERT INTO patients (patient_number, patient_name, deleted_at) VALUES "
                                   "('P1003', 'Gone', '2028-01-01T00:00:00.000Z')"));
        // These columns are stored compressed. Writing them that way makes the export prove that
        // it unpacks them, since the test later looks for the plain words.
        db->execute(QStringLiteral("UPDATE patients SET email_address = ?, address = ?, diagnosis = ? WHERE patient_number = 'P1001'"),
                    {SqlValue(CompressionEngine::compressText(QStringLiteral("asha@example.in"))),
                     SqlValue(CompressionEngine::compressText(QStringLiteral("12 MG Road, Pune"))),
                     SqlValue(CompressionEngine::compressText(QStringLiteral("Type 2 diabetes")))});
        for (const char* apt : {"('a1', 'P1001', 'Asha Rao')", "('a2', 'P1001', 'Asha Rao')", "('a3', 'P1002', 'Ravi Kumar')"})
            db->execute(QStringLiteral("INSERT INTO appointments (id, patient_id, patient_name) VALUES ") + QLatin1String(apt));
        db->execute(QStringLiteral("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy, invoiceNo) "
                                   "VALUES ('b1', 'P1002', 'Ravi Kumar', 700.0, '2028-01-31', 'desk', '0007')"));
        db->execute(QStringLiteral(
            "INSERT INTO star_ratings (patient_id, patient_name, rating) VALUES ('P1001', 'Asha Rao', 5)"));
        db->execute(QStringLiteral("INSERT INTO message_logs (target_id, message_type, message_text) VALUES "
                                   "('a1', 'reminder', 'See you'), ('P1002', 'recall', 'Time for a check-up')"));
        // The register is a JSON array kept as text in a settings row, which is why it appears as
        // a quoted string inside the exported line.
        db->execute(QStringLiteral("INSERT INTO device_settings (key, value) VALUES ('messaging_opt_out_v1', ?)"),
                    {SqlValue(QStringLiteral("[\"+919876543210\"]"))});
        // The two findings differ in id and namespace. The write method accepts tenant-a alone, so
        // res-2 has to be left out of both the entry and its count.
        insertRow(*db, rowOf(admittedFinding(QStringLiteral("res-1"))));
        insertRow(*db, rowOf(with(admittedFinding(QStringLiteral("res-2")), QStringLiteral("tenant_namespace"),
                                  QStringLiteral("tenant-elsewhere"))));
    }
    LocalDbService& db() { return clinic.db(); }
    ClinicPlainArchiveReport write(const QString& destination, std::uint64_t generation)
    {
        auto filings = ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(db());
        return ClinicPlainExport::writeClinicArchiveToPath(db(), {QStringLiteral("tenant-a")}, *filings, generation,
                                                           destination);
    }
};

// Data rows in an exported table, counted by line breaks: a header alone gives 0 and a header with
// three rows gives 3. This holds while no field contains a CRLF of its own.
int records(const QString& csv) { return int(csv.count(QStringLiteral("\r\n"))); }

TEST(ClinicPlainExport, TheClinicArchiveHoldsEveryLiveRowTheRegisterTheResourcesTheReadmeAndItsManifest)
{
    SmallClinic c;
    const QString destination = c.out.filePath(QStringLiteral("halvyra-clinic-export.zip"));
    ClinicPlainArchiveReport report = c.write(destination, SensitiveMemoryCacheRegistry::generation());
    const ZipContents zip = ZipContents::read(destination);
    ASSERT_TRUE(zip.readable);
    EXPECT_TRUE(zip.crcOk);

    // The entries in the order they are written: tables, register, resources, the dental
    // convenience files, README, manifest; no document files and nothing pending.
    const QStringList names = zip.names();
    // Nine names are fixed at the start and two at the end, so at least 11 entries are needed. The
    // names between are not checked here, which leaves room for other dental files.
    const QStringList head{QStringLiteral("patients.csv"),      QStringLiteral("appointments.csv"),
                           QStringLiteral("bills.csv"),         QStringLiteral("local_documents.csv"),
                           QStringLiteral("star_ratings.csv"),  QStringLiteral("message_logs.csv"),
                           QStringLiteral("messaging_opt_outs.jsonl"), QStringLiteral("dental_resources.jsonl"),
                           QStringLiteral("dental_findings.csv")};
    ASSERT_GE(names.size(), head.size() + 2);
    EXPECT_EQ(names.mid(0, head.size()), head);
    EXPECT_EQ(names.mid(names.size() - 2), (QStringList{QStringLiteral("README.txt"), QStringLiteral("export_manifest.json")}));
    // SmallClinic files an X-ray, so local_documents.csv has its row, but the whole-clinic archive
    // carries no file for it.
    EXPECT_TRUE(names.filter(QStringLiteral("documents/")).isEmpty());
    EXPECT_FALSE(names.contains(ClinicPlainExport::kPendingEntryName));
    EXPECT_EQ(report.entryCount, qint64(names.size()));
    EXPECT_EQ(report.documentFileCount, 0);
    EXPECT_EQ(report.clinicalResourceRowCount, 1);

    // Every field the clinic holds about a patient, its compressed long texts as text.
    const QString patients = text(zip.bytes(QStringLiteral("patients.csv")));
    // The header line is split and matched by whole name: a plain text search for address would
    // already succeed on email_address.
    for (const char* column : {"email_address", "address", "secondary_mobile", "contact_number", "diagnosis", "medical_history",
                               "referred_by", "groups", "remarks", "patient_notes", "national_id", "anniversary_date"})
        EXPECT_TRUE(patients.section(QStringLiteral("\r\n"), 0, 0).split(u',').contains(QLatin1String(column))) << column;
    EXPECT_TRUE(patients.contains(QStringLiteral("asha@example.in"))) << patients.toStdString();
    EXPECT_TRUE(patients.contains(QStringLiteral("12 MG Road"))) << patients.toStdString();
    EXPECT_TRUE(patients.contains(QStringLiteral("Type 2 diabetes"))) << patients.toStdString();

    // Every live row of every table; the deleted patient is left out.
    const std::pair<const char*, int> rows[] = {{"patients.csv", 2},   {"appointments.csv", 3}, {"bills.csv", 1},
                                                {"local_documents.csv", 1}, {"star_ratings.csv", 1}, {"message_logs.csv", 2}};
    for (const auto& [name, n] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(records(text(zip.bytes(QLatin1String(name)))), n);
        EXPECT_EQ(report.csvRowCounts.value(QLatin1String(name), -1), n);
    }
    EXPECT_FALSE(text(zip.bytes(QStringLiteral("patients.csv"))).contains(QStringLiteral("P1003")));
    // The register is one canonical line without a byte order mark; the resource of the other
    // namespace is not in the archive.
    const QByteArray optOuts = zip.bytes(QStringLiteral("messaging_opt_outs.jsonl"));
    // The value is a JSON string that holds the array, so the bracket follows an opening quote.
    // One newline in the entry means one record.
    EXPECT_TRUE(optOuts.startsWith("{\"entity_type\":\"setting\",\"key\":\"messaging_opt_out_v1\",\"schema_version\":1,"
                                   "\"value\":\"["));
    EXPECT_TRUE(optOuts.endsWith("\"}\n"));
    EXPECT_EQ(optOuts.count('\n'), 1);
    const QByteArray resources = zip.bytes(QStringLiteral("dental_resources.jsonl"));
    EXPECT_EQ(resources.count('\n'), 1);
    // This asks for the exact id field, while the next check looks for res-2 anywhere, which also
    // covers its event id f-res-2.
    EXPECT_TRUE(resources.contains("\"id\":\"res-1\""));
    EXPECT_FALSE(resources.contains("res-2"));
    EXPECT_TRUE(text(zip.bytes(QStringLiteral("dental_findings.csv"))).contains(QStringLiteral("res-1")));

    const QString readme = text(zip.bytes(QStringLiteral("README.txt")));
    EXPECT_TRUE(readme.startsWith(QStringLiteral(
        "YOUR CLINIC, IN PLAIN FILES\n\nThis archive is not encrypted. Anyone who opens it can read every\n")));
    // The backup it names is the one Settings writes (a .hvbackup file).
    EXPECT_TRUE(readme.contains(QStringLiteral("backup this app restores from \u2014 that is the encrypted .hvbackup file,\n"
                                               "written from Backup and sync in Settings.\n\nFILES\n\npatients.csv\n  One row per patient.")));
    EXPECT_TRUE(readme.contains(QStringLiteral("\n  Columns: id, patient_id, patient_name, appointment_date, ")));
    EXPECT_TRUE(readme.contains(QStringLiteral("message_logs.csv\n")));
    EXPECT_TRUE(readme.contains(QStringLiteral("  Rows: 3\n\n")));
    EXPECT_TRUE(readme.contains(QStringLiteral("messaging_opt_outs.jsonl\n  Canonical retained do-not-contact register.")));
    EXPECT_TRUE(readme.contains(QStringLiteral("DOCUMENT FILES\n  Not included in this whole-clinic archive.")));
    // The expected text spans two sections, so it also fixes that the resources follow the note
    // about appointments.csv. One record is counted because res-2 is in a namespace that was not
    // accepted.
    EXPECT_TRUE(readme.contains(QStringLiteral("  remain in the note_ columns of appointments.csv.\n\nCLINICAL RESOURCES\n\n"
                                               "dental_resources.jsonl\n  Every canonical clinical-resource envelope for "
                                               "this clinic, including records from accepted historical namespaces.\n"
                                               "  1 records, including 0 tombstone(s).\n")));
    EXPECT_TRUE(readme.contains(QStringLiteral("  0 pending filing(s) were enumerated completely.\n")));
    EXPECT_FALSE(readme.contains(QStringLiteral("OLDER DATABASE DISCLOSURE")));

    const QByteArray manifestBytes = zip.bytes(QStringLiteral("export_manifest.json"));
    EXPECT_EQ(manifestBytes, report.manifestJson);
    EXPECT_FALSE(manifestBytes.startsWith("\xEF\xBB\xBF"));
    const JsonObject manifest = JsonReader::read(manifestBytes).value.toObject();
    EXPECT_EQ(manifest.value(QStringLiteral("scope")).toString(), QStringLiteral("clinic"));
    EXPECT_FALSE(manifest.contains(QStringLiteral("patient_id")));
    QStringList files;
    for (const JsonValue& v : manifest.value(QStringLiteral("files")).toArray())
        files.append(v.toString());
    QStringList sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files, sorted);
    const JsonObject counts = manifest.value(QStringLiteral("csv_row_counts")).toObject();
    EXPECT_EQ(counts.value(QStringLiteral("patients.csv")).toInteger(), 2);
    EXPECT_EQ(counts.value(QStringLiteral("message_logs.csv")).toInteger(), 2);
    // One namespace was passed to the export, and res-1 is the one row stored under it.
    EXPECT_EQ(manifest.value(QStringLiteral("accepted_tenant_namespaces")).toArray().size(), 1);
    EXPECT_EQ(manifest.value(QStringLiteral("clinical_resources")).toObject().value(QStringLiteral("exported_row_count")).toInteger(),
              1);
    const JsonObject media = manifest.value(QStringLiteral("media")).toObject();
    EXPECT_TRUE(media.value(QStringLiteral("included")).toBool());
    EXPECT_FALSE(media.value(QStringLiteral("encounter_pdfs_included")).toBool());
    EXPECT_TRUE(media.value(QStringLiteral("disclosure")).toString().endsWith(
        QStringLiteral("Other binary patient documents remain available through individual patient record exports.")));
    const JsonObject pending = manifest.value(QStringLiteral("pending_media_filings")).toObject();
    EXPECT_TRUE(pending.value(QStringLiteral("complete")).toBool());
    EXPECT_EQ(pending.value(QStringLiteral("record_count")).toInteger(), 0);
    report.wipeManifest();
}

// A failure anywhere in the archive publishes nothing: the earlier file stays and no staging
// file is left beside it.
TEST(ClinicPlainExport, AClinicArchiveThatFailsPartWayLeavesTheEarlierFileAndNoStagingFile)
{
    // One way to make the export fail: setUp damages a new clinic, signOutFirst clears the memory
    // caches after the generation was read, and code is the start of the expected error message.
    struct Case {
        const char* name;
        std::function<void(SmallClinic&)> setUp;
        bool signOutFirst;
        QString code;
    };
    const Case cases[] = {
        {"an unreadable opt-out register, after the tables",
         [](SmallClinic& c) {
             // The register is written after the tables, so entries already exist when this fails.
             // The case shows that a half-written archive is thrown away.
             c.db().database()->execute(
                 QStringLiteral("UPDATE device_settings SET value = '' WHERE key = 'messaging_opt_out_v1'"));
         },
         false, QStringLiteral("messaging_opt_out_export_unreadable")},
        {"a clinical resource whose stored hash does not match",
         [](SmallClinic& c) {
             // Sixty-four zeros replace the stored hash while the content stays as it was, so the
             // two no longer agree.
             c.db().database()->execute(
                 QStringLiteral("UPDATE clinical_resources SET content_hash = ? WHERE id = 'res-1'"),
                 {SqlValue(QString(64, u'0'))});
         },
         false, QStringLiteral("clinical_resource_export_corrupt:content_hash_mismatch")},
        {"sensitive memory cleared since the export began", [](SmallClinic&) {}, true,
         QStringLiteral("sensitive_memory_invalidated")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Built anew for each case, so damage from one cannot cause the failure expected of the
        // next.
        SmallClinic c;
        k.setUp(c);
        const QString destination = c.out.filePath(QStringLiteral("clinic.zip"));
        {
            QFile old(destination);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("earlier export");
        }
        // Read before the caches may be cleared. In the first two cases it is still current, so
        // they get as far as the damaged rows; in the third, clearAll makes it stale.
        const std::uint64_t generation = SensitiveMemoryCacheRegistry::generation();
        if (k.signOutFirst)
            SensitiveMemoryCacheRegistry::clearAll();
        try {
            (void)c.write(destination, generation);
            ADD_FAILURE() << "the archive was written";
        } catch (const HalvyraError& e) {
            // Only the beginning is compared, which leaves room for detail after the code. An
            // exception of an unrelated type is not caught here and fails the test.
            EXPECT_TRUE(e.message().startsWith(k.code)) << e.message().toStdString();
        }
        QFile f(destination);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("earlier export"));
        // Directories are listed as well, so neither a staging file nor a staging folder may
        // remain.
        EXPECT_EQ(QDir(c.out.path()).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("clinic.zip")});
    }

    // An older database without message_logs: headers only, disclosed, and a count of 0.
    SmallClinic older;
    // The table is removed, not emptied: an empty table also gives a count of 0 but brings no
    // disclosure, as the patient archive without ratings shows.
    older.db().database()->execute(QStringLiteral("DROP TABLE message_logs"));
    const QString path = older.out.filePath(QStringLiteral("older.zip"));
    ClinicPlainArchiveReport report = older.write(path, SensitiveMemoryCacheRegistry::generation());
    const ZipContents zip = ZipContents::read(path);
    EXPECT_TRUE(text(zip.bytes(QStringLiteral("README.txt")))
                    .contains(QStringLiteral("  remain in the note_ columns of appointments.csv.\n\nOLDER DATABASE "
                                             "DISCLOSURE\n  These legacy tables were not present, so their CSV files\n"
                                             "  contain headers only: message_logs.\n\nCLINICAL RESOURCES\n")));
    // Read from the manifest rather than the report's map, with -1 as the answer for a missing
    // key, so a table left out of the counts would fail.
    EXPECT_EQ(JsonReader::read(report.manifestJson)
                  .value.toObject()
                  .value(QStringLiteral("csv_row_counts"))
                  .toObject()
                  .value(QStringLiteral("message_logs.csv"))
                  .toInteger(-1),
              0);
    report.wipeManifest();
}

}  // namespace clinicarchive
