// The lines of "dental_resources.jsonl" as the export rebuilds them from stored rows: the bounds
// and canonical form of the stored JSON columns, and the dental module validators that a live
// row (and only a live row) must pass.

#include "services/clinical_resources/clinical_resource_test_support.h"
#include "services/dental/dental_resource_envelopes.h"

#include "runtime/format_error.h"
#include "services/clinical_resources/clinical_resource_schema.h"
#include "services/dental/dental_clinical_resource_readers.h"
#include "services/plain_export/clinical_resource_plain_export.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/thrown_message.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace resourcelines {

using namespace dental_envelopes;

// finding() puts this one value in three places: the envelope's scope, its patient_id and the
// payload's patient_id. Change it here, not in one of them, or the fixture stops agreeing with
// itself.
const QString kPatient = QStringLiteral("P000123");

// A finding the dental module validators admit.
JsonObject finding(const QString& id)
{
    return with(envelope("dental.core", "dental.finding_event.v1", "added", "patient", kPatient, id,
                         JsonObject{{"event_id", "f-1"},
                                    {"patient_id", kPatient},
                                    {"event_kind", "added"},
                                    {"tooth_fdi", 16},
                                    {"finding_kind", "caries"},
                                    {"surfaces", JsonArray{"occlusal"}}}),
                {{"patient_id", kPatient}});
}

// Scoped to the clinic, so unlike finding() it sets no patient_id. The payload comes from the
// caller unchecked, which lets the tests below store one that the dental validators refuse.
JsonObject operatory(const QString& id, JsonObject payload)
{
    return envelope("dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, id, std::move(payload));
}

// Each test gets a fresh fixture, hence its own database file in its own temporary directory; rows
// don't carry over between tests.
class ClinicalResourceJsonLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        DatabaseOpenOptions options;
        options.singleInstance = false;
        db = factory.open(dir.filePath(QStringLiteral("clinic.db")), std::move(options));
        // The schema has to be installed before insert() can store a row.
        ClinicalResourceSchema::installV29(*db);
    }

    void insert(const SyncStoredRow& row) { clinical_resource_test::insertRow(*db, row); }

    ClinicalResourcePlainExportSummary exportAll()
    {
        // Cleared before the exporter runs, so after a refused export the list holds just what
        // that run delivered. The bounds test relies on this when it expects no lines.
        lines.clear();
        ClinicalResourcePlainExport exporter(*db);
        // The tenant is the one criterion given; the two optional ones stay unset. The sink
        // receives each line by reference, so a copy is kept, with the newline that ends it.
        return exporter.writeJsonl({{kTenant}, std::nullopt, std::nullopt},
                                   [&](QByteArray& line) { lines.append(line); });
    }

    // Drops the summary and keeps the message of the FormatError, because the corruption code that
    // the tests compare is carried in that message.
    QString refusal()
    {
        return thrownMessage<FormatError>([&] { exportAll(); });
    }

    // Members are destroyed in reverse order: the database handle is released first, then the
    // factory, and the directory is removed last. Moving dir below db would remove the directory
    // while this fixture still holds the database.
    QTemporaryDir dir;
    DatabaseFactory factory;
    std::shared_ptr<Database> db;
    QList<QByteArray> lines;
};

TEST_F(ClinicalResourceJsonLines, EveryRowBecomesItsCanonicalEnvelopeTombstonesAndUnknownSchemasIncluded)
{
    // A live finding with references; the tombstone of an operatory that the validators would
    // refuse if they were asked (its event is not an archive); a finding of a schema version
    // this build does not read.
    const JsonObject live = with(finding(QStringLiteral("res-a")), {{"reference_ids", JsonArray{"ref-1", "ref-2"}}});
    const JsonObject tombstone = with(operatory(QStringLiteral("res-b"), {{"id", "Chair-1"}}), {{"deleted_at", kStamp}});
    const JsonObject future = with(finding(QStringLiteral("res-c")), {{"schema_version", 2}});
    // Checks the premise of the tombstone case: if the validators admitted this document, its
    // export would not show that deleted rows bypass them.
    ASSERT_NE(answer(&DentalClinicalResourceReaders::validateDecoded, tombstone), u"admitted");
    for (const JsonObject& doc : {live, tombstone, future})
        insert(clinical_resource_test::rowOf(doc));

    const ClinicalResourcePlainExportSummary summary = exportAll();
    ASSERT_EQ(lines.size(), 3);
    // The expected bytes are encoded from the source document, not from the stored row, so the
    // split into columns and the rebuilding must lose nothing.
    EXPECT_EQ(lines[0], SyncCanonicalJson::encodeUtf8(live) + '\n');
    EXPECT_TRUE(lines[0].contains("\"reference_ids\":[\"ref-1\",\"ref-2\"]"));
    EXPECT_EQ(lines[1], SyncCanonicalJson::encodeUtf8(tombstone) + '\n');
    EXPECT_EQ(lines[2], SyncCanonicalJson::encodeUtf8(future) + '\n');
    // The tombstone and the unknown version are counted among the three exported rows, not in
    // addition to them. The future row also accounts for the single warning, and neither counts as
    // malformed.
    EXPECT_EQ(summary.exportedRowCount, 3);
    EXPECT_EQ(summary.tombstoneCount, 1);
    EXPECT_EQ(summary.unknownRowCount, 1);
    EXPECT_EQ(summary.warningCount, 1);
    EXPECT_EQ(summary.malformedRowCount, 0);
}

TEST_F(ClinicalResourceJsonLines, ALiveRowTheDentalModuleValidatorsRefuseStopsTheExportWithTheirCode)
{
    // The payload of the tombstone in the test above, this time without deleted_at: being live is
    // what turns an exported row into a refusal.
    const JsonObject chair = operatory(QStringLiteral("res-a"), {{"id", "Chair-1"}});
    // The general decoding accepts the document, so the refusal below must come from the dental
    // module validators.
    ASSERT_EQ(kindOf(chair), u"supported");
    insert(clinical_resource_test::rowOf(chair));
    EXPECT_EQ(refusal(), u"clinical_resource_export_corrupt:dental_operatory_fields_invalid");
}

TEST_F(ClinicalResourceJsonLines, AStoredJsonColumnOutsideItsBoundsOrNotCanonicalStopsTheExportWithItsCode)
{
    // The depth counts the lists alone. Inside an object, nested(16) makes 17 levels; as a bare
    // reference list it takes nested(17) to get there.
    const auto nested = [](int depth) { return QString(depth, u'[') + QString(depth, u']'); };
    // The 36,000 elements, or just the 35,991 commas between them, exceed 32,768, while the text
    // stays far below 262,144 bytes. Only the token bound can refuse it.
    const auto manyTokens = [] {  // 36,000 list elements in collections of 4,000, about 72 KB
        QStringList members;
        for (int i = 0; i < 9; ++i)
            members << QStringLiteral("\"a%1\":[").arg(i) + QStringLiteral("0,").repeated(3'999) + QStringLiteral("0]");
        return QStringLiteral("{") + members.join(u',') + QStringLiteral("}");
    };
    // Together 300,000 bytes, over the limit of 262,144, with each string short of the 65,537
    // bytes that another case refuses.
    const auto oversized = [] {  // five strings of 60,000 bytes each
        QStringList members;
        for (const char* key : {"a", "b", "c", "d", "e"})
            members << QStringLiteral("\"%1\":\"%2\"").arg(QLatin1String(key), QString(60'000, u'x'));
        return QStringLiteral("{") + members.join(u',') + QStringLiteral("}");
    };
    QString spaced = clinical_resource_test::rowOf(finding(QStringLiteral("res-a")))
                         .value(QStringLiteral("payload_json"))
                         .json()
                         .toString();
    // Only the first colon is changed. The JSON still has the same value, so nothing but its
    // spelling can be refused.
    spaced.replace(spaced.indexOf(u':'), 1, QStringLiteral(": "));

    struct Case {
        const char* name;
        const char* column;
        QString text;
        const char* code;
    };
    // Text that doesn't parse, has the wrong outer type or exceeds a bound is "invalid"; text that
    // parses but isn't spelled canonically is "noncanonical". A repeated member belongs to the
    // second group.
    const Case cases[] = {
        {"a space after a colon", "payload_json", spaced, "payload_json_noncanonical"},
        {"a repeated member", "payload_json", QStringLiteral("{\"a\":1,\"a\":1}"), "payload_json_noncanonical"},
        {"a list", "payload_json", QStringLiteral("[1]"), "payload_json_invalid"},
        {"not JSON", "payload_json", QStringLiteral("{\"a\":"), "payload_json_invalid"},
        {"17 levels", "payload_json", QStringLiteral("{\"a\":") + nested(16) + QStringLiteral("}"), "payload_json_invalid"},
        {"a string of 65,537 bytes", "payload_json",
         QStringLiteral("{\"note\":\"") + QString(65'537, u'x') + QStringLiteral("\"}"), "payload_json_invalid"},
        {"more than 32,768 structural tokens", "payload_json", manyTokens(), "payload_json_invalid"},
        {"more than 262,144 bytes", "payload_json", oversized(), "payload_json_invalid"},
        {"references with a space", "reference_ids_json", QStringLiteral("[ \"ref-1\"]"), "reference_ids_json_noncanonical"},
        {"references as an object", "reference_ids_json", QStringLiteral("{}"), "reference_ids_json_invalid"},
        {"references of 17 levels", "reference_ids_json", nested(17), "reference_ids_json_invalid"},
        {"references that are not JSON", "reference_ids_json", QStringLiteral("[\"ref-1\""), "reference_ids_json_invalid"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case's bad row has the same id and would stop the export with its own code,
        // so the table is emptied first.
        db->execute(QStringLiteral("DELETE FROM clinical_resources"));
        SyncStoredRow row = clinical_resource_test::rowOf(finding(QStringLiteral("res-a")));
        // Replaces one column of an otherwise good row, so the code reported can only concern that
        // column.
        row.insert(QString::fromLatin1(k.column), k.text);
        insert(row);
        EXPECT_EQ(refusal(), QStringLiteral("clinical_resource_export_corrupt:") + QLatin1String(k.code));
        EXPECT_TRUE(lines.isEmpty());
    }
}

}  // namespace resourcelines
