/*
 * Projects JSON Lines of clinical records into dental CSV and JSON files plus a list of media to
 * pack. Lines go in one at a time through addLine, which routes each to a row list, a media
 * reference, a warning or nothing; finish then folds the collected imaging records and renders the
 * files, so it must come after the last line. At that point media is listed but unread.
 * resolveMediaToSink takes the finished bundle, reads, verifies and writes each media file, and
 * renders again the files that report availability. A bad line or unreadable media file becomes a
 * warning and the run goes on, while the input size limit, a failing writer or a failing
 * generation check ends it.
 */
#include "services/plain_export/dental_plain_export.h"

#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "services/clinical_resources/clinical_resource_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/dental/dental_image_metadata.h"
#include "services/dental/imaging/imaging_resource_admission.h"
#include "services/plain_export/imaging_history.h"
#include "services/security/crypto_primitives.h"
#include "services/sync/sync_canonical_json.h"
#include "utils/value_text.h"

#include <QRegularExpression>
#include <algorithm>

// resolveMediaToSink recognises these three files by name and renders them again once the media
// outcome is known; files under other names pass through as finish made them.
const QString DentalPlainExport::kWarningsFile = QStringLiteral("dental_export_warnings.json");
const QString DentalPlainExport::kOriginalsFile = QStringLiteral("dental_dicom_originals.json");
const QString DentalPlainExport::kImagesFile = QStringLiteral("dental_images.csv");

namespace {

const QString kFindingsFile = QStringLiteral("dental_findings.csv");
const QString kPlanItemsFile = QStringLiteral("dental_plan_items.csv");
const QString kProceduresFile = QStringLiteral("dental_procedures.csv");

// Splits on bare commas without trimming, so the column literals must hold no spaces around names.
QStringList columnList(const char* text) { return QString::fromLatin1(text).split(QLatin1Char(',')); }

// The order here must match the order in which addObject appends cells: csv joins whatever cells
// it is given and does not compare a row's width with the header. Adding a column means changing
// both places. The same holds for the other column lists.
const QStringList& findingColumns()
{
    static const QStringList c = columnList("resource_id,patient_id,event_kind,tooth_fdi,finding_kind,finding_label,surfaces,"
                                            "note,references_event_id,recorded_at,deleted_at");
    return c;
}
const QStringList& planItemColumns()
{
    static const QStringList c = columnList(
        "resource_id,patient_id,plan_id,item_id,event_kind,procedure_code,procedure_name,tooth_fdi,surfaces,fee_paise,"
        "fee_inr,discount_paise,discount_inr,decision,decision_label,linked_resource_id,references_event_id,recorded_at,"
        "deleted_at");
    return c;
}
const QStringList& procedureColumns()
{
    static const QStringList c = columnList("resource_id,patient_id,procedure_id,event_kind,tooth_fdi,clinician_id,"
                                            "performed_at,references_event_id,recorded_at,deleted_at");
    return c;
}

// Thrown inside one line: the line becomes a "projection_malformed" warning.
struct Malformed {};

// An empty string passes; a value that is not a string abandons the line through Malformed, which
// addLine turns into a warning.
const QString& requireText(const JsonObject& o, const char* key)
{
    const QString* text = o.value(QLatin1String(key)).stringPtr();
    if (!text)
        throw Malformed{};
    return *text;
}

// The lenient counterpart of requireText: null gives an empty string and a non-string value gives
// its text form, so these fields cannot reject a line by their type. addObject relies on this when
// it reads an empty deleted_at as "not deleted".
QString textForm(const JsonObject& o, const char* key)
{
    const JsonValue& v = o.value(QLatin1String(key));
    return v.isNull() ? QString() : ValueText::of(v);
}

// Gives lowercase hex, the form in which media digests are compared in resolveMediaToSink.
QString sha256Hex(QByteArrayView bytes) { return QString::fromLatin1(CryptoPrimitives::sha256(bytes).toHex()); }

// Archive names are built from this digest and not from the id itself, so their length and
// characters stay the same whatever the id contains, and the same id leads to the same name.
QString idDigest(const QString& id) { return sha256Hex(id.toUtf8()); }

// Anything but an integer gives an empty cell, so an absent fee is not shown as a zero amount.
QString inrCell(const JsonValue& paise)
{
    return paise.isInteger() ? DentalPlainExport::formatInr(paise.toInteger()) : QString();
}

// Supplies the schema name for media warnings, where only the reference is at hand and not the
// line it came from. There is no default case, so a compiler that checks enum switches can point
// here when a kind is added.
QString schemaOf(DentalPlainMediaKind kind)
{
    switch (kind) {
    case DentalPlainMediaKind::dentalImage: return QStringLiteral("dental.image_metadata.v1");
    case DentalPlainMediaKind::planPdf: return QStringLiteral("dental.plan_snapshot.v1");
    case DentalPlainMediaKind::dicomOriginal: return QStringLiteral("dental.imaging_instance.v1");
    }
    return QString();
}

// Consulted only for deleted dental.core lines. It must list the same schemas as the branches in
// addObject: one with a branch there but missing here would have its deleted lines projected as
// rows.
bool isKnownCoreSchema(const QString& schema)
{
    return schema == QLatin1String("dental.finding_event.v1") || schema == QLatin1String("dental.plan_event.v1")
           || schema == QLatin1String("dental.plan_snapshot.v1") || schema == QLatin1String("dental.procedure_event.v1")
           || schema == QLatin1String("dental.image_metadata.v1");
}

void wipe(SecureBuffer* bytes)
{
    if (bytes)
        bytes->clear();
}

}  // namespace

JsonObject DentalPlainExportWarning::toJson() const
{
    // schema_name is left out, not written as null, when the line failed before its schema was
    // read.
    JsonObject o{{QStringLiteral("resource_id"), resourceId}, {QStringLiteral("reason"), reason}};
    if (schemaName)
        o.insert(QStringLiteral("schema_name"), *schemaName);
    return o;
}

const QStringList& DentalPlainExport::imageColumns()
{
    static const QStringList c = columnList(
        "resource_id,patient_id,event_kind,display_name,view_type,acquisition_source,teeth_fdi,capture_date,mime_type,"
        "byte_size,width,height,sha256,archive_path,availability,missing_reason,recorded_at,deleted_at");
    return c;
}

// One row list per specialty schema. addObject indexes them by the enum value and finish by
// position in schemas(), so the two orders must agree.
DentalPlainExport::DentalPlainExport() { _specialty.resize(DentalSpecialtyPlainExport::schemas().size()); }

// Spreadsheet programs may run a cell that starts with one of these characters as a formula; a
// leading apostrophe makes it text, so "=1+1" becomes "'=1+1". The rule looks only at the text, so
// a negative amount such as "-₹0.05" gets the apostrophe too.
QString DentalPlainExport::safeCell(const JsonValue& value)
{
    const QString text = ValueText::of(value);
    if (!text.isEmpty()) {
        const QChar first = text.at(0);
        if (first == u'=' || first == u'+' || first == u'-' || first == u'@' || first == u'\t' || first == u'\r')
            return QLatin1Char('\'') + text;
    }
    return text;
}

QString DentalPlainExport::csv(const QStringList& header, const QList<QList<JsonValue>>& rows)
{
    // Quotes a field that holds a separator, line break or quote, or has a space at either end,
    // and doubles the inner quotes: a"b becomes "a""b".
    auto field = [](const QString& text) {
        const bool quote = text.contains(u',') || text.contains(u'\r') || text.contains(u'\n') || text.contains(u'"')
                           || text.startsWith(u' ') || text.endsWith(u' ');
        if (!quote)
            return text;
        QString escaped = text;
        escaped.replace(QStringLiteral("\""), QStringLiteral("\"\""));
        return QLatin1Char('"') + escaped + QLatin1Char('"');
    };
    QStringList lines;
    QStringList cells;
    // safeCell has to run before field: once a cell is quoted its first character is the quote
    // mark, and the formula check would no longer see what follows. "=A,B" becomes "'=A,B" and is
    // then wrapped in quotes for its comma.
    for (const QString& name : header)
        cells << field(safeCell(JsonValue(name)));
    lines << cells.join(u',');
    for (const QList<JsonValue>& row : rows) {
        cells.clear();
        for (const JsonValue& value : row)
            cells << field(safeCell(value));
        lines << cells.join(u',');
    }
    // Lines are joined, not terminated, so the last one has no line end, and a file without rows
    // consists of its header alone.
    return lines.join(QStringLiteral("\r\n"));
}

// Works on the magnitude and puts the sign back at the end, so amounts between -1 and 0 rupees
// keep theirs: -5 paise gives rupees "0" and rest "05", hence "-₹0.05".
QString DentalPlainExport::formatInr(std::int64_t paise)
{
    // The magnitude without overflow at the lowest value.
    const std::uint64_t magnitude = paise < 0 ? std::uint64_t(0) - std::uint64_t(paise) : std::uint64_t(paise);
    QString rupees = QString::number(magnitude / 100);
    // Inserts separators from the right, so positions still to be visited do not shift. 123456
    // paise gives "1234", a comma at position 1 and "₹1,234.56"; for "123" the position starts at
    // 0 and the loop adds nothing, which avoids a leading comma.
    for (qsizetype at = rupees.size() - 3; at > 0; at -= 3)
        rupees.insert(at, u',');
    const QString rest = QStringLiteral("%1").arg(magnitude % 100, 2, 10, QLatin1Char('0'));
    return (paise < 0 ? QStringLiteral("-") : QString()) + QStringLiteral("\u20b9") + rupees + QLatin1Char('.') + rest;
}

// Orders by id, then reason, with ties kept in insertion order, so the warnings file does not
// depend on when a warning was raised. Ids compare as text: "line-10" comes before "line-9".
void DentalPlainExport::sortWarnings(QList<DentalPlainExportWarning>& warnings)
{
    std::stable_sort(warnings.begin(), warnings.end(), [](const DentalPlainExportWarning& a, const DentalPlainExportWarning& b) {
        if (a.resourceId != b.resourceId)
            return a.resourceId < b.resourceId;
        return a.reason < b.reason;
    });
}

QString DentalPlainExport::warningsJson(const QList<DentalPlainExportWarning>& warnings)
{
    JsonArray list;
    for (const DentalPlainExportWarning& w : warnings)
        list.append(w.toJson());
    return SyncCanonicalJson::encode(JsonObject{{QStringLiteral("format"), "halvyra.dental-export-warnings"},
                                                {QStringLiteral("format_version"), 1},
                                                {QStringLiteral("warnings"), list}});
}

// Lists only the DICOM originals among the references, ordered by resource id. It is called twice:
// by finish with no statuses, and by resolveMediaToSink with the real ones.
QString DentalPlainExport::dicomOriginalsJson(const QList<DentalPlainMediaReference>& references,
                                              const QHash<QString, std::pair<QString, QString>>& statuses)
{
    QList<DentalPlainMediaReference> originals;
    for (const DentalPlainMediaReference& r : references)
        if (r.kind == DentalPlainMediaKind::dicomOriginal)
            originals << r;
    std::stable_sort(originals.begin(), originals.end(),
                     [](const DentalPlainMediaReference& a, const DentalPlainMediaReference& b) { return a.resourceId < b.resourceId; });
    JsonArray list;
    for (const DentalPlainMediaReference& r : originals) {
        // A reference without a recorded outcome is reported as missing, so an original is not
        // claimed to be in the archive before its bytes were written.
        const auto status = statuses.value(r.resourceId, {QStringLiteral("missing"), QStringLiteral("not_resolved")});
        list.append(JsonObject{{QStringLiteral("resource_id"), r.resourceId},
                               {QStringLiteral("patient_id"), r.patientId},
                               {QStringLiteral("archive_path"), r.archivePath},
                               {QStringLiteral("sha256"), r.sha256},
                               {QStringLiteral("byte_length"), r.byteLength},
                               {QStringLiteral("availability"), status.first},
                               {QStringLiteral("missing_reason"), status.second}});
    }
    return SyncCanonicalJson::encode(JsonObject{{QStringLiteral("format"), "halvyra.dental-dicom-originals"},
                                                {QStringLiteral("format_version"), 1},
                                                {QStringLiteral("originals"), list}});
}

void DentalPlainExport::warn(const QString& id, const QString& reason, const std::optional<QString>& schemaName)
{
    _warnings.append({id, reason, schemaName});
}

void DentalPlainExport::addLine(QByteArrayView line)
{
    // The extra byte stands for the line end, which the caller has already removed.
    _bytes += line.size() + 1;
    // Checked outside the try block below on purpose: inside it, the catch-all would turn the
    // limit into one more malformed-line warning and reading would go on.
    if (_bytes > kMaxInputBytes)
        throw FormatError(QStringLiteral("plain_export_resource_size_limit"));
    // Blank lines are counted as well, so the "line-N" of a warning matches the position in the
    // input.
    ++_lines;
    if (QByteArrayView(line).trimmed().isEmpty())
        return;
    // The fallback id for a line that fails before its own id is read. addObject overwrites this
    // and schemaName as soon as it knows them, so the warning below carries as much as was learned
    // before the failure.
    QString warningId = QStringLiteral("line-") + QString::number(_lines);
    std::optional<QString> schemaName;
    try {
        const JsonReader::Result read = JsonReader::read(line);
        if (!read.ok() || !read.value.isObject())
            throw Malformed{};
        addObject(read.value.toObject(), warningId, schemaName);
    } catch (...) {
        // Catches every exception, not just Malformed, so one bad record costs one warning and not
        // the export. The Malformed throws come before the line's row or media reference is
        // appended, so they leave no half-projected record behind.
        warn(warningId, QStringLiteral("projection_malformed"), schemaName);
    }
}

// Routes one line by module, schema and version. warningId and schemaName are outputs that must be
// set before anything later can throw, since addLine reads them in its catch.
void DentalPlainExport::addObject(const JsonObject& line, QString& warningId, std::optional<QString>& schemaName)
{
    const QString* module = line.value(QStringLiteral("module_id")).stringPtr();
    // Lines of other modules are not this projection's business and are passed over without a
    // warning.
    if (!module || !module->startsWith(QLatin1String("dental.")))
        return;
    warningId = requireText(line, "id");
    const QString id = warningId;
    schemaName = requireText(line, "schema_name");
    const QString schema = *schemaName;
    const JsonValue& versionValue = line.value(QStringLiteral("schema_version"));
    if (!versionValue.isInteger())
        throw Malformed{};
    const std::int64_t version = versionValue.toInteger();
    const QString eventKind = requireText(line, "event_kind");
    const QString patientId = textForm(line, "patient_id");
    const QString recordedAt = textForm(line, "recorded_at");
    const QString deletedAt = textForm(line, "deleted_at");
    const JsonValue& payloadValue = line.value(QStringLiteral("payload"));

    // Specialty schemas are tried first, and a recognised one ends here either as a row or as a
    // warning. Deleted lines are projected too, with deleted_at handed to the row.
    if (const auto specialty = DentalSpecialtyPlainExport::tryParse(*module, schema)) {
        if (version != 1) {
            warn(id, QStringLiteral("unsupported_schema_or_version"), schemaName);
            return;
        }
        if (!payloadValue.isObject())
            throw Malformed{};
        _specialty[int(*specialty)].append(DentalSpecialtyPlainExport::row(*specialty, deletedAt, eventKind, patientId,
                                                                           payloadValue.toObject(), recordedAt, id));
        return;
    }
    if (*module == QLatin1String("dental.core") && version == 1) {
        // A deleted core line of a known schema leaves neither a row nor a warning. One of an
        // unknown schema goes on, so that it is still disclosed as unsupported.
        if (!deletedAt.isEmpty() && isKnownCoreSchema(schema))
            return;
        if (!payloadValue.isObject())
            throw Malformed{};
        const JsonObject& p = payloadValue.toObject();
        if (schema == QLatin1String("dental.finding_event.v1")) {
            _findings.append({JsonValue(id), JsonValue(patientId), JsonValue(eventKind), p.value(QStringLiteral("tooth_fdi")),
                              p.value(QStringLiteral("finding_kind")),
                              JsonValue(DentalSpecialtyPlainExport::label(p.value(QStringLiteral("finding_kind")))),
                              JsonValue(DentalSpecialtyPlainExport::joined(p.value(QStringLiteral("surfaces")))),
                              p.value(QStringLiteral("note")), p.value(QStringLiteral("references_event_id")),
                              JsonValue(recordedAt), JsonValue(deletedAt)});
        } else if (schema == QLatin1String("dental.plan_event.v1")) {
            // The plan items file has one row per item event; a plan event that names no item has
            // nothing to put there and is skipped without a warning.
            if (p.value(QStringLiteral("item_id")).isNull())
                return;
            _planItems.append({JsonValue(id), JsonValue(patientId), p.value(QStringLiteral("plan_id")),
                               p.value(QStringLiteral("item_id")), JsonValue(eventKind), p.value(QStringLiteral("procedure_code")),
                               p.value(QStringLiteral("procedure_name")), p.value(QStringLiteral("tooth_fdi")),
                               JsonValue(DentalSpecialtyPlainExport::joined(p.value(QStringLiteral("surfaces")))),
                               p.value(QStringLiteral("fee_paise")), JsonValue(inrCell(p.value(QStringLiteral("fee_paise")))),
                               p.value(QStringLiteral("discount_paise")),
                               JsonValue(inrCell(p.value(QStringLiteral("discount_paise")))), p.value(QStringLiteral("decision")),
                               JsonValue(DentalSpecialtyPlainExport::label(p.value(QStringLiteral("decision")))),
                               p.value(QStringLiteral("linked_resource_id")), p.value(QStringLiteral("references_event_id")),
                               JsonValue(recordedAt), JsonValue(deletedAt)});
        } else if (schema == QLatin1String("dental.plan_snapshot.v1")) {
            addPlanSnapshot(id, patientId, eventKind, p);
        } else if (schema == QLatin1String("dental.procedure_event.v1")) {
            _procedures.append({JsonValue(id), JsonValue(patientId), p.value(QStringLiteral("procedure_id")), JsonValue(eventKind),
                                p.value(QStringLiteral("tooth_fdi")), p.value(QStringLiteral("clinician_id")),
                                p.value(QStringLiteral("performed_at")), p.value(QStringLiteral("references_event_id")),
                                JsonValue(recordedAt), JsonValue(deletedAt)});
        } else if (schema == QLatin1String("dental.image_metadata.v1")) {
            addImage(id, patientId, eventKind, p, recordedAt, deletedAt);
        } else {
            warn(id, QStringLiteral("unsupported_schema_or_version"), schemaName);
        }
        return;
    }
    if (*module == QLatin1String(ImagingResourceAdmission::kModule)) {
        addImaging(line, id, schema);
        return;
    }
    // Any other dental module or version: disclosed as not projected rather than silently left out.
    warn(id, QStringLiteral("unsupported_schema_or_version"), schemaName);
}

void DentalPlainExport::addImaging(const JsonObject& line, const QString& id, const QString& schemaName)
{
    static const ClinicalResourceCodec codec(ClinicalResourceSupport::dentalSupportTable());
    // The codec takes text, so the parsed line is encoded again in canonical form before it is
    // decoded.
    ClinicalResourceDecodeResult result = codec.decode(SyncCanonicalJson::encode(JsonValue(line)));
    // A record the fold cannot read (it does not decode, this build does not type it, or the
    // imaging admission refuses it) is disclosed: its original, if any, is not in the archive.
    if (!result.isSupported() || ImagingResourceAdmission::validateDecoded(result)) {
        warn(id, QStringLiteral("unsupported_schema_or_version"), schemaName);
        return;
    }
    const QString patientId = result.envelope().patientId.value_or(QString());
    // Records each patient once, at the first of their records; the list supplies the patients to
    // visit and is sorted before the fold.
    if (!_imaging.contains(patientId))
        _imagingPatients.append(patientId);
    _imaging[patientId].append(std::move(result));
}

// The fold needs a patient's complete set of records to tell which instances are current, so this
// can run only after the last line.
void DentalPlainExport::addCurrentImagingOriginals()
{
    // Patients in ascending id (plain code-unit order), whatever order their lines came in, so
    // the originals' place among the media references does not depend on the file's order.
    _imagingPatients.sort(Qt::CaseSensitive);
    for (const QString& patientId : _imagingPatients)
        for (const ImagingStudyView& study : ImagingHistory::fold(_imaging.value(patientId)).studies)
            for (const ImagingInstanceView& instance : study.instances)
                _media.append({instance.resourceId, patientId, instance.mediaRelativeReference,
                               QStringLiteral("dental_media/dicom/") + idDigest(instance.resourceId) + QStringLiteral(".dcm"),
                               instance.sha256, instance.byteLength, DentalPlainMediaKind::dicomOriginal});
    // Emptying both keeps a second call from adding the same originals to the media list again.
    _imagingPatients.clear();
    _imaging.clear();
}

// Three outcomes: no PDF fields at all gives a specific warning, a complete and valid set gives a
// media reference, and a partial or invalid set makes the line malformed. A reference and digest
// without a size, for example, is malformed.
void DentalPlainExport::addPlanSnapshot(const QString& id, const QString& patientId, const QString& eventKind,
                                        const JsonObject& payload)
{
    const JsonValue& reference = payload.value(QStringLiteral("pdf_media_relative_reference"));
    const JsonValue& sha = payload.value(QStringLiteral("pdf_sha256"));
    const JsonValue& size = payload.value(QStringLiteral("pdf_byte_size"));
    if (reference.isNull() && sha.isNull() && size.isNull()) {
        warn(id, QStringLiteral("snapshot_pdf_metadata_missing"), QStringLiteral("dental.plan_snapshot.v1"));
        return;
    }
    // Lowercase only, because resolveMediaToSink compares this text directly with the lowercase
    // digest it computes.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    if (eventKind != QLatin1String("generated") || !reference.isString() || reference.toString().isEmpty()
        || !reference.toString().toLower().endsWith(QLatin1String(".pdf")) || !sha.isString()
        || !hex.match(sha.toString()).hasMatch() || !size.isInteger() || size.toInteger() <= 0)
        throw Malformed{};
    _media.append({id, patientId, reference.toString(),
                   QStringLiteral("dental_media/plan_pdfs/") + idDigest(id) + QStringLiteral(".pdf"), sha.toString(),
                   size.toInteger(), DentalPlainMediaKind::planPdf});
}

void DentalPlainExport::addImage(const QString& id, const QString& patientId, const QString& eventKind,
                                 const JsonObject& payload, const QString& recordedAt, const QString& deletedAt)
{
    DentalImageMetadata m;
    try {
        m = DentalImageMetadata::fromPayload(payload);
    } catch (const FormatError&) {
        throw Malformed{};
    }
    // The extension follows the MIME type: PNG gets .png, everything else .jpg.
    const QString archivePath = QStringLiteral("dental_media/images/") + idDigest(id)
                                + (m.mimeType == QLatin1String("image/png") ? QStringLiteral(".png") : QStringLiteral(".jpg"));
    QStringList teeth;
    for (int tooth : m.teeth)
        teeth << QString::number(tooth);
    // The calendar day depends on the time zone of the machine that exports: 20:30 UTC falls on
    // the next day at UTC+5:30.
    const QString captureDate = m.capturedAt ? m.capturedAt->toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")) : QString();
    // The two cells after archivePath, indexes 14 and 15, are placeholders that resolveMediaToSink
    // overwrites by index. Moving a column before them means changing those indexes as well.
    _images.append({JsonValue(id), JsonValue(patientId), JsonValue(eventKind), JsonValue(m.displayName), JsonValue(m.sourceView),
                    JsonValue(m.acquisitionSource), JsonValue(teeth.join(u'|')), JsonValue(captureDate), JsonValue(m.mimeType),
                    JsonValue(m.byteSize), JsonValue(std::int64_t(m.width)), JsonValue(std::int64_t(m.height)),
                    JsonValue(m.sha256), JsonValue(archivePath), JsonValue(QStringLiteral("not_checked")), JsonValue(QString()),
                    JsonValue(recordedAt), JsonValue(deletedAt)});
    // Only a "filed" event brings bytes into the archive; other kinds still get their row in the
    // images file, but no media reference of their own.
    if (eventKind == QLatin1String("filed"))
        _media.append({id, patientId, m.mediaRelativeReference, archivePath, m.sha256, m.byteSize,
                       DentalPlainMediaKind::dentalImage});
}

DentalPlainExportBundle DentalPlainExport::finish()
{
    DentalPlainExportBundle bundle;
    // Must run before the originals file is rendered and _media is copied, or the DICOM originals
    // would be absent from both.
    addCurrentImagingOriginals();
    sortWarnings(_warnings);
    bundle.files.append({kFindingsFile, csv(findingColumns(), _findings)});
    bundle.files.append({kPlanItemsFile, csv(planItemColumns(), _planItems)});
    bundle.files.append({kProceduresFile, csv(procedureColumns(), _procedures)});
    bundle.files.append({kImagesFile, csv(imageColumns(), _images)});
    const auto& schemas = DentalSpecialtyPlainExport::schemas();
    for (int i = 0; i < schemas.size(); ++i)
        bundle.files.append({DentalSpecialtyPlainExport::fileName(schemas.at(i)),
                             csv(DentalSpecialtyPlainExport::columns(schemas.at(i)), _specialty.at(i))});
    // No media has been read yet, so with an empty status map each original is listed as missing,
    // "not_resolved".
    bundle.files.append({kOriginalsFile, dicomOriginalsJson(_media, {})});
    bundle.files.append({kWarningsFile, warningsJson(_warnings)});
    bundle.media = _media;
    bundle.warnings = _warnings;
    bundle.imageRows = _images;
    return bundle;
}

// Runs the whole sequence on a fresh object, so no rows or warnings carry over between calls.
DentalPlainExportBundle DentalPlainExport::projectJsonlStream(const QList<QByteArray>& lines)
{
    DentalPlainExport projection;
    for (const QByteArray& line : lines)
        projection.addLine(line);
    return projection.finish();
}

// Handles the references one after another, holding the bytes of one file at a time. A failed read
// or check marks that file missing, with a warning "media_<reason>", and moves on; exceptions from
// requireGeneration or writer leave the function. The bundle is not changed: warnings and image
// rows are updated in copies.
DentalPlainResolvedMetadata DentalPlainExport::resolveMediaToSink(const DentalPlainExportBundle& bundle,
                                                                  const std::function<void(SecureBuffer* wipe)>& requireGeneration,
                                                                  const Reader& reader, const Writer& writer)
{
    QHash<QString, std::pair<QString, QString>> statuses;
    QList<DentalPlainExportWarning> warnings = bundle.warnings;
    DentalPlainResolvedMetadata out;
    // Records one failure in both places that report it: the status used for the availability
    // columns, and the warnings list.
    auto missing = [&](const DentalPlainMediaReference& r, const char* reason) {
        statuses.insert(r.resourceId, {QStringLiteral("missing"), QLatin1String(reason)});
        warnings.append({r.resourceId, QStringLiteral("media_") + QLatin1String(reason), schemaOf(r.kind)});
    };
    for (const DentalPlainMediaReference& r : bundle.media) {
        // The check is repeated before and after the read and around the write. It receives the
        // buffer held at that moment, or null when there is none.
        requireGeneration(nullptr);
        // The declared length is tested first, so a file stated to be too large is not read at
        // all.
        if (r.byteLength > kMaxMediaBytes) {
            missing(r, "size_limit");
            continue;
        }
        std::optional<SecureBuffer> bytes;
        try {
            bytes = reader(r);
        } catch (...) {
            // A reader that throws and one that returns nothing end the same way, as
            // "unavailable_or_unreadable".
            bytes.reset();
        }
        requireGeneration(bytes ? &*bytes : nullptr);
        if (!bytes) {
            missing(r, "unavailable_or_unreadable");
            continue;
        }
        // Comes before the length comparison so that a file over the limit is reported as
        // "size_limit", even though its length would not match the declared one either.
        if (std::int64_t(bytes->size()) > kMaxMediaBytes) {
            wipe(&*bytes);
            missing(r, "size_limit");
            continue;
        }
        if (std::int64_t(bytes->size()) != r.byteLength) {
            wipe(&*bytes);
            missing(r, "length_mismatch");
            continue;
        }
        // The costliest check comes last, on bytes whose length already matches; it catches
        // content that changed without changing its size.
        if (sha256Hex(QByteArrayView(bytes->constChars(), qsizetype(bytes->size()))) != r.sha256) {
            wipe(&*bytes);
            missing(r, "hash_mismatch");
            continue;
        }
        try {
            requireGeneration(&*bytes);
            writer(r.archivePath, *bytes);
            // The buffer is cleared as soon as writer returns, so a writer that needs the bytes
            // later must copy them during the call.
            wipe(&*bytes);
            requireGeneration(nullptr);
        } catch (...) {
            // Unlike a failed read, a failure here is not turned into a warning: the bytes are
            // cleared and the exception goes on to the caller.
            wipe(&*bytes);
            throw;
        }
        // Reached only after the write and the check that follows it, so "included" means the
        // bytes were handed over.
        statuses.insert(r.resourceId, {QStringLiteral("included"), QString()});
        ++out.includedMediaCount;
    }
    QList<QList<JsonValue>> imageRows;
    for (QList<JsonValue> row : bundle.imageRows) {
        // Matched by the resource id in cell 0. A row that had no media reference finds no status
        // and is reported as missing, "not_resolved".
        const auto status = statuses.value(ValueText::of(row.at(0)), {QStringLiteral("missing"), QStringLiteral("not_resolved")});
        row[14] = JsonValue(status.first);
        row[15] = JsonValue(status.second);
        imageRows << row;
    }
    // Media warnings were added at the end of an already sorted list, so it is sorted again before
    // it is rendered.
    sortWarnings(warnings);
    // Keeps the bundle's file order and replaces only the contents that depend on the media
    // outcome.
    for (const auto& file : bundle.files) {
        if (file.first == kImagesFile)
            out.files.append({file.first, csv(imageColumns(), imageRows)});
        else if (file.first == kOriginalsFile)
            out.files.append({file.first, dicomOriginalsJson(bundle.media, statuses)});
        else if (file.first == kWarningsFile)
            out.files.append({file.first, warningsJson(warnings)});
        else
            out.files.append(file);
    }
    out.warnings = warnings;
    return out;
}
