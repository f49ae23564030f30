#pragma once

#include "services/media/local_document_append_result.h"
#include "services/media/local_document_binding.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/sync/sync_stored_row.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AppEventBus;
class Clock;
class Database;
class SyncEventRecord;

// What the document writers take beside their positional arguments.
struct LocalDocumentSaveOptions {
    std::optional<LocalDocumentBinding> binding;
    std::optional<QString> createdAt;
    std::optional<QString> expectedMediaContentHash;
    std::optional<QString> fileContent;
    std::function<bool(Database& tx)> versionPrecondition;
    std::function<bool(Database& tx)> writeGuard;
    // The document's upload to Drive is queued in the row's own transaction (as enqueueUpload
    // would after it, under the file path and name as given): one commit, and never a row
    // whose upload a crash left unqueued.
    bool queueUpload = false;
};

struct LocalDocumentAppendOptions {
    std::optional<QString> consentFilingContentHash;
    std::optional<QString> consentFilingIntentKey;
    // Yes, no, or nothing (then the stored content decides).
    std::function<std::optional<bool>(const SyncStoredRow& stored)> equivalentExisting;
    std::optional<QString> fileContent;
};

// One document of an append batch: the arguments of appendLocalDocumentIfAbsent.
struct LocalDocumentAppend {
    QString docType;
    QString fileName;
    QString filePath;
    QString documentId;
    std::function<bool()> isCurrent;
    QString patientId;
    QString searchTags;
    LocalDocumentAppendOptions options;
};

// One document's answer in an append batch: its outcome, or the failure a single append of it
// would have thrown.
struct LocalDocumentBatchAppendResult {
    LocalDocumentAppendOutcome outcome = LocalDocumentAppendOutcome::unavailable;
    std::exception_ptr error;
};

// A document whose whole content is held in its row (file path "text_payload").
struct LocalTextDocument {
    QString docType;
    QString fileName;
    QString id;
    QString patientId;
    QString searchTags;
    QString fileContent;
};

struct LocalDocumentDeleteOptions {
    // With a transaction: the file removal and the event are appended here for the caller
    // to run after its commit.
    QList<std::function<void()>>* afterCommit = nullptr;
    std::optional<LocalDocumentBinding> binding;
    std::optional<QString> deletedAt;
    bool fromSync = false;
    std::optional<QString> storageKey;
    Database* transaction = nullptr;
};

// The patient documents of the clinic (table local_documents): scanned and photographed
// documents and prescriptions under the patient's media folders, certificate and consent PDFs,
// and text documents whose whole content is held in the row. Every write is a clinical write
// committed with its sync event (entity type document) through the current sync bootstrap
// lifecycle; rows are never removed, a delete sets deleted_at and keeps the newest delete time
// as a tombstone setting ("tombstone_document_" + id).
//
// Calls are synchronous and thread-safe, made from service threads (never the UI thread, never
// the database worker). A save that verifies its media holds the file's publication lock from
// the read of the file until its commit has finished, and re-checks the database handle, the
// lifecycle and the read-binding generation it captured around every step.
class LocalDocumentStore {
public:
    static const QString kTextPayload;           // "text_payload"
    static const QString kDocumentTombstonePrefix;  // "tombstone_document_"
    static const QString kMessageLogTombstonePrefix;  // "tombstone_message_log_"
    // The rows every reader counts as live: no delete time (a peer's row may carry the empty
    // text for none).
    static const QString kLivePredicate;  // "(deleted_at IS NULL OR deleted_at = '')"

    // The consent PDF filing checks the append runs for a "consent_form" with an intent key.
    // Until the consent filing is plugged in, no intent can exist: the intent check fails with
    // "consent_pdf_filing_intent_missing" and the removal does nothing.
    struct ConsentFilingChecks {
        std::function<void(const QString& file, const QString& contentHash, const QString& relativePath)>
            requirePlaintextReadback;
        std::function<void(Database& tx, const QString& contentHash, const QString& documentId,
                           const QString& fileName, const QString& intentKey, const LocalMutationLifecycle& lifecycle,
                           const QString& patientId, const QString& relativePath)>
            requireIntent;
        std::function<void(Database& tx, const QString& documentId, const QString& intentKey,
                           const QString& patientId, const QString& relativePath)>
            deleteIntentIfMatches;
    };

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;  // the open handle, or null
        std::function<std::uint64_t()> readBindingGeneration;
        LocalMutationLifecycleSource lifecycle;
        std::function<QStringList()> acceptedMediaStorageKeys;  // throws when unavailable
        std::function<QString()> currentStorageKey;
        std::function<QString(const QString& relativePath)> toLocalPath;
        std::function<QString(const QString& path)> toRelativePath;
        std::shared_ptr<const Clock> clock;  // default: the system clock
        AppEventBus* eventBus = nullptr;     // default: one the store owns (no other listener)
        ConsentFilingChecks consent;         // defaults as described above
    };

    using SaveOptions = LocalDocumentSaveOptions;
    using AppendOptions = LocalDocumentAppendOptions;
    using DeleteOptions = LocalDocumentDeleteOptions;

    explicit LocalDocumentStore(Dependencies deps);

    // Puts the consent filing's own checks in place of the ones given at construction (the
    // program's composition does, once the filing is built); an empty member keeps its default.
    void configureConsentFilingChecks(ConsentFilingChecks checks);

    // True when the row was written; false for a stale binding, a closed database or the
    // dispensing cut-over. Every other failure is thrown (see the codes in the .cpp).
    bool saveLocalDocument(const QString& docType, const QString& fileName, const QString& filePath,
                           const QString& documentId, const QString& patientId, const QString& searchTags,
                           const SaveOptions& options = {});
    // Files a document only when its id is not on file yet; never overwrites, never revives.
    LocalDocumentAppendResult appendLocalDocumentIfAbsent(const QString& docType, const QString& fileName,
                                                          const QString& filePath, const QString& documentId,
                                                          const std::function<bool()>& isCurrent,
                                                          const QString& patientId, const QString& searchTags,
                                                          const AppendOptions& options = {});
    // Files several documents, each as appendLocalDocumentIfAbsent would, in order and in one
    // commit: a crash leaves all of them or none. A document that is refused or fails keeps the
    // ones before it (they are committed) and ends the batch: the answers stop there. At most one
    // of them may be a consent form with its filing intent (its file's publication lock is held
    // over the whole commit). What fails before the transaction for the first document is thrown.
    // `whenAllOnFile`, when given, runs in the same transaction once every document is on file,
    // in a savepoint of its own: what it throws undoes only its own writes, and `whenAllOnFileDone`
    // says whether it ran to its end (then it is committed with the documents).
    QList<LocalDocumentBatchAppendResult> appendLocalDocumentsIfAbsent(const QList<LocalDocumentAppend>& appends,
                                                                       const std::function<void(Database& tx)>& whenAllOnFile = {},
                                                                       bool* whenAllOnFileDone = nullptr);
    // Writes the text documents `plan` gives in one local batch with their sync events: all of
    // them or none. `plan` runs inside the batch's transaction, so what it reads there stays
    // as read until the commit; an empty plan writes nothing and answers true. False for a
    // closed database or the dispensing cut-over; every other failure is thrown, nothing written.
    bool saveTextDocumentBatch(const std::function<QList<LocalTextDocument>(Database& tx)>& plan);
    bool updateLocalDocumentText(const QString& documentId, const QString& text);
    bool updateLocalDocumentName(const QString& documentId, const QString& fileName);
    void deleteLocalDocument(const QString& documentId, const DeleteOptions& options = {});

    // The first row with this id exactly as given (soft-deleted rows too), or none.
    std::optional<SyncStoredRow> getDocumentById(const QString& documentId);
    // Live rows of this patient id exactly as given, newest first; file_path holds the local
    // path and file_path_relative the stored one.
    QList<SyncStoredRow> getLocalDocumentsForPatient(const QString& patientId);
    // The id, patient id and text content of the live rows of one type of this patient id exactly
    // as given, newest first; a content that is not text reads as empty. For ledgers that read
    // many small text documents.
    struct TextContent {
        QString id;
        QString patientId;
        QString content;
    };
    QList<TextContent> getLiveTextContentsOfType(const QString& patientId, const QString& docType);
    void enqueueUpload(const QString& fileName, const QString& filePath, const QString& patientId);

    // --- the routines other stores share
    static QString inboundTombstoneKey(const QString& type, const QString& id);
    QString canonicalInboundDeletedAt(const std::optional<QString>& text) const;
    static void writeNewestInboundTombstone(Database& tx, const QString& deletedAt, const QString& key);
    static std::optional<QString> canonicalCreatedAt(const std::optional<QString>& text);
    static bool sameLocalDocumentContent(const SyncStoredRow& stored, const SyncStoredRow& candidate);
    static bool isConsentPdfIntentKey(const QString& text);

private:
    struct PreparedAppend {
        const LocalDocumentAppend* append = nullptr;
        QString id;
        QString patient;
        QString relative;
        std::optional<QString> mediaHash;
        SyncStoredRow candidate;
    };
    // The checks before the transaction; none when no database is open (opened into `db`).
    std::optional<PreparedAppend> prepareAppend(const LocalDocumentAppend& append, std::shared_ptr<Database>& db) const;
    LocalDocumentAppendOutcome appendInTransaction(Database& tx, const PreparedAppend& prepared,
                                                   const LocalMutationLifecycle& lifecycle,
                                                   const ConsentFilingChecks& consent, QList<SyncEventRecord>& events);
    struct Deleted {
        QString kind;
        QString path;
        QString patientId;
    };

    std::shared_ptr<const LocalMutationLifecycle> lifecycleOrNull() const;
    std::shared_ptr<Database> openDatabase() const;
    QString nowText() const;
    SyncStoredRow readRow(Database& tx, const QString& id) const;
    void finishDeletion(const QString& id, const std::optional<Deleted>& deleted, const QString& deletedAt,
                        const std::shared_ptr<Database>& db, const DeleteOptions& options);
    bool updateDocument(const QString& documentId, const QString& column, const std::optional<QString>& value);

    ConsentFilingChecks consentChecks() const;

    Dependencies _deps;
    std::shared_ptr<AppEventBus> _ownedEventBus;  // the bus when none was given
    mutable std::mutex _consentMutex;
};
