/*
 * Opens the encrypted clinic database once for all callers, keeps its handle, and passes other
 * work to parts built in the constructor, which reach back through the service. init() leads to
 * initializeDatabase, where one caller runs _openDatabase and the others wait for its result; a
 * failure unbinds and closes what was opened. The open settles the data root, the key and any
 * pending restore, then binds the handle and runs the schema steps on it. _mutex guards the shared
 * state and is released before listeners, sinks and parts are called.
 */
#include "services/backup/clinic_working_file_sweep.h"
#include "services/csv_import/csv_import_coordinator.h"
#include "services/patients/csv_import_coordinator_factory.h"
#include "services/security/privileged_action_guard.h"
#include "runtime/byte_codecs.h"
#include "services/security/crypto_primitives.h"
#include "services/local_db/local_db_service.h"

#include "services/local_db/clinic_page_key_cache.h"

#include "models/doctor_profile.h"
#include "platform/libsecret_secure_storage.h"
#include "platform/preferences.h"
#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/app_event_bus.h"
#include "services/local_db/clinic_restore_in_progress_exception.h"
#include "services/local_db/clinic_restore_validation.h"
#include "services/clinical_data_root.h"
#include "services/clinical_startup_notices.h"
#include "services/desktop_database_encryption.h"
#include "services/local_db/local_db_capability_receipts.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_runtime_hooks.h"
#include "services/local_db/local_db_admission_authority.h"
#include "services/local_db/local_db_committed_event_sink.h"
#include "services/local_db/local_db_hosted_services.h"
#include "services/local_db/local_db_media_recovery_work.h"
#include "services/local_db/local_db_open_observer.h"
#include "services/local_db/local_db_restore_recovery.h"
#include "services/clinical_resources/clinical_resource_handler_registry_holder.h"
#include "services/csv_import/csv_import_session_cleanup.h"
#include "services/local_db/local_db_csv_import_sessions.h"
#include "services/dental/core/screening_batch_working_name_store.h"
#include "services/sync_bootstrap/sqlite_sync_state_bootstrap_factory.h"
#include "services/local_db/local_db_media_filing.h"
#include <atomic>
#include "services/local_db/local_db_device_identity.h"
#include "services/local_db/local_db_national_id_repair.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_legacy_cloud_change.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_schema.h"
#include "services/local_db/local_db_settings_store.h"
#include "services/local_db/local_db_startup_migrations.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_stranded_outbox.h"
#include "services/patients/patient_records.h"
#include "services/local_db/local_db_mutation_lifecycles.h"
#include "services/media/local_document_store.h"
#include "services/media/media_path_conversions.h"
#include "services/no_replace_file_moves.h"
#include "services/local_db/secure_setting_storage.h"
#include "services/sensitive_memory_cache_registry.h"
#include "services/sync/patient_erasure_media_queue.h"
#include "services/storage_path_manager.h"
#include "services/local_db/sync_admission_authority_floor_binding_exception.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"

#include <QDir>
#include <future>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

const QString LocalDbService::kDatabaseFileName = QStringLiteral("clinic_local.db");
// Key of the device_settings row in which _openDatabase records that a whole run of the schema
// steps changed nothing.
const QString LocalDbService::kOpenSchemaStampKey = QStringLiteral("local_db_open_schema_stamp_v1");
// The same name is used in secure storage and, for a key not yet moved there, in the preferences;
// getOrCreateDbKey looks in both.
const QString LocalDbService::kDatabaseKeySetting = QStringLiteral("_sqlite_db_key");

namespace {

using Step = LocalDbSchemaSteps::Step;

// Event emitted after each change of the bound handle, both when a database is bound and when it
// is taken away.
const QString kBindingChanged = QStringLiteral("local_db_binding_changed");
// Every file that belongs to the database under its name, in the order it is set aside. The
// rollback journal goes with the others: a database set aside without its hot journal could
// not be rolled back to a consistent state when it is looked at later.
const char* const kDatabaseFamily[] = {"", "-wal", "-shm", "-journal"};

// Wraps an object that somebody else owns in a shared_ptr whose deleter does nothing. The count
// keeps nothing alive here, so the object must outlive every copy of the pointer.
template <class T>
std::shared_ptr<T> unowned(T& object)
{
    return std::shared_ptr<T>(&object, [](T*) {});
}

// Tells an unencrypted SQLite file by its first 16 bytes. A missing file gives false, while one
// that exists but cannot be read throws, so that a read error is not mistaken for an encrypted
// file.
bool isPlainHeaderFile(const QString& path)
{
    if (!QFileInfo::exists(path))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StateError(QStringLiteral("clinic_database_unreadable"));
    const QByteArray head = file.read(16);
    if (head.size() < 0 || file.error() != QFileDevice::NoError)
        throw StateError(QStringLiteral("clinic_database_unreadable"));
    // The explicit size takes in the zero byte that ends the SQLite header text: 15 characters and
    // the zero make 16. A file shorter than that compares unequal and gives false.
    return head == QByteArray("SQLite format 3\0", 16);
}

// Resolves links and dot segments through the file system. The result is empty when the path
// cannot be resolved, for instance when it is missing or is a link to nothing; strictlyInside then
// answers false for it, whether it is the path or the folder.
QString realPath(const QString& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), resolved))
        return QString();
    return QDir::cleanPath(QFile::decodeName(resolved));
}

// Compares text only, so both paths must already be cleaned. With folder "/d/cache" (8
// characters), "/d/cache/x" passes, having 10 characters where more than 9 are needed. The folder
// itself and "/d/cache/" are too short, and "/d/cache-old/x" fails on the added slash.
bool strictlyInside(const QString& path, const QString& folder)
{
    return !folder.isEmpty() && path.size() > folder.size() + 1 && path.startsWith(folder + u'/');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

LocalDbService::LocalDbService(Dependencies dependencies, LocalDbFeatures features)
    : _deps(std::move(dependencies)), _features(features)
{
    // Each dependency left null gets its default here, before any part is built, because the parts
    // below take their dependencies from _deps. Process-wide objects are wrapped with unowned, as
    // the service must not delete them.
    if (!_deps.clock)
        _deps.clock = unowned(const_cast<Clock&>(Clock::system()));
    // The provider is a function and not a stored factory, so a factory installed after this
    // constructor is still found when the open asks for one.
    if (!_deps.factoryProvider)
        _deps.factoryProvider = [] { return DatabaseFactory::sharedOrNull(); };
    if (!_deps.eventBus) {
        // The service owns the bus only in this case; a bus that was passed in remains its owner's
        // and must outlive the service.
        _ownedEventBus = std::make_unique<AppEventBus>();
        _deps.eventBus = _ownedEventBus.get();
    }
    if (!_deps.dataRoot)
        _deps.dataRoot = unowned(ClinicalDataRoot::shared());
    if (!_deps.preferences)
        _deps.preferences = unowned(Preferences::instance());
    if (!_deps.secureStorage)
        _deps.secureStorage = std::make_shared<LibsecretSecureStorage>();
    if (!_deps.schema)
        _deps.schema = LocalDbSchemaAdapter::create();
    if (!_deps.csvImportSessions)
        _deps.csvImportSessions = std::make_shared<CsvImportSessionCleanup>();
    // The parts are built in order of need: secure storage comes before the tenant binding that
    // uses it, and the settings store before the path manager that reads through it.
    _secure = std::make_unique<SecureSettingStorage>(SerializedSecureStorage(_deps.secureStorage));
    _tenantBinding = std::make_unique<TenantBindingRecordStore>(*_secure);
    _settings = std::make_unique<LocalDbSettingsStore>(*this);
    _identity = std::make_unique<LocalDbDeviceIdentity>(*this);
    // The path manager refers to the settings store and the data root without owning them. Sharing
    // _paths therefore does not extend their lives, and it must not be used after the service is
    // gone.
    _paths = std::make_shared<StoragePathManager>(unowned(static_cast<const SettingsReader&>(*_settings)),
                                                  unowned(static_cast<const ClinicalDataRootResolver&>(*_deps.dataRoot)),
                                                  *_deps.clock);
    _lifecycles = std::make_unique<LocalDbMutationLifecycles>(*this);
    MediaPathConversions::Dependencies paths;
    paths.paths = _paths;
    // The callbacks capture this and ask the service at each call, so they follow a later rebind
    // instead of holding on to the handle of one open. They also tie the service to its address
    // and lifetime.
    paths.cachedRoot = [this] { return dataRootPath(); };
    paths.resolveRoot = [this] { return _deps.dataRoot->resolveClinicalDataRoot(); };
    paths.doctorPhotoPath = [this] { return getDoctorProfile().profileImagePath(); };
    paths.database = [this] { return database(); };
    paths.lifecycle = [this] { return localMutationLifecycle(); };
    paths.acceptedMediaStorageKeys = [this] { return getClinicalMediaStorageKeys(); };
    paths.currentStorageKey = [this] { return _paths->currentStorageKey(); };
    // Passed as a copy and not moved, because several of its callbacks are reused for the document
    // store just below.
    _mediaPaths = std::make_unique<MediaPathConversions>(paths);
    LocalDocumentStore::Dependencies documents;
    documents.database = paths.database;
    documents.readBindingGeneration = [this] { return readBindingGeneration(); };
    documents.lifecycle = paths.lifecycle;
    documents.acceptedMediaStorageKeys = paths.acceptedMediaStorageKeys;
    documents.currentStorageKey = paths.currentStorageKey;
    documents.toLocalPath = [this](const QString& relative) { return _mediaPaths->toLocalPath(relative); };
    documents.toRelativePath = [this](const QString& path) { return _mediaPaths->toRelativePath(path); };
    documents.clock = _deps.clock;
    documents.eventBus = _deps.eventBus;
    _documents = std::make_unique<LocalDocumentStore>(std::move(documents));
    _nationalIds = std::make_unique<LocalDbNationalIdRepair>(*this);
    _startupMigrations = std::make_unique<LocalDbStartupMigrations>(*this);
    _commitPath = std::make_unique<LocalDbCommitPath>(*this);
    _syncLifecycle = std::make_unique<LocalDbSyncLifecycle>(*this);
    _runtimeHooks = std::make_unique<LocalDbRuntimeHooks>(*this);
    _capabilities = std::make_unique<LocalDbCapabilityReceipts>(*this);
    _inbound = std::make_unique<LocalDbInboundApply>(*this);
    _legacyCloud = std::make_unique<LocalDbLegacyCloudChange>(*this);
    _patientErasure = std::make_unique<LocalDbPatientErasure>(*this);
    // Preferences are handed over by reference, which holds because _deps keeps them for the
    // service's life.
    _records = std::make_unique<LocalDbRecordFamilies>(*this, *_deps.preferences);
}

// Takes down the parts with background work in an explicit order instead of leaving it to the
// order of the members. Timers and the activation chain stop first, while everything they reach
// still exists; only then are the parts deleted.
LocalDbService::~LocalDbService()
{
    // The erasure scheduler's wake reads the lifecycle: its timer is disposed first.
    if (_patientErasure)
        _patientErasure->close();
    // Its activation chain still reaches the rest of the service (the work after a bootstrap
    // drains the erasure queue): it stops before the erasure part goes.
    if (_syncLifecycle)
        _syncLifecycle->stopActivation();
    _syncLifecycle.reset();
    _patientErasure.reset();
    _records.reset();
}

namespace {

// The features of a service no composition made: nothing around it is built, so each call does
// nothing, or refuses where doing nothing could open or change clinic data unsafely.
class UncomposedFeatures final : public LocalDbOpenObserver,
                                 public LocalDbRestoreRecovery,
                                 public LocalDbAdmissionAuthority,
                                 public LocalDbMediaFiling,
                                 public LocalDbHostedServices {
public:
    // The sync bootstrap is its own owner's (it needs nothing built around the service).
    LocalDbFeatures parts() { return {*this, *this, *this, _bootstrap, *this, *this}; }
    // Stage names are dropped, as there is no start-up trace to feed.
    void stageReached(const QString&) override {}
    bool settlePendingRestore(const SecureBuffer&, const QString&, const FactoryProvider&) override
    {
        // A restore record exists only when the restore wrote one; opening the database under
        // it without the restore's own recovery could open a half-restored clinic.
        throw StateError(QStringLiteral("restore_recovery_unavailable"));
    }
    // Answers true because _openDatabase takes false as a refusal and fails the open.
    bool bindFloorStore(const std::shared_ptr<Database>&, bool) override { return true; }
    void forgetAuthority() override {}
    void unbindFilingIntentDrainer() override {}
    void reconcileConsentPdfs() override {}
    bool isHostedBackendConfigured() override { return false; }
    // Throws instead of returning quietly, so that a caller cannot take the device for released
    // when no registry was asked.
    void releaseHostedDevice(const QString&, const QString&) override
    {
        throw StateError(QStringLiteral("hosted_registry_unavailable"));
    }
    bool reportDriveAccount(const QString&) override { return false; }
    void clearHostedSyncCaches() override {}

private:
    // parts() hands out references to this member and to the object itself, so the object must
    // live as long as any service built on it.
    SqliteSyncStateBootstrapFactory _bootstrap;
};

// Guards the two variables below. instance() and setProgramService both hold it for their whole
// body, so exactly one of them decides which service the process uses.
std::mutex gProgramMutex;
LocalDbService* gProgramService = nullptr;
// Set once instance() has built its own service and not reset afterwards; setProgramService
// refuses from then on.
bool gUncomposedMade = false;

}  // namespace

// Returns the service given to setProgramService, or builds one on first use if there is none. The
// reference stays valid only as long as that service: a composed one belongs to whoever set it.
LocalDbService& LocalDbService::instance()
{
    std::lock_guard lock(gProgramMutex);
    if (!gProgramService) {
        // Only where no program was composed (a test of a screen that reaches this accessor):
        // a service over the desktop's defaults, for the life of the process.
        static auto* features = new UncomposedFeatures();
        // Runs with gProgramMutex held, so nothing the constructor reaches may call instance() or
        // setProgramService: the mutex cannot be locked twice by one thread. The service is not
        // deleted, and its features are static for the same lifetime.
        gProgramService = new LocalDbService(Dependencies{}, features->parts());
        gUncomposedMade = true;
        StoragePathManager::install(gProgramService->_paths);
    }
    return *gProgramService;
}

// Sets the program's service without taking ownership. Null withdraws it, which its owner must do
// before deleting it, because instance() returns this pointer unchecked. Once instance() has made
// its own service every call throws, one with null included.
void LocalDbService::setProgramService(LocalDbService* service)
{
    std::lock_guard lock(gProgramMutex);
    // Two services over one clinic database would each open it: the program's composition comes
    // before anything reaches this accessor.
    if (gUncomposedMade)
        throw StateError(QStringLiteral("local_db_composed_after_use"));
    // The path manager is switched together with the service, so that static users of the paths
    // and users of instance() see the same clinic.
    StoragePathManager::install(service ? service->_paths : nullptr);
    gProgramService = service;
}

// The sink is kept as a plain pointer. Its owner must attach null, and let running deliveries end,
// before deleting it.
void LocalDbService::attachCommittedEventSink(LocalDbCommittedEventSink* sink)
{
    std::lock_guard lock(_mutex);
    _committedEvents = sink;
}

// Held weakly: attaching does not keep the recovery work alive, and it may go away without being
// detached.
void LocalDbService::attachMediaRecovery(std::weak_ptr<LocalDbMediaRecoveryWork> recovery)
{
    std::lock_guard lock(_mutex);
    _mediaRecovery = std::move(recovery);
}

// Copies the pointer under the lock and calls the sink after releasing it, so the sink can use
// accessors that take the same mutex and a slow delivery blocks nobody. Without a sink the events
// are dropped here.
void LocalDbService::deliverCommittedEvents(const QList<SyncEventRecord>& events)
{
    LocalDbCommittedEventSink* sink = nullptr;
    {
        std::lock_guard lock(_mutex);
        sink = _committedEvents;
    }
    if (sink)
        sink->deliverCommittedEvents(events);
}

LocalDbCommittedEventSink* LocalDbService::committedEventSink() const
{
    std::lock_guard lock(_mutex);
    return _committedEvents;
}

// Null when nothing is attached or its owner has let it go. The returned pointer keeps the work
// alive while the caller uses it, so test it once and hold on to it.
std::shared_ptr<LocalDbMediaRecoveryWork> LocalDbService::mediaRecoveryWork() const
{
    std::lock_guard lock(_mutex);
    return _mediaRecovery.lock();
}

MediaPathConversions& LocalDbService::mediaPaths() { return *_mediaPaths; }
LocalDocumentStore& LocalDbService::localDocuments() { return *_documents; }
const StoragePathManager& LocalDbService::storagePaths() const { return *_paths; }
// Fetches the current lifecycle at each call; the callbacks set up in the constructor come through
// here for that reason.
std::shared_ptr<const LocalMutationLifecycle> LocalDbService::localMutationLifecycle() { return _lifecycles->current(); }
QString LocalDbService::toLocalPath(const QString& relativePath) { return _mediaPaths->toLocalPath(relativePath); }
QString LocalDbService::toLocalPathSync(const QString& relativePath) { return _mediaPaths->toLocalPathSync(relativePath); }
QString LocalDbService::toRelativePath(const QString& path) { return _mediaPaths->toRelativePath(path); }
bool LocalDbService::isKnownSyncFilePath(const QString& path) { return _mediaPaths->isKnownSyncFilePath(path); }
QString LocalDbService::documentMediaHash(QByteArrayView bytes) { return MediaPathConversions::documentMediaHash(bytes); }

TenantBindingRecordStore& LocalDbService::tenantBindingRecords() { return *_tenantBinding; }
SecureSettingStorage& LocalDbService::secureSettings() { return *_secure; }
Preferences& LocalDbService::preferences() { return *_deps.preferences; }
const Clock& LocalDbService::clock() const { return *_deps.clock; }

// ---------------------------------------------------------------------------------------------
// State

bool LocalDbService::isReady() const
{
    std::lock_guard lock(_mutex);
    // Becomes true when bindDatabase stores the handle, which is part-way through _openDatabase.
    // Only a normal return from init() tells that the schema steps have finished.
    return _db != nullptr;
}

// Null while nothing is bound. The returned pointer keeps the object alive but not open or
// current: a rebind may happen right after the lock is released, so take the handle once for one
// piece of work.
std::shared_ptr<Database> LocalDbService::database() const
{
    std::lock_guard lock(_mutex);
    return _db;
}

// Rises by one at each real change of the handle, to null as well; binding the same handle again
// leaves it as it is.
std::uint64_t LocalDbService::bindingCounter() const
{
    std::lock_guard lock(_mutex);
    return _bindingCounter;
}

// Has no value until an open has resolved the data root. A failed open does not clear it, so a
// value here does not mean that a database is bound.
std::optional<QString> LocalDbService::dataRootPath() const
{
    std::lock_guard lock(_mutex);
    return _dataRootPath;
}

std::uint64_t LocalDbService::dentalModuleAuthorityPreparationGeneration() const
{
    std::lock_guard lock(_mutex);
    return _dentalPreparationGeneration;
}

// Makes init() throw. initializeDatabase does not test this flag, which leaves a way for the
// restore itself to open the database while the flag is set.
void LocalDbService::setRestoreInProgress(bool running)
{
    std::lock_guard lock(_mutex);
    _restoreInProgress = running;
}

bool LocalDbService::isRestoreInProgress() const
{
    std::lock_guard lock(_mutex);
    return _restoreInProgress;
}

// Stricter than the restore-in-progress flag, because initializeDatabase itself tests this one and
// so refuses each new call, whoever makes it.
void LocalDbService::setRestoreRecoveryRequired(bool required)
{
    std::lock_guard lock(_mutex);
    _restoreRecoveryRequired = required;
}

bool LocalDbService::isRestoreRecoveryRequired() const
{
    std::lock_guard lock(_mutex);
    return _restoreRecoveryRequired;
}

bool LocalDbService::isOpenInFlight() const
{
    std::lock_guard lock(_mutex);
    // The future is valid from the moment one caller claims the open until that caller has
    // finished it, cleaning up after a failure included.
    return _pendingOpen.valid();
}

// Must be paired with endAdministratorChange. From here until the last matching end isAdmin()
// answers false, so no caller acts on a standing that is about to change. Listeners are told after
// the lock is released, since they may well ask isAdmin() in turn.
void LocalDbService::beginAdministratorChange()
{
    {
        std::lock_guard lock(_mutex);
        ++_adminGeneration;
        ++_adminChangesInFlight;
    }
    _adminListeners.notify();
}

void LocalDbService::endAdministratorChange()
{
    {
        std::lock_guard lock(_mutex);
        // Changes may overlap: after begin, begin, end the count is 1 and isAdmin() still answers
        // false; the second end brings it to 0. An end without a begin leaves it at 0 but notifies
        // all the same.
        if (_adminChangesInFlight > 0)
            --_adminChangesInFlight;
    }
    _adminListeners.notify();
}

// A change in flight wins over the stored value. Only the exact text "true" counts, so a missing
// setting means no.
bool LocalDbService::isAdmin()
{
    {
        std::lock_guard lock(_mutex);
        if (_adminChangesInFlight > 0)
            return false;
    }
    // Read after the lock is released, because the settings store works through this service and
    // takes its own path to the value.
    return getSetting(QStringLiteral("is_admin")) == QStringLiteral("true");
}

// The number returned is what unsubscribeAdministratorChanges needs to remove this listener.
int LocalDbService::subscribeAdministratorChanges(std::function<void()> listener)
{
    return _adminListeners.add(std::move(listener));
}

void LocalDbService::unsubscribeAdministratorChanges(int handle) { _adminListeners.remove(handle); }

// ---------------------------------------------------------------------------------------------
// The single-flight open

void LocalDbService::init()
{
    if (isRestoreInProgress())
        throw ClinicRestoreInProgressException();
    initializeDatabase();
}

// Under the mutex each caller gets one of three roles: wait for the open in flight, return because
// a database is bound, or run the open itself. Code run by _openDatabase must not call init() or
// this method on the same thread, as it would wait for a future which only that thread can
// complete.
void LocalDbService::initializeDatabase(const ClinicRestoreValidation* validation)
{
    std::shared_ptr<std::promise<void>> attempt;
    std::shared_future<void> pending;
    {
        std::lock_guard lock(_mutex);
        // Tested before the other cases, so that even a caller who would find a bound database is
        // refused.
        if (_restoreRecoveryRequired)
            throw StateError(QStringLiteral("restore_recovery_required"));
        // Must come before the test of _db: during an open the handle is already bound while its
        // schema steps are still running, and a caller returning then would work on an unfinished
        // database.
        if (_pendingOpen.valid()) {
            pending = _pendingOpen;
        } else if (_db) {
            return;
        } else {
            // Holding a promise marks this caller as the one that opens. The future is stored
            // before the lock is released, so a second caller cannot start another open.
            attempt = std::make_shared<std::promise<void>>();
            _pendingOpen = attempt->get_future().share();
            _attemptHandle.reset();
        }
    }
    if (!attempt) {
        try {
            _features.open.joiningOpenInFlight();
        } catch (...) {
            // Tracing never changes the outcome.
        }
        pending.get();  // every caller during an open shares its outcome
        return;
    }
    std::exception_ptr failure;
    try {
        // A handle still marked as rejected is closed first, so that it does not hold the file
        // while it is opened again.
        closeRejectedDatabase();
        _openDatabase(validation);
    } catch (...) {
        // Kept and not thrown on at once, because the attempt must be cleaned up and the waiting
        // callers told first.
        failure = std::current_exception();
        _failAttempt();
    }
    {
        std::lock_guard lock(_mutex);
        // Cleared before the promise is completed, so a waiter that wakes with a failure and tries
        // again starts a new attempt instead of joining the finished one.
        _pendingOpen = std::shared_future<void>();
        _attemptHandle.reset();
    }
    if (failure) {
        // The waiters and the caller that ran the open get the same exception. If the promise were
        // dropped without a result, waiters would see a broken promise error and not the real
        // cause.
        attempt->set_exception(failure);
        std::rethrow_exception(failure);
    }
    attempt->set_value();
}

// Undoes an open that failed at any point. Each step has its own try block, so one that throws
// does not keep the later ones from running. Unbinding comes before closing, so that database()
// stops giving out the handle before it is closed.
void LocalDbService::_failAttempt()
{
    {
        std::lock_guard lock(_mutex);
        // A handle rejected earlier is kept and not overwritten, as losing it would leave it
        // unclosed. If the attempt failed before a file was opened, both are null and the close
        // below does nothing.
        if (!_rejectedDb)
            _rejectedDb = _attemptHandle;
    }
    try {
        bindDatabase(nullptr);
    } catch (...) {
    }
    try {
        _syncLifecycle->drop();
    } catch (...) {
    }
    try {
        if (const auto media = mediaRecoveryWork())
            media->dropDrainer();
    } catch (...) {
    }
    try {
        closeRejectedDatabase();
    } catch (...) {
        // The failure that ended the attempt is the one reported.
    }
}

void LocalDbService::closeRejectedDatabase()
{
    std::shared_ptr<Database> rejected;
    {
        std::lock_guard lock(_mutex);
        rejected = _rejectedDb;
    }
    if (!rejected)
        return;
    // Cached clinical data goes before the handle is let go. If clearing throws, _rejectedDb is
    // still set and the next attempt comes back to it; a close() that throws is not repeated,
    // because the member is empty by then.
    SensitiveMemoryCacheRegistry::clearAll();
    {
        std::lock_guard lock(_mutex);
        _rejectedDb.reset();
    }
    rejected->close();
}

// The single point in the open and its clean-up where the current database changes. What was
// prepared for the old binding is discarded first, then handle and counter change together, and
// only then are others told. Null unbinds without closing; closing is up to the caller.
void LocalDbService::bindDatabase(const std::shared_ptr<Database>& handle)
{
    {
        std::lock_guard lock(_mutex);
        // Binding the same handle again must not disturb anything: no counter step, no event and
        // no cleared caches. This also makes unbinding after an early failure a no-op when nothing
        // was bound.
        if (handle == _db)
            return;
    }
    // Comes before the swap, so that neither a preparation nor a resource handler belonging to the
    // old database is found beside the new one.
    discardActiveDentalModuleAuthorityRuntimePreparation();
    ClinicalResourceHandlerRegistryHolder::process().clear();
    {
        std::lock_guard lock(_mutex);
        _db = handle;
        ++_bindingCounter;
    }
    // Held inbound events are retried on the database they were held in, never on another.
    if (_inbound)
        _inbound->stopQuarantineRetries();
    if (!handle)
        _startupMigrations->forget();  // the next open (a restored database) runs them again
    // Sent after the swap, so a listener that asks for database() gets the new handle. During an
    // open the schema steps have not run yet at this point.
    notifyReadBindingChanged();
    _features.hosted.clearHostedSyncCaches();
}

// Cancels nothing directly: it raises the generation, by which a holder of the earlier number can
// tell that its preparation is out of date.
void LocalDbService::discardActiveDentalModuleAuthorityRuntimePreparation()
{
    std::lock_guard lock(_mutex);
    ++_dentalPreparationGeneration;
}

void LocalDbService::notifyReadBindingChanged() { _deps.eventBus->emit(kBindingChanged); }

void LocalDbService::_markStage(const QString& stage)
{
    try {
        _features.open.stageReached(stage);
    } catch (...) {
        // The start-up trace never fails the open.
    }
}

// Asks the provider each time and turns null into an error with a name, so that callers can use
// the result without testing it.
std::shared_ptr<DatabaseFactory> LocalDbService::_requireFactory() const
{
    auto factory = _deps.factoryProvider();
    if (!factory)
        throw StateError(QStringLiteral("database_factory_not_installed"));
    return factory;
}

// Runs one open from start to end; any exception leaves it for initializeDatabase to clean up.
// Before the handle is bound it works on files and keys only, and afterwards on the bound
// database. The early order matters: the restore is settled before the file is opened, and a file
// without its key is moved away before a new one is made.
void LocalDbService::_openDatabase(const ClinicRestoreValidation* validation)
{
    LocalDbSchemaSteps& schema = *_deps.schema;

    _markStage(QStringLiteral("database-root-migration"));
    // Done before the root is resolved, so that the path below already points to the place the
    // data has been moved to.
    _deps.dataRoot->migrateLegacyDocumentsRoot();

    _markStage(QStringLiteral("database-root"));
    const QString root = _deps.dataRoot->resolve();
    const QString path = QDir(root).filePath(kDatabaseFileName);
    {
        std::lock_guard lock(_mutex);
        _dataRootPath = root;
    }

    // Looked up before the key is fetched, because a pending restore decides whether a new key may
    // be made at all.
    const bool restorePending = NoReplaceFileMoves::entryExists(path + QStringLiteral(".restore-pending"));

    _markStage(QStringLiteral("database-key"));
    // A new key is allowed only in an ordinary open. With a restore pending, or when a restore
    // validates its result, a missing key throws: a fresh key could read neither the old files nor
    // the restored ones.
    DbKey key = getOrCreateDbKey(!restorePending && validation == nullptr);

    if (validation) {
        // The restore's own validating open only confirms its pending state. It neither settles
        // the restore nor sweeps working files, since both belong to an ordinary start.
        validation->assertPending(key.key, path);
    } else {
        if (restorePending) {
            _markStage(QStringLiteral("database-restore-recovery"));
            // The recovery receives a way to get the factory and not the factory itself, so a
            // missing one is reported only if the recovery needs it.
            _features.restore.settlePendingRestore(key.key, path, [this] { return _requireFactory(); });
        }
        // What killed backups, exports and restores of an earlier run left behind.
        ClinicWorkingFileSweep::sweep(root, ClinicWorkingFileSweep::processStartMs());
    }

    // A key minted just now cannot decrypt a file that was there before. The old file is moved
    // away first, so the open below finds the name free and creates a new database.
    if (key.minted)
        quarantineDatabaseWithLostKey(path);

    _markStage(QStringLiteral("database-open"));
    auto db = openDesktopEncryptedDatabase(path, schema.version(), key.key);
    // The plain key is not needed after the open, so it is cleared before the long run of steps
    // below.
    key.key.clear();
    {
        std::lock_guard lock(_mutex);
        // Recorded before binding and before any further step, because _failAttempt finds the
        // handle to close through this member.
        _attemptHandle = db;
    }
    // Bound this early because later steps, such as discardLegacySyncQueue and the CSV clean-up,
    // fetch the handle through database() and would do nothing without it.
    bindDatabase(db);
    DebugLog::print(QStringLiteral("LocalDbService: "), QStringLiteral("database opened"));

    // Empty when the device is bound to no tenant. This value goes into the stamp and into every
    // schema step below, so all of them see the same tenant.
    const QString tenant = _readBoundTenantNamespace(*db).value_or(QString());
    // Affects only the log: the clinic opens all the same.
    if (!tenant.isEmpty() && ScreeningBatchWorkingNameStore::detectLegacyIdentity(*db, tenant))
        DebugLog::print(QStringLiteral("LocalDbService: "),
                        QStringLiteral("Screening unavailable: legacy_screening_identity_requires_local_reset"));

    // The schema's own steps reach a fixed point: run over the schema they left, they change
    // nothing. An open that finds the stamp of the schema it opened (written by an earlier open
    // whose steps changed nothing) skips them; the steps that repair or prune rows run always.
    const QString schemaStamp = openSchemaStamp(*db, tenant);
    // Suppose a new file has schema text A and the steps add tables, giving B. The stamps differ,
    // so none is stored. The second open starts at B and ends at B, and stores B's stamp. The
    // third finds it and skips the steps that only make schema. A changed tenant, schema version
    // or table text gives another stamp and runs them again.
    const bool schemaCurrent = peekSettingWithoutMigration(kOpenSchemaStampKey) == std::optional<QString>(schemaStamp);
    if (!schemaCurrent)
        db->transaction([&](Database& tx) {
            schema.run(Step::syncSchemaV27, tx, tenant);
            schema.run(Step::syncTransportSchemaV28, tx, tenant);
            schema.run(Step::cryptoOutboxSchemaV28, tx, tenant);
        });

    bool rebind = false;
    {
        std::lock_guard lock(_mutex);
        // False at the first successful binding of this service and true at later opens, when the
        // admission side already holds a store from an earlier handle and must accept a new one.
        rebind = _authorityFloorStoreBound;
    }
    if (!_features.admission.bindFloorStore(db, rebind))
        throw SyncAdmissionAuthorityFloorBindingException(QStringLiteral("configure_or_rebind_rejected"));
    {
        std::lock_guard lock(_mutex);
        // Set only after the binding was accepted, so a refused first attempt is not followed by
        // one that claims to be a rebind.
        _authorityFloorStoreBound = true;
    }

    // For steps that also repair or prune rows. Rows can change while the schema text stays the
    // same, so the stamp says nothing about them and these steps run at each open.
    const auto run = [&](Step step) { schema.run(step, *db, tenant); };
    // A step that only makes schema.
    const auto ensure = [&](Step step) {
        if (!schemaCurrent)
            run(step);
    };
    ensure(Step::privilegedActionReceipts);
    ensure(Step::syncDriveWatermark);
    ensure(Step::globalSyncColumns);
    run(Step::patientWorkflowColumns);  // also gives new rows their display number
    ensure(Step::mediaVersionColumns);
    // False because the step for the patient workflow columns has run just above, so there is no
    // need to ensure them a second time.
    _nationalIds->reduceStoredNationalIds(false);
    _nationalIds->scrubLegacyPatientOutboxNationalIds();
    discardLegacySyncQueue();
    run(Step::clinicalSearchIndex);  // rebuilds the projection when it is not current
    ensure(Step::csvImportSchema);
    cleanupStaleCsvImportSessions();
    // When adding a step, use ensure only if it makes nothing but schema; a step that touches rows
    // must use run, or it would be skipped once the stamp is current.
    ensure(Step::profilePhotoColumn);
    ensure(Step::authorizedDeviceColumns);
    ensure(Step::patientSearchTable);
    ensure(Step::accessLogInstall);
    run(Step::accessLogPrune);
    ensure(Step::contactIndexes);
    ensure(Step::dentalAppointmentLinkRepairSchema);
    ensure(Step::dentalSpecialtyLinkRepairSchema);
    ensure(Step::screeningBatchWorkingNameSchema);
    ensure(Step::screeningBatchDeleteProgressSchema);
    ensure(Step::periodontalDraftSchema);
    ensure(Step::watchedFolderSchema);
    ensure(Step::providerSignatureFilingJournalSchema);
    // Compares the schema as it is now with the stamp taken before the first step. The stamp's own
    // row lives in device_settings and does not change any schema text, so writing it does not
    // make it stale.
    if (!schemaCurrent) {
        // Steps that still changed something (a table made by a later step gets its triggers
        // from the next open's sync install) leave no stamp: the next open runs them again.
        if (openSchemaStamp(*db, tenant) == schemaStamp)
            db->execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"),
                        {kOpenSchemaStampKey, schemaStamp});
        else
            db->execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {kOpenSchemaStampKey});
    }
    // Runs after the schema steps, and from the record alone, so that code reading the copies
    // directly sees the binding's values before the clinic is used.
    _alignTenantBindingCopies();
    // No staged namespace is given, because no tenant change is under way at an open.
    _reconcileStrandedBootstrapOutbox(*db, std::nullopt);
    _legacyCloud->listenForCloudSyncChanges();
    // The start-up migrations re-point rows with plain SQL: the sync state bootstrap seeds from
    // the rows only once they have run, so that it is configured by runStartupMigrations (or by
    // the first write, wait or device id asked for) and not here, ahead of them.
    if (_startupMigrations->hasRun())
        configureSyncBootstrapAtOpen();
}

// Two calls give the same result exactly when these inputs are the same, apart from hash
// collisions; rows of ordinary tables play no part. If a step is changed so that it makes
// something new, kOpenStepsRevision must change too, or files with a current stamp will skip it.
QString LocalDbService::openSchemaStamp(Database& db, const QString& tenantNamespace)
{
    // What the schema steps depend on: the revision of the steps, the schema version, the bound
    // tenant namespace (the sync install's argument) and the text of every schema object.
    QByteArray text = QByteArray::number(kOpenStepsRevision) + '|' + QByteArray::number(_deps.schema->version()) + '|'
                      + tenantNamespace.toUtf8();
    // The fixed order makes the text independent of the order in which SQLite happens to return
    // the objects.
    for (const SqlRow& row :
         db.query(QStringLiteral("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name, tbl_name"))) {
        for (const SqlValue& v : row.values()) {
            // The separators keep field borders in the text: "ab","c" and "a","bc" would otherwise
            // both read "abc". A null, such as the sql of an automatic index, counts as an empty
            // field.
            text += '\x1f';
            if (!v.isNull())
                text += v.toText().toUtf8();
        }
        text += '\x1e';
    }
    return ByteCodecs::hexEncode(CryptoPrimitives::sha256(text));
}

// Starts the sync side once the rows are ready for it. The first block swallows only HalvyraError;
// another kind of exception goes on to the caller, and during _openDatabase that fails the open.
// The log gets the error's type name and not its message.
void LocalDbService::configureSyncBootstrapAtOpen()
{
    try {
        _syncLifecycle->configureSyncBootstrapIfBound();
    } catch (const HalvyraError& error) {
        // The clinic opens; the next write or wait configures again and reports the failure.
        DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("sync bootstrap configuration failed at open: ")
                                                          + QString::fromLatin1(error.typeName()));
    }
    // Events held at the last session are retried on their schedule from now on.
    try {
        _inbound->startQuarantineRetries();
    } catch (const std::exception&) {
        DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("quarantine retries not started at open"));
    }
}

// Where a binding record exists it decides alone; the row in device_settings is read only when
// there is none. A value of blanks counts as unbound, and " clinic-a " gives "clinic-a". A failing
// read of the record throws, so it is not taken for an unbound device.
std::optional<QString> LocalDbService::_readBoundTenantNamespace(Database& db)
{
    std::optional<QString> value;
    if (auto record = _tenantBinding->read()) {
        value = record->tenantNamespace;
    } else {
        const auto rows = db.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1 LIMIT 1"),
                                   {TenantBindingRecord::kTenantNamespace});
        if (!rows.isEmpty() && !rows.first().at(0).isNull())
            value = rows.first().at(0).toText();
    }
    if (!value)
        return std::nullopt;
    const QString trimmed = TextUtils::trim(*value);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The copies of the binding's values that other code reads directly (the tenant namespace, its
// aliases and the storage keys in device_settings, which the sync triggers, backups and restores
// read; the clinic code in secure storage) are made equal to the record: a value the record
// holds is written where the copy differs, and a device_settings copy of a value the record does
// not hold is removed. Without a record nothing changes. The clinic code is never removed here:
// only removing or emptying the setting does that, and that also deletes the record.
void LocalDbService::_alignTenantBindingCopies()
{
    const auto record = _tenantBinding->read();
    if (!record)
        return;
    auto db = database();
    if (record->clinicCode) {
        const auto current = _secure->readText(TenantBindingRecord::kClinicCode);
        // Secure storage is written only when the value differs, so an ordinary start causes no
        // write there.
        if (current != record->clinicCode) {
            QByteArray bytes = record->clinicCode->toUtf8();
            try {
                _secure->writeValueVerified(TenantBindingRecord::kClinicCode, bytes);
            } catch (...) {
                // The byte copy of the clinic code is wiped on the failing path as well as on the
                // normal one.
                SecureBuffer::wipe(bytes);
                throw;
            }
            SecureBuffer::wipe(bytes);
        }
    }
    if (!db)
        return;
    const std::pair<QString, std::optional<QString>> rows[] = {
        {TenantBindingRecord::kTenantNamespace, record->tenantNamespace},
        {TenantBindingRecord::kTenantAliases, record->tenantAliases},
        {TenantBindingRecord::kMediaStorageKeys, record->mediaStorageKeys},
    };
    // The three copies change in one transaction, so a reader finds either all the old values or
    // all the new ones.
    db->transaction([&](Database& tx) {
        for (const auto& [key, wanted] : rows) {
            const auto found = tx.query(QStringLiteral("SELECT value FROM device_settings WHERE key = ?1"), {key});
            // Presence and value are kept apart because a row may hold NULL. Such a row is
            // overwritten when the record has a value, and deleted when it has none; looking at
            // the value alone, it would pass for a missing row.
            const bool present = !found.isEmpty();
            const std::optional<QString> current =
                present && !found.first().at(0).isNull() ? std::optional<QString>(found.first().at(0).toText())
                                                         : std::nullopt;
            if (wanted && (!present || current != wanted))
                tx.execute(QStringLiteral("INSERT OR REPLACE INTO device_settings (key, value) VALUES (?1, ?2)"),
                           {key, *wanted});
            else if (!wanted && present)
                tx.execute(QStringLiteral("DELETE FROM device_settings WHERE key = ?1"), {key});
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Key custody

LocalDbService::DbKey LocalDbService::getOrCreateDbKey(bool allowCreate)
{
    // A failing read throws out of here and fails the open: taking it for "no key" would mint
    // a new one and set the real clinic aside for good.
    if (auto stored = _secure->readSecret(kDatabaseKeySetting); stored && !stored->isEmpty())
        return DbKey{std::move(*stored), false};

    // Second place to look: a key that is still in the preferences. It is moved to secure storage
    // and returned as not minted, because it belongs to the existing database, which must not be
    // set aside.
    if (auto legacy = _deps.preferences->getString(kDatabaseKeySetting); legacy && !legacy->isEmpty()) {
        QByteArray bytes = legacy->toUtf8();
        SecureBuffer key = SecureBuffer::takeFrom(bytes);
        legacy->fill(QChar(0));
        // Written and verified before the old entry is removed. If the write throws, the
        // preferences still hold the key and the next open can try again.
        _secure->writeValueVerified(kDatabaseKeySetting, key.view());
        _deps.preferences->remove(kDatabaseKeySetting);
        return DbKey{std::move(key), false};
    }

    if (!allowCreate)
        throw StateError(QStringLiteral("restore_recovery_existing_key_required"));
    // Reached only when neither store holds a key and creating one is allowed. An empty stored
    // value counts as no key.
    QByteArray minted = SecureRandom::uuidV4().toLatin1();
    SecureBuffer key = SecureBuffer::takeFrom(minted);
    // Stored before it is returned and so before any file is encrypted with it. If storing fails
    // the open ends here, and no database is left behind under a key that nobody has.
    _secure->writeValueVerified(kDatabaseKeySetting, key.view());
    // The true flag makes _openDatabase set an existing file aside before it opens the path.
    return DbKey{std::move(key), true};
}

// Checks the shape and returns the same reference. It throws before the key is used on the file,
// and the message does not contain the key.
const SecureBuffer& LocalDbService::requirePragmaSafeKey(const SecureBuffer& key)
{
    if (!DesktopDatabaseEncryption::isPragmaSafeKey(key.view()))
        throw StateError(QStringLiteral("The stored database key has an unexpected shape."));
    return key;
}

// With a key this runs in three stages: convert or set aside a plaintext file, open under the key,
// then check that the file on disk is encrypted. The handle is returned only if all went well.
// With an empty key the conversion and the check are left out.
std::shared_ptr<Database> LocalDbService::openDesktopEncryptedDatabase(const QString& path, int version,
                                                                        const SecureBuffer& key)
{
    const bool keyed = !key.isEmpty();
    std::shared_ptr<DatabaseFactory> factory;
    if (keyed) {
        factory = _requireFactory();
        requirePragmaSafeKey(key);
        // Must come before the open, which would otherwise meet an unencrypted file while holding
        // a key.
        const PlaintextMigrationReport report =
            DesktopDatabaseEncryption::migrateIfPlaintext(*factory, key, path, *_deps.clock);
        switch (report.outcome) {
        case PlaintextMigrationOutcome::failed: {
            const QString detail = report.failureDetail.value_or(QString());
            DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("Could not migrate the plaintext database (")
                                                              + detail
                                                              + QStringLiteral("). Setting it aside instead; nothing is deleted."));
            // The path has to be free before the open below creates the new database. If the file
            // cannot be moved this throws, so the open fails and no notice of a new empty clinic
            // is recorded.
            quarantineLegacyPlaintextDatabase(path);
            // The notice gives a pattern and not an exact name, because the number in the suffix
            // is chosen inside quarantineLegacyPlaintextDatabase.
            ClinicalStartupNotices::record(ClinicalStartupNotice{
                QStringLiteral("plaintext-database-set-aside"), ClinicalNoticeSeverity::serious,
                QStringLiteral("Your records are safe, but this clinic will look empty"),
                QStringLiteral("An older unencrypted database was found and could not be converted (") + detail
                    + QStringLiteral("). Nothing was deleted: the file has been set aside and a new empty clinic "
                                     "opened. Contact support before entering new records."),
                path + QStringLiteral(".pre-encryption-*.bak")});
            break;
        }
        case PlaintextMigrationOutcome::migrated: {
            // Total and table count come from the conversion's own report; nothing is counted
            // again here.
            const QString total = QString::number(report.totalRowsMigrated());
            const QString kept = report.keptPlaintextPath.value_or(QString());
            DebugLog::print(QStringLiteral("[LocalDb] "),
                            QStringLiteral("Migrated a plaintext database into an encrypted one: ") + total
                                + QStringLiteral(" rows across ") + QString::number(qlonglong(report.rowCounts.size()))
                                + QStringLiteral(" tables, verified. The original bytes are retained at ") + kept
                                + QStringLiteral("."));
            ClinicalStartupNotices::record(ClinicalStartupNotice{
                QStringLiteral("plaintext-database-migrated"), ClinicalNoticeSeverity::informational,
                QStringLiteral("Your clinic database is now encrypted"),
                QStringLiteral("This device was upgraded from an older build that stored records unencrypted. All ")
                    + total
                    + QStringLiteral(" rows were moved across and counted. A copy of the old file has been kept "
                                     "\u2014 delete it once you are satisfied."),
                kept});
            break;
        }
        case PlaintextMigrationOutcome::nothingToDo: break;
        }
    } else {
        factory = _requireFactory();
    }

    // A plain pointer is enough for the handlers, since _deps holds the steps for as long as the
    // service lives.
    LocalDbSchemaSteps* schema = _deps.schema.get();
    DatabaseOpenOptions options;
    if (keyed)
        options.key = ClinicPageKeyCache::openKeyFor(*_secure, key, path);
    options.version = version;
    options.onCreate = [schema](Database& tx, int v) { schema->onCreate(tx, v); };
    options.onUpgrade = [schema](Database& tx, int from, int to) { schema->onUpgrade(tx, from, to); };
    options.onDowngrade = [schema](Database& tx, int from, int to) { schema->onDowngrade(tx, from, to); };
    // Taken straight from LocalDbSchema and not through the steps interface, so steps passed in as
    // a dependency still get the same connection settings.
    options.onConfigure = &LocalDbSchema::configureConnection;
    auto db = factory->open(path, std::move(options));
    if (keyed) {
        try {
            // Run after the open, because only then does a newly created file exist to be checked.
            // On failure the handle is closed right here: _openDatabase has not recorded it yet,
            // so _failAttempt would not find it.
            DesktopDatabaseEncryption::assertEncrypted(*factory, key, path);
        } catch (...) {
            // Never bound: close it at once.
            try {
                db->close();
            } catch (...) {
            }
            throw;
        }
    }
    // The clinic runs SQLite's rollback journal. A file that arrives in write-ahead-log mode (an
    // older build's clinic, converted) is folded back into it here, once no other connection
    // can hold it; if that cannot be done now it is tried again at the next open.
    if (db->queryValue(QStringLiteral("PRAGMA journal_mode")).toText().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0) {
        try {
            db->queryValue(QStringLiteral("PRAGMA journal_mode = DELETE"));
        } catch (const std::exception&) {
            DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("clinic_journal_mode_unchanged"));
        }
    }
    return db;
}

// ---------------------------------------------------------------------------------------------
// Setting files aside

void LocalDbService::_setAside(const QString& path, const QString& suffix)
{
    // All or nothing: a main file set aside without its log (or the reverse) could not be read
    // back as it was, so a failed rename puts back the ones already done.
    QStringList moved;
    // Handles the main file first and then whichever side files exist. If the main file and "-wal"
    // have been moved and "-journal" fails, "-wal" is put back first and the main file last.
    for (const char* side : kDatabaseFamily) {
        const QString from = path + QLatin1String(side);
        if (!NoReplaceFileMoves::entryExists(from))
            continue;
        // A failure comes back as a value, which leaves room to undo the earlier moves before
        // throwing.
        if (auto failure = NoReplaceFileMoves::rename(from, from + suffix)) {
            for (auto it = moved.crbegin(); it != moved.crend(); ++it)
                NoReplaceFileMoves::rename(*it + suffix, *it);
            throw StateError(QStringLiteral("clinic_database_set_aside_failed"));
        }
        moved.append(from);
    }
    // One sync after the last rename covers all of them, as they share a directory. It comes
    // before the caller goes on to create a new file under the old name.
    NoReplaceFileMoves::syncDirectory(QFileInfo(path).absolutePath());
}

// Touches only a file that still has the plain SQLite header, so an encrypted or missing database
// is left where it is.
void LocalDbService::quarantineLegacyPlaintextDatabase(const QString& path)
{
    if (!isPlainHeaderFile(path))
        return;
    // Microseconds divided by 1000 give milliseconds: 1700000000123456 becomes
    // ".pre-encryption-1700000000123.bak". The whole family gets the same suffix, so its members
    // can be matched up later.
    const QString suffix =
        QStringLiteral(".pre-encryption-") + QString::number(_deps.clock->now().micros() / 1000) + QStringLiteral(".bak");
    _setAside(path, suffix);
    DebugLog::print(QStringLiteral("[LocalDb] "), QStringLiteral("Legacy plaintext database set aside as *") + suffix
                                                      + QStringLiteral("; a fresh encrypted database will be created."));
}

// Called only when a new key was minted. Unlike the plaintext case it does not look at the header:
// whatever lies at the path is moved, because the new key was not made for it.
void LocalDbService::quarantineDatabaseWithLostKey(const QString& path)
{
    if (!NoReplaceFileMoves::entryExists(path))
        return;  // the first run of a device
    const QString suffix =
        QStringLiteral(".unreadable-key-") + QString::number(_deps.clock->now().micros() / 1000) + QStringLiteral(".bak");
    _setAside(path, suffix);
    DebugLog::print(QStringLiteral("[LocalDb] "),
                    QStringLiteral("The stored database key is gone, so the existing clinical database cannot be "
                                   "decrypted. It has been set aside as *")
                        + suffix + QStringLiteral(" and a new empty database will be created. Nothing was deleted."));
    // Recorded after the files were moved, so the path it names exists by the time somebody reads
    // the notice.
    ClinicalStartupNotices::record(ClinicalStartupNotice{
        QStringLiteral("database-key-lost"), ClinicalNoticeSeverity::serious,
        QStringLiteral("This clinic could not be opened, and a new empty one was made"),
        QStringLiteral("The key that decrypts your records is no longer on this device, so the existing database "
                       "cannot be read. Nothing was deleted \u2014 the file is still here. Restore from a backup or "
                       "contact support before entering new records."),
        path + suffix});
}

// ---------------------------------------------------------------------------------------------
// Clean-ups

void LocalDbService::cleanupStaleCsvImportSessions()
{
    auto db = database();
    if (!db)
        return;
    // This clean-up must not stop the clinic from opening, so any failure ends it with a log line;
    // files not reached are left behind.
    try {
        LocalDbCsvImportSessions& sessions = *_deps.csvImportSessions;
        // Rows go first, with the sessions in use passed along to be spared, and the call returns
        // the file paths those rows owned. Only these files are considered below; the folder
        // itself is not scanned.
        const QStringList owned = sessions.removeStaleSessions(*db, sessions.activeSessions(), _deps.clock->now());
        const auto root = dataRootPath();
        if (!root)
            return;
        const QString cache = QDir::cleanPath(*root + QStringLiteral("/import-cache"));
        if (!QFileInfo(cache).isDir())
            return;
        // Resolved once for the whole loop. If it cannot be resolved there is nothing to measure
        // the files against, so nothing is deleted.
        const QString cacheReal = realPath(cache);
        if (cacheReal.isEmpty())
            return;
        for (const QString& stored : owned) {
            // A stored path may be absolute or relative to the data root. With root "/data",
            // "import-cache/a.csv" becomes "/data/import-cache/a.csv" and passes, while "../a.csv"
            // is cleaned to "/a.csv" and is rejected.
            const QString absolute = QDir::cleanPath(QDir::isAbsolutePath(stored) ? stored : *root + u'/' + stored);
            // The first test is on the path as written (the cache as named or as resolved: the
            // data root itself may sit behind a link); the second on where it really leads.
            if (!strictlyInside(absolute, cacheReal) && !strictlyInside(absolute, cache)) {
                DebugLog::print(QStringLiteral("[SECURITY] "),
                                QStringLiteral("Rejected CSV cache cleanup outside the import cache"));
                continue;
            }
            struct stat st {};
            // lstat looks at the entry itself and does not follow a link. An entry that is already
            // gone is passed over without a message.
            if (::lstat(QFile::encodeName(absolute).constData(), &st) != 0)
                continue;
            // Only regular files and links are candidates; a directory or device node under a
            // stored name stays.
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
                continue;
            // Catches a path that looks right but leads elsewhere through a link. A link to
            // nothing resolves to an empty path and is rejected as well, so it stays in place.
            if (!strictlyInside(realPath(absolute), cacheReal)) {
                DebugLog::print(QStringLiteral("[SECURITY] "),
                                QStringLiteral("Rejected CSV cache cleanup outside the import cache"));
                continue;
            }
            ::unlink(QFile::encodeName(absolute).constData());  // a link goes, never its target
        }
    } catch (...) {
        DebugLog::print(QStringLiteral("[DB] "), QStringLiteral("CSV import staging cleanup could not complete"));
    }
}

// The flag lets a caller outside the open have the workflow columns ensured first; the open passes
// false because it has just done so.
void LocalDbService::reduceStoredNationalIds(bool ensureWorkflowColumns)
{
    _nationalIds->reduceStoredNationalIds(ensureWorkflowColumns);
}

void LocalDbService::scrubLegacyPatientOutboxNationalIds() { _nationalIds->scrubLegacyPatientOutboxNationalIds(); }

void LocalDbService::discardLegacySyncQueue()
{
    auto db = database();
    if (!db)
        return;
    // The table is looked for first, since a DELETE on a missing table is an error in SQLite. The
    // step is reported only if rows were removed, so later opens with an empty queue stay quiet.
    if (db->tableExists(QStringLiteral("sync_queue")) && db->execute(QStringLiteral("DELETE FROM sync_queue")).changes > 0)
        _features.open.migrationStepDone(QStringLiteral("legacy_queue_discarded"));
}

// ---------------------------------------------------------------------------------------------
// Read binding, commit path and sync lifecycle

LocalDbCommitPath& LocalDbService::commitPath() { return *_commitPath; }
// The bootstrap is configured only after the migrations have returned, because it seeds from the
// rows they change. If they throw, it is not configured here.
void LocalDbService::runStartupMigrations()
{
    _startupMigrations->run();
    configureSyncBootstrapAtOpen();
}
LocalDbRecordFamilies& LocalDbService::records() { return *_records; }
PatientRecords& LocalDbService::patients() { return _records->patients(); }
// Each call makes a new coordinator, which the caller owns. It works on the service's record
// families and must not outlive the service.
std::unique_ptr<CsvImportCoordinator> LocalDbService::createCsvImportCoordinator()
{
    return CsvImportCoordinatorFactory::create(_records->context(), _records->patients(), PrivilegedActionGuard::instance());
}
LocalDbStartupMigrations& LocalDbService::startupMigrations() { return *_startupMigrations; }
LocalDbSyncLifecycle& LocalDbService::syncLifecycle() { return *_syncLifecycle; }
std::optional<LocalDbReadBinding> LocalDbService::captureReadBinding() { return _commitPath->captureReadBinding(); }
bool LocalDbService::isReadBindingCurrent(const LocalDbReadBinding& binding)
{
    return _commitPath->isReadBindingCurrent(binding);
}
std::uint64_t LocalDbService::readBindingGeneration() const { return _commitPath->readBindingGeneration(); }
bool LocalDbService::configureSyncBootstrapIfBound(bool force)
{
    LocalDbSyncLifecycle::ConfigureOptions options;
    options.force = force;
    return _syncLifecycle->configureSyncBootstrapIfBound(options);
}
void LocalDbService::waitForSyncStateBootstrap() { _syncLifecycle->waitForSyncStateBootstrap(); }

// ---------------------------------------------------------------------------------------------
// Authorised standing, capability receipts and start-up hooks

void LocalDbService::setAuthorized(bool authorized)
{
    // When standing is withdrawn the caches are cleared before the setting is saved, so cached
    // data is gone even if the save throws.
    if (!authorized)
        SensitiveMemoryCacheRegistry::clearAll();
    saveSetting(QStringLiteral("is_authorized"), authorized ? QStringLiteral("true") : QStringLiteral("false"));
    // Published only after "true" has been stored, so the publisher does not run ahead of the
    // saved standing. A failed publication does not undo the authorisation.
    if (authorized)
        _runtimeHooks->publishCapabilityIgnoringFailure();
}

std::optional<QString> LocalDbService::readCapability(const QString& key) { return _capabilities->readCapability(key); }
void LocalDbService::writeCapability(const QString& key, const QString& canonicalValue)
{
    _capabilities->writeCapability(key, canonicalValue);
}
LocalDbCapabilityReceipts& LocalDbService::capabilityReceipts() { return *_capabilities; }
LocalDbInboundApply& LocalDbService::inboundApply() { return *_inbound; }
LocalDbLegacyCloudChange& LocalDbService::legacyCloudChanges() { return *_legacyCloud; }
LocalDbPatientErasure& LocalDbService::patientErasure() { return *_patientErasure; }
// Without a bound database the answer is a default-constructed health value and not an error, so a
// caller who must tell the two apart should ask isReady() first.
PatientErasureMediaQueueHealth LocalDbService::patientErasureMediaQueueHealth()
{
    const auto db = database();
    if (!db)
        return {};
    return PatientErasureMediaQueue::health(*db);
}
LocalDbRuntimeHooks& LocalDbService::runtimeHooks() { return *_runtimeHooks; }
void LocalDbService::configureDentalModuleAuthorityRuntimeRebuilder(std::function<void()> rebuild,
                                                                    std::function<void()> clear)
{
    _runtimeHooks->configureDentalModuleAuthorityRuntimeRebuilder(std::move(rebuild), std::move(clear));
}
void LocalDbService::configureClinicalResourceCapabilityPublisher(std::function<void()> publish)
{
    _runtimeHooks->configureClinicalResourceCapabilityPublisher(std::move(publish));
}
void LocalDbService::configureDentalModuleAuthorityResolver(std::shared_ptr<const DentalModuleAuthorityResolver> resolver)
{
    _runtimeHooks->configureDentalModuleAuthorityResolver(std::move(resolver));
}
void LocalDbService::clearDentalModuleAuthorityResolver() { _runtimeHooks->clearDentalModuleAuthorityResolver(); }
void LocalDbService::clearDentalC18TransactionalWriterAuthority()
{
    _runtimeHooks->clearDentalC18TransactionalWriterAuthority();
}
void LocalDbService::clearClinicalResourceHandlerRegistry() { _runtimeHooks->clearClinicalResourceHandlerRegistry(); }

// Entry for callers outside the open: it uses the bound database and returns 0 without one. The
// private form takes the handle as an argument, and the open calls that one directly.
int LocalDbService::reconcileStrandedBootstrapOutbox(const std::optional<QString>& stagedTenantNamespace)
{
    auto db = database();
    if (!db)
        return 0;
    return _reconcileStrandedBootstrapOutbox(*db, stagedTenantNamespace);
}

int LocalDbService::_reconcileStrandedBootstrapOutbox(Database& db, const std::optional<QString>& stagedTenantNamespace)
{
    // The reconciler is built for this single call and keeps nothing between runs.
    return LocalDbStrandedOutbox(*this).reconcile(db, stagedTenantNamespace);
}

// ---------------------------------------------------------------------------------------------
// Settings and identity

std::optional<QString> LocalDbService::getSetting(const QString& key) { return _settings->getSetting(key); }

QList<std::optional<QString>> LocalDbService::getSettings(const QStringList& keys) { return _settings->getSettings(keys); }

void LocalDbService::saveSetting(const QString& key, const QString& value, const SaveSettingOptions& options)
{
    _settings->saveSetting(key, value, options);
}

void LocalDbService::removeSetting(const QString& key) { _settings->removeSetting(key); }

QMap<QString, QString> LocalDbService::getSharedSettings() { return _settings->getSharedSettings(); }

// A missing, empty or undecodable profile gives a default one, so screens have something to show.
// The stored text is not changed, and a failure to read the setting itself still reaches the
// caller.
DoctorProfile LocalDbService::getDoctorProfile()
{
    const auto value = getSetting(QStringLiteral("doctor_profile"));
    if (!value || value->isEmpty())
        return DoctorProfile();
    try {
        return DoctorProfile::fromJson(*value);
    } catch (const HalvyraError&) {
        return DoctorProfile();
    }
}

void LocalDbService::saveDoctorProfile(const DoctorProfile& profile)
{
    // Goes through saveSetting without special options, so the profile follows the same path as
    // any other setting.
    saveSetting(QStringLiteral("doctor_profile"), profile.toJson());
}

bool LocalDbService::isSecureSettingKey(const QString& key) { return LocalDbSettingsStore::isSecureSettingKey(key); }

bool LocalDbService::isSharedSettingSyncKey(const QString& key)
{
    return LocalDbSettingsStore::isSharedSettingSyncKey(key);
}

// The open reads its schema stamp through this call, at a point where the schema steps have not
// run yet.
std::optional<QString> LocalDbService::peekSettingWithoutMigration(const QString& key)
{
    return _settings->peekSettingWithoutMigration(key);
}

QString LocalDbService::getDeviceId() { return _identity->getDeviceId(); }
QString LocalDbService::registryDeviceId() { return _identity->registryDeviceId(); }
LanDeviceIdentity LocalDbService::currentDeviceIdentity() { return _identity->currentDeviceIdentity(); }
QStringList LocalDbService::getDriveTenantNamespaces() { return _identity->getDriveTenantNamespaces(); }
QStringList LocalDbService::decodeTenantAliases(const std::optional<QString>& text)
{
    return LocalDbDeviceIdentity::decodeTenantAliases(text);
}
QStringList LocalDbService::getClinicalMediaStorageKeys() { return _identity->getClinicalMediaStorageKeys(); }
std::optional<QStringList> LocalDbService::decodeClinicalMediaStorageKeys(const std::optional<QString>& storedList,
                                                                            const std::optional<QString>& clinicCode)
{
    return LocalDbDeviceIdentity::decodeClinicalMediaStorageKeys(storedList, clinicCode);
}
std::optional<QString> LocalDbService::forgetLocalDeviceIdentity() { return _identity->forgetLocalDeviceIdentity(); }
bool LocalDbService::resetHumanSetupErrorState() { return _identity->resetHumanSetupErrorState(); }
