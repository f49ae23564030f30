/*
 * Checks how exported JSON lines are projected into the dental tables, the warning list and the
 * media references, and how the referenced files are then fetched and verified. Most tests build
 * lines with line(), pass them to projectJsonlStream() and look at the returned bundle through
 * file() and reasons(). The media test hands the same bundle on to resolveMediaToSink(), whose
 * three callbacks are a guard that may throw, a reader and a sink. Resolution returns its own
 * files and warnings, with the media outcome filled into the images table. The specialty columns
 * and cells are also tested directly, without a bundle.
 */
#include "runtime/state_error.h"
#include "services/plain_export/dental_plain_export.h"
#include "services/plain_export/dental_specialty_plain_export.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "runtime/json_reader.h"
#include "utils/value_text.h"

#include <QMap>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Hashes before encoding: the result is the SHA-256 digest in lower-case hex, not the bytes
// themselves. It serves both for the sha256 values in payloads and for the expected archive names,
// which are digests of resource ids.
QString hex(const QByteArray& bytes) { return QString::fromLatin1(CryptoPrimitives::sha256(bytes).toHex()); }

// Patient, schema version and recording time are fixed, so expected rows can spell them out. The
// line is canonical JSON without a final newline, as projectJsonlStream() takes a list of separate
// lines.
QByteArray line(const QString& id, const QString& module, const QString& schema, const QString& eventKind,
                const JsonObject& payload, const QString& deletedAt = QString(), bool withPayload = true)
{
    JsonObject o{{QStringLiteral("id"), id},
                 {QStringLiteral("module_id"), module},
                 {QStringLiteral("schema_name"), schema},
                 {QStringLiteral("schema_version"), 1},
                 {QStringLiteral("event_kind"), eventKind},
                 {QStringLiteral("patient_id"), "P123"},
                 {QStringLiteral("recorded_at"), "2028-01-31T05:00:00.000Z"}};
    // Without a payload the member is left out entirely, which is a different input from an empty
    // object: u1 below is reported as malformed for it.
    if (withPayload)
        o.insert(QStringLiteral("payload"), payload);
    // An empty deletedAt means a live record, and the member is then absent instead of blank.
    if (!deletedAt.isEmpty())
        o.insert(QStringLiteral("deleted_at"), deletedAt);
    return SyncCanonicalJson::encodeUtf8(o);
}

// The marker keeps a table that isn't in the bundle apart from one whose text is empty, and shows
// up plainly in a failed comparison.
QString file(const DentalPlainExportBundle& b, const QString& name)
{
    for (const auto& f : b.files)
        if (f.first == name)
            return f.second;
    return QStringLiteral("<absent>");
}

// Gives "resource:reason:schema" per warning, with "-" where no schema is known, as for a line
// that isn't JSON. The order is kept, so the expected lists also pin how the warnings are sorted.
QStringList reasons(const QList<DentalPlainExportWarning>& warnings)
{
    QStringList out;
    for (const DentalPlainExportWarning& w : warnings)
        out << w.resourceId + u':' + w.reason + u':' + w.schemaName.value_or(QStringLiteral("-"));
    return out;
}

// The length of 20 is given explicitly, and 30 repeats make 600 bytes. Only the start resembles a
// PNG: the media checks under test compare length and digest, so no decodable picture is needed.
const QByteArray kImage = QByteArray("\x89PNG dental bitewing", 20).repeated(30);

// Size and digest are computed from the bytes passed in, so a reader that returns the same bytes
// satisfies both checks. Teeth are listed as 36, 16 on purpose, since the cell is expected as
// "16|36". The capture time falls on the 30th in UTC, whereas the date cell expected below is the
// 31st.
JsonObject imagePayload(const QByteArray& bytes)
{
    return JsonObject{{QStringLiteral("media_relative_reference"), "CLINIC7/P123/2028-01-31/dental_images/a.png"},
                      {QStringLiteral("mime_type"), "image/png"},
                      {QStringLiteral("byte_size"), std::int64_t(bytes.size())},
                      {QStringLiteral("width"), 640},
                      {QStringLiteral("height"), 480},
                      {QStringLiteral("sha256"), hex(bytes)},
                      {QStringLiteral("source_view"), "bitewing"},
                      {QStringLiteral("acquisition_source"), "camera"},
                      {QStringLiteral("captured_at"), "2028-01-30T20:00:00.000Z"},
                      {QStringLiteral("teeth"), JsonArray{JsonValue(36), JsonValue(16)}},
                      {QStringLiteral("display_name"), "Left bitewing"}};
}

TEST(DentalPlainExport, AnEmptyInputGivesEveryTableWithItsHeaderAndEmptyLists)
{
    const DentalPlainExportBundle b = DentalPlainExport::projectJsonlStream({});
    // Twelve CSV tables and two JSON files are there even without input, so a reader of the export
    // can rely on a fixed set of names in a fixed order.
    ASSERT_EQ(b.files.size(), 14);
    QStringList names;
    for (const auto& f : b.files)
        names << f.first;
    EXPECT_EQ(names, (QStringList{"dental_findings.csv", "dental_plan_items.csv", "dental_procedures.csv", "dental_images.csv",
                                  "dental_lab_cases.csv", "dental_implants.csv", "dental_endodontic.csv",
                                  "dental_prosthodontic.csv", "dental_paediatric.csv", "dental_surgical.csv",
                                  "dental_pathology.csv", "dental_orthodontic.csv", "dental_dicom_originals.json",
                                  "dental_export_warnings.json"}));
    // The whole file equals its header, with no line end after it. Each row is therefore preceded
    // by CRLF, which is why the tests below count "\r\n" to get the number of rows.
    EXPECT_EQ(file(b, "dental_procedures.csv"), QStringLiteral("resource_id,patient_id,procedure_id,event_kind,tooth_fdi,"
                                                               "clinician_id,performed_at,references_event_id,recorded_at,"
                                                               "deleted_at"));
    // Without entries the JSON files still carry their format name and version, and an empty list
    // in place of a missing one.
    EXPECT_EQ(file(b, "dental_export_warnings.json"),
              QStringLiteral("{\"format\":\"halvyra.dental-export-warnings\",\"format_version\":1,\"warnings\":[]}"));
    EXPECT_EQ(file(b, "dental_dicom_originals.json"),
              QStringLiteral("{\"format\":\"halvyra.dental-dicom-originals\",\"format_version\":1,\"originals\":[]}"));
}

TEST(DentalPlainExport, LinesBecomeRowsOrWarningsNeverFailures)
{
    // Good, deleted, foreign and broken lines are mixed in one stream to show that none of them
    // disturbs its neighbours. Lines are numbered from 1 and the blank one counts, so the text
    // that isn't JSON is reported as line-7. The blank line itself, the plan event without an item
    // and the module that isn't dental leave neither row nor warning.
    const QList<QByteArray> lines{
        line("f1", "dental.core", "dental.finding_event.v1", "recorded",
             {{"tooth_fdi", 16}, {"finding_kind", "caries_suspected"}, {"surfaces", JsonArray{"M", "O"}},
              {"note", "=SUM(A1)"}}),
        line("f2", "dental.core", "dental.finding_event.v1", "recorded", {{"tooth_fdi", 11}}, "2028-02-01T00:00:00Z"),
        line("p1", "dental.core", "dental.plan_event.v1", "proposed",
             {{"plan_id", "plan-1"}, {"item_id", "i1"}, {"fee_paise", std::int64_t(12345678)}, {"discount_paise", -2500},
              {"decision", "patient_declined"}}),
        line("p2", "dental.core", "dental.plan_event.v1", "proposed", {{"plan_id", "plan-1"}}),  // no item: nothing
        QByteArray(),                                                                            // blank line 5
        line("x1", "dental.periodontal", "dental.perio_chart.v1", "recorded", {}),
        QByteArray("not json"),  // line 7
        line("o1", "clinic.other", "other.v1", "recorded", {}),  // not dental: nothing
        line("u1", "dental.core", "dental.mystery.v1", "recorded", {}, "2028-02-01T00:00:00Z", false),  // deleted, unknown
        line("s1", "dental.core", "dental.plan_snapshot.v1", "generated",
             {{"pdf_media_relative_reference", "CLINIC7/P123/2028-01-31/documents/plan.PDF"},
              {"pdf_sha256", hex("pdf")},
              {"pdf_byte_size", 3}}),
        line("s2", "dental.core", "dental.plan_snapshot.v1", "corrected",
             {{"pdf_media_relative_reference", "a.pdf"}, {"pdf_sha256", hex("pdf")}, {"pdf_byte_size", 3}}),
        line("s3", "dental.core", "dental.plan_snapshot.v1", "generated", {}),
        line("e1", "dental.endodontic", "dental.endodontic_event.v1", "recorded",
             {{"tooth", 36},
              {"type", "root_canal"},
              {"canals", JsonArray{JsonObject{{"canal_id", "MB"}, {"working_length_tenths_mm", 180}},
                                   JsonObject{{"working_length_tenths_mm", 215}, {"master_apical_file", "25/.06"}}, 7}},
              {"links", JsonArray{JsonObject{{"type", "finding"}, {"resource_id", "f1"}}, 4}}}),
        line("g1", "dental.surgery_pathology", "dental.surgical_event.v1", "recorded", {}, "2028-02-02T00:00:00Z"),
        line("g2", "dental.other_module", "dental.surgical_event.v1", "recorded", {}),
        line("i1", "dental.imaging_advanced", "dental.imaging_instance.v1", "recorded", {}),
    };
    const DentalPlainExportBundle b = DentalPlainExport::projectJsonlStream(lines);

    // In f1's row the surfaces are joined with "|", the code caries_suspected is followed by a
    // readable label, and the note starting with "=" gets a leading apostrophe so that a
    // spreadsheet shows it as text.
    const QString findings = file(b, "dental_findings.csv");
    EXPECT_EQ(findings.count(QStringLiteral("\r\n")), 1) << "the deleted finding is not a row";
    EXPECT_TRUE(findings.endsWith(QStringLiteral("\r\nf1,P123,recorded,16,caries_suspected,Caries Suspected,M|O,'=SUM(A1),,"
                                                 "2028-01-31T05:00:00.000Z,")));
    // The fee of 12345678 paise appears raw and as rupees; the formatted cell is quoted because it
    // contains a comma. The discount of -2500 starts with a minus sign, so both of its cells get
    // the apostrophe too.
    const QString plan = file(b, "dental_plan_items.csv");
    EXPECT_EQ(plan.count(QStringLiteral("\r\n")), 1);
    EXPECT_TRUE(plan.contains(QStringLiteral(",12345678,\"\u20b9123,456.78\",'-2500,'-\u20b925.00,patient_declined,"
                                             "Patient Declined,")));
    // Lengths are stored in tenths of a millimetre: 180 becomes 18.0mm and 215 becomes 21.5mm. A
    // canal without an id is shown as "?", and list entries that aren't objects, here 7 and 4, are
    // skipped without costing the event its row.
    const QString endo = file(b, "dental_endodontic.csv");
    EXPECT_TRUE(endo.contains(QStringLiteral("e1,P123,,recorded,root_canal,Root Canal,,36,")));
    EXPECT_TRUE(endo.contains(QStringLiteral(",MB 18.0mm|? 21.5mm 25/.06,,,finding:f1,")));
    // Deletion is treated differently from the findings table: g1 stays, and its deletion time
    // fills the last column. g2 names the same schema under another module and ends up as a
    // warning instead.
    const QString surgical = file(b, "dental_surgical.csv");
    EXPECT_EQ(surgical.count(QStringLiteral("\r\n")), 1) << "a deleted specialty event keeps its row; another module's does not count";
    EXPECT_TRUE(surgical.endsWith(QStringLiteral("2028-02-02T00:00:00Z")));

    // Sorted by resource id, not by input position: x1 comes before line-7 in the stream but last
    // here. The deleted finding f2 is not reported, while u1, deleted as well but without a
    // payload, is. A snapshot with no PDF metadata has its own reason, apart from a malformed one.
    EXPECT_EQ(reasons(b.warnings),
              (QStringList{"g2:unsupported_schema_or_version:dental.surgical_event.v1",
                           "i1:unsupported_schema_or_version:dental.imaging_instance.v1",
                           "line-7:projection_malformed:-", "s2:projection_malformed:dental.plan_snapshot.v1",
                           "s3:snapshot_pdf_metadata_missing:dental.plan_snapshot.v1",
                           "u1:projection_malformed:dental.mystery.v1",
                           "x1:unsupported_schema_or_version:dental.perio_chart.v1"}));
    // Of the three snapshots only s1 yields a reference. Its archive name is the digest of the
    // resource id with a lower-case extension, although the stored path ends in ".PDF", so nothing
    // of the stored name reaches the archive.
    ASSERT_EQ(b.media.size(), 1);
    EXPECT_TRUE(b.media[0].kind == DentalPlainMediaKind::planPdf);
    EXPECT_EQ(b.media[0].archivePath, QStringLiteral("dental_media/plan_pdfs/") + hex("s1") + QStringLiteral(".pdf"));
}

// Amounts are in paise, and digits are grouped in threes throughout, not in the Indian pattern:
// 12345678 gives 123,456.78 and not 1,23,456.78. Below one rupee the zeros are filled in, so 5
// gives 0.05.
TEST(DentalPlainExport, InrCellsGroupByThousands)
{
    EXPECT_EQ(DentalPlainExport::formatInr(12345678), QStringLiteral("\u20b9123,456.78"));
    EXPECT_EQ(DentalPlainExport::formatInr(5), QStringLiteral("\u20b90.05"));
    EXPECT_EQ(DentalPlainExport::formatInr(-2500), QStringLiteral("-\u20b925.00"));
    // The smallest 64-bit value has no positive counterpart in the same type. Formatting must not
    // simply negate it, since signed overflow is undefined.
    EXPECT_EQ(DentalPlainExport::formatInr(std::numeric_limits<std::int64_t>::min()),
              QStringLiteral("-\u20b992,233,720,368,547,758.08"));
}

TEST(DentalPlainExport, OnlyExactMediaFilesAreIncludedAndEveryOtherOneIsDisclosed)
{
    const QByteArray pdf("plan pdf bytes");
    JsonObject shortPdf{{"pdf_media_relative_reference", "CLINIC7/P123/2028-01-31/documents/short.pdf"},
                        {"pdf_sha256", hex(pdf)},
                        {"pdf_byte_size", std::int64_t(pdf.size())}};
    // Only the declared size is large. The limit has to be applied to the metadata, before a read
    // is attempted.
    JsonObject bigPdf{{"pdf_media_relative_reference", "CLINIC7/P123/2028-01-31/documents/big.pdf"},
                      {"pdf_sha256", hex(pdf)},
                      {"pdf_byte_size", std::int64_t(300'000'000)}};
    // One line per outcome: an exact file, a corrected record, a changed byte, a missing file, a
    // file one byte short and one declared too large.
    const QList<QByteArray> lines{
        line("img-ok", "dental.core", "dental.image_metadata.v1", "filed", imagePayload(kImage)),
        line("img-draft", "dental.core", "dental.image_metadata.v1", "corrected", imagePayload(kImage)),
        line("img-altered", "dental.core", "dental.image_metadata.v1", "filed", imagePayload(kImage)),
        line("img-gone", "dental.core", "dental.image_metadata.v1", "filed", imagePayload(kImage)),
        line("pdf-short", "dental.core", "dental.plan_snapshot.v1", "generated", shortPdf),
        line("pdf-big", "dental.core", "dental.plan_snapshot.v1", "generated", bigPdf),
    };
    const DentalPlainExportBundle b = DentalPlainExport::projectJsonlStream(lines);
    // Six lines but five references: img-draft has the event kind "corrected" and gives none,
    // though it keeps its row in the images table.
    ASSERT_EQ(b.media.size(), 5);
    QStringList read;
    // Keeps a copy of what the sink receives, keyed by archive path, so the bytes can be compared
    // after the call has returned.
    QMap<QString, QByteArray> written;
    const DentalPlainResolvedMetadata r = DentalPlainExport::resolveMediaToSink(
        b, [](SecureBuffer*) {},
        [&](const DentalPlainMediaReference& ref) -> std::optional<SecureBuffer> {
            read << ref.resourceId;
            // An empty optional is how the reader says that a file can't be had; the resolver
            // turns it into a warning and goes on to the next reference.
            if (ref.resourceId == QLatin1String("img-gone"))
                return std::nullopt;
            if (ref.resourceId == QLatin1String("img-altered")) {
                QByteArray altered = kImage;
                // Overwrites the "G" and keeps the length at 600 bytes, so the length check passes
                // and only the digest can reveal the change. The write detaches the copy, leaving
                // kImage as it was.
                altered[3] = 'X';
                return SecureBuffer(altered);
            }
            // 13 bytes against a declared 14. The digest would differ as well, so the expected
            // reason shows that the length is judged first.
            if (ref.resourceId == QLatin1String("pdf-short"))
                return SecureBuffer(pdf.chopped(1));
            return SecureBuffer(kImage);
        },
        [&](const QString& path, SecureBuffer& bytes) { written.insert(path, QByteArray(bytes.constChars(), qsizetype(bytes.size()))); });
    // Reads follow the order of the input lines, and pdf-big is missing from them because its
    // declared size already ruled it out.
    EXPECT_EQ(read, (QStringList{"img-ok", "img-altered", "img-gone", "pdf-short"})) << "an oversized file is never read";
    ASSERT_EQ(written.size(), 1);
    EXPECT_EQ(written.firstKey(), QStringLiteral("dental_media/images/") + hex("img-ok") + QStringLiteral(".png"));
    EXPECT_EQ(written.first(), kImage);
    EXPECT_EQ(r.includedMediaCount, 1);
    // Sorted by resource id again, not by reading order. img-draft isn't among them: its row says
    // not_resolved, but no warning is raised for it.
    EXPECT_EQ(reasons(r.warnings), (QStringList{"img-altered:media_hash_mismatch:dental.image_metadata.v1",
                                                "img-gone:media_unavailable_or_unreadable:dental.image_metadata.v1",
                                                "pdf-big:media_size_limit:dental.plan_snapshot.v1",
                                                "pdf-short:media_length_mismatch:dental.plan_snapshot.v1"}));
    // Taken from the resolution result, not from the bundle, because the outcome of each file is
    // known only after resolving.
    QString images;
    for (const auto& f : r.files)
        if (f.first == DentalPlainExport::kImagesFile)
            images = f.second;
    // The cell reasons are shorter than those of the warnings: hash_mismatch here,
    // media_hash_mismatch there. An included file leaves its reason cell empty.
    EXPECT_TRUE(images.contains(QStringLiteral("img-ok,P123,filed,Left bitewing,bitewing,camera,16|36,2028-01-31,image/png,")));
    EXPECT_TRUE(images.contains(QStringLiteral(".png,included,,")));
    EXPECT_TRUE(images.contains(QStringLiteral("img-draft,P123,corrected,")));
    EXPECT_TRUE(images.contains(QStringLiteral(".png,missing,not_resolved,")));
    EXPECT_TRUE(images.contains(QStringLiteral(".png,missing,hash_mismatch,")));
    // Resolving adds no table and drops none, so the result can take the place of the bundle's
    // files.
    EXPECT_EQ(r.files.size(), b.files.size());

    // A sign-out while the files are fetched stops the resolution with nothing written after it.
    int checks = 0;
    // The first resolution left img-ok's file in the map; without clearing it the final check
    // would fail regardless of the second run.
    written.clear();
    EXPECT_THROW(DentalPlainExport::resolveMediaToSink(
                     b,
                     [&](SecureBuffer* wipe) {
                         // Lets two checks pass and throws at the third. The buffer pointer may be
                         // null, so it is cleared only when given. The StateError has to reach the
                         // caller and must not end up as a per-file warning.
                         if (++checks > 2) {
                             if (wipe)
                                 wipe->clear();
                             throw StateError(QStringLiteral("sensitive_memory_invalidated"));
                         }
                     },
                     [&](const DentalPlainMediaReference&) { return std::optional<SecureBuffer>(SecureBuffer(kImage)); },
                     [&](const QString& path, SecureBuffer&) { written.insert(path, {}); }),
                 StateError);
    // The first reference, img-ok, would now be read correctly and written. An empty map thus
    // requires the resolver to run the guard at least three times before its first write; fewer
    // checks would let that file out.
    EXPECT_TRUE(written.isEmpty());
}

TEST(DentalSpecialtyPlainExport, SchemasAndCells)
{
    // Module and schema name are matched as a pair. The same module maps to two tables depending
    // on the schema, and a known schema under the wrong module gives no result.
    EXPECT_TRUE(DentalSpecialtyPlainExport::tryParse("dental.surgery_pathology", "dental.surgical_event.v1")
                == DentalSpecialtyExportSchema::surgical);
    EXPECT_TRUE(DentalSpecialtyPlainExport::tryParse("dental.surgery_pathology", "dental.pathology_case_event.v1")
                == DentalSpecialtyExportSchema::pathology);
    EXPECT_FALSE(DentalSpecialtyPlainExport::tryParse("dental.lab", "dental.surgical_event.v1"));
    EXPECT_FALSE(DentalSpecialtyPlainExport::columns(DentalSpecialtyExportSchema::lab).contains("note"));
    // Every specialty table starts and ends with the same columns; only the middle differs. A new
    // schema that breaks this frame fails here.
    for (DentalSpecialtyExportSchema s : DentalSpecialtyPlainExport::schemas()) {
        const QStringList& c = DentalSpecialtyPlainExport::columns(s);
        EXPECT_EQ(c.mid(0, 2), (QStringList{"resource_id", "patient_id"}));
        EXPECT_EQ(c.mid(c.size() - 4), (QStringList{"audited_reason", "links", "recorded_at", "deleted_at"}));
    }
    const QList<JsonValue> row = DentalSpecialtyPlainExport::row(DentalSpecialtyExportSchema::orthodontic, "", "recorded", "P1",
                                                                 {{"teeth", JsonArray{11, 21}}, {"type", "aligner_stage"}},
                                                                 "t", "r1");
    // Cells are addressed by column position, so inserting a column before these shifts them.
    // Position 5 holds the readable label of the type and position 7 the joined teeth, as in the
    // endodontic row checked earlier.
    EXPECT_EQ(ValueText::of(row.at(5)), QStringLiteral("Aligner Stage"));
    EXPECT_EQ(ValueText::of(row.at(7)), QStringLiteral("11|21"));
}

}  // namespace
