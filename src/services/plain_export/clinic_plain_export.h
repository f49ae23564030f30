#pragma once

#include "runtime/secure_buffer.h"
#include "services/plain_export/clinic_plain_archive_report.h"
#include "services/plain_export/clinical_resource_plain_export.h"
#include "services/plain_export/dental_plain_export.h"
#include "services/plain_export/pending_filing_intent_summary.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

class LocalDbService;
class PlainZipArchiveSink;
class SqliteClinicalMediaFilingIntentStore;

// The writer of the plain (unencrypted) archives and the pieces they share: the
// sensitive-memory generation rule (an archive stops with "sensitive_memory_invalidated" as soon
// as the in-memory secrets have been cleared since it began), the pending media filings, the
// sealed-media reader, the clinical-resources half of the README, the manifest
// "export_manifest.json" and the report. Two archives are assembled from them: the whole clinic
// (written only through ClinicPlainExportCommand, which checks who is asking) and a patient's
// own copy of their record.
class ClinicPlainExport {
public:
    static constexpr qint64 kMaxMediaBytes = 268'435'456;
    static constexpr qint64 kMaxPendingBytes = 268'435'456;
    static const QString kManifestName;  // "export_manifest.json"
    static const QString kPendingEntryName;  // "clinical_media_filing_intents.jsonl"

    ClinicPlainExport() = delete;

    // One patient's archive at `destination`: their documents and photograph under
    // "documents/", their clinical resources, pending filings, the six tables restricted to the
    // rows of every identifier alias of the number, a README addressed to them and the manifest.
    // Published only when complete; on any failure nothing is published and the failure passes on.
    static ClinicPlainArchiveReport writePatientArchiveToPath(LocalDbService& db, const QString& patientNumber,
                                                              const QStringList& acceptedNamespaces,
                                                              SqliteClinicalMediaFilingIntentStore& filings,
                                                              std::uint64_t generation, const QString& destination);

    // The whole clinic at `destination`: every live row of the six tables, the opt-out register,
    // every clinical-resource envelope of the accepted namespaces with the dental convenience
    // files and media, the pending filings, the README and the manifest. No document files.
    // Published only when complete; on any failure nothing is published (an earlier file stays)
    // and the failure passes on. Call it through ClinicPlainExportCommand only.
    static ClinicPlainArchiveReport writeClinicArchiveToPath(LocalDbService& db, const QStringList& acceptedNamespaces,
                                                             SqliteClinicalMediaFilingIntentStore& filings,
                                                             std::uint64_t generation, const QString& destination);

    // Returns while the generation is still `generation`; otherwise wipes the buffer (if any)
    // and throws StateError "sensitive_memory_invalidated".
    static void requireSensitiveGeneration(std::uint64_t generation, QByteArray* wipe = nullptr);
    static void requireSensitiveGeneration(std::uint64_t generation, SecureBuffer& wipe);

    // "clinical_media_filing_intents.jsonl" (no entry when nothing is pending in scope).
    static PendingFilingIntentSummary writePendingFilingIntentsToSink(PlainZipArchiveSink& sink, LocalDbService& db,
                                                                      SqliteClinicalMediaFilingIntentStore& filings,
                                                                      const QStringList& acceptedNamespaces,
                                                                      std::uint64_t generation,
                                                                      const std::optional<QString>& patientId);
    // The plaintext of the sealed file at a stored relative path, bounded; none on any failure.
    static std::optional<SecureBuffer> openMedia(LocalDbService& db, const QString& relativePath,
                                                 qint64 maxPlaintextBytes = kMaxMediaBytes);
    // A dental media file the projection names, read only when its path is one of that
    // patient's own (images and plan PDFs) and its declared size fits; none otherwise.
    static std::optional<SecureBuffer> openDentalMedia(LocalDbService& db, const DentalPlainMediaReference& reference,
                                                       std::uint64_t generation);

    // README pieces (lines end with "\n").
    static QString readmeWithClinicalResources(const QString& firstHalf, const ClinicalResourcePlainExportSummary& summary,
                                               bool wholeClinic, const PendingFilingIntentSummary& pending);
    // The clinic half of the whole-clinic README (row counts by entry name, 0 when absent).
    static QString readme(const QMap<QString, qint64>& rowCounts, const QSet<QString>& missingTables);
    // The "media" object of the whole-clinic manifest.
    static JsonObject clinicMediaDisclosure();
    static QString olderDatabaseDisclosure(const QSet<QString>& missingTables);
    // The byte order mark and the text in UTF-8.
    static QByteArray encode(const QString& text);

    struct ManifestInput {
        QStringList acceptedNamespaces;
        QStringList entryNames;  // the sink's names so far (the manifest's own name is added)
        QMap<QString, qint64> rowCounts;
        qint64 dentalMediaFileCount = 0;
        // The dental warnings (those of a media file go into "missing_or_unreadable").
        QList<DentalPlainExportWarning> dentalWarnings;
        JsonObject media;  // the scope's media disclosure
        ClinicalResourcePlainExportSummary resources;
        QString scope;  // "clinic" or "patient"
        std::optional<QString> patientId;
        PendingFilingIntentSummary pending;
    };
    // The manifest's canonical JSON text.
    static QString manifestJson(const ManifestInput& input);
};
