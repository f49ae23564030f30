/*
 * Builds a complete sync device in one constructor and leaves the passing of time to the test. A
 * Device opens its database in a folder, writes the shared clinic's identity into it, stacks the
 * auth service, Drive client and sync service on top, and ends by calling start(). Devices meet by
 * being given the same Drive origin, and one Peers object can serve several of them as the roster.
 * The fakes guard their state with mutexes, because the sync can call them from its worker while
 * the test reads or changes them.
 */
#pragma once

// Clinic devices that meet through the Drive stand-in: each has its own clinic database (the
// program's schema, a sync bootstrap that completes at once, the other devices admitted), its
// own transport authorization, Drive access and Drive client, and the Drive sync service over
// them with timers that the test fires by hand. The drive-v4 cipher holds the clinic's epoch
// keys that the test gives each device.

#include "support/local_db_test_features.h"
#include "platform/preferences.h"
#include "runtime/clock.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/drive_sync_cipher.h"
#include "services/drive/drive_sync_timers.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_records.h"
#include "services/perf/clinical_stall_watch.h"
#include "services/security/drive_object_crypto.h"
#include "services/security/epoch_key_unavailable.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync_state_bootstrapper.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/fake_drive_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_file_secure_storage.h"
#include "support/test_certificate_authority.h"
#include "support/instant_bootstrapper.h"

#include <QDir>
#include <QMap>
#include <QSet>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace drivesync {

inline const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
inline const QString kClinicId = QStringLiteral("3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b");
inline const QString kClinicCode = QStringLiteral("CLINIC7");
inline const QString kAccount = QStringLiteral("104000000000000000001");

// Derives the key from the epoch number alone, so two devices given the same epoch hold the same
// key without any exchange. Epoch 1 gives 32 bytes of 0x41, epoch 2 gives 32 bytes of 0x42. Keep
// epochs small: the fill value is cut to one byte, so epoch 257 would repeat the key bytes of
// epoch 1.
inline ActiveEpochKey epochKey(qint64 epoch)
{
    const PointyCastleProtocolV2Crypto crypto;
    const QByteArray key(32, char(0x40 + epoch));
    return ActiveEpochKey(kClinicId, epoch, key, epochKeyCommitment(key, crypto));
}

// The clinic's epoch keys this device holds; seals under the newest.
class TestCipher final : public DriveSyncCipher {
public:
    // Giving an epoch twice is harmless: the entry is replaced by one derived from the same
    // number.
    void give(qint64 epoch)
    {
        std::lock_guard lock(_mutex);
        _keys.insert_or_assign(epoch, epochKey(epoch));
    }
    QByteArray seal(DriveObjectKind kind, const QString& label, QByteArrayView plaintext) const override
    {
        std::lock_guard lock(_mutex);
        // Recorded before the key lookup, so uses() also lists attempts that end in
        // EpochKeyUnavailable.
        _uses.push_back(Use{true, kind, ClinicalStallWatch::currentSection()});
        if (_keys.empty())
            throw EpochKeyUnavailable();
        // The map is ordered by epoch, so the last entry is the highest epoch and not the latest
        // one given: after give(3) and then give(2), sealing still uses 3.
        return DriveObjectCrypto().seal(_keys.rbegin()->second, kind, label, plaintext);
    }
    SecureBuffer open(QByteArrayView sealed, qint64 epoch, DriveObjectKind kind, const QString& label) const override
    {
        std::lock_guard lock(_mutex);
        _uses.push_back(Use{false, kind, ClinicalStallWatch::currentSection()});
        // Looks up exactly the epoch asked for, with no fallback to another key. A device holding
        // just epoch 1 therefore throws for an object of epoch 2, which is how a test plays a
        // device that has not received a key yet.
        const auto it = _keys.find(epoch);
        if (it == _keys.end())
            throw EpochKeyUnavailable();
        return DriveObjectCrypto().open(sealed, it->second, kind, label);
    }
    // Each seal and open, in order, with the stall-watch section it ran under.
    struct Use {
        bool seal = false;
        DriveObjectKind kind = DriveObjectKind::segment;
        std::optional<QString> section;
    };
    // Returns a copy made under the lock, so the test can walk through it while the sync goes on
    // adding entries.
    std::vector<Use> uses() const
    {
        std::lock_guard lock(_mutex);
        return _uses;
    }

private:
    // Guards both the keys and the record of uses. It is mutable, like the record, because seal
    // and open are const and still have to lock and write.
    mutable std::mutex _mutex;
    std::map<qint64, ActiveEpochKey> _keys;
    mutable std::vector<Use> _uses;
};

// The timers, held: the test fires them.
class HeldTimers final : public DriveSyncTimers {
public:
    struct Armed {
        std::chrono::milliseconds delay{0};
        std::function<void()> fire;
        bool periodic = false;
    };
    // Keeps the callback instead of starting a clock. Arming a slot that is already armed replaces
    // the earlier entry, so a slot holds at most one timer; the delay is stored for the test to
    // inspect and is not waited for.
    void arm(Slot slot, std::chrono::milliseconds delay, std::function<void()> fire, bool periodic) override
    {
        std::lock_guard lock(_mutex);
        _armed[int(slot)] = Armed{delay, std::move(fire), periodic};
    }
    // Cancelling an empty slot does nothing. A callback that fire() has already taken out still
    // runs.
    void cancel(Slot slot) override
    {
        std::lock_guard lock(_mutex);
        _armed.remove(int(slot));
    }
    std::optional<Armed> armed(Slot slot) const
    {
        std::lock_guard lock(_mutex);
        return _armed.contains(int(slot)) ? std::optional<Armed>(_armed.value(int(slot))) : std::nullopt;
    }
    // Fires the slot (a one-shot slot is emptied first); false when nothing is armed.
    bool fire(Slot slot)
    {
        // The callback is copied out under the lock and called after the lock is released. It may
        // arm or cancel timers itself, and doing so with this non-recursive mutex still held would
        // deadlock.
        std::function<void()> f;
        {
            std::lock_guard lock(_mutex);
            if (!_armed.contains(int(slot)))
                return false;
            f = _armed.value(int(slot)).fire;
            // A one-shot slot is emptied before its callback runs, so a callback that arms the
            // same slot again keeps its new timer. Removing the entry afterwards would throw that
            // new timer away.
            if (!_armed.value(int(slot)).periodic)
                _armed.remove(int(slot));
        }
        f();
        return true;
    }

private:
    mutable std::mutex _mutex;
    QMap<int, Armed> _armed;
};

// One set of ids answers both interfaces, so a listed device is admitted and is an administrator
// too. Devices that share the object see an add() at once.
class Peers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    explicit Peers(QSet<QString> ids) : _ids(std::move(ids)) {}
    bool isAdmitted(const QString& id) const override { return has(id); }
    bool isAdministrator(const QString& id) const override { return has(id); }
    std::optional<QString> admit(const QString& id) const override
    {
        // An empty result means admitted; a string is the reason for refusal.
        return has(id) ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override
    {
        std::lock_guard lock(_mutex);
        return int(_ids.size());
    }
    bool admits(const QString& id) const override { return has(id); }
    // Gives no details even for a listed id, so code that needs a Peer record finds none here.
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    // The epoch and the revision below stay at 1 whatever add() does: the roster can grow without
    // either number announcing it.
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }
    // The roster lists one more device from now on.
    void add(const QString& id)
    {
        std::lock_guard lock(_mutex);
        _ids.insert(id);
    }

private:
    // Takes the lock itself, so it must not be called from a method that already holds the mutex.
    bool has(const QString& id) const
    {
        std::lock_guard lock(_mutex);
        return _ids.contains(id);
    }
    mutable std::mutex _mutex;
    QSet<QString> _ids;
};

// Returns at once.
class NoWait final : public DriveBackoffWaiter {
public:
    // Drops the requested delay, so retries follow each other without a pause.
    void wait(std::chrono::milliseconds) override {}
};

// The Drive stand-in with every bearer token naming the one clinic account.
inline FakeDriveServer::Options standInOptions(const Clock* clock)
{
    FakeDriveServer::Options o;
    // An empty token names no bearer. Any other text is accepted and mapped to kAccount, so
    // "token-a" and "token-b" from two devices reach the same account.
    o.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
        if (token.isEmpty())
            return std::nullopt;
        return FakeDriveServer::Bearer{kAccount, true};
    };
    o.clock = clock;
    return o;
}

// Callbacks handed to the services capture this, so a Device has to stay at the address where it
// was constructed.
struct Device {
    // `persistent`: the device's secrets are kept in its folder, so that a process started again
    // on the folder opens the same clinic with the same Drive positions.
    Device(const QString& folder, const QString& deviceId, std::shared_ptr<SettableClock> clockIn,
           std::shared_ptr<Peers> peers, const FakeDriveServer& drive, bool persistent = false)
        : Device(folder, deviceId, std::move(clockIn), std::move(peers), drive.origin(),
                 TestCertificateAuthority::shared().caCertificates(), persistent)
    {
    }
    // A stand-in of another process: its origin and the authority its certificate chains to.
    Device(const QString& folder, const QString& deviceId, std::shared_ptr<SettableClock> clockIn,
           std::shared_ptr<Peers> peers, const QString& driveOrigin, const QList<QSslCertificate>& driveAuthority,
           bool persistent)
        : clock(std::move(clockIn)), id(deviceId), lease(*clock)
    {
        LocalDbService::Dependencies deps;
        if (persistent)
            deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secure.ini"));
        else
            deps.secureStorage = std::make_shared<InMemorySecureStorage>();
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        // mkpath also creates missing parents, so the device folder itself exists from here on.
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        // The lambda holds its own shared pointer to the factory, so the factory does not depend
        // on this Device staying alive.
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        // The bus is borrowed by address. It is declared before the service, and members are
        // destroyed in reverse order, so it outlives the service.
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            // Both hooks are replaced before init() runs: the bootstrapper becomes the one that
            // completes at once, and committed sync events handed to the second hook go nowhere.
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        service->init();
        // This local hides the member of the same name for the rest of the constructor. The member
        // is a different type, and start() reads that one.
        TenantBindingRecord binding;
        binding.clinicCode = kClinicCode;
        binding.tenantNamespace = kTenant;
        // The clinic code is written out inside this JSON text, so a change of kClinicCode has to
        // be repeated here.
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        // The same tenant and clinic code go into the settings as into the binding record above;
        // keep the two places in step.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), deviceId);
        service->saveSetting(QStringLiteral("clinic_code"), kClinicCode);
        service->inboundApply().configureSourceAuthority(peers);
        // Blocks until the bootstrap is done, so the Drive services below are built over a
        // database that has finished it.
        service->waitForSyncStateBootstrap();

        GoogleDriveAuthService::Ports p;
        // Settings read as empty and writes are dropped, so the auth service gets no stored
        // sign-in from here; its token comes through restoreSession.
        p.readSetting = [](const QString&) { return QString(); };
        p.writeSetting = [](const QString&, const QString&) {};
        p.authorization = &lease;
        p.registryConfigured = true;
        p.registryGoogleClientId = QStringLiteral("web-client");
        p.restoreSession = [this]() -> std::optional<RegistrySignInResult> {
            RegistrySignInResult r;
            r.providerAccessToken = QStringLiteral("token-") + id;
            // The expiry counts from the settable clock. A test that moves the clock on by more
            // than 3600 seconds puts this token past its expiry, and the next restore returns one
            // with a fresh hour.
            r.expiresAtUtc = clock->now().plusSeconds(3600);
            return r;
        };
        p.clock = clock.get();
        auth = std::make_unique<GoogleDriveAuthService>(std::move(p));

        GoogleDriveBackupService::Options options;
        options.apiOrigin = driveOrigin;
        options.caCertificates = driveAuthority;
        // Zero jitter here and the zero random source given to the sync below keep computed delays
        // the same from run to run.
        options.jitter = [] { return 0; };
        client = std::make_shared<GoogleDriveBackupService>(lease, *auth, *clock, waiter, options);
        // Epoch 1 is in place before start(), so the device can seal from its first sync. Later
        // epochs are up to the test.
        cipher->give(1);
        sync = std::make_unique<GoogleDriveSyncService>(lease, *auth);
        GoogleDriveSyncService::Parts parts;
        parts.db = service.get();
        parts.client = client;
        parts.cipher = cipher;
        parts.timers = timers;
        parts.clock = clock.get();
        parts.random = [](std::uint64_t) { return std::uint64_t(0); };
        parts.admission = [peers] { return std::shared_ptr<const SyncAdmissionPeerRegistry>(peers); };
        parts.authorizedClinicId = [] { return kTenant; };
        parts.remoteMediaChanged = [this] { ++mediaSignals; };
        // Reads the member when it is called, not now, so a test can set the function after
        // construction. The check matters because calling an empty std::function throws.
        parts.refreshCloudDevices = [this] {
            if (refreshCloudDevices)
                refreshCloudDevices();
        };
        sync->configure(std::move(parts));
        // Comes last because initialize() needs the parts that configure() has just handed over.
        start();
    }
    // Takes the stack down from the top. The sync holds a plain pointer to the database service
    // and callbacks into this object, so it goes first; the client built over the auth service and
    // the lease follows. The database is closed while its service still exists, and the check
    // covers a service without a database.
    ~Device()
    {
        sync.reset();
        client.reset();
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // Activates the lease with whatever the binding member holds now, for 300 seconds, and then
    // initializes the sync. A test changes the member and calls this again to give the device
    // another binding. The lease comes first so that the sync starts under an active one.
    void start()
    {
        lease.activateStrict(std::chrono::seconds(300), 1, binding);
        sync->initialize();
    }
    std::shared_ptr<Database> db() { return service->database(); }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db()->queryValue(sql, args).toInteger(); }
    QString registerPatient(const QString& name, const QString& mobile = QString())
    {
        SyncStoredRow f{{QStringLiteral("patient_name"), name}};
        // Without a mobile number the key is left out of the row, so the patient is created
        // without that field and not with an empty text.
        if (!mobile.isEmpty())
            f.insert(QStringLiteral("mobile_number"), mobile);
        return service->patients().createPatient(f);
    }
    // Rows marked as deleted stay in the table, so they are filtered out to count the patients
    // still present.
    qint64 patients() { return count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE deleted_at IS NULL")); }

    // Declared before the lease, which is constructed from *clock; members are initialized in the
    // order of declaration.
    std::shared_ptr<SettableClock> clock;
    QString id;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    ClinicalTransportAuthorization lease;
    NoWait waiter;
    std::unique_ptr<GoogleDriveAuthService> auth;
    std::shared_ptr<GoogleDriveBackupService> client;
    std::shared_ptr<TestCipher> cipher = std::make_shared<TestCipher>();
    std::shared_ptr<HeldTimers> timers = std::make_shared<HeldTimers>();
    std::unique_ptr<GoogleDriveSyncService> sync;
    // The clinic's Drive binding the lease carries from the next start() (none by default).
    ClinicalDriveBindingIdentity binding;
    // How often the sync told media recovery that the clinic's media on Drive changed.
    std::atomic<int> mediaSignals{0};
    // What the device-list refresh after a pulse from another Drive account runs (on the sync's
    // worker); none: nothing.
    std::function<void()> refreshCloudDevices;
};

}  // namespace drivesync
