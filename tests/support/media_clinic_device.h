#pragma once

// Devices of one test clinic for media recovery: each its own folder (its secure storage too, so
// that a device can be opened again from its folder), encrypted clinic database
// with the program's schema, tenant binding and media storage key, a bootstrap that completes
// at once, and the program's media recovery composition over a shared Drive media backup (a
// folder of drive-v4 objects) and a transport authorization the test turns on and off. Events
// travel from one device to another through the inbound adapter and applySyncEvent, as LAN or
// Drive deliver them.

#include "support/local_db_test_features.h"
#include "app/local_db_composition.h"
#include "platform/preferences.h"
#include "runtime/json_reader.h"
#include "runtime/state_error.h"
#include "screens/patients/patient_screens_environment.h"
#include "screens/patients/patient_screens_wiring.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_sync_lifecycle.h"
#include "services/local_db/managed_sync_post_commit_effects.h"
#include "services/local_db/sync_bootstrap_lifecycle.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/patients/patient_photo_records.h"
#include "services/patients/patient_photo_store.h"
#include "services/patients/patient_records.h"
#include "services/security/active_epoch_key.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync/sync_version.h"
#include "services/sync_bootstrap/local_db_media_recovery.h"
#include "services/sync_state_bootstrapper.h"
#include "services/transport/clinical_transport_authorization.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/folder_media_backup_remote.h"
#include "support/test_file_secure_storage.h"
#include "support/manual_retry_timer.h"
#include "support/settable_clock.h"
#include "support/instant_bootstrapper.h"
#include "support/outbox_events.h"
#include "support/wait_until.h"

#include <QDir>
#include <QSet>
#include <atomic>
#include <chrono>
#include <memory>

namespace media_clinic {

inline const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
inline const QString kClinicCode = QStringLiteral("CLINIC7");

class Peers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    explicit Peers(QSet<QString> ids) : _ids(std::move(ids)) {}
    bool isAdmitted(const QString& id) const override { return _ids.contains(id); }
    bool isAdministrator(const QString& id) const override { return _ids.contains(id); }
    std::optional<QString> admit(const QString& id) const override
    {
        return _ids.contains(id) ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override { return int(_ids.size()); }
    bool admits(const QString& id) const override { return _ids.contains(id); }
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }

private:
    QSet<QString> _ids;
};

// The clinic's epoch key, with the commitment a sealed Drive object is checked against.
inline ActiveEpochKey testEpochKey()
{
    const QByteArray key(32, '\x42');
    return ActiveEpochKey(kTenant, 1, key, epochKeyCommitment(key, PointyCastleProtocolV2Crypto()));
}

struct Device {
    Device(const QString& folderIn, const QString& deviceId, std::shared_ptr<SettableClock> clockIn,
           std::shared_ptr<Peers> peers, std::shared_ptr<MediaBackupRemote> remote)
        : folder(folderIn), clock(std::move(clockIn)), id(deviceId), authorization(*clock)
    {
        LocalDbService::Dependencies deps;
        // Kept in the device folder, so that a process started again on the folder opens the clinic.
        deps.secureStorage = std::make_shared<TestFileSecureStorage>(folder + QStringLiteral("/secure.ini"));
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        const QString f = folder;
        o.applicationSupport = [f] { return f + QStringLiteral("/support"); };
        o.documents = [f] { return f + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        deps.factoryProvider = [fa = factory] { return fa; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        LocalDbMediaRecovery::Parts parts;
        parts.authorization = &authorization;
        parts.remote = std::move(remote);
        parts.sweepTimer = [s = sweep] { return std::make_unique<ManualTimer>(s); };
        parts.peers.requestFileFromPeers = [this](const QString& path) { peerRequests.append(path); };
        parts.peers.offerFileData = [this](const QString& path, const QString&) { offers.append(path); };
        parts.peers.broadcastFileData = [this](const QString& path) { served.append(path); };
        parts.faultPoint = [this](const QString& step) {
            if (fault)
                fault(step);
        };
        recovery = LocalDbComposition::installMediaRecovery(*service, std::move(parts));
        // The sweep is the last step of the start-up's work after the bootstrap: counted once run.
        countedRecovery = std::make_shared<CountedSweeps>(recovery, startupPasses);
        service->attachMediaRecovery(countedRecovery);
        service->init();
        TenantBindingRecord binding;
        binding.clinicCode = kClinicCode;
        binding.tenantNamespace = kTenant;
        binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
        service->tenantBindingRecords().write(binding);
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("clinic_code"), kClinicCode);
        service->saveSetting(QStringLiteral("device_id"), deviceId);
        service->inboundApply().configureSourceAuthority(peers);
        service->waitForSyncStateBootstrap();
        settle();
    }
    ~Device()
    {
        settle();
        recovery.reset();
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    // Waits for the work the lifecycle and the sweeps posted.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            if (recovery)
                recovery->waitForIdle();
    }
    // Waits until the start-up's work after the bootstrap (a crash's incoming files settled, the
    // missing-media scan, the first sweep) has run, then for the work it posted.
    void waitForStartupWork()
    {
        waitUntil([this] { return startupPasses->load() > 0; });
        settle();
    }
    void lease(bool on)
    {
        if (on)
            authorization.activateStrict(std::chrono::seconds(300), 1, ClinicalDriveBindingIdentity{});
        else
            authorization.revoke();
    }

    std::shared_ptr<Database> db() { return service->database(); }
    ManagedSyncPostCommitEffects& queue()
    {
        return dynamic_cast<ManagedSyncPostCommitEffects&>(service->syncLifecycle().current()->postCommitEffects());
    }
    qint64 count(const QString& sql, const QList<SqlValue>& args = {}) { return db()->queryValue(sql, args).toInteger(); }
    QString text(const QString& sql, const QList<SqlValue>& args = {}) { return db()->queryValue(sql, args).toText(); }
    QString root() { return *service->dataRootPath(); }
    // Where a stored path's file is (the clinic id's folder holds the clinic code's storage key).
    QString fileOf(const QString& relative) { return service->toLocalPath(relative); }

    // A patient registered here with a photo through the program's patient screens wiring, as
    // the registration screen does: the photo stored, saved as verified, then handed to media
    // signalling.
    QString registerWithPhoto(const QString& name, const QByteArray& photo, QString* photoPath = nullptr)
    {
        const PatientScreensEnvironment env = PatientScreensWiring::forLocalDb(
            *service, [r = std::weak_ptr<LocalDbMediaRecovery>(recovery)](const QString& path, const QByteArray& bytes) {
                if (const auto held = r.lock())
                    held->signaling().broadcastMedia(path, bytes);
            });
        const QString number = env.records()->createPatient(
            SyncStoredRow{{QStringLiteral("patient_name"), name}, {QStringLiteral("mobile_number"), QStringLiteral("9876543210")}});
        const PatientPhotoStore::Stored stored =
            env.storePhoto(number, PatientPhotoStore::registrationFileName(number), photo);
        SyncStoredRow fields;
        fields.insert(QStringLiteral("patient_number"), SyncStoredValue(number));
        fields.insert(QStringLiteral("profile_photo_path"), SyncStoredValue(stored.relativePath));
        if (!env.saveVerifiedPhoto(fields, stored.contentHash))
            throw StateError(QStringLiteral("test_photo_not_saved"));
        if (photoPath)
            *photoPath = stored.relativePath;
        return number;
    }

    QList<SyncEventRecord> outboxEvents() { return outboxEventRecords(*db()); }

    QString folder;
    std::shared_ptr<SettableClock> clock;
    QString id;
    ClinicalTransportAuthorization authorization;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    std::shared_ptr<ManualShot> sweep = std::make_shared<ManualShot>();
    std::shared_ptr<std::atomic<int>> startupPasses = std::make_shared<std::atomic<int>>(0);
    QStringList peerRequests;
    QStringList offers;
    QStringList served;
    std::function<void(const QString& step)> fault;
    LocalDbTestFeatures dbFeatures;
    std::unique_ptr<LocalDbService> service;
    std::shared_ptr<LocalDbMediaRecovery> recovery;
    // The device's media recovery as its database reaches it, its sweeps counted.
    class CountedSweeps final : public LocalDbMediaRecoveryWork {
    public:
        CountedSweeps(std::shared_ptr<LocalDbMediaRecovery> r, std::shared_ptr<std::atomic<int>> passes)
            : _recovery(std::move(r)), _passes(std::move(passes))
        {
        }
        void settleIncomingLeftovers() override
        {
            if (const auto r = _recovery.lock())
                r->settleIncomingLeftovers();
        }
        void sweepQueueSoon() override
        {
            if (const auto r = _recovery.lock())
                r->sweepQueueSoon();
            ++*_passes;
        }
        void dropDrainer() override
        {
            if (const auto r = _recovery.lock())
                r->dropDrainer();
        }

    private:
        std::weak_ptr<LocalDbMediaRecovery> _recovery;
        std::shared_ptr<std::atomic<int>> _passes;
    };
    std::shared_ptr<CountedSweeps> countedRecovery;
};

// Hands events that the device `fromId` sent to `to` through the inbound adapter and
// applySyncEvent.
inline void deliverEvents(const QString& fromId, const QList<SyncEventRecord>& events, Device& to,
                          const std::shared_ptr<Peers>& peers, const std::shared_ptr<SettableClock>& clock)
{
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
    for (const SyncEventRecord& e : events) {
        AuthenticatedSyncContext::Fields f;
        f.transport = SyncTransport::lan;
        f.primaryTenantNamespace = kTenant;
        f.authenticatedPeerDeviceId = fromId;
        f.legacyEpochUnit = SyncEpochUnit::milliseconds;
        f.admissionRegistry = peers;
        const auto prepared = adapter.prepareV2(AuthenticatedSyncContext(std::move(f)), SyncEventCodec::encodeV2(e));
        const auto* event = std::get_if<PreparedSyncEvent>(&prepared);
        if (!event)
            continue;
        to.service->inboundApply().applySyncEvent(
            event->record,
            SyncInboundQuarantine::writer(event->record.id(), kTenant, fromId + u':' + e.id(), QStringLiteral("lan"),
                                          [clock] { return clock->now(); }),
            to.service->captureReadBinding(), event->policy);
    }
}

// Hands every event of `from` to `to` through the inbound adapter and applySyncEvent.
inline void deliver(Device& from, Device& to, const std::shared_ptr<Peers>& peers,
                    const std::shared_ptr<SettableClock>& clock)
{
    deliverEvents(from.id, from.outboxEvents(), to, peers, clock);
}

}  // namespace media_clinic
