#include "services/backup/local_db_clinic_restore.h"

#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/state_error.h"
#include "services/backup/clinic_backup_archive_check.h"
#include "services/backup/clinic_backup_fingerprint.h"
#include "services/backup/clinic_backup_other_clinic.h"
#include "services/backup/clinic_backup_v2_staging.h"
#include "services/backup/local_db_full_restore_media.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/backup/clinic_backup_restore.h"
#include "services/backup/clinic_restore_journal_validation.h"
#include "services/backup/clinic_restore_media_inventory.h"
#include "services/backup/clinic_restore_recovery.h"
#include "services/backup/clinic_restore_database_close_exception.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/local_db_media_filing.h"
#include "services/local_db/local_db_media_recovery_work.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/backup/local_db_restore_authorization.h"
#include "services/backup/local_db_restore_internal_source.h"
#include "services/backup/local_db_restore_source.h"
#include "services/backup/local_db_restore_staged_source.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/sync_admission_authority_floor_binding_exception.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/media/clinic_storage_insufficient.h"
#include "services/media/clinical_media_store.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/security/privileged_action_denied.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/sync/sync_admission_roster.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "services/storage_path_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <thread>

const QString LocalDbClinicRestore::kNotOpenYet = QStringLiteral("The clinic database is not open yet. Try again in a moment.");
const QString LocalDbClinicRestore::kNoSpace =
    QStringLiteral("Not enough free space on this device to prepare the restore. Free space and try again.");
const QString LocalDbClinicRestore::kAuthorityNotSecured =
    QStringLiteral("Strict authority state could not be secured before restore, so nothing was changed.");

namespace {
// One restore at a time in the process (the token).
std::atomic<bool> gRestoreRunning{false};
const qint64 kLoadedAtMs = QDateTime::currentMSecsSinceEpoch();

template <class F>
void quietly(F&& f)
{
    try {
        f();
    } catch (...) {
    }
}

// The end of a restore that got past its guard, on every path out of it: the token goes first,
// so that the two duties a restore suspends are no longer refused by it; then the consent PDF
// reconciliation (with a database open and a sync lifecycle bound) and the re-arm of the erasure
// media scheduler, each failure ignored.
struct RestoreEnd {
    LocalDbService& service;
    ~RestoreEnd()
    {
        service.setRestoreInProgress(false);
        gRestoreRunning.store(false);
        quietly([&] {
            if (service.database() && service.syncLifecycle().current())
                quietly([&] { service.features().mediaFiling.reconcileConsentPdfs(); });
            if (service.patientErasure().configured())
                quietly([&] { service.patientErasure().armScheduler(); });
        });
    }
};

// The restore input of a full archive: its database entry as a private proven copy (the part
// stays the staging's: the entry owns no folder). The staged archive it was unpacked from is
// then proven unchanged once more: stable since before the unpack, and the unpack's own reading
// of it, to its end, the recorded SHA-256 and length, so every byte the staging read was the
// authorised file's; nothing reads the staged archive after this.
std::unique_ptr<LocalDbRestoreInternalSource> archiveDatabase(const ClinicBackupV2Staging& staging,
                                                              const LocalDbRestoreStagedSource& archive)
{
    const QString part = staging.databasePart();
    const LocalDbRestoreStagedSource entry(QString(), part, staging.databaseSha256(),
                                           LocalDbRestoreSource::captureRegularIdentity(part));
    std::unique_ptr<LocalDbRestoreInternalSource> internal = entry.createInternalSnapshot();
    internal->assertStableContent();
    archive.assertStableContentRead(staging.archiveRead());
    return internal;
}
}  // namespace

LocalDbClinicRestore::LocalDbClinicRestore(LocalDbService& service, std::shared_ptr<SyncAdmissionRoster> roster,
                                           std::function<bool()> fullExportRunning,
                                           std::function<bool()> refreshRoster)
    : _service(service),
      _roster(std::move(roster)),
      _fullExportRunning(std::move(fullExportRunning)),
      _refreshRoster(std::move(refreshRoster))
{
}

LocalDbClinicRestore::~LocalDbClinicRestore() = default;

bool LocalDbClinicRestore::JournalRecovery::settlePendingRestore(const SecureBuffer& key, const QString& path,
                                                                const FactoryProvider& provider)
{
    std::shared_ptr<DatabaseFactory> held;
    return ClinicRestoreRecovery::rollbackPending(key.view(), path, nullptr, [&]() -> DatabaseFactory* {
        held = provider ? provider() : nullptr;
        return held.get();
    });
}

int LocalDbClinicRestore::removeLeftovers()
{
    int removed = LocalDbRestoreSource::removeLeftoverFolders();
    const std::optional<QString> root = _service.dataRootPath();
    if (!root)
        return removed;
    static const QRegularExpression stamp(QStringLiteral(
        "^clinic_local\\.db\\.restoring-(\\d{1,16})-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.tmp(-wal|-shm|-journal)?$"));
    const QDir folder(*root);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const auto match = stamp.match(name);
        if (match.hasMatch() && match.captured(1).toLongLong() < kLoadedAtMs && QFile::remove(folder.filePath(name)))
            ++removed;
    }
    // A full archive's working media inventory. Its rollback never reads it, but while a restore
    // runs here or a pending record still waits for its recovery, the folder is left as it is.
    const QString db = folder.filePath(LocalDbService::kDatabaseFileName);
    if (!_service.isRestoreInProgress() && !_service.isRestoreRecoveryRequired()
        && !QFileInfo::exists(ClinicRestoreRecovery::pendingPath(db)))
        removed += ClinicRestoreMediaInventory::removeLeftoverWorkingFolders(*root, kLoadedAtMs);
    return removed;
}

ClinicBackupReport LocalDbClinicRestore::restoreClinicFromBackup(const QString& path,
                                                                 LocalDbRestoreAuthorization& authorization,
                                                                 const QString& passphrase, bool fullArchive)
{
    if (_service.isRestoreInProgress() || _service.isRestoreRecoveryRequired()
        || (_fullExportRunning && _fullExportRunning()))
        throw ClinicRestoreInProgressException();
    bool expected = false;
    if (!gRestoreRunning.compare_exchange_strong(expected, true))
        throw ClinicRestoreInProgressException();
    _service.setRestoreInProgress(true);
    RestoreEnd end{_service};

    if (!LocalDbRestoreAuthorization::pathsEqual(path, authorization.path()))
        throw PrivilegedActionDenied(QStringLiteral("restore_authorization_mismatch"));
    const std::shared_ptr<const LocalDbRestoreSource> source = authorization.source();
    if (!source || !LocalDbRestoreAuthorization::pathsEqual(path, source->path()))
        throw PrivilegedActionDenied(QStringLiteral("restore_source_required"));
    // New erasure-queue mutations and inbound applies are refused from here on; those already
    // under way end first.
    _waitForQueueWork();
    const bool archive = fullArchive || ClinicBackupArchiveCheck::isFullArchive(source->path());
    if (!_service.dataRootPath() || !_service.database())
        return ClinicBackupReport::refusal(kNotOpenYet, archive);

    // The grant is spent once the file proves unchanged, before any copy is made: every later
    // step works on copies proven equal to the authorised content, however long they take.
    if (!(LocalDbRestoreSource::captureRegularIdentity(source->path()) == source->identity()))
        throw PrivilegedActionDenied(QStringLiteral("restore_source_identity_changed"));
    authorization.consumeForSource(*source);

    std::unique_ptr<LocalDbRestoreStagedSource> staged;
    std::unique_ptr<LocalDbRestoreInternalSource> internal;
    std::unique_ptr<ClinicBackupV2Staging> archiveStaging;
    ClinicBackupReport report;
    try {
        try {
            staged = source->stage();
            if (archive) {
                // The archive is unpacked from the staged copy (beside the staged copy's content
                // test) and its media set proven against its own database; its database entry,
                // as a private proven copy, is what the restore consumes (the archive itself
                // needs no second private copy).
                std::exception_ptr unpackFailure;
                archiveStaging = _unpackBesideContentTest(*staged, passphrase, unpackFailure);
                try {
                    if (unpackFailure)
                        std::rethrow_exception(unpackFailure);
                } catch (const ClinicStorageInsufficient&) {
                    throw;
                } catch (const FormatError& e) {
                    DebugLog::print(QStringLiteral("[Restore] "), QStringLiteral("archive refused: ") + e.message());
                    staged->dispose();
                    // An archive made by another clinic is told as such, not as a wrong passphrase.
                    return ClinicBackupReport::refusal(dynamic_cast<const ClinicBackupOtherClinic*>(&e)
                                                           ? ClinicBackupRestore::kOtherTenant
                                                           : ClinicBackupRestore::kRestoreFailed,
                                                       true);
                } catch (const std::exception&) {
                    DebugLog::print(QStringLiteral("[Restore] "), QStringLiteral("archive refused: ")
                                                                      + HalvyraError::typeNameOf(std::current_exception()));
                    staged->dispose();
                    return ClinicBackupReport::refusal(ClinicBackupRestore::kRestoreFailed, true);
                }
                internal = archiveDatabase(*archiveStaging, *staged);
            } else {
                staged->assertStableContent();
                internal = staged->createInternalSnapshot();
                internal->assertStableContent();
            }
            // Nothing reads the staged copy again: its folder goes now.
            staged->dispose();
        } catch (const ClinicStorageInsufficient&) {
            if (internal)
                internal->dispose();
            if (staged)
                staged->dispose();
            // The free-space report is the same for either kind of backup.
            return ClinicBackupReport::refusal(kNoSpace);
        }
        _archive = archiveStaging.get();
        ClinicalMediaStore::withRestoreExclusion(
            [&] { report = restoreClinicFromPreparedSource(*internal, passphrase); });
        _archive = nullptr;
        if (!report.ok)
            report.fullArchive = archive;
    } catch (...) {
        _archive = nullptr;
        if (archiveStaging)
            archiveStaging->dispose();
        if (internal)
            internal->dispose();
        if (staged)
            staged->dispose();
        throw;
    }
    if (archiveStaging)
        archiveStaging->dispose();
    internal->dispose();
    staged->dispose();
    return report;
}

void LocalDbClinicRestore::_waitForQueueWork()
{
    LocalDbPatientErasure& erasure = _service.patientErasure();
    LocalDbInboundApply& inbound = _service.inboundApply();
    if (erasure.activeQueueMutations() == 0 && inbound.activeApplies() == 0)
        return;
    // Queue work this very thread is in the middle of cannot end while it waits here.
    if (LocalDbPatientErasure::Lease::heldOnCallingThread() > 0)
        throw ClinicRestoreInProgressException();
    if (_stepObserver)
        _stepObserver(QStringLiteral("waiting_for_queue_work"));
    erasure.waitUntilQueueIdle();
    // The inbound apply keeps a plain count, looked at again until it is back at zero.
    while (inbound.activeApplies() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::unique_ptr<ClinicBackupV2Staging> LocalDbClinicRestore::_openArchive(const QString& archivePath,
                                                                          const QString& passphrase)
{
    const std::optional<QString> root = _service.dataRootPath();
    if (!_factory)
        _factory = DatabaseFactory::sharedOrNull();
    if (!_factory)
        _factory = std::make_shared<DatabaseFactory>();
    const QString tenant = _service.getSetting(TenantBindingRecord::kTenantNamespace).value_or(QString()).trimmed();
    const QStringList aliases =
        LocalDbService::decodeTenantAliases(_service.getSetting(TenantBindingRecord::kTenantAliases));
    auto staging = ClinicBackupV2Staging::open(archivePath, ClinicBackupFingerprint::acceptedFor(tenant, aliases),
                                               passphrase, root.value_or(QString()), tenant);
    staging->reconcileDatabaseMedia(*_factory, passphrase, _service.storagePaths().currentStorageKey());
    return staging;
}

std::unique_ptr<ClinicBackupV2Staging> LocalDbClinicRestore::_unpackBesideContentTest(
    const LocalDbRestoreStagedSource& staged, const QString& passphrase, std::exception_ptr& unpackFailure)
{
    // The unpack only writes scratch into a folder of its own, which goes when the test fails,
    // so the staged copy's content test need not come before it: the two read the staged copy
    // side by side. The test's failure comes first; the unpack's is handed back.
    staged.assertStableFilesystemIdentity();
    std::unique_ptr<ClinicBackupV2Staging> staging;
    std::exception_ptr unstable;
    ClinicFileDigest::sideBySide(
        [&] {
            try {
                staged.assertStableContent();
            } catch (...) {
                unstable = std::current_exception();
            }
        },
        [&] {
            try {
                staging = _openArchive(staged.path(), passphrase);
            } catch (...) {
                unpackFailure = std::current_exception();
            }
        });
    if (unstable) {
        if (staging)
            staging->dispose();
        std::rethrow_exception(unstable);
    }
    return staging;
}

ClinicBackupReport LocalDbClinicRestore::restoreClinicFromPreparedSource(const LocalDbRestoreInternalSource& source,
                                                                          const QString& passphrase)
{
    source.assertStableFilesystemIdentity();
    return _restoreClinicFromBackup(source, passphrase);
}

ClinicBackupReport LocalDbClinicRestore::restoreArchiveFromStagedSource(LocalDbRestoreStagedSource& staged,
                                                                         const QString& passphrase)
{
    std::exception_ptr unpackFailure;
    std::unique_ptr<ClinicBackupV2Staging> staging = _unpackBesideContentTest(staged, passphrase, unpackFailure);
    if (unpackFailure)
        std::rethrow_exception(unpackFailure);
    std::unique_ptr<LocalDbRestoreInternalSource> database;
    try {
        database = archiveDatabase(*staging, staged);
    } catch (...) {
        staging->dispose();
        throw;
    }
    staged.dispose();
    ClinicBackupReport report;
    _archive = staging.get();
    try {
        ClinicalMediaStore::withRestoreExclusion([&] { report = restoreClinicFromPreparedSource(*database, passphrase); });
    } catch (...) {
        _archive = nullptr;
        database->dispose();
        staging->dispose();
        throw;
    }
    _archive = nullptr;
    database->dispose();
    staging->dispose();
    report.fullArchive = true;
    return report;
}

void LocalDbClinicRestore::_rebuildDentalRuntimeOnce()
{
    if (_dentalRebuilt)
        return;
    _dentalRebuilt = true;
    if (_service.runtimeHooks().hasDentalRuntimeRebuilder())
        _service.runtimeHooks().dentalAuthorityChanged();
}

bool LocalDbClinicRestore::_cancelFloorStoreRebind()
{
    return !_roster || _roster->cancelAuthorityFloorStoreRebind(_roster->boundFloorStore());
}

void LocalDbClinicRestore::_refreshRosterQuietly()
{
    if (!_refreshRoster)
        return;
    // The refresh logs its own refusals and answers false; anything it throws is the same
    // failure: the roster stays empty until the next refresh.
    try {
        (void)_refreshRoster();
    } catch (...) {
        HV_DEBUG("", QStringLiteral("LocalDbService: admission roster refresh failed [registry_roster_unavailable]"));
    }
}

void LocalDbClinicRestore::_releaseDatabaseHandleState()
{
    quietly([&] { _service.patients().originTags().invalidateForDatabaseRebind(); });
    quietly([&] { _service.features().mediaFiling.unbindFilingIntentDrainer(); });
    quietly([&] { _service.syncLifecycle().drop(); });
    quietly([&] {
        if (const auto media = _service.mediaRecoveryWork())
            media->dropDrainer();
    });
    quietly([&] { _service.patientErasure().dropDrainer(); });
    if (_service.runtimeHooks().hasDentalRuntimeRebuilder())
        quietly([&] { _service.clearDentalModuleAuthorityResolver(); });
}

// The admission authority drained before anything closes; a refusal (with the floor store's
// rebinding cancelled) when it could not be secured.
std::optional<ClinicBackupReport> LocalDbClinicRestore::secureAuthorityBeforeClose()
{
    if (!_roster)
        return std::nullopt;
    const bool secured = _roster->forgetAndDrainAuthority();
    if (_stepObserver)
        _stepObserver(QStringLiteral("authority_drained"));
    if (secured)
        return std::nullopt;
    // Nothing closed: the floor store stays bound as it was, or the caller is told it could not be.
    const bool cancelled = _cancelFloorStoreRebind();
    if (_service.database())
        _rebuildDentalRuntimeOnce();
    if (!cancelled)
        throw SyncAdmissionAuthorityFloorBindingException(QStringLiteral("preclose_rebind_cancellation_rejected"));
    return ClinicBackupReport::refusal(kAuthorityNotSecured);
}

// The live database closed and unbound (`closed` once it is). A close that is refused leaves
// the database open when it still answers; otherwise it is opened again before the failure goes on.
void LocalDbClinicRestore::closeLiveDatabase(const std::shared_ptr<Database>& handle, bool& closed)
{
    try {
        SensitiveMemoryCacheRegistry::clearAll();
        handle->close();
    } catch (...) {
        bool answers = false;
        quietly([&] {
            handle->queryValue(QStringLiteral("SELECT 1"));
            answers = true;
        });
        if (!answers) {
            _service.bindDatabase(nullptr);
            closed = true;
            _releaseDatabaseHandleState();
            _service.initializeDatabase();
            _rebuildDentalRuntimeOnce();
        }
        throw ClinicRestoreDatabaseCloseException(QStringLiteral("live_database_close_rejected"));
    }
    _service.bindDatabase(nullptr);
    closed = true;
    _releaseDatabaseHandleState();
}

// What the file restore is given: the live key and path, the source, the media storage keys and
// the Drive locator and lease binding the erasure itself queues with (the composition's), the
// archive's media, and the reopen (a floor binding failure kept in `bindingFailure`) and release
// of a rejected replacement.
ClinicBackupRestore::Inputs LocalDbClinicRestore::restoreInputs(
    const LocalDbRestoreInternalSource& source, const QString& passphrase, const QString& livePath,
    const SecureBuffer& key, const QStringList& storageKeys,
    std::optional<SyncAdmissionAuthorityFloorBindingException>& bindingFailure)
{
    ClinicBackupRestore::Inputs in;
    in.factory = _factory.get();
    in.liveKey = key.view();
    in.livePath = livePath;
    in.sourcePath = source.path();
    in.expectedSha256 = source.sha256();
    in.passphrase = passphrase;
    in.copyObserver = _copyObserver;
    in.mediaStorageKeys = QSet<QString>(storageKeys.cbegin(), storageKeys.cend());
    const LocalDbPatientErasure::Seams& erasureSeams = _service.patientErasure().seams();
    in.mediaLocator = erasureSeams.locatorFor;
    if (const auto lease = erasureSeams.leaseBinding)
        in.driveIdentity = [lease]() -> std::optional<SyncDriveBindingIdentity> {
            const std::optional<ClinicalDriveBindingIdentity> binding = lease();
            if (!binding)
                return std::nullopt;
            return SyncDriveBindingIdentity{binding->issuer, binding->subject, binding->bindingGeneration};
        };
    if (_archive)
        in.openMediaCandidates = [archive = _archive](Database& copy) {
            return LocalDbFullRestoreMedia::candidates(*archive, copy);
        };
    in.finishRestore = [this, &bindingFailure](ClinicRestoreJournalValidation& validation) {
        try {
            _service.initializeDatabase(&validation);
        } catch (const SyncAdmissionAuthorityFloorBindingException& e) {
            bindingFailure = e;
            throw;
        }
        if (_archive)
            LocalDbFullRestoreMedia::recordPublications(*_archive, _service, *_service.database());
        _service.patients().originTags().resetAfterDatabaseRestore();
        _rebuildDentalRuntimeOnce();
    };
    in.releaseRejectedReplacement = [this] {
        _service.setRestoreRecoveryRequired(true);
        const std::shared_ptr<Database> rejected = _service.database();
        _service.bindDatabase(nullptr);
        _releaseDatabaseHandleState();
        _dentalRebuilt = false;
        if (rejected) {
            SensitiveMemoryCacheRegistry::clearAll();
            rejected->close();
        }
        _service.setRestoreRecoveryRequired(false);
    };
    return in;
}

// After the file restore: the database open again (or the recovery it needs reported), the dental
// runtime composed, and for a restore that succeeded the roster read again from the registry at
// once with the dental runtime composed once more over it.
ClinicBackupReport LocalDbClinicRestore::reopenAfterRestore(
    const ClinicBackupReport& report, const std::optional<SyncAdmissionAuthorityFloorBindingException>& bindingFailure)
{
    if (!report.ok && report.path)
        _service.setRestoreRecoveryRequired(true);
    if (_service.isRestoreRecoveryRequired())
        throw StateError(QStringLiteral("restore_recovery_required"));
    if (!_service.database())
        _service.initializeDatabase();
    _rebuildDentalRuntimeOnce();
    if (bindingFailure)
        throw *bindingFailure;
    if (report.ok) {
        // The restored clinic starts from an empty roster.
        if (_roster)
            _roster->forget();
        _refreshRosterQuietly();
        _dentalRebuilt = false;
        _rebuildDentalRuntimeOnce();
    }
    return report;
}

ClinicBackupReport LocalDbClinicRestore::_restoreClinicFromBackup(const LocalDbRestoreInternalSource& source,
                                                                  const QString& passphrase)
{
    if (!source.hasStableFilesystemIdentity())
        throw PrivilegedActionDenied(QStringLiteral("restore_source_stage_missing"));
    const std::optional<QString> root = _service.dataRootPath();
    if (!root || root->isEmpty() || !_service.database())
        return ClinicBackupReport::refusal(kNotOpenYet);
    const QString livePath = QDir(*root).filePath(LocalDbService::kDatabaseFileName);
    _dentalRebuilt = false;
    bool closed = false;
    if (auto refusal = secureAuthorityBeforeClose())
        return *refusal;
    try {
        if (_service.runtimeHooks().hasDentalRuntimeRebuilder())
            _service.clearDentalModuleAuthorityResolver();
        // The erasure media scheduler ends with its running work; the restore's end arms it again.
        _service.patientErasure().invalidateScheduler();
        if (!source.hasStableFilesystemIdentity())
            throw PrivilegedActionDenied(QStringLiteral("restore_source_stage_missing"));
        const std::shared_ptr<Database> handle = _service.database();
        if (!handle)
            throw ClinicRestoreDatabaseCloseException(QStringLiteral("live_database_missing_before_close"));
        // What the scrub of a patient erased on either side queues (read while the store is open).
        const QStringList storageKeys = _service.getClinicalMediaStorageKeys();
        _service.patients().originTags().invalidateForDatabaseRebind();
        SecureBuffer key = _service.getOrCreateDbKey(false).key;
        closeLiveDatabase(handle, closed);

        if (!_factory)
            _factory = DatabaseFactory::sharedOrNull();
        if (!_factory)
            _factory = std::make_shared<DatabaseFactory>();
        std::optional<SyncAdmissionAuthorityFloorBindingException> bindingFailure;
        const ClinicBackupRestore::Inputs in = restoreInputs(source, passphrase, livePath, key, storageKeys, bindingFailure);
        ClinicBackupReport report;
        try {
            source.assertStableFilesystemIdentity();
            report = ClinicBackupRestore::restoreClinic(in);
        } catch (...) {
            key.clear();
            if (_service.isRestoreRecoveryRequired())
                throw StateError(QStringLiteral("restore_recovery_required"));
            if (!_service.database())
                _service.initializeDatabase();
            _rebuildDentalRuntimeOnce();
            throw;
        }
        key.clear();
        return reopenAfterRestore(report, bindingFailure);
    } catch (...) {
        if (!closed && !_cancelFloorStoreRebind()) {
            if (_service.database())
                _rebuildDentalRuntimeOnce();
            throw SyncAdmissionAuthorityFloorBindingException(QStringLiteral("preclose_rebind_cancellation_rejected"));
        }
        if (_service.database())
            _rebuildDentalRuntimeOnce();
        throw;
    }
}
