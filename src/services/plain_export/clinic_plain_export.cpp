/*
 * Writes a readable, unencrypted ZIP of one patient's records or of the whole clinic. Both writers
 * feed one sink with CSV tables, resource lines, pending filings and dental media, collect counts
 * and gaps along the way, and use them for the README and then the manifest, which goes in last.
 * The caller's generation number is compared with the registry's between steps; a mismatch clears
 * the buffer in hand and ends the export. Any exception after the sink is opened discards the
 * archive.
 */
#include "services/plain_export/clinic_plain_export.h"

#include "runtime/argument_error.h"
#include "runtime/format_error.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_media_filing_intent_export.h"
#include "services/clinical_resources/clinical_media_filing_kind.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/local_db_service.h"
#include "services/media/clinical_media_store.h"
#include "services/patient_number.h"
#include "services/plain_export/patient_record_media.h"
#include "services/plain_export/plain_export_csv_tables.h"
#include "services/plain_export/plain_zip_archive_sink.h"
#include "services/plain_export/shared_setting_allowlist_export_boundary.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/storage_path_manager.h"
#include "services/sync/sync_canonical_json.h"
#include "storage/database.h"

#include <QFile>
#include <algorithm>
#include <cstring>

const QString ClinicPlainExport::kManifestName = QStringLiteral("export_manifest.json");
const QString ClinicPlainExport::kPendingEntryName = QStringLiteral("clinical_media_filing_intents.jsonl");

namespace {

// Zeroes the content but keeps the length. The array should be the sole holder of its data,
// because data() detaches a shared array and the zeros would then go to a fresh copy.
void wipe(QByteArray& bytes)
{
    if (!bytes.isEmpty())
        std::memset(bytes.data(), 0, size_t(bytes.size()));
}

// Plain code-unit order does not depend on the locale, so the same set of names gives the same
// text everywhere. Sorting also brings duplicates together for unique: "b", "B", "b" becomes "B",
// "b".
QStringList codeUnitSorted(QStringList values)
{
    std::sort(values.begin(), values.end(), [](const QString& a, const QString& b) { return QString::compare(a, b) < 0; });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

JsonArray textArray(const QStringList& values)
{
    JsonArray out;
    for (const QString& v : values)
        out.append(v);
    return out;
}

JsonValue count(qint64 n) { return JsonValue(static_cast<long long>(n)); }

// Rejects input whose canonical form is empty, so a patient export cannot go ahead with a blank
// patient filter.
QString requirePatientNumber(const QString& text)
{
    const QString number = PatientNumber::canonical(text);
    if (number.isEmpty())
        throw ArgumentError(QStringLiteral("patientNumber"), QStringLiteral("must not be blank"));
    return number;
}

// The dental media the records name, then the convenience files rebuilt from the outcome; every
// step under the generation rule, every read buffer wiped once handed on.
// A CSV that holds its header line alone.
bool headerOnlyCsv(const std::pair<QString, QString>& file)
{
    if (!file.first.endsWith(QLatin1String(".csv")))
        return false;
    // Trimming removes the newline that ends the header, so "a,b\n" counts as header only, while
    // "a,b\n1,2\n" still has a newline between its lines and does not. A wholly empty text counts
    // as header only too.
    const QString text = file.second.trimmed();
    return !text.contains(u'\n');
}

// `leaveOutEmptyTables`: a patient's copy from a clinic that keeps no dental records carries
// no dental table that has nothing in it.
DentalPlainResolvedMetadata writeDentalMediaAndFiles(PlainZipArchiveSink& sink, LocalDbService& db,
                                                     const DentalPlainExportBundle& bundle, std::uint64_t generation,
                                                     bool leaveOutEmptyTables = false)
{
    // The bundle decides which media to fetch; the callbacks supply the generation check, the
    // guarded read and the write to the archive. The returned metadata describes what was really
    // included, which is why the convenience files are written afterwards.
    const DentalPlainResolvedMetadata dental = DentalPlainExport::resolveMediaToSink(
        bundle,
        [generation](SecureBuffer* wipe) {
            // A null pointer means there is no buffer to clear, so the check can only throw.
            if (wipe)
                ClinicPlainExport::requireSensitiveGeneration(generation, *wipe);
            else
                ClinicPlainExport::requireSensitiveGeneration(generation);
        },
        [&db, generation](const DentalPlainMediaReference& r) { return ClinicPlainExport::openDentalMedia(db, r, generation); },
        [&sink](const QString& entry, SecureBuffer& bytes) {
            try {
                sink.addBytes(entry, bytes);
            } catch (...) {
                // The buffer is cleared on failure as well as on success, so the media content
                // does not outlive the write.
                bytes.clear();
                throw;
            }
            bytes.clear();
        });
    for (const auto& file : dental.files) {
        ClinicPlainExport::requireSensitiveGeneration(generation);
        // Only the patient export asks for this. A skipped file is not added to the sink, so it is
        // missing from the manifest's file list as well.
        if (leaveOutEmptyTables && headerOnlyCsv(file))
            continue;
        QByteArray text = ClinicPlainExport::encode(file.second);
        sink.addBytes(file.first, text);
    }
    return dental;
}

}  // namespace

// Tests for equality with the generation the export began with; any change means that cached
// sensitive data was invalidated meanwhile. A buffer that is passed in is zeroed before the throw,
// since the caller gets no further chance to use it.
void ClinicPlainExport::requireSensitiveGeneration(std::uint64_t generation, QByteArray* buffer)
{
    if (SensitiveMemoryCacheRegistry::generation() == generation)
        return;
    if (buffer)
        wipe(*buffer);
    throw StateError(QStringLiteral("sensitive_memory_invalidated"));
}

void ClinicPlainExport::requireSensitiveGeneration(std::uint64_t generation, SecureBuffer& buffer)
{
    if (SensitiveMemoryCacheRegistry::generation() == generation)
        return;
    // Cleared before the throw for the same reason as in the overload above.
    buffer.clear();
    throw StateError(QStringLiteral("sensitive_memory_invalidated"));
}

// Folds an unresolvable path and any standard exception from the read into nullopt, so one bad
// file is reported as a gap instead of ending the whole export. The relative path goes to the
// store along with the absolute one.
std::optional<SecureBuffer> ClinicPlainExport::openMedia(LocalDbService& db, const QString& relativePath,
                                                         qint64 maxPlaintextBytes)
{
    try {
        const QString file = db.storagePaths().resolveToAbsolutePath(relativePath);
        if (file.isEmpty())
            return std::nullopt;
        return ClinicalMediaStore::readFile(file, relativePath, maxPlaintextBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns the media only if it is small enough and its path belongs to the patient named in the
// reference. Refusals give nullopt; a changed generation throws instead, because then the whole
// export must stop.
std::optional<SecureBuffer> ClinicPlainExport::openDentalMedia(LocalDbService& db, const DentalPlainMediaReference& r,
                                                               std::uint64_t generation)
{
    requireSensitiveGeneration(generation);
    // The recorded length allows an early refusal without opening the file. The same limit is
    // passed to the read below, so the bound does not rest on the recorded value alone.
    if (r.byteLength > kMaxMediaBytes)
        return std::nullopt;
    // Stays false unless a case below proves ownership, so an unmatched kind or path is refused.
    bool owned = false;
    switch (r.kind) {
    case DentalPlainMediaKind::dentalImage:
        owned = db.storagePaths().isOwnedDentalImagePath(r.mediaReference, r.patientId);
        break;
    case DentalPlainMediaKind::planPdf:
        owned = db.storagePaths().isOwnedDocumentFilePath(r.mediaReference, QStringLiteral("dental_plan"), r.patientId);
        break;
    case DentalPlainMediaKind::dicomOriginal: {
        // The owner is taken from the path itself, which must be of the imaging kind. Both patient
        // numbers are made canonical first, so two spellings of one number still match.
        const auto identity = StoragePathManager::patientMediaIdentityFromPath(r.mediaReference);
        owned = identity && identity->kind == QLatin1String("imaging")
                && PatientNumber::canonical(identity->patientId) == PatientNumber::canonical(r.patientId);
        break;
    }
    }
    if (!owned)
        return std::nullopt;
    // Repeated here so that no file is read once the generation has changed during the path
    // checks.
    requireSensitiveGeneration(generation);
    std::optional<SecureBuffer> bytes = openMedia(db, r.mediaReference, kMaxMediaBytes);
    // The generation may also change while the file is being read; passing the bytes along has
    // them cleared before the exception leaves.
    if (bytes)
        requireSensitiveGeneration(generation, *bytes);
    else
        requireSensitiveGeneration(generation);
    return bytes;
}

// Puts the UTF-8 byte order mark in front, by which spreadsheet programs recognise the encoding.
// The text "A" becomes the four bytes EF BB BF 41.
QByteArray ClinicPlainExport::encode(const QString& text)
{
    return QByteArray("\xEF\xBB\xBF", 3) + text.toUtf8();
}

// Writes one JSON line per accepted filing and, where the bytes are exact, a separate media entry
// that the line points to. The summary counts lines and those without usable bytes, for the README
// and the manifest. Without a patientId the filings of all patients in the accepted namespaces are
// written.
PendingFilingIntentSummary ClinicPlainExport::writePendingFilingIntentsToSink(
    PlainZipArchiveSink& sink, LocalDbService& db, SqliteClinicalMediaFilingIntentStore& filings,
    const QStringList& acceptedNamespaces, std::uint64_t generation, const std::optional<QString>& patientId)
{
    PendingFilingIntentSummary summary;
    const std::optional<QString> canonicalPatient =
        patientId ? std::optional<QString>(PatientNumber::canonical(*patientId)) : std::nullopt;
    const auto reader = [&db](const QString& relative, qint64 maxBytes) { return openMedia(db, relative, maxBytes); };
    // The callback writes its lines to the file it is given and, in between, adds media entries to
    // the same sink. addGeneratedFile therefore has to allow additions while its callback is
    // running.
    sink.addGeneratedFile(
        kPendingEntryName,
        [&](QFile& out) {
            qint64 written = 0;
            ClinicalMediaFilingIntentExport::stream(
                filings, canonicalPatient, reader, [&](ClinicalMediaFilingIntentExportEntry& entry) {
                    // Checked per entry, because a long run of filings could otherwise go on after
                    // an invalidation. The entry's bytes are wiped before the throw.
                    if (SensitiveMemoryCacheRegistry::generation() != generation) {
                        entry.wipeBytes();
                        throw StateError(QStringLiteral("sensitive_memory_invalidated"));
                    }
                    const ClinicalMediaFilingIntent& intent = entry.intent();
                    // The namespace filter is applied only here. The patient is compared again in
                    // canonical form, so a filing stored under another spelling of the number is
                    // still accepted. Skipped entries are not counted, and returning true lets the
                    // stream go on.
                    if (!acceptedNamespaces.contains(intent.tenantNamespace)
                        || (canonicalPatient && PatientNumber::canonical(intent.patientId) != *canonicalPatient)) {
                        entry.wipeBytes();
                        return true;
                    }
                    // Counted before the file is named, so the first name ends in intent-1. The
                    // number is that of the record, not of the file: if the second of three
                    // filings has no bytes, the archive holds intent-1 and intent-3.
                    ++summary.recordCount;
                    JsonObject line = entry.toJson();
                    const auto state = entry.byteState();
                    if (state == ClinicalMediaFilingIntentExportByteState::exact && entry.bytes()) {
                        const QString folder = intent.mediaKind == ClinicalMediaFilingKind::imagingInstance
                            ? QStringLiteral("imaging")
                            : QStringLiteral("images");
                        const QString name = QStringLiteral("dental_media/pending/") + folder + QStringLiteral("/intent-")
                            + QString::number(summary.recordCount) + QStringLiteral(".bin");
                        try {
                            sink.addBytesView(name, entry.bytes()->view());
                        } catch (...) {
                            // Both paths wipe the bytes as soon as the sink is done with them,
                            // before the JSON line is built.
                            entry.wipeBytes();
                            throw;
                        }
                        entry.wipeBytes();
                        line.insert(QStringLiteral("bytes_included"), true);
                        line.insert(QStringLiteral("archive_path"), name);
                    } else {
                        // Invalid bytes are counted apart from absent ones, but both kinds still
                        // get a line, so the reader can see that a filing existed.
                        if (state == ClinicalMediaFilingIntentExportByteState::invalid)
                            ++summary.invalidBytesCount;
                        else
                            ++summary.unavailableOrUnreadableCount;
                        line.insert(QStringLiteral("bytes_included"), false);
                        line.insert(QStringLiteral("missing_or_unreadable"),
                                    ClinicalMediaFilingIntentExportEntry::byteStateName(state));
                    }
                    QByteArray bytes = SyncCanonicalJson::encodeUtf8(line) + '\n';
                    // Checked before writing, with the newline included in the size. A line that
                    // brings the total exactly to the limit is still written; one byte more ends
                    // the export.
                    if (written + bytes.size() > kMaxPendingBytes) {
                        wipe(bytes);
                        throw FormatError(QStringLiteral("plain_export_pending_size_limit"));
                    }
                    // The outcome is kept in a variable so that the line can be wiped before a
                    // short write is reported.
                    const bool ok = out.write(bytes) == bytes.size();
                    written += bytes.size();
                    wipe(bytes);
                    if (!ok)
                        throw StateError(QStringLiteral("plain_export_scratch_write_failed"));
                    entry.wipeBytes();
                    return true;
                });
        },
        {}, false);
    return summary;
}

QString ClinicPlainExport::olderDatabaseDisclosure(const QSet<QString>& missingTables)
{
    if (missingTables.isEmpty())
        return QString();
    // A QSet has no fixed order, so the names are sorted to keep the README the same from run to
    // run.
    const QStringList names = codeUnitSorted(QStringList(missingTables.begin(), missingTables.end()));
    return QStringLiteral("OLDER DATABASE DISCLOSURE\n  These legacy tables were not present, so their CSV files\n"
                          "  contain headers only: ")
        + names.join(QStringLiteral(", ")) + QStringLiteral(".\n\n");
}

// Builds the first half of the clinic README. It needs the row counts and missing tables that the
// CSV step collects, so it must run after that step.
QString ClinicPlainExport::readme(const QMap<QString, qint64>& rowCounts, const QSet<QString>& missingTables)
{
    QStringList l;
    l << QStringLiteral("YOUR CLINIC, IN PLAIN FILES") << QString();
    l << QStringLiteral("This archive is not encrypted. Anyone who opens it can read every")
      << QStringLiteral("patient name, phone number and clinical note in it. Keep it somewhere")
      << QStringLiteral("you would keep paper records, and delete it when you are done.") << QString();
    l << QStringLiteral("It is a copy for you to keep or to take elsewhere. It is NOT the")
      << QStringLiteral("backup this app restores from \u2014 that is the encrypted .hvbackup file,")
      << QStringLiteral("written from Backup and sync in Settings.") << QString();
    l << QStringLiteral("FILES") << QString();
    for (const PlainExportCsvTables::Table& table : PlainExportCsvTables::catalogue()) {
        // Table names, sentences and columns come from the same catalogue that drives the CSV
        // files, so the two agree. A table with no recorded count is shown with 0 rows.
        l << table.entryName() << QStringLiteral("  ") + table.readmeSentence
          << QStringLiteral("  Columns: ") + table.columns.join(QStringLiteral(", "))
          << QStringLiteral("  Rows: ") + QString::number(rowCounts.value(table.entryName(), 0)) << QString();
    }
    l << SharedSettingAllowlistExportBoundary::kEntryName
      << QStringLiteral("  Canonical retained do-not-contact register. This file is emitted only when the clinic has "
                        "recorded messaging opt-outs.")
      << QString();
    l << QStringLiteral("DOCUMENT FILES") << QStringLiteral("  Not included in this whole-clinic archive. local_documents.csv is")
      << QStringLiteral("  an inventory; use an individual patient record export for")
      << QStringLiteral("  available files and its named missing-file disclosure.") << QString();
    l << QStringLiteral("SIGNED VISIT PDFs") << QStringLiteral("  This archive does not contain encounter PDFs. Signed visit notes")
      << QStringLiteral("  remain in the note_ columns of appointments.csv.") << QString();
    // join puts newlines only between lines, so the last one is added by hand. Empty strings in
    // the list become the blank lines, and the disclosure is empty when no table was missing.
    return l.join(QLatin1Char('\n')) + QLatin1Char('\n') + olderDatabaseDisclosure(missingTables);
}

// Fixed statements that hold for any clinic archive. Results for single files belong in the
// dental_media part of the manifest, not here.
JsonObject ClinicPlainExport::clinicMediaDisclosure()
{
    return JsonObject{
        {QStringLiteral("included"), true},
        {QStringLiteral("encounter_pdfs_included"), false},
        {QStringLiteral("disclosure"),
         "Available dental image originals, filed dental plan presentation PDFs, and current DICOM originals are "
         "included when present and readable. DICOM originals are stored under dental_media/dicom/; "
         "dental_dicom_originals.json carries each original hash and inclusion status, and dental_export_warnings.json "
         "names unavailable originals. Other binary patient documents remain available through individual patient "
         "record exports."},
        {QStringLiteral("encounter_pdf_disclosure"),
         "This archive does not contain encounter PDFs. Signed visit notes are represented by the appointment CSV "
         "fields."},
    };
}

// Appends the part that both kinds of archive share to a first half that is specific to the scope.
// Nothing is put between the two, so firstHalf must end with its own newline.
QString ClinicPlainExport::readmeWithClinicalResources(const QString& firstHalf,
                                                       const ClinicalResourcePlainExportSummary& s, bool wholeClinic,
                                                       const PendingFilingIntentSummary& pending)
{
    QStringList l;
    l << QStringLiteral("CLINICAL RESOURCES") << QString() << QStringLiteral("dental_resources.jsonl");
    l << (wholeClinic ? QStringLiteral("  Every canonical clinical-resource envelope for this clinic, including records "
                                       "from accepted historical namespaces.")
                      : QStringLiteral("  Only canonical clinical-resource envelopes whose patient_id matches this record "
                                       "or its applicable legacy bare numeric identity."));
    l << QStringLiteral("  ") + QString::number(s.exportedRowCount) + QStringLiteral(" records, including ")
            + QString::number(s.tombstoneCount) + QStringLiteral(" tombstone(s).");
    l << QStringLiteral("  ") + QString::number(s.unknownRowCount) + QStringLiteral(" records use an unsupported schema; ")
            + QString::number(s.warningCount) + QStringLiteral(" warning(s) were retained in the lossless stream.");
    l << QStringLiteral("  Each line is canonical JSON. It carries the full envelope, not only its clinical payload, and "
                        "was hash-verified before export.")
      << QStringLiteral("  Resource payloads cannot contain binary media; document media is described separately above.")
      << QString();
    l << QStringLiteral("DENTAL CONVENIENCE FILES") << QString()
      << QStringLiteral("  dental_findings.csv, dental_plan_items.csv, dental_procedures.csv, and dental_images.csv are "
                        "readable event projections. They are not the lossless source of truth; use dental_resources.jsonl "
                        "for complete envelopes and tombstones.")
      << QStringLiteral("  Available dental image originals, filed plan presentation PDFs, and current DICOM originals are "
                        "under dental_media/. DICOM originals use dental_media/dicom/. dental_dicom_originals.json carries "
                        "the expected hash and inclusion status for each original. dental_export_warnings.json names "
                        "unsupported resources and every missing, unreadable, or hash-mismatched image, plan PDF, or DICOM "
                        "original.")
      << QString();
    l << QStringLiteral("PENDING MEDIA FILINGS") << QString()
      << QStringLiteral("  If a Core Image or DICOM filing is still being reconciled, clinical_media_filing_intents.jsonl is "
                        "included. Each line keeps the tenant, patient, replay metadata, expected hash and byte length. "
                        "Exact readable bytes are under dental_media/pending/. Entries with byte_state unavailable or "
                        "invalid are explicitly marked missing_or_unreadable; that status is not proof that the record is "
                        "absent.")
      << QString();
    // Both kinds of gap are added up against the record count: with 5 filings, 1 unavailable and 1
    // invalid, the text says 2 of 5. Only a sum of zero allows the claim of a complete
    // enumeration.
    const qint64 bad = pending.unavailableOrUnreadableCount + pending.invalidBytesCount;
    if (bad > 0)
        l << QStringLiteral("  ") + QString::number(bad) + QStringLiteral(" of ") + QString::number(pending.recordCount)
                + QStringLiteral(" pending filing(s) have unavailable or invalid bytes; this is an incomplete export, not "
                                 "proof of absence.");
    else
        l << QStringLiteral("  ") + QString::number(pending.recordCount)
                + QStringLiteral(" pending filing(s) were enumerated completely.");
    l << QString();
    // The limits are written out as text here, so this paragraph must be changed together with the
    // sink's constants and the display strings in the manifest.
    l << QStringLiteral("ARCHIVE LIMITS") << QString()
      << QStringLiteral("  Each archive entry is limited to 256 MiB and the complete archive to 32 GiB. If either bound is "
                        "reached, export fails with the typed plain_export_archive_size_limit error and no archive is "
                        "published.");
    l << QStringLiteral("export_manifest.json")
      << QStringLiteral("  Machine-readable inventory of this archive, the accepted namespaces, resource counts and media "
                        "disclosure.")
      << QString();
    return firstHalf + l.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Turns the collected results into canonical JSON. It only reads its input, so the caller must
// have finished the other entries and counts before calling it.
QString ClinicPlainExport::manifestJson(const ManifestInput& in)
{
    // The entry names are gathered before the manifest itself is added to the sink, so its own
    // name is put in here.
    QStringList files = in.entryNames;
    if (!files.contains(kManifestName))
        files.append(kManifestName);
    JsonObject rows;
    for (auto it = in.rowCounts.begin(); it != in.rowCounts.end(); ++it)
        rows.insert(it.key(), count(it.value()));
    JsonObject schemaCounts;
    for (auto it = in.resources.schemaCounts.begin(); it != in.resources.schemaCounts.end(); ++it)
        schemaCounts.insert(it.key(), count(it.value()));
    const JsonObject resources{
        {QStringLiteral("file"), ClinicalResourcePlainExport::kEntryName},
        {QStringLiteral("line_encoding"), "canonical-json-resource-envelope"},
        {QStringLiteral("exported_row_count"), count(in.resources.exportedRowCount)},
        {QStringLiteral("tombstone_count"), count(in.resources.tombstoneCount)},
        {QStringLiteral("unknown_row_count"), count(in.resources.unknownRowCount)},
        {QStringLiteral("warning_count"), count(in.resources.warningCount)},
        {QStringLiteral("malformed_row_count"), count(in.resources.malformedRowCount)},
        {QStringLiteral("schema_counts"), schemaCounts},
        {QStringLiteral("field_dictionary"),
         JsonReader::read(ClinicalResourcePlainExport::fieldDictionaryJson().toUtf8()).value},
    };
    JsonArray dentalMissing;
    // Only warnings whose reason starts with "media_" are listed as missing files; warnings with
    // other reasons are left out of this list.
    for (const DentalPlainExportWarning& w : in.dentalWarnings)
        if (w.reason.startsWith(QLatin1String("media_")))
            dentalMissing.append(w.toJson());
    const JsonObject dentalMedia{
        {QStringLiteral("included_file_count"), count(in.dentalMediaFileCount)},
        {QStringLiteral("missing_or_unreadable"), dentalMissing},
        {QStringLiteral("warnings_file"), "dental_export_warnings.json"},
        {QStringLiteral("lossless_metadata_file"), "dental_resources.jsonl"},
        {QStringLiteral("dicom_originals_file"), "dental_dicom_originals.json"},
    };
    // The byte limits come from the sink's constants, but the display values and the failure code
    // are literals that have to be kept in step with them.
    const JsonObject limits{
        {QStringLiteral("max_entry_bytes"), count(PlainZipArchiveSink::kMaxEntryBytes)},
        {QStringLiteral("max_total_bytes"), count(PlainZipArchiveSink::kMaxArchiveBytes)},
        {QStringLiteral("max_entry_display"), "256 MiB"},
        {QStringLiteral("max_total_display"), "32 GiB"},
        {QStringLiteral("failure_code"), "plain_export_archive_size_limit"},
        {QStringLiteral("publication"), "atomic_sibling_temp_rename"},
    };
    // Name lists are sorted and freed of duplicates, so the order in which entries were added does
    // not show in the manifest.
    JsonObject manifest{
        {QStringLiteral("format"), "halvyra.plain-export"},
        {QStringLiteral("format_version"), 1},
        {QStringLiteral("scope"), in.scope},
        {QStringLiteral("files"), textArray(codeUnitSorted(files))},
        {QStringLiteral("csv_row_counts"), rows},
        {QStringLiteral("accepted_tenant_namespaces"), textArray(codeUnitSorted(in.acceptedNamespaces))},
        {QStringLiteral("clinical_resources"), resources},
        {QStringLiteral("media"), in.media},
        {QStringLiteral("dental_media"), dentalMedia},
        {QStringLiteral("archive_limits"), limits},
        {QStringLiteral("pending_media_filings"), in.pending.toJson()},
    };
    // Present only for a patient archive, so a reader should use scope to tell the two kinds
    // apart.
    if (in.patientId)
        manifest.insert(QStringLiteral("patient_id"), *in.patientId);
    return SyncCanonicalJson::encode(manifest);
}

// Exports one patient, selecting rows by the canonical number and its aliases. Documents come
// first, then resources, pending filings, CSV tables and dental media, because the README and the
// manifest report on all of them.
ClinicPlainArchiveReport ClinicPlainExport::writePatientArchiveToPath(LocalDbService& db, const QString& patientNumber,
                                                                      const QStringList& acceptedNamespaces,
                                                                      SqliteClinicalMediaFilingIntentStore& filings,
                                                                      std::uint64_t generation,
                                                                      const QString& destination)
{
    // The number, the generation and the open database are checked before the sink exists, so
    // these failures need no archive to be discarded.
    const QString number = requirePatientNumber(patientNumber);
    const QStringList aliases = PatientNumber::identifierAliases(number);
    requireSensitiveGeneration(generation);
    // The shared pointer is held for the whole export, so the database object stays alive until
    // the last table is read.
    const std::shared_ptr<Database> handle = db.database();
    if (!handle)
        throw StateError(QStringLiteral("database_not_open"));
    // Media paths as the archive's files are named: the clinic id's folder, never the clinic code.
    const auto presentPath = [&db](const QString& path) { return db.storagePaths().folderFormOf(path); };

    PlainZipArchiveSink sink(destination);
    QMap<QString, qint64> rowCounts;
    QSet<QString> missingTables;
    qint64 documents = 0;
    ClinicPlainArchiveReport report;
    try {
        const PatientRecordMedia::Result media = PatientRecordMedia::writeToSink(
            db, number, generation, [&](const QString& entry, SecureBuffer& bytes) {
                // Checked with the buffer before the write, so stale content is cleared and not
                // archived, and again after it. The counter goes up only when both checks and the
                // write have succeeded.
                requireSensitiveGeneration(generation, bytes);
                sink.addBytes(entry, bytes);
                requireSensitiveGeneration(generation);
                ++documents;
            });
        requireSensitiveGeneration(generation);
        // The projection receives the resource lines as they are exported, so the dental files are
        // derived from the same records as the lossless stream and no second query is needed.
        DentalPlainExport projection;
        const ClinicalResourcePlainExportSummary resources = ClinicalResourcePlainExport::writeToSink(
            sink, *handle, acceptedNamespaces, number, aliases, [&](QByteArrayView line) { projection.addLine(line); });
        // Called only after the export has returned, since the bundle must reflect all the lines.
        const DentalPlainExportBundle bundle = projection.finish();
        requireSensitiveGeneration(generation);
        const PendingFilingIntentSummary pending =
            writePendingFilingIntentsToSink(sink, db, filings, acceptedNamespaces, generation, number);
        // missingTables and rowCounts are filled across the loop and read later by the README and
        // the manifest. The aliases restrict the rows to this patient, including those stored
        // under another form of the number.
        for (const PlainExportCsvTables::Table& table : PlainExportCsvTables::catalogue()) {
            requireSensitiveGeneration(generation);
            PlainExportCsvTables::writeCsvToSink(sink, *handle, table, missingTables, rowCounts, aliases, presentPath);
        }
        requireSensitiveGeneration(generation);

        const DentalPlainResolvedMetadata dental = writeDentalMediaAndFiles(sink, db, bundle, generation, true);
        requireSensitiveGeneration(generation);

        // Written this late because it quotes the row counts, missing tables, missing documents,
        // resource totals and pending filings gathered above.
        QByteArray readme = encode(readmeWithClinicalResources(
            PatientRecordMedia::patientReadme(number, rowCounts, missingTables, media), resources, false, pending));
        sink.addBytes(QStringLiteral("README.txt"), readme);
        requireSensitiveGeneration(generation);

        // The file count here covers documents and dental media together: 3 documents and 2 dental
        // files give 5, while the report's documentFileCount stays at 3.
        JsonObject disclosure{
            {QStringLiteral("included"), true},
            {QStringLiteral("includedFileCount"), count(documents + dental.includedMediaCount)},
            {QStringLiteral("missingFiles"), textArray(media.missingFiles)},
            {QStringLiteral("encounter_pdfs_included"), false},
            {QStringLiteral("disclosure"),
             media.missingFiles.isEmpty()
                 ? QStringLiteral("All eligible patient-owned document files available on this device are included.")
                 : QStringLiteral("The README names the recorded files unavailable on this device.")},
            {QStringLiteral("encounter_pdf_disclosure"),
             "This archive does not contain encounter PDFs. Signed visit notes are represented by the appointment CSV "
             "fields."},
        };
        ManifestInput manifest;
        manifest.acceptedNamespaces = acceptedNamespaces;
        // Taken after the README was added, so the manifest lists it too.
        manifest.entryNames = sink.fileNames();
        manifest.rowCounts = rowCounts;
        manifest.dentalMediaFileCount = dental.includedMediaCount;
        manifest.dentalWarnings = dental.warnings;
        manifest.media = disclosure;
        manifest.resources = resources;
        manifest.scope = QStringLiteral("patient");
        manifest.patientId = number;
        manifest.pending = pending;
        // Encoded without the byte order mark, and kept in the report so that the caller gets the
        // same bytes that go into the archive.
        report.manifestJson = manifestJson(manifest).toUtf8();
        sink.addBytes(kManifestName, report.manifestJson, true);
        // On a mismatch the report's manifest is zeroed before the exception reaches the catch
        // block.
        requireSensitiveGeneration(generation, &report.manifestJson);

        // Counted after the manifest was added, so it includes it: 20 earlier entries give 21.
        report.entryCount = sink.fileNames().size();
        report.documentFileCount = documents;
        report.clinicalResourceRowCount = resources.exportedRowCount;
        report.csvRowCounts = rowCounts;
        // Closing is the last step inside the try block, so a failure while closing is also met
        // with a discard.
        sink.close();
    } catch (...) {
        // The manifest can name the patient and the files, so it is wiped before the sink is
        // discarded. The rethrow leaves the original error to the caller.
        report.wipeManifest();
        sink.discard();
        throw;
    }
    return report;
}

// Follows the same chain as the patient export, but without a patient filter and without document
// files. The CSV tables come first here, as no document step has to precede them.
ClinicPlainArchiveReport ClinicPlainExport::writeClinicArchiveToPath(LocalDbService& db,
                                                                     const QStringList& acceptedNamespaces,
                                                                     SqliteClinicalMediaFilingIntentStore& filings,
                                                                     std::uint64_t generation, const QString& destination)
{
    requireSensitiveGeneration(generation);
    const std::shared_ptr<Database> handle = db.database();
    if (!handle)
        throw StateError(QStringLiteral("database_not_open"));
    // Media paths as the archive's files are named: the clinic id's folder, never the clinic code.
    const auto presentPath = [&db](const QString& path) { return db.storagePaths().folderFormOf(path); };

    PlainZipArchiveSink sink(destination);
    QMap<QString, qint64> rowCounts;
    QSet<QString> missingTables;
    ClinicPlainArchiveReport report;
    try {
        // nullopt in place of the aliases means that rows of all patients are written.
        for (const PlainExportCsvTables::Table& table : PlainExportCsvTables::catalogue()) {
            requireSensitiveGeneration(generation);
            PlainExportCsvTables::writeCsvToSink(sink, *handle, table, missingTables, rowCounts, std::nullopt, presentPath);
        }
        requireSensitiveGeneration(generation);
        (void)SharedSettingAllowlistExportBoundary::writeToSink(sink, *handle);
        requireSensitiveGeneration(generation);

        DentalPlainExport projection;
        // The two nullopt arguments stand where the patient export gives the number and its
        // aliases, so the accepted namespaces are the only selection passed in.
        const ClinicalResourcePlainExportSummary resources = ClinicalResourcePlainExport::writeToSink(
            sink, *handle, acceptedNamespaces, std::nullopt, std::nullopt,
            [&](QByteArrayView line) { projection.addLine(line); });
        const DentalPlainExportBundle bundle = projection.finish();
        requireSensitiveGeneration(generation);
        const PendingFilingIntentSummary pending =
            writePendingFilingIntentsToSink(sink, db, filings, acceptedNamespaces, generation, std::nullopt);
        requireSensitiveGeneration(generation);

        // Empty dental tables are kept here, unlike in a patient's copy, so their CSV files appear
        // with a header alone.
        const DentalPlainResolvedMetadata dental = writeDentalMediaAndFiles(sink, db, bundle, generation);
        requireSensitiveGeneration(generation);

        QByteArray readmeBytes =
            encode(readmeWithClinicalResources(readme(rowCounts, missingTables), resources, true, pending));
        sink.addBytes(QStringLiteral("README.txt"), readmeBytes);
        requireSensitiveGeneration(generation);

        ManifestInput manifest;
        manifest.acceptedNamespaces = acceptedNamespaces;
        manifest.entryNames = sink.fileNames();
        manifest.rowCounts = rowCounts;
        manifest.dentalMediaFileCount = dental.includedMediaCount;
        manifest.dentalWarnings = dental.warnings;
        // Uses the fixed clinic statement, as there is no list of missing documents to report.
        manifest.media = clinicMediaDisclosure();
        manifest.resources = resources;
        manifest.scope = QStringLiteral("clinic");
        manifest.pending = pending;
        report.manifestJson = manifestJson(manifest).toUtf8();
        sink.addBytes(kManifestName, report.manifestJson, true);
        requireSensitiveGeneration(generation, &report.manifestJson);

        report.entryCount = sink.fileNames().size();
        // Zero because this archive carries only an inventory of documents; dental media files are
        // counted in the manifest instead.
        report.documentFileCount = 0;
        report.clinicalResourceRowCount = resources.exportedRowCount;
        report.csvRowCounts = rowCounts;
        sink.close();
    } catch (...) {
        // As in the patient export, a failure at any point after the sink was opened leaves
        // neither manifest bytes in the report nor a finished archive.
        report.wipeManifest();
        sink.discard();
        throw;
    }
    return report;
}
