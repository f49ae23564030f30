#pragma once

#include "runtime/instant.h"
#include "services/media/local_mutation_lifecycle.h"
#include "services/transport/clinical_drive_binding_identity.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class Database;
class SecureBuffer;

// The crash-safe filing of a signed consent form's PDF. Before the sealed PDF is written, the
// form screens begin an intent: a device-local row of device_settings under
// "consent_pdf_pending_" + the SHA-256 of the filing's identity, holding the identity and, once
// bound, the plaintext hash of the PDF. The append of the "consent_form" document
// (LocalDocumentStore) re-reads the file, requires the intent inside its transaction and removes
// it in that same transaction. A reconciliation at every completed sync bootstrap resolves what a
// crash, an erasure or a lost write authority left behind.
//
// Calls are synchronous, from service threads (never the UI thread or the database worker).
class ConsentPdfFiling {
public:
    static constexpr qsizetype kMaxValueBytes = 16384;
    static constexpr int kReconcilePage = 64;
    static constexpr int kReconcileKeysPerRun = 256;
    static const QString kKeyPrefix;  // "consent_pdf_pending_"

    // The sync lifecycle bound to the database: its identity (compared, never used) and the
    // tenant namespaces it accepts.
    struct BoundLifecycle {
        std::shared_ptr<const void> identity;
        QStringList acceptedTenantNamespaces;
    };

    struct Dependencies {
        std::function<std::shared_ptr<Database>()> database;                      // the open handle, or null
        LocalMutationLifecycleSource mutationLifecycle;                           // throws without one
        std::function<std::optional<BoundLifecycle>()> syncLifecycle;             // the bound one, or none
        // The media storage key the clinic code gives (setting "unlock_code"; the placeholder key
        // when it is unset).
        std::function<QString()> currentStorageKey;
        std::function<QStringList()> clinicStorageKeys;                           // throws when unreadable
        std::function<QString(const QString& relativePath)> toLocalPath;
        std::function<QString(const QString& path)> toRelativePath;
        std::shared_ptr<const Clock> clock;                                        // default: the system clock
        // The Drive binding of the current transport authorization, or none.
        std::function<std::optional<ClinicalDriveBindingIdentity>()> driveBinding;
        // The current Drive media locator of a path under a storage key, or none.
        std::function<std::optional<QString>(const QString& relativePath, const QString& storageKey)> mediaLocator;
        // Enters the patient-erasure queue mutation (throws ClinicRestoreInProgressException while
        // a restore runs); the lease's release leaves it.
        std::function<std::shared_ptr<void>()> enterErasureQueueMutation;
        std::function<void(int limit)> drainErasureQueue;
        std::function<void()> armErasureScheduler;
        // The plaintext of a sealed file, with its relative path as identity; none when missing.
        std::function<std::optional<SecureBuffer>(const QString& file, const QString& relativePath)> readPlaintext;
    };

    explicit ConsentPdfFiling(Dependencies deps);

    static bool isIntentKey(const QString& text);
    // "consent_pdf_pending_" + the lower-case hex SHA-256 of the canonical identity object.
    static QString intentKey(const QString& documentId, const QString& patientId, const QString& tenantNamespace,
                             const QString& relativePath, const QString& fileName);

    QString beginConsentPdfFilingIntent(const QString& documentId, const QString& fileName, const QString& patientId,
                                        const QString& relativePath);
    void bindConsentPdfFilingIntent(const QString& contentHash, const QString& documentId, const QString& fileName,
                                    const QString& intentKey, const QString& patientId, const QString& relativePath);
    // Begin and bind as one commit, with `alsoInTransaction` (run first, inside it): what begin
    // and bind check and write, in the one transaction. The intent key.
    QString beginBoundConsentPdfFilingIntent(const QString& documentId, const QString& fileName,
                                             const QString& patientId, const QString& relativePath,
                                             const QString& contentHash, const std::function<void()>& alsoInTransaction);
    void requireConsentPdfFilingIntent(Database& tx, const std::optional<QString>& contentHash,
                                        const QString& documentId, const QString& fileName, const QString& intentKey,
                                        const QStringList& acceptedTenantNamespaces, const QString& patientId,
                                        const QString& relativePath, bool allowUnboundHash = false) const;
    void deleteConsentPdfIntentIfMatches(Database& tx, const QString& documentId, const QString& intentKey,
                                          const QString& patientId, const QString& relativePath,
                                          const std::optional<QString>& contentHash = std::nullopt) const;
    bool hasConsentPdfFilingIntent(const QString& intentKey);
    void requireConsentPdfPlaintextReadback(const QString& file, const QString& contentHash,
                                             const QString& relativePath) const;
    void queueRejectedConsentFormForErasure(const QString& file, const QString& documentId, const QString& intentKey,
                                            const QString& patientId);
    bool discardProvenUnfiledConsentForm(const QString& file, const std::optional<QString>& intentKey,
                                         const QString& documentId, const QString& patientId);
    // Examines at most 256 intents a run, in pages of 64, going on from where the last run
    // stopped and wrapping round to the smallest key.
    void reconcileConsentPdfFilingIntents();

    // A hook run at the named steps of a filing ("consent_pdf_begun": the intent is stored;
    // "consent_pdf_bound": its hash is bound; "consent_pdf_intent_removed": the intent was
    // deleted inside the caller's transaction, which has not committed), for tests that stop the
    // process there.
    static void setStepHook(std::function<void(const QString& step)> hook);
    static void step(const QString& name);

private:
    // Begin's checks; the intent's key and value (unbound) and the accepted tenant namespaces.
    struct PreparedIntent {
        QString key;
        QString value;
        QStringList tenants;
    };
    PreparedIntent preparedIntent(const QString& documentId, const QString& fileName, const QString& patientId,
                                  const QString& relativePath) const;
    void bindInTransaction(Database& tx, const QString& hash, const QString& documentId, const QString& fileName,
                           const QString& key, const QStringList& tenants, const QString& patientId,
                           const QString& relativePath) const;
    struct Barrier {
        QString tenantNamespace;
        QString eventId;
    };
    QString nowText() const;
    std::optional<Barrier> newestBarrier(Database& tx, const QStringList& tenants, const QString& patient) const;
    void mergeErasureRow(Database& tx, const Barrier& barrier, const QString& relativePath, const QString& patient,
                         const QString& storageKey, const QString& now) const;
    void afterQueued();
    bool reconcileOne(const std::shared_ptr<Database>& db, const BoundLifecycle& lifecycle,
                      const QStringList& storageKeys, const QString& key, const QString& value);

    Dependencies _deps;
    std::mutex _cursorMutex;
    QString _reconcileAfter;  // the last key the previous run examined
};
