#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QByteArray>
#include <functional>
#include <optional>

class Database;
class PlainZipArchiveSink;

// What a clinical resource export may read: the accepted tenant namespaces and, for a patient
// archive, the patient.
struct ClinicalResourceExportRequest {
    QStringList acceptedTenantNamespaces;
    // Patient scope: the canonical patient number, and the identifiers to match (the
    // number's aliases when absent).
    std::optional<QString> patientId;
    std::optional<QStringList> patientIds;
};

// The counts of one clinical resource export.
struct ClinicalResourcePlainExportSummary {
    qint64 exportedRowCount = 0;
    qint64 tombstoneCount = 0;
    qint64 malformedRowCount = 0;
    qint64 unknownRowCount = 0;
    qint64 warningCount = 0;
    QMap<QString, qint64> schemaCounts;  // "module|schema|version" -> lines
};

// The lossless form of the clinic's typed clinical resources in a plain export: every stored
// envelope of the scope (the whole clinic or one patient, always within the accepted tenant
// namespaces), rebuilt from its row, proven against its stored content hash, checked (when live)
// by the dental module validators and written as one canonical JSON line of
// "dental_resources.jsonl", in ascending id order. A row that cannot be rebuilt exactly stops the
// export: nothing is dropped silently.
class ClinicalResourcePlainExport {
public:
    static constexpr int kPageRows = 250;
    static constexpr qint64 kMaxFileBytes = 67'108'864;
    static const QString kEntryName;  // "dental_resources.jsonl"

    // Takes one line (canonical JSON and "\n", UTF-8); may throw.
    using LineSink = std::function<void(QByteArray& line)>;

    explicit ClinicalResourcePlainExport(Database& db) : _db(db) {}

    // ArgumentError for a request that does not name what it may read (before any query);
    // FormatError "clinical_resource_export_corrupt:<code>" for a row that cannot be rebuilt
    // ("payload_json_invalid", "payload_json_noncanonical", "reference_ids_json_invalid",
    // "reference_ids_json_noncanonical", the codec's code, "canonical_envelope_mismatch",
    // "content_hash_mismatch") or a live row the dental module validators refuse (their code).
    ClinicalResourcePlainExportSummary writeJsonl(const ClinicalResourceExportRequest& request, const LineSink& lines);
    // The canonical text of the field dictionary the manifest carries.
    static QString fieldDictionaryJson();

    // The archive step: the entry (empty file included) and its summary. `observe` sees each
    // line (without its line end) before it is wiped: the dental projection reads the same lines.
    static ClinicalResourcePlainExportSummary writeToSink(PlainZipArchiveSink& sink, Database& db,
                                                          const QStringList& acceptedNamespaces,
                                                          const std::optional<QString>& patientId = std::nullopt,
                                                          const std::optional<QStringList>& patientIds = std::nullopt,
                                                          const std::function<void(QByteArrayView line)>& observe = {});

private:
    Database& _db;
};
