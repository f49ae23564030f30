/*
 * Connects the consent PDF filing to the database service and builds the store of clinical media
 * filing intents. The filing reaches the service through callbacks; in return the document store
 * gets checks, and the consent form gets intent calls, that lead back to the filing. DatabaseWork
 * holds the filing strongly and those callbacks hold it weakly, so their copies do not prolong its
 * life. The service must outlive everything built here, since the callbacks refer to it directly.
 */
#include "app/clinical_media_filing_services.h"

#include "runtime/clock.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_media_filing_drainer_slot.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/clinical_resources/sqlite_clinical_media_filing_intent_store.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_media_recovery_staging.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/media/clinical_media_store.h"
#include "services/consent/consent_pdf_filing_intents.h"
#include "services/media/consent_pdf_filing.h"
#include "services/media/local_document_store.h"
#include "services/plain_export/clinic_plain_export.h"
#include "services/storage_path_manager.h"
#include "storage/database.h"

// The static local gives every caller the same slot, created at the first call.
std::shared_ptr<ClinicalMediaFilingDrainerSlot> ClinicalMediaFilingServices::drainerSlot()
{
    // No drainer is built: the slot starts none, so it needs no lifecycle.
    static const auto slot = std::make_shared<ClinicalMediaFilingDrainerSlot>([] { return false; });
    return slot;
}

void ClinicalMediaFilingServices::DatabaseWork::unbindFilingIntentDrainer() { drainerSlot()->bind(nullptr, true); }

void ClinicalMediaFilingServices::DatabaseWork::reconcileConsentPdfs()
{
    // Copies the pointer under the lock and reconciles after releasing it, so a long
    // reconciliation does not block attach. The copy also keeps the filing alive if another one is
    // attached meanwhile. Before install there is no filing and the call does nothing.
    std::shared_ptr<ConsentPdfFiling> filing;
    {
        const std::lock_guard<std::mutex> hold(_lock);
        filing = _filing;
    }
    if (filing)
        filing->reconcileConsentPdfFilingIntents();
}

void ClinicalMediaFilingServices::DatabaseWork::attach(std::shared_ptr<ConsentPdfFiling> filing)
{
    // A second attach replaces the filing for later reconciliations; one already running goes on
    // with its own copy.
    const std::lock_guard<std::mutex> hold(_lock);
    _filing = std::move(filing);
}

ClinicalMediaFilingServices::ConsentFiling ClinicalMediaFilingServices::install(LocalDbService& db, DatabaseWork& work)
{
    ConsentPdfFiling::Dependencies deps;
    deps.database = [&db] { return db.database(); };
    deps.mutationLifecycle = [&db] { return db.localMutationLifecycle(); };
    // Takes the lifecycle once and reads the namespaces from that same object, so the two belong
    // together even if the service binds another lifecycle in between. With none bound the result
    // is nullopt.
    deps.syncLifecycle = [&db]() -> std::optional<ConsentPdfFiling::BoundLifecycle> {
        const auto lifecycle = db.syncLifecycle().current();
        if (!lifecycle)
            return std::nullopt;
        return ConsentPdfFiling::BoundLifecycle{lifecycle, lifecycle->acceptedTenantNamespaces()};
    };
    deps.currentStorageKey = [&db] { return db.storagePaths().currentStorageKey(); };
    deps.clinicStorageKeys = [&db] { return db.getClinicalMediaStorageKeys(); };
    deps.toLocalPath = [&db](const QString& relative) { return db.toLocalPath(relative); };
    deps.toRelativePath = [&db](const QString& path) { return db.toRelativePath(path); };
    // Borrowed from the service: the empty deleter leaves the clock's ownership where it is.
    deps.clock = std::shared_ptr<const Clock>(&db.clock(), [](const Clock*) {});
    // The erasure media queue's own mutation count is not built yet: a restore still refuses
    // the queue writes through the service's restore flags.
    deps.enterErasureQueueMutation = [&db]() -> std::shared_ptr<void> {
        // Either flag refuses the write by throwing. The null returned otherwise is not a refusal:
        // there is simply no count to hold, so only the exception means no.
        if (db.isRestoreInProgress() || db.isRestoreRecoveryRequired())
            throw ClinicRestoreInProgressException();
        return nullptr;
    };
    // Without a configured patient erasure, both this drain and the scheduler arming below do
    // nothing instead of failing.
    deps.drainErasureQueue = [&db](int) {
        if (db.patientErasure().configured())
            (void)db.patientErasure().drainPatientErasureMediaQueue();
    };
    deps.armErasureScheduler = [&db] {
        if (db.patientErasure().configured())
            db.patientErasure().armScheduler();
    };
    auto filing = std::make_shared<ConsentPdfFiling>(std::move(deps));

    // The service's media filing keeps the filing for as long as the service lives; the signed
    // consent form records, binds and discards its intents through it.
    work.attach(filing);
    // What is handed out below captures this weak pointer, directly or through `require`, so the
    // filing lives only as long as its real owners, such as `work`.
    std::weak_ptr<ConsentPdfFiling> weak = filing;
    // Returns a strong pointer, which keeps the filing alive until the forwarded call has
    // finished, even if its last owner lets go during it. Once the filing is gone, each intent
    // call throws instead of silently recording nothing.
    const auto require = [weak] {
        const auto f = weak.lock();
        if (!f)
            throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
        return f;
    };
    ConsentPdfFilingIntents intents;
    intents.begin = [require](const QString& documentId, const QString& fileName, const QString& patientId,
                              const QString& relativePath) {
        return require()->beginConsentPdfFilingIntent(documentId, fileName, patientId, relativePath);
    };
    intents.bind = [require](const QString& contentHash, const QString& documentId, const QString& fileName,
                             const QString& intentKey, const QString& patientId, const QString& relativePath) {
        require()->bindConsentPdfFilingIntent(contentHash, documentId, fileName, intentKey, patientId, relativePath);
    };
    intents.beginBound = [require](const QString& documentId, const QString& fileName, const QString& patientId,
                                   const QString& relativePath, const QString& contentHash,
                                   const std::function<void()>& alsoInTransaction) {
        return require()->beginBoundConsentPdfFilingIntent(documentId, fileName, patientId, relativePath, contentHash,
                                                            alsoInTransaction);
    };
    intents.discardProvenUnfiled = [require](const QString& absolutePath, const std::optional<QString>& intentKey,
                                             const QString& documentId, const QString& patientId) {
        return require()->discardProvenUnfiledConsentForm(absolutePath, intentKey, documentId, patientId);
    };
    intents.queueRejectedForErasure = [require](const QString& absolutePath, const QString& documentId,
                                                const QString& intentKey, const QString& patientId) {
        require()->queueRejectedConsentFormForErasure(absolutePath, documentId, intentKey, patientId);
    };
    intents.has = [require](const QString& intentKey) { return require()->hasConsentPdfFilingIntent(intentKey); };

    LocalDocumentStore::ConsentFilingChecks checks;
    checks.requirePlaintextReadback = [weak](const QString& file, const QString& hash, const QString& relative) {
        const auto f = weak.lock();
        if (!f)
            throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
        f->requireConsentPdfPlaintextReadback(file, hash, relative);
    };
    // Works in the caller's transaction and with the namespaces of the lifecycle the caller
    // passes, not those of the lifecycle bound at this moment, so the check and the caller's write
    // are judged by the same binding.
    checks.requireIntent = [weak](Database& tx, const QString& hash, const QString& documentId, const QString& fileName,
                                  const QString& key, const LocalMutationLifecycle& lifecycle, const QString& patientId,
                                  const QString& relative) {
        const auto f = weak.lock();
        if (!f)
            throw StateError(QStringLiteral("consent_pdf_filing_intent_missing"));
        f->requireConsentPdfFilingIntent(tx, hash, documentId, fileName, key, lifecycle.acceptedTenantNamespaces,
                                          patientId, relative);
    };
    // Unlike the two checks above, this one does not throw when the filing is gone: no intent is
    // deleted, and the caller's transaction is not failed by it.
    checks.deleteIntentIfMatches = [weak](Database& tx, const QString& documentId, const QString& key,
                                          const QString& patientId, const QString& relative) {
        if (const auto f = weak.lock())
            f->deleteConsentPdfIntentIfMatches(tx, documentId, key, patientId, relative);
    };
    // Takes effect at once, unlike the callbacks above, which reach the service only when called.
    db.localDocuments().configureConsentFilingChecks(std::move(checks));
    return {filing, std::move(intents)};
}

// Takes the database and the lifecycle, waits for the bootstrap, reads the storage keys, then
// confirms that neither object was replaced meanwhile. A store is returned only if all of it
// belongs to one binding; otherwise a StateError tells which step failed.
std::unique_ptr<SqliteClinicalMediaFilingIntentStore> ClinicalMediaFilingServices::createClinicalMediaFilingIntentStore(
    LocalDbService& db)
{
    if (!db.configureSyncBootstrapIfBound())
        throw StateError(QStringLiteral("Clinical media filing prerequisites are unavailable."));
    const std::shared_ptr<Database> handle = db.database();
    const std::shared_ptr<const SyncBootstrapLifecycle> lifecycle = db.syncLifecycle().current();
    if (!handle || !lifecycle)
        throw StateError(QStringLiteral("Clinical media filing authority is unavailable."));
    // The wait comes before the storage keys are read, so they are those in force after the
    // bootstrap.
    lifecycle->completion().get();
    const QString current = db.storagePaths().currentStorageKey();
    const QStringList keys = db.getClinicalMediaStorageKeys();
    // The wait and the reads above leave time for a rebind, which would mix one binding's keys
    // with another's database. Both objects are still held here, so their addresses cannot have
    // been reused, and equal pointers do mean the same objects.
    if (db.database() != handle || db.syncLifecycle().current() != lifecycle)
        throw StateError(QStringLiteral("Clinical media filing binding changed during startup."));
    QStringList aliases = lifecycle->acceptedTenantNamespaces();
    // The primary namespace is passed on its own, so it must not be among the aliases too: with
    // primary "a" and accepted "a", "b", the aliases are just "b".
    aliases.removeAll(lifecycle->tenantNamespace());
    // The store shares ownership of this database handle and stays on it even if the service later
    // opens another. Its clock, however, is read through the service, which must therefore outlive
    // the store.
    return std::make_unique<SqliteClinicalMediaFilingIntentStore>(
        [handle]() -> Database& { return *handle; }, [&db] { return db.clock().now(); }, lifecycle->tenantNamespace(),
        aliases, current, keys, [](const QString& tenant) {
            // Builds the codec for the tenant it is given, so records under different namespaces
            // get codecs of their own.
            return ClinicalResourceStorageCodec(ClinicalResourceCodec(ClinicalResourceSupport::dentalSupportTable(), tenant));
        });
}

ClinicalMediaFilingIntentExport::MediaReader ClinicalMediaFilingServices::exportMediaReader(LocalDbService& db)
{
    // The size cap is passed through unchanged with each read; the reader keeps a reference to the
    // service and must not be used after it.
    return [&db](const QString& relative, qint64 maxBytes) { return ClinicPlainExport::openMedia(db, relative, maxBytes); };
}
