#pragma once

#include <QString>
#include <functional>
#include <optional>

// The crash-safe filing intents of signed consent forms, as the database service keeps them
// (device settings "consent_pdf_pending_<64 hex>"): recorded before the PDF is written, bound to
// the SHA-256 of its bytes, and deleted by the filing of the document. The signed form reaches
// them through this table of calls, which the program fills from the database service. Until it
// does, no intent can be recorded (`begin` refuses), so no signed form is written unfiled.
// Calls are synchronous and made off the UI thread.
struct ConsentPdfFilingIntents {
    // document id, file name, patient id, relative path -> intent key
    std::function<QString(const QString& documentId, const QString& fileName, const QString& patientId,
                          const QString& relativePath)>
        begin;
    std::function<void(const QString& contentHash, const QString& documentId, const QString& fileName,
                       const QString& intentKey, const QString& patientId, const QString& relativePath)>
        bind;
    // begin and bind to `contentHash` as one commit, with `alsoInTransaction` run first inside
    // it -> intent key. Optional: where it is not filled, begin and bind are two commits.
    std::function<QString(const QString& documentId, const QString& fileName, const QString& patientId,
                          const QString& relativePath, const QString& contentHash,
                          const std::function<void()>& alsoInTransaction)>
        beginBound;
    // True only when nothing refers to the file and it was deleted (with its intent).
    std::function<bool(const QString& absolutePath, const std::optional<QString>& intentKey, const QString& documentId,
                       const QString& patientId)>
        discardProvenUnfiled;
    std::function<void(const QString& absolutePath, const QString& documentId, const QString& intentKey,
                       const QString& patientId)>
        queueRejectedForErasure;
    std::function<bool(const QString& intentKey)> has;

    // The refusing stand-ins of a persistence that was given no consent filing.
    static ConsentPdfFilingIntents notInstalled();
};
