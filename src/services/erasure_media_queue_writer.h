#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class Database;

// One candidate row of patient_erasure_media_queue as the filings queue it.
struct ErasureMediaQueueRow {
    QString tenantNamespace;
    QString eventId;
    QString path;
    QString patientId;
    QString docType;
    std::optional<QString> remoteCurrentLocator;
    std::optional<QString> remoteGoogleIssuer;
    std::optional<QString> remoteGoogleSubject;
    std::optional<std::int64_t> remoteGoogleBindingGeneration;
    QString status = QStringLiteral("pending");
    std::int64_t attemptCount = 0;
    QString nextAttemptAt;
    std::optional<QString> lastErrorCode;
    QString createdAt;
    QString updatedAt;
};

// Where the consent and media filings put their files for deletion after an erasure: the merge
// into patient_erasure_media_queue inside the caller's transaction. The erasure media queue
// installs its own merge here (install); until it has, the built-in merge inserts a row that is
// absent and accepts a present one only when it names the same patient, document type and
// remote columns (filling remote columns the row lacks). A row that cannot be merged throws
// StateError with "patient_id_mismatch" or a column name followed by "_mismatch".
class ErasureMediaQueueWriter {
public:
    using Merge = std::function<bool(Database& tx, const ErasureMediaQueueRow& row)>;

    ErasureMediaQueueWriter() = delete;

    // True when a row was inserted or changed.
    static bool merge(Database& tx, const ErasureMediaQueueRow& row);
    static void install(Merge merge);  // an empty function puts the built-in merge back
    // The status of the row with this key, or none.
    static std::optional<QString> statusOf(Database& tx, const QString& tenantNamespace, const QString& eventId,
                                           const QString& path);

private:
    static bool builtInMerge(Database& tx, const ErasureMediaQueueRow& row);
};
