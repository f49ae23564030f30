/*
 * Builds a whole clinic device on real storage under one folder, so that tests can run several in
 * one process and let them talk over LAN. The constructor opens the database, saves the device's
 * identity settings, joins the roster to its floor store and makes the keys. A test then adopts a
 * roster built from each device's asPeer(), calls start() to compose the sync services over the
 * same objects, and reads back what was recorded. One SyncAdmissionRoster is shared by inbound
 * apply, the floor store and the LAN services. Recorded messages are written by callbacks under a
 * mutex, and stop() must take the services down before the database goes.
 */
#pragma once

// One clinic device for the LAN tests: its database, its device keys, its admission roster
// (with its own floor store) and the program's sync services over them.

#include "support/local_db_test_features.h"
#include "app/clinical_sync_services.h"
#include "app/local_db_composition.h"
#include "platform/preferences.h"
#include "platform/secure_storage.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/lan/lan_sync_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_test_support.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_record.h"
#include "services/sync_state_bootstrapper.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/instant_bootstrapper.h"
#include "support/outbox_events.h"

#include <QDir>
#include <QHostAddress>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace lantest {

// The same value is saved as the device's tenant namespace and named in every floor that adopt()
// builds, so the two agree for all devices of a test.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kCode = QStringLiteral("CLINIC-LAN-7");

// The two ids a device goes by: registryId is saved as registry_device_id and becomes the peer's
// deviceId, while localId is saved as device_id and becomes its localDeviceId.
struct Identity {
    QString registryId;
    QString localId;
};

// One clinic device: its database, its device keys, its admission roster (with its own floor
// store) and the program's sync services over them.
struct Device {
    // secureStorage makes the device's named secret stores ("database", "keys"): in memory by
    // default; a file in the device folder where a restarted process must read the same keys.
    using SecureStorageFor = std::function<std::shared_ptr<SecureStorage>(const QString& name)>;

    Device(const QString& folder, Identity who, std::shared_ptr<Clock> clockIn, SecureStorageFor secureStorage = {})
        : clock(std::move(clockIn)), identity(std::move(who))
    {
        // Each call makes a new store, so "database" and "keys" share nothing, and a second Device
        // on the same folder starts without the first one's secrets.
        if (!secureStorage)
            secureStorage = [](const QString&) -> std::shared_ptr<SecureStorage> { return std::make_shared<InMemorySecureStorage>(); };
        // mkpath also creates the missing parents, so the device folder itself exists before the
        // floor database is opened directly in it.
        QDir().mkpath(folder + QStringLiteral("/documents"));
        LocalDbService::Dependencies deps;
        deps.secureStorage = secureStorage(QStringLiteral("database"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        // The lambda holds its own reference to the factory rather than to this Device.
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
        }
        service->init();
        // start() hands the sync services a getter over these same settings, so they have to be
        // saved before it is called.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), identity.localId);
        service->saveSetting(QStringLiteral("registry_device_id"), identity.registryId);
        service->saveSetting(QStringLiteral("clinic_code"), kCode);
        // Inbound apply gets the very roster object that adopt() later changes, so a newly adopted
        // authority needs no second wiring here.
        service->inboundApply().configureSourceAuthority(roster);
        service->waitForSyncStateBootstrap();

        floorDb = floorFactory.open(folder + QStringLiteral("/floor.db"), local_db_test::plainOptions());
        // The floor schema goes in before the store is made over this database. The floor has its
        // own file and factory, apart from the clinical database.
        floorDb->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from its function
        // and cannot be used in a constructor.
        EXPECT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(floorDb)));
        keys = std::make_shared<SoftwareDeviceKeyGateway>(crypto, SerializedSecureStorage(secureStorage(QStringLiteral("keys"))));
        // Kept for the device's whole life, since asPeer() reads the key ids and the public key
        // from it.
        bundle = std::make_unique<DevicePublicKeyBundle>(keys->ensureKeyBundle());
        statuses = bus.on(QStringLiteral("SYNC_HISTORY_STATUS"), [this](const JsonObject& e) {
            std::lock_guard lock(mutex);
            historyStatuses.append(e);
        });
        driveAccounts = bus.on(QStringLiteral("drive_account_changed"), [this](const JsonObject&) { ++driveAccountEvents; });
    }

    ~Device()
    {
        // The sync services hold raw pointers to the database service and the clock, so they go
        // first, then the database is closed, and only then is its service destroyed.
        stop();
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // The program's LAN composition over this device, on 127.0.0.1 with ports of the system's choosing.
    // With a configuration, on the addresses and ports it names instead.
    void start(ClinicalTransportAuthorization& authorization, std::optional<LanSyncService::Config> config = std::nullopt)
    {
        ClinicalSyncServices::LanParts parts;
        parts.roster = roster;
        parts.deviceKeys = keys;
        // A raw pointer, like the clock below: the service must outlive sync, which stop() and the
        // destructor see to.
        parts.database = service.get();
        if (config) {
            // The given configuration replaces the default one whole; none of the loopback
            // settings below are merged into it.
            parts.config = *config;
        } else {
            parts.config.listenAddress = QHostAddress::LocalHost;
            parts.config.sessionPort = 0;
            parts.config.discoveryPort = 0;
            parts.config.discoveryTargets.clear();
        }
        parts.clock = clock.get();
        parts.refreshRoster = refreshRoster;
        parts.observeMessage = [this](const QString&, const JsonObject& m) {
            // The bench's own messages are counted by it, not kept, and a file chunk is kept
            // without its data (as a receiver that takes a file's data and lets it go: kept
            // whole, every chunk's text stayed in memory and the next one was made in fresh
            // pages).
            const QString type = m.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("FILE_CHUNK")) {
                JsonObject kept = m;
                kept.remove(QStringLiteral("data"));
                std::lock_guard lock(mutex);
                received.append(kept);
            } else if (type != QLatin1String("HARNESS_BENCH")) {
                std::lock_guard lock(mutex);
                received.append(m);
            }
            // Called with the mutex released, so the callback may itself call messages(). It gets
            // every message, the bench's included, and a file chunk with its data still in place.
            if (observed)
                observed(m);
        };
        LocalDbService* db = service.get();
        sync = std::make_unique<ClinicalSyncServices>(
            authorization, nullptr, [db](const QString& key) { return db->getSetting(key); }, std::move(parts));
        // The handlers and the delivery from the database are set before initialize(), so they are
        // in place by the time the peer manager runs.
        sync->configureSyncPulseHandler([this](const JsonObject& pulse) {
            std::lock_guard lock(mutex);
            pulses.append(pulse);
        });
        sync->configureMediaHandler([this](const JsonObject& message) {
            std::lock_guard lock(mutex);
            media.append(message);
        });
        LocalDbComposition::installLanDelivery(*service, sync->p2p());
        sync->p2p().initialize(QStringLiteral("group-1"));
    }

    void stop()
    {
        // Makes a repeated stop, or one without a start, do nothing; the destructor relies on this
        // after a test has stopped the device itself.
        if (!sync)
            return;
        // The database service outlives sync, so its event sink is detached first; otherwise a
        // later commit could still be delivered towards services being torn down.
        service->attachCommittedEventSink(nullptr);
        sync->p2p().dispose();
        sync.reset();
    }

    // Needs a started device, as it dereferences sync; peers() instead answers 0 when stopped.
    LanSyncService& lan() { return *std::dynamic_pointer_cast<LanSyncService>(sync->lan()); }
    int peers() { return sync ? sync->p2p().connectedPeerCount() : 0; }

    // States this device as a roster entry for adopt(), on itself or on another device. The admin
    // flag and its evidence are set together, so an admin without evidence has to be edited by the
    // test.
    SyncAdmissionPeer asPeer(bool isAdmin) const
    {
        SyncAdmissionPeer p;
        p.deviceId = identity.registryId;
        p.localDeviceId = identity.localId;
        p.signingKeyId = bundle->signingKeyId();
        p.keyGeneration = bundle->keyGeneration();
        // This constructor copies the bytes, so the entry does not depend on the bundle's buffer.
        p.signingKeySpkiDer = QByteArray(bundle->signingSpki().constData(), bundle->signingSpki().size());
        p.isAdmin = isAdmin;
        p.adminEvidence = isAdmin;
        return p;
    }

    // Adopts a roster whose peers and floor carry the same revision, with times taken from the
    // device's clock: the last one lies 60 seconds ahead, so a test that moves its clock further
    // leaves that behind. The closing text is one letter 64 times, picked by revision: 1 gives
    // "b", 5 gives "f", 6 gives "a" again. A refusal fails the test but returns only from this
    // method.
    void adopt(const QList<SyncAdmissionPeer>& peers, std::int64_t revision)
    {
        SyncAdmissionAuthorityRoster r;
        r.peers = std::make_shared<SyncAdmissionRosterPeers>(peers, 1, revision);
        const std::int64_t now = clock->now().millis();
        r.floor = SyncAdmissionAuthorityFloor{kTenant, QStringLiteral("lic-1"), QStringLiteral("registry.lic-1"), revision,
                                              now - 1000, now, now + 60'000, 1, revision,
                                              QString(64, QChar(u'a' + int(revision % 6)))};
        ASSERT_TRUE(roster->adoptVerifiedAuthority(r));
    }

    std::shared_ptr<Database> db() { return service->database(); }
    qint64 count(const QString& sql) { return db()->queryValue(sql).toInteger(); }
    // Gives the first column of each row as text, in query order. A null becomes the word NULL, so
    // it can be compared in a list but not told from a stored text "NULL".
    QStringList column(const QString& sql)
    {
        QStringList out;
        for (const SqlRow& r : db()->query(sql))
            out.append(r.at(0).isNull() ? QStringLiteral("NULL") : r.at(0).toText());
        return out;
    }
    // Returns a copy taken under the lock, so the caller can walk it while further messages
    // arrive.
    QList<JsonObject> messages()
    {
        std::lock_guard lock(mutex);
        return received;
    }
    QList<JsonObject> statusesHeard()
    {
        std::lock_guard lock(mutex);
        return historyStatuses;
    }
    QList<SyncEventRecord> outboxEvents() { return outboxEventRecords(*db()); }

    // Must stay declared before roster, whose initializer dereferences it: members are initialized
    // in declaration order.
    std::shared_ptr<Clock> clock;
    Identity identity;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    DatabaseFactory floorFactory;
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(*clock);
    std::shared_ptr<Database> floorDb;
    PointyCastleProtocolV2Crypto crypto;
    std::shared_ptr<SoftwareDeviceKeyGateway> keys;
    std::unique_ptr<DevicePublicKeyBundle> bundle;
    std::unique_ptr<ClinicalSyncServices> sync;
    // Guards received, historyStatuses, pulses and media. The last two have no accessor, so a test
    // takes this lock itself to read them while the device runs.
    std::mutex mutex;
    QList<JsonObject> received;
    QList<JsonObject> historyStatuses;
    QList<JsonObject> pulses;
    QList<JsonObject> media;
    // Atomic because its handler counts without taking the mutex.
    std::atomic<int> driveAccountEvents{0};
    // The registry's roster read the composition is given (set before start); none: never read.
    std::function<bool()> refreshRoster;
    // Sees each sealed message from a peer before it is handled (set before start).
    std::function<void(const JsonObject&)> observed;
    // Declared after the bus, the mutex and the lists, so both subscriptions are destroyed before
    // anything their handlers touch.
    AppEventSubscription statuses;
    AppEventSubscription driveAccounts;
};

}  // namespace lantest
