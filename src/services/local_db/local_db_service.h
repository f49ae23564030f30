#pragma once

#include "runtime/secure_buffer.h"
#include "services/lan_device_identity.h"
#include "runtime/instant.h"
#include "runtime/json_value.h"
#include "services/local_db/local_db_features.h"
#include "services/sync_state_bootstrapper.h"
#include "services/local_db/local_db_schema_steps.h"
#include "services/local_db/save_setting_options.h"
#include "runtime/listener_list.h"

#include <QByteArrayView>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

class AppEventBus;
class ClinicalDataRoot;
class ClinicRestoreValidation;
class Clock;
class Database;
class DatabaseFactory;
class DoctorProfile;
class DentalModuleAuthorityResolver;
class LocalDbCapabilityReceipts;
class LocalDbCommittedEventSink;
class LocalDbCsvImportSessions;
class LocalDbMediaRecoveryWork;
class SyncEventRecord;
class LocalDbCommitPath;
class LocalDbInboundApply;
class LocalDbLegacyCloudChange;
class LocalDbPatientErasure;
class LocalDbRuntimeHooks;
class LocalDbDeviceIdentity;
class LocalDbMutationLifecycles;
class LocalDbSettingsStore;
class LocalDbStartupMigrations;
class LocalDbRecordFamilies;
class CsvImportCoordinator;
class PatientRecords;
class LocalDocumentStore;
class MediaPathConversions;
class LocalDbNationalIdRepair;
class LocalDbReadBinding;
class LocalDbSettingsStore;
class LocalDbSyncLifecycle;
class Preferences;
class SecureSettingStorage;
class SecureStorage;
class StoragePathManager;
class TenantBindingRecordStore;
struct LocalMutationLifecycle;
struct PatientErasureMediaQueueHealth;

// The one owner of the clinic database "clinic_local.db" in the clinical data root: its open
// (one at a time, shared by every caller during it), the custody of its passphrase in secure
// storage, the handling of files it cannot use (an older build's plaintext file, a file whose
// key is gone), the proof that the opened file is encrypted, and the rebind of the open handle.
// It also keeps the settings (secure storage, shared rows that sync, device-local rows) and the
// device's identity and tenant namespaces.
//
// Every operation is a synchronous call that may be made from any thread except the database
// worker's (SQL runs there; see docs/ARCHITECTURE.md, "Threads"). Nothing is deleted by the open: files that cannot
// be used are renamed aside with a time stamp, never replacing anything.
class LocalDbService {
public:
    static const QString kDatabaseFileName;  // "clinic_local.db"
    // device_settings key of the stamp the open's schema steps left (see _openDatabase).
    static const QString kOpenSchemaStampKey;  // "local_db_open_schema_stamp_v1"
    // Raise whenever an open step makes anything new (a column, an index, a trigger text): the
    // stamps of earlier builds then no longer match and every clinic runs the steps once more.
    static constexpr int kOpenStepsRevision = 4;
    static const QString kDatabaseKeySetting;  // "_sqlite_db_key"

    struct Dependencies {
        std::shared_ptr<SecureStorage> secureStorage;
        std::shared_ptr<Preferences> preferences;
        std::shared_ptr<ClinicalDataRoot> dataRoot;
        // The shared database factory, or null while none is installed.
        std::function<std::shared_ptr<DatabaseFactory>()> factoryProvider;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<LocalDbSchemaSteps> schema;
        AppEventBus* eventBus = nullptr;  // default: one the service owns
        // The CSV import's staging sessions the open cleans up (default the import's own).
        std::shared_ptr<LocalDbCsvImportSessions> csvImportSessions;
    };

    struct DbKey {
        SecureBuffer key;
        bool minted = false;
    };

    // `features` are the owners' objects the service calls into (see LocalDbFeatures).
    LocalDbService(Dependencies dependencies, LocalDbFeatures features);
    ~LocalDbService();
    LocalDbService(const LocalDbService&) = delete;
    LocalDbService& operator=(const LocalDbService&) = delete;

    // The program's service, the one its composition made (src/app/compose.h), for the callers
    // that have no constructor path from the composition yet. Where no program was composed (a
    // test that reaches it), a service over the desktop's defaults with nothing built around it.
    static LocalDbService& instance();

    // The features the service calls into.
    const LocalDbFeatures& features() const { return _features; }
    // The two features built over the service attach once made and detach before they go: the
    // LAN facade's delivery of committed events (none: nothing is delivered) and media recovery
    // (held weakly: once it is gone its work is skipped).
    void attachCommittedEventSink(LocalDbCommittedEventSink* sink);
    void attachMediaRecovery(std::weak_ptr<LocalDbMediaRecoveryWork> recovery);
    void deliverCommittedEvents(const QList<SyncEventRecord>& events);
    LocalDbCommittedEventSink* committedEventSink() const;
    std::shared_ptr<LocalDbMediaRecoveryWork> mediaRecoveryWork() const;

    // --- open and key custody
    // Completes when the database is open. ClinicRestoreInProgressException while a restore runs.
    void init();
    bool isReady() const;
    // The single-flight open; validation only from the restore's reopen of a replaced database.
    void initializeDatabase(const ClinicRestoreValidation* validation = nullptr);
    // The open handle, or null.
    std::shared_ptr<Database> database() const;
    // Raised by one at every change of the open handle (part of the read binding generation).
    std::uint64_t bindingCounter() const;
    std::optional<QString> dataRootPath() const;
    std::uint64_t dentalModuleAuthorityPreparationGeneration() const;

    // Flags the restore sets and clears.
    void setRestoreInProgress(bool running);
    bool isRestoreInProgress() const;
    void setRestoreRecoveryRequired(bool required);
    bool isRestoreRecoveryRequired() const;
    // True while an open of the clinic database (start-up, or the reopen after a restore) runs.
    bool isOpenInFlight() const;

    DbKey getOrCreateDbKey(bool allowCreate = true);
    static const SecureBuffer& requirePragmaSafeKey(const SecureBuffer& key);
    std::shared_ptr<Database> openDesktopEncryptedDatabase(const QString& path, int version, const SecureBuffer& key);
    void quarantineLegacyPlaintextDatabase(const QString& path);
    void quarantineDatabaseWithLostKey(const QString& path);
    void closeRejectedDatabase();
    void bindDatabase(const std::shared_ptr<Database>& handle);
    void discardActiveDentalModuleAuthorityRuntimePreparation();
    void notifyReadBindingChanged();

    // --- the families of clinic records (patients, visits, message logs ...), each in its own
    // class over the one record context (see LocalDbRecordFamilies)
    LocalDbRecordFamilies& records();
    PatientRecords& patients();
    // A new CSV import coordinator for the open database (one per import); StateError
    // "LocalDbService must be initialized before importing a CSV file." when it is closed.
    std::unique_ptr<CsvImportCoordinator> createCsvImportCoordinator();
    AppEventBus* eventBus() const { return _deps.eventBus; }

    // --- start-up migrations (see LocalDbStartupMigrations): one shared run per open database
    void runStartupMigrations();
    LocalDbStartupMigrations& startupMigrations();
    const ClinicalDataRoot& clinicalDataRoot() const { return *_deps.dataRoot; }
    // The schema side the open runs (its steps are also what a repair reinstalls).
    LocalDbSchemaSteps& schemaSteps() const { return *_deps.schema; }

    // --- clean-ups and repairs run at every open
    void reduceStoredNationalIds(bool ensureWorkflowColumns = true);
    void scrubLegacyPatientOutboxNationalIds();
    void cleanupStaleCsvImportSessions();
    void discardLegacySyncQueue();

    // --- settings
    std::optional<QString> getSetting(const QString& key);
    // Several settings at once, in the keys' order (the device_settings rows in one query).
    QList<std::optional<QString>> getSettings(const QStringList& keys);
    void saveSetting(const QString& key, const QString& value, const SaveSettingOptions& options = {});
    void removeSetting(const QString& key);
    QMap<QString, QString> getSharedSettings();
    DoctorProfile getDoctorProfile();
    void saveDoctorProfile(const DoctorProfile& profile);
    static bool isSecureSettingKey(const QString& key);
    static bool isSharedSettingSyncKey(const QString& key);
    bool isSharedSettingKey(const QString& key) const { return isSharedSettingSyncKey(key); }
    std::optional<QString> peekSettingWithoutMigration(const QString& key);
    // The stamp of the schema the open's schema steps would run over (kOpenSchemaStampKey).
    QString openSchemaStamp(Database& db, const QString& tenantNamespace);
    // For setAdmin: one more administrator change in flight (and one more generation) before
    // it writes is_admin, one fewer when it is done.
    void beginAdministratorChange();
    void endAdministratorChange();
    // True when "is_admin" reads "true" and no change of the administrator standing is under
    // way; a failing read propagates.
    bool isAdmin();
    // The administrator-change notifier: called (on the changing thread) when a change of the
    // administrator flag starts and when it ends. Returns a handle for unsubscribe.
    int subscribeAdministratorChanges(std::function<void()> listener);
    void unsubscribeAdministratorChanges(int handle);

    // The device's authorised standing ("is_authorized"); false first clears the sensitive
    // in-memory caches, true then runs the installed capability publisher (failure ignored).
    void setAuthorized(bool authorized);

    // --- capability receipts and start-up hooks (see LocalDbCapabilityReceipts and
    // LocalDbRuntimeHooks)
    std::optional<QString> readCapability(const QString& key);
    void writeCapability(const QString& key, const QString& canonicalValue);
    LocalDbCapabilityReceipts& capabilityReceipts();
    // --- inbound sync: applySyncEvent, the quarantine recorder, the bill gate, the legacy cloud
    // change (see LocalDbInboundApply)
    LocalDbInboundApply& inboundApply();
    LocalDbLegacyCloudChange& legacyCloudChanges();
    // The patient erasure, its media queue lease, drainer and scheduler (see LocalDbPatientErasure).
    LocalDbPatientErasure& patientErasure();
    // The erasure media queue's pending and blocked rows, for the sync diagnostics; not loaded,
    // with zero counts, while the database is closed or when the read fails.
    PatientErasureMediaQueueHealth patientErasureMediaQueueHealth();
    LocalDbRuntimeHooks& runtimeHooks();
    void configureDentalModuleAuthorityRuntimeRebuilder(std::function<void()> rebuild, std::function<void()> clear);
    void configureClinicalResourceCapabilityPublisher(std::function<void()> publish);
    void configureDentalModuleAuthorityResolver(std::shared_ptr<const DentalModuleAuthorityResolver> resolver);
    void clearDentalModuleAuthorityResolver();
    void clearDentalC18TransactionalWriterAuthority();
    void clearClinicalResourceHandlerRegistry();

    // --- device identity and tenant namespaces
    QString getDeviceId();
    QString registryDeviceId();
    LanDeviceIdentity currentDeviceIdentity();
    QStringList getDriveTenantNamespaces();
    static QStringList decodeTenantAliases(const std::optional<QString>& text);
    QStringList getClinicalMediaStorageKeys();
    static std::optional<QStringList> decodeClinicalMediaStorageKeys(const std::optional<QString>& storedList,
                                                                       const std::optional<QString>& clinicCode);
    std::optional<QString> forgetLocalDeviceIdentity();
    bool resetHumanSetupErrorState();

    // --- media paths and local documents (each family in a class of its own)
    MediaPathConversions& mediaPaths();
    LocalDocumentStore& localDocuments();
    const StoragePathManager& storagePaths() const;
    // The lifecycle clinical writers commit through; throws the commit path's state errors.
    std::shared_ptr<const LocalMutationLifecycle> localMutationLifecycle();
    QString toLocalPath(const QString& relativePath);
    QString toLocalPathSync(const QString& relativePath);
    QString toRelativePath(const QString& path);
    bool isKnownSyncFilePath(const QString& path);
    static QString documentMediaHash(QByteArrayView bytes);
    // --- read binding, local commit path and sync bootstrap lifecycle (see LocalDbCommitPath
    // for the commits themselves, LocalDbSyncLifecycle for the lifecycle)
    LocalDbCommitPath& commitPath();
    LocalDbSyncLifecycle& syncLifecycle();
    std::optional<LocalDbReadBinding> captureReadBinding();
    bool isReadBindingCurrent(const LocalDbReadBinding& binding);
    std::uint64_t readBindingGeneration() const;
    bool configureSyncBootstrapIfBound(bool force = false);
    void configureSyncBootstrapAtOpen();
    void waitForSyncStateBootstrap();
    // Stranded bootstrap outbox rows of the staged namespace (the bound one when none); the
    // number of events released to "pending".
    int reconcileStrandedBootstrapOutbox(const std::optional<QString>& stagedTenantNamespace = std::nullopt);
    int _reconcileStrandedBootstrapOutbox(Database& db, const std::optional<QString>& stagedTenantNamespace);

    // The tenant binding record, for the tenant binding step that writes it.
    TenantBindingRecordStore& tenantBindingRecords();
    SecureSettingStorage& secureSettings();
    Preferences& preferences();
    const Clock& clock() const;

private:
    friend class LocalDbSettingsStore;
    friend class ClinicServices;  // names the program's service (instance())
    static void setProgramService(LocalDbService* service);
    friend class LocalDbDeviceIdentity;

    void _openDatabase(const ClinicRestoreValidation* validation);
    void _failAttempt();
    void _setAside(const QString& path, const QString& suffix);
    std::optional<QString> _readBoundTenantNamespace(Database& db);
    void _alignTenantBindingCopies();
    void _markStage(const QString& stage);
    std::shared_ptr<DatabaseFactory> _requireFactory() const;

    Dependencies _deps;
    std::unique_ptr<AppEventBus> _ownedEventBus;  // the bus when none was given
    std::unique_ptr<SecureSettingStorage> _secure;
    std::unique_ptr<TenantBindingRecordStore> _tenantBinding;
    std::unique_ptr<LocalDbSettingsStore> _settings;
    std::unique_ptr<LocalDbDeviceIdentity> _identity;
    std::shared_ptr<StoragePathManager> _paths;
    std::unique_ptr<LocalDbMutationLifecycles> _lifecycles;
    std::unique_ptr<MediaPathConversions> _mediaPaths;
    std::unique_ptr<LocalDocumentStore> _documents;
    std::unique_ptr<LocalDbNationalIdRepair> _nationalIds;
    std::unique_ptr<LocalDbStartupMigrations> _startupMigrations;
    std::unique_ptr<LocalDbRecordFamilies> _records;
    std::unique_ptr<LocalDbCommitPath> _commitPath;
    std::unique_ptr<LocalDbSyncLifecycle> _syncLifecycle;
    std::unique_ptr<LocalDbRuntimeHooks> _runtimeHooks;
    std::unique_ptr<LocalDbCapabilityReceipts> _capabilities;
    std::unique_ptr<LocalDbInboundApply> _inbound;
    std::unique_ptr<LocalDbLegacyCloudChange> _legacyCloud;
    std::unique_ptr<LocalDbPatientErasure> _patientErasure;

    LocalDbFeatures _features;
    mutable std::mutex _mutex;
    LocalDbCommittedEventSink* _committedEvents = nullptr;
    std::weak_ptr<LocalDbMediaRecoveryWork> _mediaRecovery;
    // State of the open, in the order the open reads and writes it.
    std::shared_ptr<Database> _db;
    std::shared_ptr<Database> _rejectedDb;
    bool _restoreRecoveryRequired = false;
    std::uint64_t _bindingCounter = 0;
    bool _authorityFloorStoreBound = false;
    std::shared_future<void> _pendingOpen;
    bool _restoreInProgress = false;
    std::uint64_t _dentalPreparationGeneration = 0;
    std::optional<QString> _dataRootPath;
    // The handle the running attempt bound, so that a failed attempt can release it.
    std::shared_ptr<Database> _attemptHandle;
    // Administrator standing changes (setAdmin), read by the doctor profile's check.
    std::uint64_t _adminGeneration = 0;
    int _adminChangesInFlight = 0;
    ListenerList<> _adminListeners;
};
