#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/clinical_resources/clinical_resource_decode_result.h"
#include "services/clinical_resources/clinical_resource_lifecycle_vocabulary.h"
#include "services/plain_export/dental_specialty_plain_export.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

// A dental resource line that could not be projected or a media file that could not be
// included, disclosed in "dental_export_warnings.json".
struct DentalPlainExportWarning {
    QString resourceId;  // the resource's id, or "line-<n>"
    QString reason;
    std::optional<QString> schemaName;
    JsonObject toJson() const;
};

// One media file that belongs in the archive, as the clinical record declares it.
struct DentalPlainMediaReference {
    QString resourceId;
    QString patientId;
    QString mediaReference;  // the stored relative media path
    QString archivePath;
    QString sha256;  // lower-case hex of the plaintext
    std::int64_t byteLength = 0;
    DentalPlainMediaKind kind = DentalPlainMediaKind::dentalImage;
};

// The projection: generated files (entry name and text, in order), media references,
// warnings and the image rows kept for the media resolution.
struct DentalPlainExportBundle {
    QList<std::pair<QString, QString>> files;
    QList<DentalPlainMediaReference> media;
    QList<DentalPlainExportWarning> warnings;
    QList<QList<JsonValue>> imageRows;
};

// The files rebuilt once every media file was fetched (or not), the warnings and how many
// media files went into the archive.
struct DentalPlainResolvedMetadata {
    QList<std::pair<QString, QString>> files;
    QList<DentalPlainExportWarning> warnings;
    std::int64_t includedMediaCount = 0;
};

// The dental convenience files of a plain export: "dental_resources.jsonl" projected into CSV
// tables a spreadsheet opens (findings, plan items, procedures, images and one table per
// specialty), the list of DICOM originals and the warnings, and the media files those records
// name, each included only when its length and SHA-256 are the ones recorded. One line that
// cannot be projected is a warning, never a failure. The DICOM originals are those of the
// current imaging instances: each patient's imaging records are folded into their current
// studies (ImagingHistory) and every instance of the result is listed and fetched.
class DentalPlainExport {
public:
    static constexpr std::int64_t kMaxInputBytes = 67'108'864;
    static constexpr std::int64_t kMaxMediaBytes = 268'435'456;
    static const QString kWarningsFile;   // "dental_export_warnings.json"
    static const QString kOriginalsFile;  // "dental_dicom_originals.json"
    static const QString kImagesFile;     // "dental_images.csv"

    DentalPlainExport();

    // One line of "dental_resources.jsonl" (without its line end). FormatError
    // "plain_export_resource_size_limit" once the input passes 64 MiB.
    void addLine(QByteArrayView line);
    DentalPlainExportBundle finish();

    // The whole projection of a line stream.
    static DentalPlainExportBundle projectJsonlStream(const QList<QByteArray>& lines);

    using Reader = std::function<std::optional<SecureBuffer>(const DentalPlainMediaReference& reference)>;
    using Writer = std::function<void(const QString& archivePath, SecureBuffer& bytes)>;
    // Fetches each referenced file, hands the exact ones to the writer and rebuilds the files
    // that depend on the outcome. `requireGeneration` throws (wiping the buffer given) once the
    // export's sensitive-memory generation is gone.
    static DentalPlainResolvedMetadata resolveMediaToSink(const DentalPlainExportBundle& bundle,
                                                          const std::function<void(SecureBuffer* wipe)>& requireGeneration,
                                                          const Reader& reader, const Writer& writer);

    // Cells and tables.
    static QString safeCell(const JsonValue& value);
    static QString csv(const QStringList& header, const QList<QList<JsonValue>>& rows);
    static QString formatInr(std::int64_t paise);
    static QString warningsJson(const QList<DentalPlainExportWarning>& warnings);
    // Statuses: resource id -> (availability, missing reason).
    static QString dicomOriginalsJson(const QList<DentalPlainMediaReference>& references,
                                      const QHash<QString, std::pair<QString, QString>>& statuses);
    static void sortWarnings(QList<DentalPlainExportWarning>& warnings);
    static const QStringList& imageColumns();

private:
    void addObject(const JsonObject& line, QString& warningId, std::optional<QString>& schemaName);
    void addPlanSnapshot(const QString& id, const QString& patientId, const QString& eventKind, const JsonObject& payload);
    void addImage(const QString& id, const QString& patientId, const QString& eventKind, const JsonObject& payload,
                  const QString& recordedAt, const QString& deletedAt);
    void addImaging(const JsonObject& line, const QString& id, const QString& schemaName);
    void addCurrentImagingOriginals();
    void warn(const QString& id, const QString& reason, const std::optional<QString>& schemaName);

    std::int64_t _lines = 0;
    std::int64_t _bytes = 0;
    QList<QList<JsonValue>> _findings;
    QList<QList<JsonValue>> _planItems;
    QList<QList<JsonValue>> _procedures;
    QList<QList<JsonValue>> _images;
    QList<QList<QList<JsonValue>>> _specialty;
    QList<DentalPlainMediaReference> _media;
    QList<DentalPlainExportWarning> _warnings;
    // The patients with imaging records (sorted when the originals are listed) and each one's
    // records, in the order read, for the history fold.
    QStringList _imagingPatients;
    QHash<QString, QList<ClinicalResourceDecodeResult>> _imaging;
};
