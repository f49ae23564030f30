/*
 * Builds complete clinic devices inside a test process, each a LocalDbService over its own folder.
 * The Device constructor wires the service, starts it, stores its tenant and id and waits for the
 * bootstrap, so a test gets it ready to use. A change saved on one device lands in its outbox, is
 * read back by outboxEvents and can be passed to receive on another, which encodes, prepares and
 * applies it. Peers answers the questions about known devices on that path.
 */
#pragma once

// Clinic devices for the note template tests: the database service over an encrypted clinic
// database with the sync schema, a bootstrap that completes at once, and the program's own
// note template composition; an outbox event of one device can be applied to another.

#include "support/local_db_test_features.h"
#include "app/note_template_services.h"
#include "platform/preferences.h"
#include "runtime/json_reader.h"
#include "services/app_event_bus.h"
#include "services/clinical_data_root.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_service.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync_state_bootstrapper.h"
#include "services/visits/note_template_store.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/instant_bootstrapper.h"

#include <QDir>
#include <QSet>
#include <memory>

namespace note_template_test {

// The constructor stores this as the device's tenant and receive names it as the sender's, so both
// ends of a transfer agree.
inline const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

// A fixed set of device ids behind two interfaces: the service asks it as source authority,
// receive passes it on as admission registry. Each id in the set is admitted and is an
// administrator too, so it cannot model a peer with fewer rights.
class Peers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    explicit Peers(QSet<QString> ids) : _ids(std::move(ids)) {}
    bool isAdmitted(const QString& id) const override { return _ids.contains(id); }
    bool isAdministrator(const QString& id) const override { return _ids.contains(id); }
    // The result is the reason for refusal, so an empty optional means the device is admitted.
    std::optional<QString> admit(const QString& id) const override
    {
        return _ids.contains(id) ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override { return int(_ids.size()); }
    bool admits(const QString& id) const override { return _ids.contains(id); }
    // Gives no details even for an admitted id; code under test that needs them gets none here.
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }

private:
    QSet<QString> _ids;
};

// The service is given a plain pointer to bus, so a Device has to stay where it was built. Its
// unique_ptr member and its declared destructor rule out copying and moving.
struct Device {
    // Without a secure storage the device gets an in-memory one that is not kept for a later
    // start. To reopen the same folder, pass a storage that persists, as the kill test does. Null
    // peers leave the source authority unconfigured.
    Device(const QString& folder, const QString& deviceId, std::shared_ptr<SettableClock> clockIn,
           std::shared_ptr<Peers> peers, std::shared_ptr<SecureStorage> secure = nullptr)
        : clock(std::move(clockIn)), id(deviceId)
    {
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure ? std::move(secure) : std::make_shared<InMemorySecureStorage>();
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        // The folder is captured by value because these functions can be called after the
        // constructor's reference argument is gone.
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            // Both hooks are in place before init() runs. The second does nothing with committed
            // events, so they reach another device only when a test hands them to receive.
            auto& h = dbFeatures;
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        service->init();
        // Stored before the constructor returns, so a test's own writes come after the device has
        // a tenant and an id.
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        service->saveSetting(QStringLiteral("device_id"), deviceId);
        if (peers)
            service->inboundApply().configureSourceAuthority(peers);
        service->waitForSyncStateBootstrap();
    }
    ~Device()
    {
        // A test may still hold the pointer from db(), so the database is closed explicitly
        // instead of when its last owner lets go. The null checks cover a service that has no
        // database.
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    std::shared_ptr<Database> db() { return service->database(); }

    // The outbox events of one setting key, oldest first.
    QList<SyncEventRecord> outboxEvents(const QString& key)
    {
        QList<SyncEventRecord> events;
        // rowid gives the order of insertion, which lets callers take last() as the latest event.
        // Rows without a version are skipped, as each record built below parses one.
        for (const SqlRow& r : db()->query(
                 QStringLiteral("SELECT id, entity_type, entity_id, action, version, source_device_id, payload FROM drive_outbox "
                                "WHERE version IS NOT NULL AND entity_id = ?1 ORDER BY rowid"),
                 {key})) {
            const JsonReader::Result payload = JsonReader::read(r.at(6).toText().toUtf8());
            events.append(SyncEventRecord(r.at(0).toText(), SyncEntityType::parse(r.at(1).toText()), r.at(2).toText(),
                                          SyncAction::parse(r.at(3).toText()), SyncVersion::parse(r.at(4).toText()),
                                          r.at(5).toText(), 3, payload.value));
        }
        return events;
    }

    // Applies an event another device committed, as it arrives over the LAN.
    SyncApplyOutcome receive(const SyncEventRecord& event, const QString& from, const std::shared_ptr<Peers>& peers)
    {
        AuthenticatedSyncContext::Fields f;
        f.transport = SyncTransport::lan;
        f.primaryTenantNamespace = kTenant;
        f.authenticatedPeerDeviceId = from;
        f.legacyEpochUnit = SyncEpochUnit::milliseconds;
        f.admissionRegistry = peers;
        DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
        // The event goes through its encoded form, as it would between devices, rather than being
        // handed over as an object.
        const auto prepared = adapter.prepareV2(AuthenticatedSyncContext(std::move(f)), SyncEventCodec::encodeV2(event));
        // An event that cannot be prepared is reported as quarantined without reaching
        // applySyncEvent, so this outcome alone does not tell a caller which of the two stages
        // refused it.
        if (!std::holds_alternative<PreparedSyncEvent>(prepared))
            return SyncApplyOutcome::quarantined;
        const auto& ready = std::get<PreparedSyncEvent>(prepared);
        return service->inboundApply()
            .applySyncEvent(ready.record,
                            SyncInboundQuarantine::writer(ready.record.id(), kTenant, from + u':' + ready.record.id(),
                                                          QStringLiteral("lan"), [this] { return clock->now(); }),
                            service->captureReadBinding(), ready.policy)
            .outcome();
    }

    std::shared_ptr<SettableClock> clock;
    QString id;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    // Declared last so that it is destroyed first, while the bus, the features and the factory it
    // was given still exist.
    std::unique_ptr<LocalDbService> service;
};

}  // namespace note_template_test
