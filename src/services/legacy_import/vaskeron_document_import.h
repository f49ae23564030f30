#pragma once

#include "runtime/json_value.h"
#include "runtime/secure_buffer.h"
#include "services/legacy_import/vaskeron_import_run.h"

#include <QHash>
#include <QString>
#include <optional>

class ImportMediaPublication;

// The import's last stage: every prescription, scanned document and photograph of
// "local_documents.csv". A new document has its file sealed into the clinic's media store and
// its row written through the crash-safe media publication, so a crash leaves neither a row
// without its file nor a file without its row; a document already here is verified against what
// is stored, and only a missing media file is restored from the bundle. Profile photographs also
// become the patient's avatar. Files the bundle declares but cannot deliver are counted by
// reason, and the parts still to be copied are collected for the report.
class VaskeronDocumentImport {
public:
    explicit VaskeronDocumentImport(VaskeronImportRun& run) : _run(run) {}

    void run();

    // "imported_" and the first 32 hex digits of the SHA-256 of the trimmed, slash-separated path;
    // empty for an empty path.
    static QString syntheticId(const QString& filePath);
    // "prescriptions", "images" (profile photographs) or "documents".
    static QString folderFor(const QString& documentType);
    static bool isProfilePhoto(const QString& documentType);

private:
    struct Existing {
        JsonObject row;  // id, patient_id, doc_type, file_path, file_name, created_at, updated_at, media_content_hash
    };
    void loadExisting();
    void importRow(int index, int rowCount, const VaskeronImportRun::Row& row);
    // True when the row was recorded or failed with an error (the rows that report progress).
    bool publishNew(const QString& id, const QString& patient, const QString& path, const QString& bundleFile,
                    const VaskeronImportRun::Row& row);
    bool verifyExisting(const JsonObject& existing, const QString& documentType, std::optional<qint64> declaredBytes,
                        const QString& patient, const std::optional<QString>& bundleFile, const QString& fileName);
    bool restoreMissing(const JsonObject& existing, const QString& destination, const QString& relativePath,
                        const std::optional<QString>& bundleFile, std::optional<qint64> declaredBytes);
    bool stampProfilePhoto(const QString& patient, const QString& relativePath, const QString& expectedContentHash,
                           bool onlyIfMissing);
    void reportProgress(int index, int rowCount);
    // A media file of the bundle (its path in the bundle) read whole into wiped memory.
    SecureBuffer readWhole(const QString& bundleFile) const;
    bool isBundleFile(const std::optional<QString>& bundleFile) const;

    VaskeronImportRun& _run;
    QHash<QString, JsonObject> _existing;
};
