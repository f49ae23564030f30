/*
 * Exercises the rebuild that refills the clinical search index from stored patient and bill rows.
 * The fixture opens a fresh file database for each test. A typical test writes source rows, marks
 * the projection out of date when it wants a full recompute, calls rebuild() and reads the outcome
 * from the index table or through the full-text query. Rebuilds started here use the strict
 * patient text decoder, so one unreadable field makes the whole run throw. The decoder is also
 * called on its own, and one test drives the schema's ensure step on a second database that starts
 * without search tables.
 */
#include "local_db_test_support.h"

#include "runtime/format_error.h"
#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_projection_rebuilder.h"
#include "services/compression_engine.h"
#include "services/sync/sync_stored_row.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace local_db_test;

namespace {

class SearchProjectionRebuild : public ::testing::Test {
protected:
    void SetUp() override { db = openClinic(factory, dir.filePath("rebuild.db"), installers); }

    // Inserts one patient with a fixed mobile number; extra names further columns with their
    // values. The three lists must grow together, since the n-th column, placeholder and argument
    // belong to each other.
    void addPatient(const QString& number, const QString& name, const QList<std::pair<QString, SqlValue>>& extra = {})
    {
        QStringList columns = {"patient_number", "patient_name", "mobile_number"};
        QStringList marks = {"?", "?", "?"};
        // A null QString is stored as SQL NULL while "" is stored as empty text, so a test can
        // produce both kinds of missing chart number.
        QList<SqlValue> args = {number.isNull() ? SqlValue() : SqlValue(number), name, QStringLiteral("+919845012345")};
        for (const auto& [column, value] : extra) {
            columns.append(column);
            marks.append("?");
            args.append(value);
        }
        // Column names are spliced into the SQL text and must be literals from the tests; the
        // values themselves are bound.
        db->execute(QStringLiteral("INSERT INTO patients (%1) VALUES (%2)").arg(columns.join(", "), marks.join(", ")), args);
    }

    void rebuild()
    {
        ClinicalSearchProjectionRebuilder(*db, &ClinicalSearchProjectionRebuilder::strictPatientTextDecoder).rebuildSearch();
    }

    // Reads rowid explicitly because SELECT * does not return an implicit one. The ordering by
    // type and id makes two snapshots comparable.
    QList<QList<SqlValue>> indexRows()
    {
        QList<QList<SqlValue>> out;
        for (const auto& r : db->query("SELECT rowid, * FROM clinical_search_index ORDER BY entity_type, entity_id"))
            out.append(r.values());
        return out;
    }

    qint64 patientEntries()
    {
        return db->queryValue("SELECT count(*) FROM clinical_search_index WHERE entity_type = 'patient'").toInteger();
    }

    // Members are destroyed in reverse order, so db lets go of its file before the temporary
    // directory is removed. Keep the directory first and db last.
    QTemporaryDir dir;
    DatabaseFactory factory;
    LocalDbInstallerRegistry installers;
    std::shared_ptr<Database> db;
};

// The first rebuild follows an invalidation and leaves the projection current. The second finds it
// current, so it has to put back the dropped trigger without touching the entries.
TEST_F(SearchProjectionRebuild, CurrentProjectionOnlyRecreatesTheSourceTriggers)
{
    addPatient("P0001-7K3M9QXD", "Ananya Sharma");
    ClinicalSearch::invalidateProjection(*db);
    rebuild();
    const auto before = indexRows();
    ASSERT_EQ(before.size(), 1);
    // A stale entry written behind the projection's back stays: nothing is recomputed.
    db->execute("UPDATE clinical_search_index SET title = 'edited' WHERE entity_type = 'patient'");
    db->execute("DROP TRIGGER bills_search_ai");
    rebuild();
    // A recompute would have written the patient's own title over this text, so its survival shows
    // that the entries were left alone.
    EXPECT_EQ(db->queryValue("SELECT title FROM clinical_search_index").toText(), "edited");
    EXPECT_TRUE(db->objectExists("trigger", "bills_search_ai"));
}

// Mixes one good patient with rows that must stay out of the index, then damages the index itself,
// so that both the choice of records and the removal of old entries are checked.
TEST_F(SearchProjectionRebuild, StaleProjectionIsRecomputedWhole)
{
    addPatient("P0001-7K3M9QXD", "Ananya Sharma",
               {{"address", CompressionEngine::compressText("  12 MG Road ")},
                {"remarks", QStringLiteral("   ")},
                {"diagnosis", CompressionEngine::compressText("Gingivitis")},
                {"patient_notes", QStringLiteral("Prefers mornings")},
                {"updated_at", QStringLiteral("2024-05-01T10:00:00.000Z")}});
    addPatient("", "No Number");
    addPatient(QString(), "Null Number");
    addPatient("P0004-7K3M9QXD", "Gone Patient", {{"deleted_at", QStringLiteral("2024-01-01")}});
    db->execute("INSERT INTO bills (id, patientId, patientName, amount, date, createdBy) VALUES ('B-1', 'P0001-7K3M9QXD', 'Ananya Sharma', 100, '2024-05-02', 'desk')");
    ClinicalSearch::invalidateProjection(*db);
    // Entries that no longer match their records, as a damaged or older projection might hold.
    db->execute("UPDATE clinical_search_index SET haystack = 'stale' WHERE entity_type = 'bill'");
    // No patient has this number, so the entry can disappear only if the rebuild clears old
    // entries rather than updating the ones it finds a record for.
    db->execute("INSERT INTO clinical_search_index (entity_type, entity_id, haystack) VALUES ('patient', 'P0099-7K3M9QXD', 'orphan')");
    EXPECT_FALSE(db->transaction([](Database& tx) { return ClinicalSearch::projectionIsCurrent(tx); }));

    rebuild();
    EXPECT_TRUE(db->transaction([](Database& tx) { return ClinicalSearch::projectionIsCurrent(tx); }));
    // The version text is pinned, so raising the projection version means changing this
    // expectation too.
    EXPECT_EQ(db->queryValue("SELECT value FROM clinical_search_state WHERE key = 'projection_version'").toText(), "3");
    EXPECT_EQ(patientEntries(), 1);  // no empty or null chart number, no deleted patient, no orphan
    // Name, mobile and chart number come first, then the clinical fields. The compressed address "
    // 12 MG Road " is unpacked and trimmed, and the blank remarks leave neither text nor a
    // separator behind.
    EXPECT_EQ(db->queryValue("SELECT haystack FROM clinical_search_index WHERE entity_type = 'patient'").toText(),
              "Ananya Sharma | +919845012345 | P0001-7K3M9QXD | 12 MG Road | Gingivitis | Prefers mornings");
    EXPECT_EQ(db->queryValue("SELECT occurred_at FROM clinical_search_index WHERE entity_type = 'patient'").toText(),
              "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(ClinicalSearch::query(*db, "stale").total, 0);
    EXPECT_EQ(ClinicalSearch::query(*db, "Gingivitis").total, 1);
    EXPECT_EQ(ClinicalSearch::query(*db, "orphan").total, 0);
    // The FTS table agrees with its content table, and writes after the rebuild are mirrored again.
    EXPECT_NO_THROW(db->execute("INSERT INTO clinical_search(clinical_search, rank) VALUES ('integrity-check', 1)"));
    db->execute("UPDATE bills SET description = 'Scaling and polishing' WHERE id = 'B-1'");
    EXPECT_EQ(ClinicalSearch::query(*db, "polishing").total, 1);
    // With rank 1, FTS5 also compares its index with the external content table, and a mismatch is
    // raised as an error. Running it after the bill update covers the trigger path as well as the
    // rebuild.
    EXPECT_NO_THROW(db->execute("INSERT INTO clinical_search(clinical_search, rank) VALUES ('integrity-check', 1)"));
}

// Runs the same rebuild against four unreadable remarks values: an integer, a real number, bytes
// that are no compressed stream, and a stream cut to six bytes. Each must roll everything back and
// report its own code.
TEST_F(SearchProjectionRebuild, ABadPatientFieldFailsTheWholeRebuild)
{
    const struct {
        SqlValue remarks;
        const char* code;
    } cases[] = {
        {SqlValue(qint64(7)), "patient_projection_text_type_invalid:remarks"},
        {SqlValue(1.5), "patient_projection_text_type_invalid:remarks"},
        {SqlValue(QByteArray("\x79\x9c garbage", 10)), "compressed_patient_text_invalid"},  // not a deflate header
        {SqlValue(CompressionEngine::compressText("Root canal").left(6)), "compressed_patient_text_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        db->execute("DELETE FROM patients");
        addPatient("P0001-7K3M9QXD", "Ananya Sharma");
        // One readable and one unreadable patient are needed: if the bad row were merely skipped,
        // one entry would remain and the count below would be 1 instead of 0.
        addPatient("P0002-7K3M9QXD", "Rohit Verma", {{"remarks", c.remarks}});
        // Starts from zero patient entries, so that the count after the failure measures what the
        // rebuild left and not what was there before.
        db->execute("DELETE FROM clinical_search_index WHERE entity_type = 'patient'");
        ClinicalSearch::invalidateProjection(*db);
        // Taken after the invalidation, so the comparison at the end covers the rebuild alone.
        const auto before = masterSnapshot(*db);
        try {
            rebuild();
            // FAIL returns from the test body, so the remaining cases do not run once a rebuild
            // unexpectedly succeeds.
            FAIL() << "the rebuild went through";
        } catch (const FormatError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
        EXPECT_EQ(patientEntries(), 0);  // not even the good patient: nothing of the rebuild remains
        EXPECT_FALSE(db->transaction([](Database& tx) { return ClinicalSearch::projectionIsCurrent(tx); }));
        EXPECT_EQ(masterSnapshot(*db), before);
    }

    // On a database that had no search tables, a failed rebuild leaves none behind; the open's
    // ensure step logs the failure's type and goes on.
    DebugCapture log;
    auto bare = factory.open(dir.filePath("bare.db"), plainOptions());
    LocalDbSchema::createTables(*bare, installers);
    bare->execute("INSERT INTO patients (patient_number, remarks) VALUES ('P1', 3)");
    EXPECT_NO_THROW(LocalDbSchema::ensureClinicalSearchIndex(*bare));
    EXPECT_FALSE(bare->tableExists("clinical_search_index"));
    EXPECT_FALSE(bare->tableExists("clinical_search"));
    EXPECT_TRUE(log.contains("[Search] unified index unavailable (FormatError)."));
}

// Feeds the decoder one row with a different storage form in each column, then checks the error
// code for single bad values.
TEST_F(SearchProjectionRebuild, StrictDecoderReadsEveryStoredForm)
{
    const QByteArray packed = CompressionEngine::compressText("Hypertension");
    JsonArray asList;
    // Goes through uchar because plain char may be signed: the byte 0x9C has to enter the array as
    // 156, not as -100, which is no byte value.
    for (char b : packed)
        asList.append(JsonValue(int(uchar(b))));
    const SyncStoredRow row = {{"address", JsonValue()},
                               {"remarks", "  plain remark "},
                               {"diagnosis", SyncStoredValue::blob(packed)},
                               {"medical_history", JsonValue(asList)},
                               {"referred_by", SyncStoredValue::blob(QByteArray())},
                               {"groups", "\t"},
                               {"patient_name", "not clinical text"}};
    // Three texts remain out of seven columns. Null, the empty blob and the lone tab count as no
    // text, and patient_name is not among the columns the decoder reads.
    EXPECT_EQ(ClinicalSearchProjectionRebuilder::strictPatientTextDecoder(row), "plain remark | Hypertension | Hypertension");
    EXPECT_EQ(ClinicalSearchProjectionRebuilder::strictPatientTextDecoder(SyncStoredRow()), "");

    // Returns an empty string when the decoder accepts the value, which matches none of the
    // expected codes, so silent acceptance fails the comparison.
    auto codeFor = [](const SyncStoredValue& value) {
        try {
            ClinicalSearchProjectionRebuilder::strictPatientTextDecoder({{"groups", value}});
            return QString();
        } catch (const FormatError& error) {
            return error.code();
        }
    };
    // A non-number in the array is a type error, whereas 300 is a number outside the byte range 0
    // to 255 and gets the other code.
    EXPECT_EQ(codeFor(JsonValue(JsonArray{JsonValue(120), JsonValue("x")})), "patient_projection_text_type_invalid:groups");
    EXPECT_EQ(codeFor(JsonValue(JsonArray{JsonValue(120), JsonValue(300)})), "patient_projection_text_invalid:groups");
    EXPECT_EQ(codeFor(JsonValue(true)), "patient_projection_text_type_invalid:groups");
    EXPECT_EQ(codeFor(SyncStoredValue::blob(QByteArray::fromHex("78010100ff00") )), "compressed_patient_text_invalid");
    // Malformed UTF-8 inside a valid stream keeps the decoder's own code.
    QByteArray badUtf8 = QByteArray::fromHex("789c");
    {
        // A stored (uncompressed) deflate block holding the bytes C3 28.
        badUtf8 += QByteArray::fromHex("010200fdffc328");
        // A zlib stream ends with the Adler-32 of its unpacked bytes. Without a correct one,
        // unpacking would fail before the UTF-8 check is reached. For C3 28, a goes 1, 196, 236
        // and b goes 0, 196, 432.
        quint32 a = 1, b = 0;
        for (uchar c : QByteArray::fromHex("c328")) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        const quint32 adler = (b << 16) | a;
        // The checksum is stored high byte first: 432 and 236 give 01 B0 00 EC.
        badUtf8 += char(adler >> 24);
        badUtf8 += char(adler >> 16);
        badUtf8 += char(adler >> 8);
        badUtf8 += char(adler);
    }
    EXPECT_EQ(codeFor(SyncStoredValue::blob(badUtf8)), "compressed_patient_text_utf8_invalid");
}

// Loads enough rows to need several pages and batches, and checks that none is lost or doubled at
// their borders.
TEST_F(SearchProjectionRebuild, ManyPatientsAcrossPagesAndBatches)
{
    // 1,234 patients across three pages, some without a chart number or deleted, and a few whose
    // clinical text alone is larger than a whole batch.
    const QString big = QString(140000, QLatin1Char('x')) + QStringLiteral(" needle");
    db->transaction([&](Database& tx) {
        for (int i = 1; i <= 1234; ++i) {
            // True for 400, 800 and 1200. None of them is a multiple of 97 or 101, so all three
            // keep a chart number, stay undeleted and must be found by "needle", the last word of
            // their long text.
            const bool huge = i % 400 == 0;
            tx.execute("INSERT INTO patients (patient_number, patient_name, remarks, deleted_at) VALUES (?, ?, ?, ?)",
                       {i % 97 == 0 ? SqlValue() : SqlValue(QStringLiteral("P%1-7K3M9QXD").arg(i, 4, 10, QLatin1Char('0'))),
                        QStringLiteral("Patient %1").arg(i), CompressionEngine::compressText(huge ? big : QStringLiteral("note %1").arg(i)),
                        i % 101 == 0 ? SqlValue(QStringLiteral("2024-01-01")) : SqlValue()});
        }
    });
    ClinicalSearch::invalidateProjection(*db);
    rebuild();
    const qint64 expected = db->queryValue("SELECT count(*) FROM patients WHERE deleted_at IS NULL AND patient_number IS NOT NULL").toInteger();
    // No number up to 1234 is a multiple of both 97 and 101, since the first is 9797. The two
    // groups therefore do not overlap and 1210 patients remain.
    EXPECT_EQ(expected, 1234 - 12 - 12);  // 12 without a chart number, 12 deleted
    EXPECT_EQ(patientEntries(), expected);
    EXPECT_EQ(ClinicalSearch::query(*db, "needle").total, 3);
    EXPECT_EQ(ClinicalSearch::query(*db, "note 1233").total, 1);
}

}  // namespace
