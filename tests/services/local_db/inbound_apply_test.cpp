// Inbound sync through the database service: a v2 event that device A committed passes the
// adapter and lands on B as it is on A; earlier-protocol LAN and Drive messages and legacy
// cloud rows apply through the same engine, and what is refused is recorded for retry.

#include "support/local_db_test_features.h"
#include "local_db_test_fixture.h"
#include "support/manual_retry_timer.h"

#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/state_error.h"
#include "services/clinical_resources/clinical_resource_storage_codec.h"
#include "services/clinical_resources/clinical_resource_support.h"
#include "services/local_db/local_db_commit_path.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_legacy_cloud_change.h"
#include "services/local_db/local_db_patient_erasure.h"
#include "services/local_db/local_db_peer_reconciliation.h"
#include "services/local_db/local_db_read_binding.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/secure_setting_persistence_exception.h"
#include "services/local_db/tenant_binding_record.h"
#include "services/local_db/tenant_binding_record_store.h"
#include "services/outreach/messaging_limits_store.h"
#include "services/sync/messaging_send_log_codec.h"
#include "services/drive/media_backup_locator.h"
#include "services/patients/patient_identity.h"
#include "services/patients/patient_origin_tag_store.h"
#include "services/patients/patient_records.h"
#include "services/sync/authenticated_sync_context.h"
#include "services/sync/default_sync_inbound_adapter.h"
#include "services/sync/sync_admission_peer_registry.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_inbound_quarantine.h"
#include "services/sync/sync_payload_contracts.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/sync/sync_peer_reconciliation_progress.h"
#include "services/sync/sync_quarantine_retry_scheduler.h"
#include "services/sync/sync_source_authority.h"
#include "services/sync/sync_version.h"
#include "services/sync_state_bootstrapper.h"
#include "support/in_memory_secure_storage.h"
#include "support/thrown_message.h"
#include "support/wait_until.h"
#include "support/instant_bootstrapper.h"
#include "support/outbox_events.h"
#include "services/dental/finance/finance_records.h"

using namespace local_db_service_test;

namespace {

// Both devices and the events built here share this namespace, so they count as one clinic. It is
// also an input of the event ids, so a record built with another namespace would not match its id.
const QString kTenant = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");

// One set of ids answers two questions: who may be the source of an event when it is applied, and
// which peers the adapter's context admits. Membership also means administrator, so a test that
// needs an ordinary peer must use an id outside the set, as the bill test does with DEVC0001.
class Peers final : public SyncSourceAuthority, public SyncAdmissionPeerRegistry {
public:
    explicit Peers(QSet<QString> ids) : _ids(std::move(ids)) {}
    bool isAdmitted(const QString& id) const override { return _ids.contains(id); }
    bool isAdministrator(const QString& id) const override { return _ids.contains(id); }
    // None means admitted; a value is the reason for refusal.
    // RefusalsAreRecordedAndAStaleBindingWritesNothing expects this same code back as the error
    // code of the apply result.
    std::optional<QString> admit(const QString& id) const override
    {
        return _ids.contains(id) ? std::nullopt : std::optional<QString>(QStringLiteral("admission_unknown_device"));
    }
    int peerCount() const override { return int(_ids.size()); }
    bool admits(const QString& id) const override { return _ids.contains(id); }
    // No id has peer details here, not even an admitted one, and the two numbers below stay at 1,
    // so no test sees the key epoch or the authorization change under it.
    std::optional<Peer> peer(const QString&) const override { return std::nullopt; }
    std::int64_t keyEpoch() const override { return 1; }
    std::int64_t authorizationRevision() const override { return 1; }

private:
    QSet<QString> _ids;
};


// An earlier-protocol row as such devices send it: every field of its kind, the unset ones null.
JsonObject fullLegacy(SyncEntityType type, std::initializer_list<JsonObject::Member> values)
{
    JsonObject o;
    // Nulls for the version 1 fields go in first and the caller's values then replace them, so a
    // test names only what it cares about. The order matters: the other way round the nulls would
    // wipe the values.
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(type, 1))
        o.insert(f, JsonValue());
    // A name outside the contract is added as well. The legacy bill test relies on this to send a
    // licence code and a hostile column name along with the real fields.
    for (const auto& [k, v] : values)
        o.insert(k, v);
    return o;
}

// A patient upsert from device A at 09:00 and the given second of the test day.
SyncEventRecord peerPatient(const QString& number, int second, const QString& profilePhoto = QString())
{
    JsonObject p;
    // Takes the field list of version 3 because the record below declares schema version 3; the
    // two have to change together.
    for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::patient, 3))
        p.insert(f, JsonValue());
    p.insert(QStringLiteral("patient_number"), number);
    p.insert(QStringLiteral("patient_name"), QStringLiteral("Asha Rao"));
    p.insert(QStringLiteral("mobile_number"), QStringLiteral("9876543210"));
    p.insert(QStringLiteral("created_at"), QStringLiteral("2024-04-01T10:00:00.000Z"));
    p.insert(QStringLiteral("updated_at"), QStringLiteral("2024-04-01T10:00:00.000Z"));
    // Without a photo argument the field stays null from the loop above instead of becoming an
    // empty path.
    if (!profilePhoto.isEmpty())
        p.insert(QStringLiteral("profile_photo_path"), profilePhoto);
    // The logical counter is fixed at 0, so the given second alone orders events from these
    // helpers. The time is an hour before the fixture's clock of 10:00, which keeps them clear of
    // the future version rule.
    const SyncVersion v(Instant::fromUtc(2024, 5, 1, 9, 0, second).micros(), 0, QStringLiteral("DEVA1234"));
    return SyncEventRecord(SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), number,
                                                      SyncEntityType::patient, kTenant, v),
                           SyncEntityType::patient, number, SyncAction::upsert, v, v.sourceDeviceId(), 3, p);
}

// A patient erasure barrier from device A at 09:00 and the given second of the test day.
SyncEventRecord peerBarrier(const QString& patient, int second, SyncAction action = SyncAction::upsert)
{
    // The version time also becomes erased_at, so a barrier's payload and its version agree. A
    // greater second is a newer barrier: 20 comes after 10, and 5 is older than it.
    const SyncVersion v(Instant::fromUtc(2024, 5, 1, 9, 0, second).micros(), 0, QStringLiteral("DEVA1234"));
    return SyncEventRecord(
        SyncEventStore::eventIdFor(action, v.sourceDeviceId(), patient, SyncEntityType::patientErasureBarrier, kTenant, v),
        SyncEntityType::patientErasureBarrier, patient, action, v, v.sourceDeviceId(), 3,
        JsonObject{{"patient_id", patient}, {"erased_at", Instant::fromMicros(v.physicalMicros()).toIsoMicros()}});
}

// One clinic device: its own folder, secure storage, preferences, clock and bus, over the clinic schema.
struct Device {
    // Builds a working device in a fixed order: dependencies, hooks, init(), then the tenant
    // namespace, device id and source authority. It returns only once the sync state bootstrap has
    // finished, so a test can write or apply at once.
    Device(const QString& folder, const QString& deviceId, std::shared_ptr<SettableClock> clockIn,
           std::shared_ptr<Peers> peers)
        : clock(std::move(clockIn)), id(deviceId)
    {
        LocalDbService::Dependencies deps;
        deps.secureStorage = secure;
        // Preferences, support files and documents all sit under the device's own folder, so two
        // devices in one test share no storage.
        deps.preferences = std::make_shared<Preferences>(folder + QStringLiteral("/preferences.ini"));
        ClinicalDataRoot::Options o;
        o.applicationSupport = [folder] { return folder + QStringLiteral("/support"); };
        o.documents = [folder] { return folder + QStringLiteral("/documents"); };
        o.clock = clock;
        QDir().mkpath(folder + QStringLiteral("/documents"));
        deps.dataRoot = std::make_shared<ClinicalDataRoot>(o);
        // The lambda holds its own copy of the shared pointer, so it does not depend on this
        // object while the service keeps it.
        deps.factoryProvider = [f = factory] { return f; };
        deps.clock = clock;
        deps.schema = LocalDbSchemaAdapter::create(LocalDbInstallerRegistry::shared());
        // The service gets a plain pointer to the bus, so the bus must outlive it. The member
        // order and the explicit reset in the destructor see to that.
        deps.eventBus = &bus;
        service = std::make_unique<LocalDbService>(std::move(deps), dbFeatures.features());
        {
            auto& h = dbFeatures;
            // The hooks are in place before init() runs. InstantBootstrapper stands in for the
            // real bootstrap, and the enqueue hook does nothing, so committed events are handed to
            // no uploader and the tests read them from the outbox instead.
            h.makeSyncStateBootstrapper = [](const SyncStateBootstrapper::Parameters& p) {
                return std::make_shared<InstantBootstrapper>(p);
            };
            h.enqueueCommittedSyncEvents = [](const QList<SyncEventRecord>&) {};
        }
        service->init();
        service->saveSetting(QStringLiteral("local_data_tenant_namespace"), kTenant);
        // Replaces whatever id the device might mint with a known one. The tests and the Peers set
        // name devices by these ids, so both settings must be stored before the first patient or
        // setting event is committed.
        service->saveSetting(QStringLiteral("device_id"), deviceId);
        service->inboundApply().configureSourceAuthority(peers);
        service->waitForSyncStateBootstrap();
    }
    // Closes the database while its service still exists, then drops the service before the bus
    // and the hooks it uses. The check on database() covers a service whose database was unbound.
    ~Device()
    {
        if (service && service->database())
            service->database()->close();
        service.reset();
    }

    std::shared_ptr<Database> db() { return service->database(); }
    // Renders a row as its cells joined with '|', with NULL for null cells, such as "P42|Ravi
    // Kumar". The rows are sorted as text here, so an ORDER BY in the query has no effect on the
    // result, two devices can be compared directly, and an expected list of several rows has to be
    // written in sorted order.
    QStringList rows(const QString& sql)
    {
        QStringList out;
        for (const SqlRow& r : db()->query(sql)) {
            QStringList cells;
            for (int i = 0; i < r.size(); ++i)
                cells.append(r.at(i).isNull() ? QStringLiteral("NULL") : r.at(i).toText());
            out.append(cells.join(u'|'));
        }
        out.sort();
        return out;
    }
    qint64 count(const QString& sql) { return db()->queryValue(sql).toInteger(); }

    // The events of the outbox, as a peer reads them.
    QList<SyncEventRecord> outboxEvents() { return outboxEventRecords(*db()); }

    SyncApplyResult apply(const SyncInboundPreparation& prepared, const QString& transport, const QString& sourceRef)
    {
        // Throws std::bad_variant_access when the adapter quarantined the record. Callers
        // therefore assert the variant first or go through applyAdapted().
        const auto& event = std::get<PreparedSyncEvent>(prepared);
        // The quarantine writer is built from the event id, tenant, source reference and
        // transport, and reads the clock when it runs, not when it is made. The read binding is
        // captured at this call, so it matches the database bound now.
        return service->inboundApply().applySyncEvent(
            event.record,
            SyncInboundQuarantine::writer(event.record.id(), kTenant, sourceRef, transport, [this] { return clock->now(); }),
            service->captureReadBinding(), event.policy);
    }

    // A peer's record as the adapter handed it on. The adapter runs the dental admission chain
    // the apply runs, so a record it quarantined must carry the code the apply gives that same
    // record; the record is still applied here, so that the apply's own refusal stays checked.
    SyncApplyResult applyAdapted(const SyncInboundPreparation& prepared, const SyncEventRecord& record,
                                 const QString& transport, const QString& sourceRef)
    {
        const auto* quarantined = std::get_if<QuarantinedSyncEvent>(&prepared);
        if (!quarantined)
            return apply(prepared, transport, sourceRef);
        // A quarantined result holds no prepared event, so one is built from the raw record under
        // the versioned policy. This is why the caller has to pass the record next to the
        // adapter's answer.
        const SyncApplyResult result =
            apply(PreparedSyncEvent{record, SyncApplyPolicy::versioned}, transport, sourceRef);
        // If the apply accepts a record the adapter refused, the text "applied" is compared with
        // the adapter's code and the check fails, so a disagreement shows up in both directions.
        EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), quarantined->code.toStdString())
            << record.entityId().toStdString();
        return result;
    }

    std::shared_ptr<InMemorySecureStorage> secure = std::make_shared<InMemorySecureStorage>();
    // Both devices receive the same clock object from the fixture, so setting it moves time for A
    // and B together.
    std::shared_ptr<SettableClock> clock;
    QString id;
    std::shared_ptr<DatabaseFactory> factory = std::make_shared<DatabaseFactory>();
    AppEventBus bus;
    LocalDbTestFeatures dbFeatures;
    // Declared last, so that even without the explicit reset the service would be destroyed before
    // the storage, factory, bus and hooks declared above it.
    std::unique_ptr<LocalDbService> service;
};

// Sets up devices A and B of one clinic, each with its own storage, sharing a clock and a peer
// set, plus one adapter. The usual path of a test is: commit or build an event, encode it, let the
// adapter prepare it under a context, apply it on the other device, then compare rows, outcomes
// and quarantine entries.
class InboundApplyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The clock is set before the devices are built, so what they store while opening already
        // carries the test day. Event helpers use 09:00, an hour earlier.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"), QStringLiteral("DEVA1234"), clock, peers);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"), QStringLiteral("DEVB5678"), clock, peers);
    }
    void TearDown() override
    {
        // Both devices close their databases here, before the temporary folder is removed along
        // with the fixture's members.
        b.reset();
        a.reset();
    }

    // Describes how a message arrived. LAN messages name the authenticated peer and use the given
    // time as the receive time as well; Drive messages usually have no peer and are identified by
    // a source reference.
    AuthenticatedSyncContext context(SyncTransport transport, std::optional<QString> peer, std::optional<Instant> at,
                                     std::optional<QString> sourceRef = std::nullopt)
    {
        AuthenticatedSyncContext::Fields f;
        f.transport = transport;
        f.primaryTenantNamespace = kTenant;
        f.authenticatedPeerDeviceId = std::move(peer);
        f.sourceReference = std::move(sourceRef);
        f.sourceTimestamp = at;
        if (transport == SyncTransport::lan)
            f.authenticatedReceiveTime = at;
        // Legacy numeric timestamps are read as milliseconds on LAN and refused on Drive. A test
        // that sends legacy Drive messages must therefore write its times as text.
        f.legacyEpochUnit = transport == SyncTransport::lan ? SyncEpochUnit::milliseconds : SyncEpochUnit::rejectNumeric;
        f.admissionRegistry = peers;
        return AuthenticatedSyncContext(std::move(f));
    }

    // Declared before the devices, so the folder outlives them even if TearDown did not reset
    // them.
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    std::shared_ptr<Peers> peers = std::make_shared<Peers>(QSet<QString>{"DEVA1234", "DEVB5678"});
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
    // Uses clock in its initialiser, so it must stay declared after clock: members are initialised
    // in the order of their declaration.
    DefaultSyncInboundAdapter adapter{clock, ClinicalResourceSupport::dentalSupportTable()};
};

TEST_F(InboundApplyTest, EventsCommittedOnAPassTheAdapterAndLandOnBIdentically)
{
    const QString number = a->service->patients().createPatient(
        SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Asha Rao")},
                      {QStringLiteral("mobile_number"), QStringLiteral("9876543210")},
                      {QStringLiteral("city"), QStringLiteral("Pune")}});
    a->service->saveSetting(QStringLiteral("template_rx"), QStringLiteral("Take after food"));
    a->service->saveSetting(QStringLiteral("messaging_opt_out_v1"), QStringLiteral("[]"));
    const QList<SyncEventRecord> events = a->outboxEvents();
    // The patient and the two settings give at least three events. Without this check an empty
    // outbox would let the loop below pass without testing anything.
    ASSERT_GE(events.size(), 3);

    for (const SyncEventRecord& e : events) {
        // Encoding the event first means the adapter sees the wire form, not the object A holds,
        // so a field lost in encoding would show up in the comparison of the two devices.
        const auto prepared = adapter.prepareV2(context(SyncTransport::lan, a->id, std::nullopt), SyncEventCodec::encodeV2(e));
        ASSERT_TRUE(std::holds_alternative<PreparedSyncEvent>(prepared))
            << e.entityId().toStdString() << " " << std::get<QuarantinedSyncEvent>(prepared).code.toStdString();
        const SyncApplyResult r = b->apply(prepared, QStringLiteral("lan"), a->id + u':' + e.id());
        EXPECT_EQ(r.outcome(), SyncApplyOutcome::applied) << e.entityId().toStdString() << " "
                                                          << r.errorCode().value_or(QString()).toStdString();
    }
    // The timestamps are part of the comparison: B must keep the times A recorded and not stamp
    // the row with its own.
    const QString patients = QStringLiteral(
        "SELECT patient_number, patient_name, mobile_number, city, created_at, updated_at FROM patients");
    EXPECT_EQ(b->rows(patients), a->rows(patients));
    // Two empty lists would also be equal, so the number of rows is checked separately.
    EXPECT_EQ(b->rows(patients).size(), 1);
    const QString shared = QStringLiteral(
        "SELECT key, value FROM device_settings WHERE key IN ('template_rx', 'messaging_opt_out_v1')");
    EXPECT_EQ(b->rows(shared), a->rows(shared));
    // Equal versions and payload hashes mean both devices regard the entity as being in the same
    // state, which is stronger than equal visible columns.
    const QString states = QStringLiteral(
        "SELECT entity_type, entity_id, version, payload_hash FROM sync_entity_state "
        "WHERE entity_type IN ('patient', 'setting') AND entity_id IN ('") + number + QStringLiteral("', 'template_rx')");
    EXPECT_EQ(b->rows(states), a->rows(states));

    // The same event from Drive a second time is a duplicate; nothing is quarantined on B.
    const auto again = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, QStringLiteral("f1")),
                                         SyncEventCodec::encodeV2(events.first()));
    // The transport and the source reference differ from the first delivery, yet the outcome must
    // be duplicate: the event is recognised by itself and not by the way it came.
    EXPECT_EQ(b->apply(again, QStringLiteral("drive_event"), QStringLiteral("f1")).outcome(), SyncApplyOutcome::duplicate);
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
}

// Two devices of one clinic, each offline for part of a day, then exchanging their messaging
// events through the adapter and the apply path: opt-outs made apart are both kept; the day's
// send counts merge to the larger one (the limit of 150 a day is each device's own) and no
// stored count ever passes the limit.
TEST_F(InboundApplyTest, MessagingOptOutsAndSendCountsMeetThroughTheApplyPath)
{
    MessagingLimitsStore& limitsA = a->service->records().messagingLimits();
    MessagingLimitsStore& limitsB = b->service->records().messagingLimits();
    const Instant start = Instant::fromUtc(2024, 5, 1, 10, 0, 0);
    // Ninety sends five seconds apart end at 445 s after the start, and B's fifty end at 245 s.
    // The two series overlap in time, so they are separate sends made by devices that could not
    // see each other.
    for (int i = 0; i < 90; ++i)
        limitsA.commitMessagingSendLog(start.plusSeconds(5 * i));
    for (int i = 0; i < 50; ++i)
        limitsB.commitMessagingSendLog(start.plusSeconds(5 * i));
    ASSERT_TRUE(limitsA.commitMessagingOptOutMutation(true, QStringLiteral("98765 43210")));
    ASSERT_TRUE(limitsB.commitMessagingOptOutMutation(true, QStringLiteral("98123 45678")));
    // Ten minutes past the start lies after the last send of both series, so no event is ahead of
    // the clock when it is exchanged.
    clock->set(start.plusSeconds(600));

    // Delivers the sender's own outbox events as a LAN peer would, one by one through the adapter
    // and the apply.
    const auto carry = [&](Device& from, Device& to) {
        for (const SyncEventRecord& e : from.outboxEvents()) {
            if (e.sourceDeviceId() != from.id)
                continue;  // a peer's event relayed: its own device delivers it
            const auto prepared = adapter.prepareV2(context(SyncTransport::lan, from.id, std::nullopt), SyncEventCodec::encodeV2(e));
            ASSERT_TRUE(std::holds_alternative<PreparedSyncEvent>(prepared))
                << e.entityId().toStdString() << " " << std::get<QuarantinedSyncEvent>(prepared).code.toStdString();
            const SyncApplyResult r = to.apply(prepared, QStringLiteral("lan"), from.id + u':' + e.id());
            // Looks only for an error code and does not demand the applied outcome. The third
            // carry goes through A's outbox again, so events B already has may turn up, and a
            // duplicate is no failure.
            EXPECT_FALSE(r.errorCode().has_value()) << r.errorCode().value_or(QString()).toStdString();
        }
    };
    // B merges A's events first; then A receives B's. Both must end with the same result although
    // they merged in opposite order.
    carry(*a, *b);
    carry(*b, *a);

    // The numbers were entered with a space and without a country code; they are kept as digits
    // only with 91 in front, so "98765 43210" becomes 919876543210.
    const QSet<QString> both{QStringLiteral("919876543210"), QStringLiteral("919812345678")};
    EXPECT_EQ(limitsA.optedOutPhones(), both);
    EXPECT_EQ(limitsB.optedOutPhones(), both);
    const std::int64_t nowMs = clock->now().millis();
    // The merge takes the larger count: 90 from A against 50 from B gives 90 on both, not the sum
    // of 140.
    EXPECT_EQ(limitsA.readSendLog(nowMs).count, 90);
    EXPECT_EQ(limitsB.readSendLog(nowMs).count, 90);

    // A sends up to the day's limit; the next is refused, and B, once told, is at the limit too.
    const Instant later = start.plusSeconds(900);
    // Sixty more sends raise the count from 90 to 150: the first returns 91 and the last, with i =
    // 59, returns 91 + 59 = 150.
    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(limitsA.commitMessagingSendLog(later.plusSeconds(5 * i)).count, 91 + i);
    // This would be send 151. It has to be refused by an exception, so a caller cannot take it for
    // a counted send.
    EXPECT_EQ(thrownMessage<StateError>([&] { limitsA.commitMessagingSendLog(later.plusSeconds(400)); }),
              QStringLiteral("messaging_daily_cap_reached"));
    // Moves the clock past A's last send, 295 s after later, before A's new counts are carried to
    // B.
    clock->set(later.plusSeconds(600));
    carry(*a, *b);
    EXPECT_EQ(limitsB.readSendLog(clock->now().millis()).count, 150);
    // B made only 50 sends itself, but the merged count of 150 is what its own limit is checked
    // against.
    EXPECT_EQ(thrownMessage<StateError>([&] { limitsB.commitMessagingSendLog(later.plusSeconds(700)); }),
              QStringLiteral("messaging_daily_cap_reached"));
    // Reads the stored setting directly, so the limit is proved for the saved value and not only
    // for what the store reports.
    for (Device* d : {a.get(), b.get()})
        EXPECT_LE(MessagingSendLogCodec::decode(d->service->getSetting(MessagingLimitsStore::kSendLogKey)).count, 150);
}

TEST_F(InboundApplyTest, LegacyLanAndDriveMessagesApplyAndARevertDoesNotBlock)
{
    // Gives each message its own receive time relative to the clock. That time matters for
    // messages whose payload has none, such as the setting changes below.
    const auto lanAt = [&](int seconds) { return context(SyncTransport::lan, QStringLiteral("DEVOLD01"), clock->now().plusSeconds(seconds)); };
    const JsonObject patient = fullLegacy(SyncEntityType::patient,
                                          {{"patient_number", "42"}, {"patient_name", "Ravi Kumar"},
                                           {"mobile_number", "9123456789"}, {"created_at", "2024-04-01T10:00:00Z"},
                                           {"updated_at", "2024-05-01T09:00:00Z"}});
    const auto first = adapter.prepareLegacy(lanAt(0), QStringLiteral("patient_update"), patient);
    EXPECT_EQ(b->apply(first, QStringLiteral("lan"), QStringLiteral("old-1")).outcome(), SyncApplyOutcome::applied);
    // The same row received 30 s later must be a duplicate, so for a row with its own updated_at a
    // new receive time does not make a new event.
    const auto redelivered = adapter.prepareLegacy(lanAt(30), QStringLiteral("patient_update"), patient);
    EXPECT_EQ(b->apply(redelivered, QStringLiteral("lan"), QStringLiteral("old-2")).outcome(), SyncApplyOutcome::duplicate);
    // The old device sent the bare number 42; the row is stored under P42, so the chart number is
    // brought into this form before it is written.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT patient_number, patient_name FROM patients")),
              QStringList{QStringLiteral("P42|Ravi Kumar")});

    // A setting set to Y and back to X: every message applies, the last value stays.
    for (const auto& [value, at] : {std::pair{"X", 1}, {"Y", 2}, {"X", 3}}) {
        // The payload holds no time, so only the receive times of 1, 2 and 3 s tell the messages
        // apart. The third repeats the value of the first and must still apply; if it were taken
        // for a redelivery, B would be left with Y.
        const auto p = adapter.prepareLegacy(lanAt(at), QStringLiteral("upsert_setting"),
                                             JsonObject{{"key", "template_rx"}, {"value", value}});
        EXPECT_EQ(b->apply(p, QStringLiteral("lan"), QStringLiteral("old-s")).outcome(), SyncApplyOutcome::applied) << value;
    }
    EXPECT_EQ(b->rows(QStringLiteral("SELECT value FROM device_settings WHERE key = 'template_rx'")), QStringList{"X"});

    // Drive: the message's own time, so every reader derives the same event.
    const auto fromDrive = adapter.prepareLegacy(context(SyncTransport::drive, std::nullopt, clock->now(), QStringLiteral("file-9")),
                                                 QStringLiteral("upsert_setting"),
                                                 JsonObject{{"key", "template_note"}, {"value", "Review in a week"},
                                                            {"updated_at", "2024-05-01T08:00:00Z"}});
    EXPECT_EQ(b->apply(fromDrive, QStringLiteral("drive_event"), QStringLiteral("file-9")).outcome(), SyncApplyOutcome::applied);
    // The one prepared event is applied on both devices and must land on each with the same value,
    // as two readers of the same Drive file would have it.
    EXPECT_EQ(a->apply(fromDrive, QStringLiteral("drive_event"), QStringLiteral("file-9")).outcome(), SyncApplyOutcome::applied);
    const QString note = QStringLiteral("SELECT key, value FROM device_settings WHERE key = 'template_note'");
    EXPECT_EQ(a->rows(note), b->rows(note));
    // Covers the whole test: neither the redelivery nor the change back to an earlier value may
    // leave a quarantine row.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
}

TEST_F(InboundApplyTest, RefusalsAreRecordedAndAStaleBindingWritesNothing)
{
    // A refusal decided before the apply transaction still records its quarantine row.
    const auto unknown = adapter.prepareV2(
        context(SyncTransport::drive, std::nullopt, std::nullopt, QStringLiteral("f2")),
        SyncEventCodec::encodeV2(SyncEventRecord(
            SyncEventStore::eventIdFor(SyncAction::upsert, QStringLiteral("DEVB5678"), QStringLiteral("template_z"),
                                       SyncEntityType::sharedSetting, kTenant, SyncVersion(clock->now().micros(), 0, "DEVB5678")),
            SyncEntityType::sharedSetting, QStringLiteral("template_z"), SyncAction::upsert,
            SyncVersion(clock->now().micros(), 0, QStringLiteral("DEVB5678")), QStringLiteral("DEVB5678"), 3,
            JsonObject{{"key", "template_z"}, {"value", "z"}})));
    // The adapter lets the event pass, because the fixture's registry knows DEVB5678. Only then is
    // B's authority replaced by one without that id, so the refusal that follows can only come
    // from the apply.
    ASSERT_TRUE(std::holds_alternative<PreparedSyncEvent>(unknown));
    b->service->inboundApply().configureSourceAuthority(std::make_shared<Peers>(QSet<QString>{"DEVA1234"}));
    const SyncApplyResult refused = b->apply(unknown, QStringLiteral("drive_event"), QStringLiteral("f2"));
    EXPECT_EQ(refused.errorCode(), QStringLiteral("admission_unknown_device"));
    // The count also shows that the writer ran with the transport the caller named, since the row
    // is looked up by it.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE transport = 'drive_event'")), 1);

    // Records a refusal for which no event is at hand, only a code, a source reference and a
    // transport. The first record starts at one attempt and does not yet ask for attention.
    const auto outcome = b->service->inboundApply().recordInboundQuarantine(
        QStringLiteral("future_version"), std::nullopt, std::nullopt, QStringLiteral("peer-x"), QStringLiteral("lan"));
    EXPECT_EQ(outcome.attemptCount, 1);
    EXPECT_FALSE(outcome.needsAttention);

    // A binding noted before the database was bound again fails and writes nothing.
    const auto stale = b->service->captureReadBinding();
    // This shared pointer keeps the database alive while the service has none bound.
    auto db = b->service->database();
    b->service->bindDatabase(nullptr);
    // The very same database is bound again, yet the captured binding must count as stale: it
    // stands for one act of binding, not for the database object.
    b->service->bindDatabase(db);
    // The event is the one refused earlier. The expected message is about the binding, so the
    // stale binding is reported ahead of that refusal.
    const auto& event = std::get<PreparedSyncEvent>(unknown);
    EXPECT_EQ(thrownMessage<StateError>([&] {
                  b->service->inboundApply().applySyncEvent(event.record, {}, stale);
              }),
              QStringLiteral("cloud_sync_database_rebound"));
}

// A patient erasure barrier upsert reads the watched-folder index key from secure storage before
// the apply. When that read leaves secure storage unavailable, a barrier already applied is still
// a duplicate, an older one still stale and a barrier delete still refused; only a barrier that
// would be written fails, with SecureSettingPersistenceException, and leaves nothing behind.
TEST_F(InboundApplyTest, AFailedWatchedFolderKeyReadFailsOnlyABarrierThatWouldBeWritten)
{
    // The media storage authority the erasure checks, kept by the binding record once read.
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = kTenant;
    // P123 and P456 are erased under this authority. The record is written before the first
    // barrier, while secure storage still works.
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    b->service->tenantBindingRecords().write(binding);
    const auto barrier = [](const QString& patient, int second, SyncAction action = SyncAction::upsert) {
        return peerBarrier(patient, second, action);
    };
    auto& inbound = b->service->inboundApply();
    const auto first = barrier(QStringLiteral("P123"), 10);
    // Applied while secure storage is available. It gives the cases below an existing barrier at
    // second 10 to be compared with.
    ASSERT_EQ(inbound.applySyncEvent(first, {}).outcome(), SyncApplyOutcome::applied);

    b->secure->setUnavailable(true);
    // The stored barrier is at second 10. The same event again is a duplicate, second 5 is older
    // and so stale, and the delete at second 20 is newer but refused for its action. None of the
    // three writes a barrier, so the missing key must not turn them into errors.
    const struct {
        const char* name;
        SyncEventRecord event;
        SyncApplyOutcome outcome;
    } cases[] = {
        {"duplicate", first, SyncApplyOutcome::duplicate},
        {"older barrier", barrier(QStringLiteral("P123"), 5), SyncApplyOutcome::stale},
        {"barrier delete", barrier(QStringLiteral("P123"), 20, SyncAction::delete_), SyncApplyOutcome::quarantined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inbound.applySyncEvent(c.event, {}).outcome(), c.outcome);
    }

    // Counted just before the failing call, so the comparison afterwards covers that call alone
    // and not the cases above.
    const qint64 ledger = b->count(QStringLiteral("SELECT COUNT(*) FROM sync_applied_events"));
    // P456 has no barrier yet, so this one would have to be written, and that needs the key. The
    // failure must surface as an exception and not as a refusal, and neither the barrier nor an
    // entry in the applied events may remain.
    EXPECT_THROW(inbound.applySyncEvent(barrier(QStringLiteral("P456"), 30), {}), SecureSettingPersistenceException);
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM patient_erasure_barriers WHERE patient_id = 'P456'")), 0);
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_applied_events")), ledger);
}

// A peer's patient whose chart number could only come from another holder of this device's
// origin tag (its tag, a sequence this device already reached, no such row here) makes this
// device draw a new tag before it mints again; any other number leaves the tag alone.
TEST_F(InboundApplyTest, APeersPatientUnderThisDevicesOwnTagRenewsTheTag)
{
    PatientOriginTagStore& tags = b->service->patients().originTags();
    const QString own = tags.ensureOriginTag();
    // Makes 5 the highest sequence this device is known to have reached under its tag. The cases
    // below lie on either side of it.
    tags.raiseWitness(own, 5);
    // Tags are drawn at random, so a draw can hit the device's own tag; drawing again until they
    // differ keeps the first case from failing by chance.
    QString other = PatientIdentity::drawTag();
    while (other == own)
        other = PatientIdentity::drawTag();
    auto& inbound = b->service->inboundApply();

    // With the witness at 5, sequence 6 under the own tag is past what was minted and leaves the
    // tag alone, while 3 lies within it without a row here and forces a new tag. The numbers are
    // composed from the starting tag, so the renewing case must stay last: after it that tag is no
    // longer the device's own.
    const struct {
        const char* name;
        QString number;
        bool renewed;
    } cases[] = {
        {"another device's tag", PatientIdentity::compose(3, other), false},
        {"this device's tag past what it minted", PatientIdentity::compose(6, own), false},
        {"this device's tag within what it minted", PatientIdentity::compose(3, own), true},
    };
    int second = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, so a renewal is measured against the tag in force just before
        // the event.
        const QString before = tags.ensureOriginTag();
        ASSERT_EQ(inbound.applySyncEvent(peerPatient(c.number, ++second), {}).outcome(), SyncApplyOutcome::applied);
        EXPECT_EQ(tags.ensureOriginTag() != before, c.renewed);
    }
    EXPECT_NE(tags.ensureOriginTag(), own);
    // The renewal also leaves a stored setting behind, so it can be recognised later and not only
    // by the changed tag.
    EXPECT_TRUE(b->service->getSetting(PatientOriginTagStore::kCompromisedSetting).has_value());
}

// A peer's erasure queues this device's own copy of the patient's photo for Drive deletion with
// the copy's current Drive locator, and with the Drive binding of the transport lease when one
// is in force; without a lease the row waits for a remote identity.
TEST_F(InboundApplyTest, APeersErasureQueuesOwnedMediaWithItsDriveLocatorAndTheLeasesBinding)
{
    TenantBindingRecord binding;
    binding.clinicCode = QStringLiteral("CLINIC7");
    binding.tenantNamespace = kTenant;
    // The key equals the first segment of the photo paths below, which is what makes the photos
    // count as this clinic's own media.
    binding.mediaStorageKeys = QStringLiteral("[\"CLINIC7\"]");
    b->service->tenantBindingRecords().write(binding);
    auto& inbound = b->service->inboundApply();
    const auto photoOf = [](const QString& patient) {
        return QStringLiteral("CLINIC7/") + patient + QStringLiteral("/2024-05-01/images/face.jpg");
    };
    // Both patients get a row with an owned photo at second 1. The barriers come at seconds 11 and
    // 12, so they are newer than the rows they erase.
    for (const QString& patient : {QStringLiteral("P123"), QStringLiteral("P124")})
        ASSERT_EQ(inbound.applySyncEvent(peerPatient(patient, 1, photoOf(patient)), {}).outcome(),
                  SyncApplyOutcome::applied);

    // The erasure seams are read when a barrier runs, not when the engine was built.
    const auto lease = std::make_shared<std::optional<ClinicalDriveBindingIdentity>>();
    // The seam reads through the shared optional when it is called, so changing the lease between
    // cases takes effect without configuring the erasure again.
    LocalDbPatientErasure::Seams seams;
    seams.locatorFor = [](const QString& path, const QString& storageKey) -> std::optional<QString> {
        return MediaBackupLocator::current(path, storageKey);
    };
    seams.leaseBinding = [lease] { return *lease; };
    b->service->patientErasure().configure(seams);

    // With a lease the queued row carries issuer, subject and generation 4 and no error. Without
    // one the three binding columns are null and the error code says that the remote identity is
    // missing, but the row is still queued as pending.
    const struct {
        const char* name;
        QString patient;
        std::optional<ClinicalDriveBindingIdentity> lease;
        QString expected;  // binding|error code
    } cases[] = {
        {"a lease in force", QStringLiteral("P123"),
         ClinicalDriveBindingIdentity{QStringLiteral("https://accounts.google.com"), QStringLiteral("sub-7"), 4},
         QStringLiteral("https://accounts.google.com|sub-7|4|NULL")},
        {"no lease", QStringLiteral("P124"), std::nullopt,
         QStringLiteral("NULL|NULL|NULL|remote_identity_unavailable")},
    };
    int second = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *lease = c.lease;
        ASSERT_EQ(inbound.applySyncEvent(peerBarrier(c.patient, ++second), {}).outcome(), SyncApplyOutcome::applied);
        const QString path = photoOf(c.patient);
        // The generation is cast to text in the query because rows() reads each cell that is not
        // null as text.
        const QStringList rows = b->rows(
            QStringLiteral("SELECT status, remote_current_locator, remote_google_issuer, remote_google_subject, "
                           "CAST(remote_google_binding_generation AS TEXT), last_error_code FROM patient_erasure_media_queue "
                           "WHERE path = '") + path + u'\'');
        // The locator is expected in both cases, since it depends on the path and the storage key
        // and not on the lease.
        EXPECT_EQ(rows, QStringList{QStringLiteral("pending|") + MediaBackupLocator::current(path, QStringLiteral("CLINIC7"))
                                    + u'|' + c.expected})
            << rows.join(u' ').toStdString();
    }
}

TEST_F(InboundApplyTest, BillsFromAPeerThatIsNotAnAdministrator)
{
    // The events come from DEVC0001, which is not in the Peers set and therefore no administrator.
    // They are only judged here, not applied, so a fixed version of 1 is enough.
    const auto bill = [](const QString& id, SyncAction action) {
        const SyncVersion v(1, 0, QStringLiteral("DEVC0001"));
        return SyncEventRecord(SyncEventStore::eventIdFor(action, v.sourceDeviceId(), id, SyncEntityType::bill, kTenant, v),
                               SyncEntityType::bill, id, action, v, v.sourceDeviceId(), 3,
                               JsonObject{{"id", id}, {"deleted_at", "2024-05-01T00:00:00.000Z"}});
    };
    auto& gate = b->service->inboundApply();
    // An empty batch gives no reason to refuse, even for a peer that is not an administrator.
    EXPECT_TRUE(gate.canApplyCanonicalBillEventsFromPeer({}, QStringLiteral("DEVC0001")));
    EXPECT_TRUE(gate.canApplyCanonicalBillEventsFromPeer({bill("B1", SyncAction::upsert)}, QStringLiteral("DEVC0001")));
    // The same bill twice in one batch is refused, although one such upsert alone was allowed on
    // the line before.
    EXPECT_FALSE(gate.canApplyCanonicalBillEventsFromPeer({bill("B1", SyncAction::upsert), bill("B1", SyncAction::upsert)},
                                                          QStringLiteral("DEVC0001")));
    // Only administrators may delete bills. The next line judges the same event with DEVA1234 as
    // the peer and allows it: the peer handed in decides, not the source device inside the event.
    EXPECT_FALSE(gate.canApplyCanonicalBillEventsFromPeer({bill("B1", SyncAction::delete_)}, QStringLiteral("DEVC0001")));
    EXPECT_TRUE(gate.canApplyCanonicalBillEventsFromPeer({bill("B1", SyncAction::delete_)}, QStringLiteral("DEVA1234")));
}

TEST_F(InboundApplyTest, LegacyCloudChangesApplyAsEventsAndNeverNameColumnsInSql)
{
    auto& cloud = b->service->legacyCloudChanges();
    // The row looks like one from the cloud table, with an id and a licence code that do not
    // belong to the setting. Extra columns must not stop it from being applied.
    const JsonObject settingRow{{"id", 7}, {"key", "template_cloud"}, {"value", "From the cloud"},
                                {"updated_at", "2024-05-01T07:00:00Z"}, {"license_code", "SECRET"}};
    EXPECT_EQ(cloud.applyCloudSyncChange(JsonObject{{"type", "setting"}, {"data", settingRow}}).outcome(),
              SyncApplyOutcome::applied);
    EXPECT_EQ(b->rows(QStringLiteral("SELECT value FROM device_settings WHERE key = 'template_cloud'")),
              QStringList{"From the cloud"});
    // Without a version every device derives the same counter from key, time and id.
    const Instant at = Instant::fromUtc(2024, 5, 1, 7, 0, 0);
    // The row has no version, so the counter is worked out from its content. Two calls with the
    // same input must agree, or devices that pull the same row would order it differently.
    EXPECT_EQ(LocalDbLegacyCloudChange::legacyCloudLogicalVersion(QStringLiteral("template_cloud"), at, settingRow),
              LocalDbLegacyCloudChange::legacyCloudLogicalVersion(QStringLiteral("template_cloud"), at, settingRow));

    // A device's own id is not shared between devices, so a cloud row for it is turned down. Like
    // a change without data and one of an unknown type, it returns an error code and does not
    // throw.
    EXPECT_EQ(cloud.applyCloudSyncChange(JsonObject{{"type", "setting"}, {"data", JsonObject{{"key", "device_id"}, {"value", "x"}}}})
                  .errorCode(),
              QStringLiteral("cloud_sync_change_unhandled"));
    EXPECT_EQ(cloud.applyCloudSyncChange(JsonObject{{"type", "patient"}}).errorCode(), QStringLiteral("cloud_sync_change_unhandled"));
    EXPECT_EQ(cloud.applyCloudSyncChange(JsonObject{{"type", "invoice"}, {"data", JsonObject{{"id", "1"}}}}).errorCode(),
              QStringLiteral("cloud_sync_change_unhandled"));

    // A cloud row may not delete the send log. This and the unreadable version below throw instead
    // of returning a code, so the caller cannot take the row as handled and move its pull
    // checkpoint past it.
    const JsonObject deleteLog{{"id", 8}, {"key", "messaging_send_log_v1"}, {"is_deleted", true},
                               {"updated_at", "2024-05-01T07:00:00Z"}};
    EXPECT_EQ(thrownMessage<StateError>([&] { cloud.applyCloudSyncChange(JsonObject{{"type", "setting"}, {"data", deleteLog}}); }),
              QStringLiteral("cloud_setting_pull_checkpoint_blocked"));
    // "007" is no plain decimal version because of its leading zeros, so the row counts as
    // unreadable and is not applied as version 7.
    const JsonObject leadingZero{{"id", 9}, {"key", "template_v"}, {"value", "v"}, {"version", "007"},
                                 {"updated_at", "2024-05-01T07:00:00Z"}};
    EXPECT_EQ(thrownMessage<StateError>([&] { cloud.applyCloudSyncChange(JsonObject{{"type", "setting"}, {"data", leadingZero}}); }),
              QStringLiteral("cloud_setting_pull_checkpoint_blocked"));
    // Both rows must be there although the calls threw, so the quarantine entry outlives the
    // exception. The codes are in the sorted order that rows() returns.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT error_code FROM sync_quarantine WHERE transport = 'supabase_setting'")),
              (QStringList{"messaging_opt_out_cloud_delete_rejected", "messaging_opt_out_cloud_unreadable"}));

    // A bill row: renamed columns, and a hostile column name that never reaches SQL.
    const JsonObject billRow = fullLegacy(SyncEntityType::bill,
                                          {{"id", "BILL-1"}, {"patient_id", "77"}, {"patient_name", "Asha"},
                                           {"amount", 450.0}, {"date", "2024-05-01"}, {"status", "Paid"},
                                           {"description", "Consultation"}, {"created_by", "reception"},
                                           {"is_seen", true}, {"updated_at", "2024-05-01T07:30:00Z"},
                                           {"license_code", "SECRET"}, {"x) VALUES (1); DROP TABLE bills; --", "1"}});
    const SyncApplyResult billResult = cloud.applyCloudSyncChange(JsonObject{{"type", "bill"}, {"data", billRow}});
    // The hostile column name and the licence code are in this row, yet it must apply: unknown
    // names are left out and do not cause a refusal.
    EXPECT_EQ(billResult.outcome(), SyncApplyOutcome::applied) << billResult.errorCode().value_or(QString()).toStdString();
    // "isSeen" is this device's own flag, which no bill event carries.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id, patientId, patientName FROM bills WHERE amount = 450")),
              QStringList{"BILL-1|P77|Asha"});
    // One state row shows that the bill went through the event path, with a version to compare
    // later changes against, and was not only written to its table.
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_entity_state WHERE entity_type = 'bill'")), 1);

    // A message log keyed by its id when it has no sync id.
    JsonObject logRow = fullLegacy(SyncEntityType::messageLog,
                                   {{"target_id", "P77"}, {"message_type", "birthday"}, {"status", "sent"},
                                    {"sent_at", "2024-05-01T07:00:00Z"}, {"updated_at", "2024-05-01T07:00:00Z"}});
    // fullLegacy() set the field to null. Removing it makes it absent, as in a row from a table
    // that lacks the column, and the id added next has to serve as the sync id.
    logRow.remove(QStringLiteral("sync_id"));
    logRow.insert(QStringLiteral("id"), QStringLiteral("LOG-1"));
    const SyncApplyResult log = cloud.applyCloudSyncChange(JsonObject{{"type", "message_log"}, {"data", logRow}});
    EXPECT_EQ(log.outcome(), SyncApplyOutcome::applied) << log.errorCode().value_or(QString()).toStdString();
    EXPECT_EQ(b->rows(QStringLiteral("SELECT sync_id FROM message_logs")), QStringList{"LOG-1"});

    // The app event that carries such a change reaches the same entry (the open subscribed to it).
    b->bus.emit(QStringLiteral("cloud_sync_change"),
                JsonObject{{"type", "setting"},
                           {"data", JsonObject{{"id", 10}, {"key", "template_bus"}, {"value", "From the bus"},
                                               {"updated_at", "2024-05-01T07:10:00Z"}}}});
    // Waits for the value instead of reading it at once, so the test does not depend on the
    // handler finishing before emit() returns.
    EXPECT_TRUE(waitUntil([&] {
        return b->rows(QStringLiteral("SELECT value FROM device_settings WHERE key = 'template_bus'"))
               == QStringList{"From the bus"};
    }));
}

TEST_F(InboundApplyTest, AFutureVersionIsHeldAndRetriedOnTheScheduleUntilTheClockCatchesUp)
{
    using namespace std::chrono_literals;
    // Shared by the test and the timer the service creates. It shows the delay the service asked
    // for and lets the test fire the timer by hand, so no real time passes.
    auto shot = std::make_shared<ManualShot>();
    auto& inbound = b->service->inboundApply();
    inbound.configureRetryTimer([shot] { return std::make_unique<ManualTimer>(shot); });
    // Nothing is held yet, so no timer may be armed.
    EXPECT_FALSE(shot->delay);

    // A's clock runs 24 h and 200 s ahead of B's.
    const SyncVersion v(clock->now().micros() + (24LL * 3600 + 200) * 1'000'000, 0, QStringLiteral("DEVA1234"));
    const SyncEventRecord ahead(
        SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), QStringLiteral("template_soon"),
                                   SyncEntityType::sharedSetting, kTenant, v),
        SyncEntityType::sharedSetting, QStringLiteral("template_soon"), SyncAction::upsert, v, v.sourceDeviceId(), 3,
        JsonObject{{"key", "template_soon"}, {"value", "Review tomorrow"}});
    // Delivers the event as a LAN message would arrive, with a quarantine writer, since only a
    // recorded event can be retried later.
    const auto deliver = [&] {
        return inbound.applySyncEvent(ahead,
                                      SyncInboundQuarantine::writer(ahead.id(), kTenant, QStringLiteral("DEVA1234:e1"),
                                                                    QStringLiteral("lan"), [this] { return clock->now(); }),
                                      b->service->captureReadBinding());
    };
    // The refusal itself starts the retries: one event is held and the first attempt is due after
    // 60 s.
    EXPECT_EQ(deliver().errorCode(), QStringLiteral("future_version"));
    EXPECT_TRUE(inbound.quarantineRetriesRunning());
    EXPECT_EQ(inbound.heldForRetry(), 1);
    EXPECT_EQ(shot->delay, 60s);

    const auto elapse = [&](std::chrono::seconds by) {
        ASSERT_TRUE(shot->fire);
        // The clock moves before the timer fires, so the retry judges the event by the new time.
        // The callback is copied first because it can arm the timer again and so replace
        // shot->fire while it runs.
        clock->set(clock->now().plusSeconds(by.count()));
        const auto fire = shot->fire;
        fire();
    };
    elapse(60s);  // still more than 24 h ahead
    // The original refusal and one retry make two attempts. After 60 s the event is still 24 h and
    // 140 s ahead, so nothing is stored and the next delay grows to 300 s.
    EXPECT_EQ(b->count(QStringLiteral("SELECT attempt_count FROM sync_quarantine")), 2);
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM device_settings WHERE key = 'template_soon'")), 0);
    EXPECT_EQ(shot->delay, 300s);

    elapse(300s);  // the clock has caught up: applied without A sending it again
    // 360 s have passed in all, so the version is now 160 s less than 24 h ahead and may be
    // applied.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT value FROM device_settings WHERE key = 'template_soon'")),
              QStringList{"Review tomorrow"});
    // The quarantine row stays as a record with a new status and is not deleted. With nothing else
    // held, no timer is left armed either.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT status FROM sync_quarantine")), QStringList{"resolved"});
    EXPECT_EQ(inbound.heldForRetry(), 0);
    EXPECT_FALSE(shot->delay);

    // Held again, then the database is closed: the retries stop with it and resume at the next open.
    const SyncVersion later(v.physicalMicros() + 3'600'000'000LL, 0, v.sourceDeviceId());
    // Its version is an hour past the first one. The clock has gained 360 s since then, so it is
    // 24 h and 3440 s ahead and must be held again.
    const SyncEventRecord next(SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), QStringLiteral("template_next"),
                                                          SyncEntityType::sharedSetting, kTenant, later),
                               SyncEntityType::sharedSetting, QStringLiteral("template_next"), SyncAction::upsert, later,
                               later.sourceDeviceId(), 3, JsonObject{{"key", "template_next"}, {"value", "n"}});
    EXPECT_EQ(inbound.applySyncEvent(next, SyncInboundQuarantine::writer(next.id(), kTenant, QStringLiteral("DEVA1234:e2"),
                                                                         QStringLiteral("lan"), [this] { return clock->now(); }))
                  .errorCode(),
              QStringLiteral("future_version"));
    // A newly held event starts at 60 s again; the longer delay reached by the earlier event does
    // not carry over.
    EXPECT_EQ(shot->delay, 60s);
    const auto db = b->service->database();
    b->service->bindDatabase(nullptr);
    EXPECT_FALSE(inbound.quarantineRetriesRunning());
    // Unbinding must also drop the armed callback, or a late firing would run a retry without a
    // database.
    EXPECT_FALSE(shot->fire);
    b->service->bindDatabase(db);
    inbound.startQuarantineRetries();
    // The event was not delivered a second time. It is due again because its quarantine row was
    // read back from the database.
    EXPECT_EQ(shot->delay, 60s);
}

TEST_F(InboundApplyTest, AnAppliedPeerEventIsKeptAsHistoryButALanPassCarriesOnlyOwnEvents)
{
    const QString number = a->service->patients().createPatient(
        SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Meera Iyer")},
                      {QStringLiteral("mobile_number"), QStringLiteral("9812345670")}});
    // Kept for the pass further down, where B must not hand this event on.
    QString patientEvent;
    for (const SyncEventRecord& e : a->outboxEvents()) {
        if (e.entityType() != SyncEntityType::patient)
            continue;
        patientEvent = e.id();
        const auto prepared = adapter.prepareV2(context(SyncTransport::lan, a->id, std::nullopt), SyncEventCodec::encodeV2(e));
        ASSERT_EQ(b->apply(prepared, QStringLiteral("lan"), a->id + u':' + e.id()).outcome(), SyncApplyOutcome::applied);
    }
    ASSERT_FALSE(patientEvent.isEmpty());
    // B keeps A's event in its own outbox table but already marked as uploaded, so it is history
    // there and not work waiting for an upload.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT status FROM drive_outbox WHERE id = '") + patientEvent + u'\''),
              QStringList{"uploaded"});

    // B's own patient goes to C; A's stays with B as history (for a new Drive namespace's seed)
    // but is not handed on over LAN, where C takes an event only from the device that wrote it.
    const QString own = b->service->patients().createPatient(
        SyncStoredRow{{QStringLiteral("patient_name"), QStringLiteral("Ravi Kumar")},
                      {QStringLiteral("mobile_number"), QStringLiteral("9811111111")}});
    QString ownEvent;
    for (const SyncEventRecord& e : b->outboxEvents())
        if (e.entityType() == SyncEntityType::patient && e.entityId() == own)
            ownEvent = e.id();
    ASSERT_FALSE(ownEvent.isEmpty());
    // Collects the event ids that go out over the whole pass, while status keeps the last history
    // status that was sent.
    QStringList sent;
    QString status;
    LocalDbPeerReconciliation reconciliation(*b->service);
    // The first callback answers true throughout, so the pass is not cut short; what is sent goes
    // to the caller's own function.
    const auto pass = [&](const QString& peer, std::function<bool(const JsonObject&)> send) {
        return reconciliation.reconcileWithPeer(peer, [] { return true; }, std::move(send));
    };
    const SyncPeerReconciliationReport report = pass(QStringLiteral("DEVC9012"),
        [&](const JsonObject& message) {
            // A pass sends two sorts of message: batches of events and a status at the end of the
            // history. Only batches can be decoded as events, so the status message has to be
            // picked out first.
            if (message.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_HISTORY_STATUS"))
                status = message.value(QStringLiteral("status")).toString();
            else
                for (const JsonObject& e : SyncPeerBatchCodec::decodeV2Bytes(JsonWriter::write(JsonValue(message))))
                    sent.append(e.value(QStringLiteral("id")).toString());
            // True tells the pass that the message was delivered. The following pass depends on
            // it: what was delivered is not sent again.
            return true;
        });
    // Both ids are in B's outbox, so the difference between these two checks comes from who wrote
    // the event and not from what B holds.
    EXPECT_FALSE(sent.contains(patientEvent)) << number.toStdString();
    EXPECT_TRUE(sent.contains(ownEvent));
    EXPECT_EQ(status, QStringLiteral("complete"));
    EXPECT_EQ(report.exactEnvelopeUnavailable, 0);

    // Known now: the next pass sends nothing new; once forgotten, the whole history again.
    const auto count = [&] {
        // Counts events and not messages, because one batch can carry several and a status message
        // would otherwise be counted as well.
        int events = 0;
        pass(QStringLiteral("DEVC9012"), [&](const JsonObject& message) {
            if (message.value(QStringLiteral("type")).toString() != QLatin1String("SYNC_HISTORY_STATUS"))
                events += int(SyncPeerBatchCodec::decodeV2Bytes(JsonWriter::write(JsonValue(message))).size());
            return true;
        });
        return events;
    };
    EXPECT_EQ(count(), 0);
    reconciliation.forgetPeer(QStringLiteral("DEVC9012"));
    // After the peer is forgotten the pass must send as many events as the first one did, again
    // without A's event.
    EXPECT_EQ(count(), sent.size());

    // Closed: no pass starts.
    const auto db = b->service->database();
    b->service->bindDatabase(nullptr);
    EXPECT_THROW(reconciliation.createSyncReconciliationSource(), StateError);
    // Binds the database again so that the device's destructor finds it and closes it.
    b->service->bindDatabase(db);
}

}  // namespace

// Dental operations and inventory records that a peer sends pass the admission chain of the
// apply path: a record its family's check admits is stored, a refused one is quarantined with
// the check's code and nothing of it is written.
TEST_F(InboundApplyTest, PeriodontalAndImagingRecordsFromAPeerMeetTheirAdmission)
{
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    const QString patient = QStringLiteral("P0042");
    // Builds a complete stored document around a payload, with the envelope fields valid and the
    // same throughout. A refusal in the table below is therefore down to the payload.
    const auto resource = [&](const char* id, const char* module, const char* schema, const char* kind, JsonObject payload) {
        return JsonObject{{"id", id}, {"tenant_namespace", kTenant}, {"module_id", module}, {"schema_name", schema},
                          {"schema_version", 1}, {"scope_type", "patient"}, {"scope_id", patient}, {"patient_id", patient},
                          {"event_kind", kind}, {"payload", std::move(payload)}, {"created_at", stamp},
                          {"recorded_at", stamp}, {"actor_user_id", "user-1"}, {"actor_device_id", "DEVA1234"}};
    };
    // The exam records all six sites of the tooth with a depth of 3 mm, so the admitted case is
    // complete and the refused one differs from it in one point.
    JsonArray sites;
    for (const char* position : {"mesiobuccal", "midbuccal", "distobuccal", "mesiolingual", "midlingual", "distolingual"})
        sites.append(JsonObject{{"position", position}, {"state", "recorded"}, {"probing_depth_mm", 3}});
    const JsonObject exam{{"exam_id", "exam-1"}, {"patient_id", patient}, {"observed_at", stamp},
                          {"gingival_margin_sign_convention", "apical_positive"},
                          {"teeth", JsonArray{JsonObject{{"tooth_fdi", 16}, {"state", "included"}, {"sites", sites}}}}};
    // Tooth 16 appears twice, once included with its sites and once missing. The two entries
    // contradict each other, and the exam must be refused as a whole.
    JsonObject twice = exam;
    twice.insert(QStringLiteral("teeth"), JsonArray{exam.value(QStringLiteral("teeth")).toArray().at(0),
                                                    JsonObject{{"tooth_fdi", 16}, {"state", "missing"}, {"sites", JsonArray{}}}});
    const JsonObject prevention{{"kind", "fluoride_application"}, {"observed_at", stamp}, {"oral_hygiene_index_percent", 80}};
    // One above the highest possible percentage; the same event with 80 is admitted.
    JsonObject overIndex = prevention;
    overIndex.insert(QStringLiteral("oral_hygiene_index_percent"), 101);
    const JsonObject study{{"study_id", "0b8e1c2a-3d4f-4a5b-8c6d-7e8f9a0b1c2d"}, {"modality", "CBCT"}};
    // A study describes the whole examination, so an id of one of its series does not belong in
    // it. The plain study is admitted.
    JsonObject studyWithSeries = study;
    studyWithSeries.insert(QStringLiteral("series_id"), "1c9f2d3b-4e50-4b6c-9d7e-8f90ab1c2d3e");

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    const Row rows[] = {
        {resource("perio-1", "dental.periodontal", "dental.periodontal_exam.v1", "finalized", exam), "applied"},
        {resource("perio-2", "dental.periodontal", "dental.periodontal_exam.v1", "finalized", twice),
         "periodontal_value_malformed"},
        {resource("prev-1", "dental.periodontal", "dental.prevention_event.v1", "recorded", prevention), "applied"},
        {resource("prev-2", "dental.periodontal", "dental.prevention_event.v1", "recorded", overIndex),
         "periodontal_prevention_malformed"},
        {resource("img-1", "dental.imaging_advanced", "dental.imaging_study.v1", "recorded", study), "applied"},
        {resource("img-2", "dental.imaging_advanced", "dental.imaging_study.v1", "recorded", studyWithSeries),
         "imaging_study_child_id_forbidden"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString id = row.document.value(QStringLiteral("id")).toString();
        // Converts the document to its stored columns first, because an event's payload carries
        // these and not the nested document. A contract field the row lacks is then sent as null,
        // so the payload has the complete set of fields.
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(row.document);
        JsonObject payload;
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        // Adding n microseconds gives each record its own version, later than the one before,
        // though the clock stands still.
        const SyncVersion version(clock->now().micros() + ++n, 0, QStringLiteral("DEVA1234"));
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, QStringLiteral("DEVA1234"), id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version,
                                     QStringLiteral("DEVA1234"), 3, payload);
        // The reference is unique to the row, so the quarantine count below finds this record's
        // refusal and no other.
        const QString ref = QStringLiteral("p-%1").arg(n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        // Runs the apply even if the adapter has refused the record, so both have to give the same
        // code and the apply writes the quarantine row.
        const SyncApplyResult result = b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
        // Held as std::string so that == compares the text; on the plain pointers it would compare
        // addresses.
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied) << id.toStdString() << " "
                                                                   << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << id.toStdString();
            EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE source_ref = '%1' AND error_code = "
                                              "'%2'")
                                   .arg(ref, QString::fromStdString(expected))),
                      1)
                << id.toStdString();
        }
    }
    // The ids of the refused records are absent, so a refusal leaves no part of the record in the
    // table.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id FROM clinical_resources")), (QStringList{"img-1", "perio-1", "prev-1"}));
}

TEST_F(InboundApplyTest, DentalOperationsAndInventoryRecordsFromAPeerMeetTheirAdmission)
{
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    // Unlike the builder of the previous test, this one takes the scope from the caller, because
    // operatories, providers and stock belong to different scopes and none of them to a patient.
    const auto resource = [&](const char* id, const char* module, const char* schema, const char* kind,
                              const char* scopeType, const QString& scopeId, JsonObject payload) {
        return JsonObject{{"id", id}, {"tenant_namespace", kTenant}, {"module_id", module}, {"schema_name", schema},
                          {"schema_version", 1}, {"scope_type", scopeType}, {"scope_id", scopeId}, {"event_kind", kind},
                          {"payload", std::move(payload)}, {"created_at", stamp}, {"recorded_at", stamp},
                          {"actor_user_id", "user-1"}, {"actor_device_id", "DEVA1234"}};
    };
    const JsonObject operatory{{"id", "chair-1"}, {"name", "Chair 1"}, {"active", true},
                               {"equipment_tags", JsonArray{"xray"}}, {"availability_blocks", JsonArray{}},
                               {"maintenance_blocks", JsonArray{}}};
    // The blocks run from minute 540 to 601 and from 600 to 660 on the same weekday, so they share
    // one minute. That is enough for a refusal.
    JsonObject overlapping = operatory;
    overlapping.insert(QStringLiteral("availability_blocks"),
                       JsonArray{JsonObject{{"weekday", 1}, {"start_minute", 540}, {"end_minute", 601}},
                                 JsonObject{{"weekday", 1}, {"start_minute", 600}, {"end_minute", 660}}});
    const JsonObject schedule{{"provider_id", "dr-a"}, {"timezone_id", "Asia/Kolkata"}, {"clinic_hours", JsonArray{}},
                              {"recurring_availability", JsonArray{}}, {"breaks", JsonArray{}},
                              {"leave_exceptions", JsonArray{}}, {"version", 1}, {"actor_user_id", "user-1"},
                              {"recorded_at", stamp}, {"active", true}};
    // The payload names user-2 while the envelope around it names user-1. The schedule states its
    // actor twice and both must agree.
    JsonObject otherActor = schedule;
    otherActor.insert(QStringLiteral("actor_user_id"), "user-2");
    const JsonObject received{{"movement_id", "mov-1"}, {"item_id", "item-1"}, {"movement_kind", "received"},
                              {"batch_id", "batch-1"}, {"location_id", "loc-1"}, {"base_quantity", 50},
                              {"occurred_at", stamp}};
    // Only the kind changes and the other fields stay those of a receipt, which does not make a
    // valid issue.
    JsonObject issued = received;
    issued.insert(QStringLiteral("movement_kind"), "issued");
    const JsonObject location{{"location_id", "loc-1"}, {"kind", "central"}, {"name", "Store room"}, {"active", true}};
    // The capability does not exist, so the applied outcome expected below shows that the bundle's
    // content is not checked on this path.
    const JsonObject bundle{{"id", "front-desk"}, {"display_name", "Front desk"}, {"active", true},
                            {"capabilities", JsonArray{"no_such_capability"}}};

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    // The order counts: the received movement mov-1 is stored before the issued one arrives under
    // the same id with a later version. The second must be refused and the stored one must remain.
    const Row rows[] = {
        {resource("op-1", "dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, operatory), "applied"},
        {resource("op-2", "dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, overlapping),
         "dental_operatory_availability_overlap"},
        {resource("op-3", "dental.operatories", "dental.operatory.v1", "archived", "clinic", kTenant, operatory),
         "dental_operatory_archive_must_be_inactive"},
        {resource("sched-1", "dental.providers", "dental.provider_schedule.v1", "configured", "provider", "dr-a", schedule),
         "applied"},
        {resource("sched-2", "dental.providers", "dental.provider_schedule.v1", "configured", "provider", "dr-a", otherActor),
         "dental_provider_schedule_audit_identity_mismatch"},
        {resource("loc-1", "dental.inventory", "dental.inventory_location.v1", "configured", "stock_location", "loc-1",
                  location),
         "applied"},
        {resource("mov-1", "dental.inventory", "dental.stock_movement.v1", "received", "stock_item", "item-1", received),
         "applied"},
        {resource("mov-1", "dental.inventory", "dental.stock_movement.v1", "issued", "stock_item", "item-1", issued),
         "inventory_value_malformed"},
        // Rows this device cannot type meet the raw rules.
        {resource("sup-9", "dental.core", "dental.supplier.v1", "configured", "clinic", kTenant, {}),
         "inventory_schema_module_mismatch"},
        {[&] {
             // A schema version this device does not know is refused with a code of its own, ahead
             // of any complaint about the empty payload.
             JsonObject d = resource("op-9", "dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, {});
             d.insert(QStringLiteral("schema_version"), 2);
             return d;
         }(),
         "dental_operatory_schema_unavailable"},
        // No check of the chain claims role bundles: the record is kept as it came.
        {resource("bundle-1", "dental.operations", "dental.role_bundle.v1", "configured", "clinic", kTenant, bundle),
         "applied"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString id = row.document.value(QStringLiteral("id")).toString();
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(row.document);
        JsonObject payload;
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        const SyncVersion version(clock->now().micros() + ++n, 0, QStringLiteral("DEVA1234"));
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, QStringLiteral("DEVA1234"), id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version,
                                     QStringLiteral("DEVA1234"), 3, payload);
        const QString ref = QStringLiteral("f-%1").arg(n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        const SyncApplyResult result = b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied) << id.toStdString() << " "
                                                                   << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << id.toStdString();
            EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE source_ref = '%1' AND error_code = "
                                              "'%2'")
                                   .arg(ref, QString::fromStdString(expected))),
                      1)
                << id.toStdString();
        }
    }
    // Shows the kind beside the id, so that mov-1 proves to be the received movement and not the
    // refused issue. op-3, refused for being archived while still active, is absent.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id || ':' || event_kind FROM clinical_resources")),
              (QStringList{"bundle-1:configured", "loc-1:configured", "mov-1:received", "op-1:configured",
                           "sched-1:configured"}));

    // A peer's delete of an archived operatory carries no links, as every delete event does:
    // it is applied. A delete of one that was never archived is refused by the lifecycle rule.
    JsonObject inactive = operatory;
    // Archiving requires an inactive operatory; op-3 above was refused for leaving this out.
    inactive.insert(QStringLiteral("active"), false);
    JsonObject archived = resource("op-4", "dental.operatories", "dental.operatory.v1", "archived", "clinic", kTenant, inactive);
    // The archive record points back to op-1, which was stored by the loop above. The link is in
    // the upsert only; deleteOf() copies no more than the identity fields.
    archived.insert(QStringLiteral("supersedes_id"), "op-1");
    archived.insert(QStringLiteral("reference_ids"), JsonArray{"op-1"});
    const auto deliver = [&](const SyncEventRecord& record) {
        const QString ref = QStringLiteral("f-%1").arg(++n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        return b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
    };
    const auto event = [&](const QString& id, SyncAction action, JsonObject payload) {
        // The extra 1000 microseconds put these versions above those of the loop, and the growing
        // n makes the delete newer than the upsert it follows. A delete with an older version
        // would be stale.
        const SyncVersion version(clock->now().micros() + 1000 + ++n, 0, QStringLiteral("DEVA1234"));
        return SyncEventRecord(SyncEventStore::eventIdFor(action, QStringLiteral("DEVA1234"), id,
                                                          SyncEntityType::clinicalResource, kTenant, version),
                               SyncEntityType::clinicalResource, id, action, version, QStringLiteral("DEVA1234"), 3,
                               std::move(payload));
    };
    const auto upsertOf = [&](const JsonObject& document) {
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(document);
        JsonObject payload;
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        return event(document.value(QStringLiteral("id")).toString(), SyncAction::upsert, payload);
    };
    // A delete carries the identity fields of the record and the time of deletion, but neither
    // payload nor links. The lifecycle rule therefore has to be decided on these fields.
    const auto deleteOf = [&](const JsonObject& document) {
        JsonObject identity;
        for (const QString& f : SyncPayloadContracts::clinicalResourceDeleteIdentityFields())
            identity.insert(f, document.value(f));
        identity.insert(QStringLiteral("deleted_at"), QStringLiteral("2024-05-02T00:00:00.000000Z"));
        return event(document.value(QStringLiteral("id")).toString(), SyncAction::delete_, identity);
    };
    ASSERT_EQ(deliver(upsertOf(archived)).outcome(), SyncApplyOutcome::applied);
    const SyncApplyResult removed = deliver(deleteOf(archived));
    EXPECT_EQ(removed.outcome(), SyncApplyOutcome::applied) << removed.errorCode().value_or("-").toStdString();
    // The row stays as a tombstone with its deletion time, and its payload is emptied.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT payload_json FROM clinical_resources WHERE id = 'op-4' AND deleted_at IS NOT NULL")),
              QStringList{"{}"});
    const JsonObject configured =
        resource("op-1", "dental.operatories", "dental.operatory.v1", "configured", "clinic", kTenant, operatory);
    // op-1 was stored as configured and not archived, so deleting it directly is refused. An
    // operatory has to be archived before it can go.
    EXPECT_EQ(deliver(deleteOf(configured)).errorCode().value_or("applied").toStdString(),
              "dental_operatory_tombstone_lifecycle_invalid");
}

// Finance and patient-experience records that a peer sends pass the admission chain of the
// apply path: an admitted record is stored, a refused one is quarantined with its family's code
// and nothing of it is written.
TEST_F(InboundApplyTest, DentalFinanceAndRelationshipRecordsFromAPeerMeetTheirAdmission)
{
    namespace fr = finance_records;
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    const QString patient = QStringLiteral("P-12");
    const auto resource = [&](const char* id, const char* schema, const char* kind, int version, const char* scopeType,
                              const QString& scopeId, JsonObject payload) {
        // The module follows from the schema name: estimates and financial events belong to
        // finance, the other schemas used here to relationships. A test row so cannot pair a
        // schema with the wrong module by mistake.
        const bool finance = QString::fromLatin1(schema).startsWith(u"dental.estimate")
                             || QString::fromLatin1(schema).startsWith(u"dental.financial_event");
        return JsonObject{{"id", id}, {"tenant_namespace", kTenant},
                          {"module_id", finance ? "dental.finance" : "dental.relationships"}, {"schema_name", schema}, {"schema_version", version}, {"scope_type", scopeType},
                          {"scope_id", scopeId}, {"patient_id", patient}, {"event_kind", kind},
                          {"payload", std::move(payload)}, {"created_at", stamp}, {"recorded_at", stamp},
                          {"actor_user_id", "user-1"}, {"actor_device_id", "DEVA1234"}};
    };
    const JsonObject snapshot = fr::snapshot();
    // The hash is taken over the canonical JSON of the snapshot that is sent, so it has to be
    // computed from the same object; a changed snapshot with an old hash would no longer match.
    const JsonObject estimate{{"estimate_id", "est-1"}, {"event_kind", "created"}, {"resource_id", "est-1"},
                              {"snapshot", snapshot}, {"snapshot_hash", SyncCanonicalJson::sha256Hex(JsonValue(snapshot))}};
    JsonObject created = resource("est-1", "dental.estimate_snapshot.v1", "created", 2, "patient", patient, estimate);
    // The first record of an estimate is its own root. The accepted record below names est-1 as
    // root, parent and reference.
    created.insert(QStringLiteral("root_resource_id"), "est-1");
    JsonObject accepted = resource("est-4", "dental.estimate_snapshot.v1", "accepted", 3, "patient", patient,
                                   JsonObject{{"estimate_id", "est-1"}, {"event_kind", "accepted"}, {"resource_id", "est-4"},
                                              {"snapshot", JsonValue()}, {"snapshot_hash", JsonValue()},
                                              {"acknowledgement", JsonValue()}, {"acknowledgement_withdrawal", JsonValue()}});
    accepted = fr::with(accepted, {{"root_resource_id", "est-1"}, {"parent_resource_id", "est-1"},
                                   {"reference_ids", JsonArray{"est-1"}}});
    // Amounts are whole paise, a hundred to the rupee, so 50000 is a deposit of 500 rupees. The
    // ledger id stands both in the payload and as the root of the record.
    const auto entry = [&](const char* id, const char* kind, std::int64_t paise) {
        JsonObject payload{{"financial_event_id", id}, {"ledger_id", "ledger-1"}, {"event_kind", kind}, {"currency", "INR"},
                           {"paise", paise}, {"reason", JsonValue()}, {"method", "cash"}, {"reference", JsonValue()},
                           {"estimate_id", "est-1"}, {"plan_id", JsonValue()}, {"bill_id", JsonValue()},
                           {"payment_id", JsonValue()}, {"prior_event_id", JsonValue()}, {"correction_of_id", JsonValue()},
                           {"reversal_of_id", JsonValue()}, {"source_references", JsonArray{}}};
        return fr::with(resource(id, "dental.financial_event.v1", kind, 1, "patient", patient, payload),
                        {{"root_resource_id", "ledger-1"}});
    };
    // Its links to fe-1 are complete in payload and envelope, so only the amount is left to object
    // to: 500 paise against the deposit's 50000.
    JsonObject reversal = entry("fe-2", "reversal", 500);
    reversal = fr::with(reversal, {{"payload", fr::with(reversal.value(QStringLiteral("payload")).toObject(),
                                                         {{"prior_event_id", "fe-1"}, {"reversal_of_id", "fe-1"}})},
                                   {"parent_resource_id", "fe-1"}, {"supersedes_id", "fe-1"}});
    // The id is made up of the relationship type and the two patients. The payload below repeats
    // all three, and they must agree with it.
    const QString household = QStringLiteral("guardian:P-12>P-7");
    const JsonObject relationship =
        resource("rel-1", "dental.patient_relationship_event.v1", "recorded", 1, "household", household,
                 JsonObject{{"event_id", "rel-1"}, {"relationship_id", household}, {"source_patient_id", patient},
                            {"target_patient_id", "P-7"}, {"relationship_type", "guardian"},
                            {"occurred_at", "2024-05-01T09:00:00.000Z"}});
    // The scope names the account fact-9 while the payload's fact_id is fact-1, so the record is
    // refused for its scope although its other fields are filled in.
    const JsonObject guarantor =
        resource("g-1", "dental.financial_guarantor_event.v1", "recorded", 1, "financial_account", "fact-9",
                 JsonObject{{"fact_id", "fact-1"}, {"patient_id", patient}, {"party_id", "P-7"}, {"role", "payer"},
                            {"status", "active"}, {"recorded_at", "2024-05-01T09:00:00.000Z"}, {"actor_id", "user-1"}});

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    // The deposit fe-1 and the estimate est-1 come before the records that refer to them. The
    // accepted estimate has correct links but a null acknowledgement, and that is what it is
    // refused for.
    const Row rows[] = {
        {created, "applied"},
        {accepted, "finance_estimate_acknowledgement_shape_invalid"},
        {entry("fe-1", "deposit_received", 50000), "applied"},
        {reversal, "financial_event_reversal_paise_invalid"},
        {relationship, "applied"},
        {guarantor, "patient_experience_financial_scope_invalid"},
        // A row this device cannot type: a kind the typed versions do not have.
        {fr::with(created, {{"id", "est-9"}, {"event_kind", "archived"}, {"schema_version", 3}}),
         "finance_estimate_requires_supported_envelope"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString id = row.document.value(QStringLiteral("id")).toString();
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(row.document);
        JsonObject payload;
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        // The offset of n microseconds keeps the records in table order by version, so a reversal
        // is newer than the deposit it names.
        const SyncVersion version(clock->now().micros() + ++n, 0, QStringLiteral("DEVA1234"));
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, QStringLiteral("DEVA1234"), id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version,
                                     QStringLiteral("DEVA1234"), 3, payload);
        const QString ref = QStringLiteral("fin-%1").arg(n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        const SyncApplyResult result = b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied) << id.toStdString() << " "
                                                                   << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << id.toStdString();
            EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE source_ref = '%1' AND error_code = "
                                              "'%2'")
                                   .arg(ref, QString::fromStdString(expected))),
                      1)
                << id.toStdString();
        }
    }
    // One record remains of each admitted sort, each with the kind it was sent with, and est-9 has
    // left nothing behind.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id || ':' || event_kind FROM clinical_resources ORDER BY id")),
              (QStringList{"est-1:created", "fe-1:deposit_received", "rel-1:recorded"}));
}

// Specialty event and screening records that a peer sends meet their families' checks in the
// apply path: an admitted record is stored, a refused one is quarantined with its code.
TEST_F(InboundApplyTest, DentalSpecialtyRecordsFromAPeerMeetTheirAdmission)
{
    const QString stamp = QStringLiteral("2024-05-01T09:30:00.000000Z");
    const auto resource = [&](const char* id, const char* module, const char* schema, const char* kind,
                              const char* scopeType, const QString& scopeId, JsonObject payload) {
        JsonObject doc{{"id", id}, {"tenant_namespace", kTenant}, {"module_id", module}, {"schema_name", schema},
                       {"schema_version", 1}, {"scope_type", scopeType}, {"scope_id", scopeId}, {"event_kind", kind},
                       {"payload", std::move(payload)}, {"created_at", stamp}, {"recorded_at", stamp},
                       {"actor_user_id", "user-1"}, {"actor_device_id", "DEVA1234"}};
        // Only a record in patient scope gets a patient id. The screening batches belong to the
        // clinic and go without one.
        if (QLatin1StringView(scopeType) == u"patient")
            doc.insert(QStringLiteral("patient_id"), scopeId);
        return doc;
    };
    const auto patientEvent = [&](const char* id, const char* module, const char* schema, JsonObject payload) {
        return resource(id, module, schema, "recorded", "patient", QStringLiteral("P1001"), std::move(payload));
    };
    const char* caseId = "3f2b8c1e-9d4a-4b7e-8c2d-1a2b3c4d5e6f";
    const JsonObject bonded{{"case_id", caseId}, {"type", "bonded"}, {"occurred_at", "2024-05-01T09:30:00.000Z"}};
    // The bonded event without details is admitted; the same fields under the type "plan" are
    // refused, so the type decides which details fit.
    JsonObject planWithout = bonded;
    planWithout.insert(QStringLiteral("type"), "plan");
    // The families name their discriminating field differently: type, state or stage. They also
    // name the case id differently, and a null idKey leaves it out, as the paediatric events need.
    const auto timed = [&](const char* idKey, const char* kindKey, const char* kind) {
        JsonObject o{{kindKey, kind}, {"occurred_at", "2024-05-01T09:30:00.000Z"}};
        if (idKey)
            o.insert(QString::fromLatin1(idKey), caseId);
        return o;
    };
    // The guardian given is P1001, the very patient the event is about, and nobody can be their
    // own guardian.
    JsonObject ownGuardian = timed(nullptr, "type", "assessment");
    ownGuardian.insert(QStringLiteral("guardian_patient_id"), "P1001");
    ownGuardian.insert(QStringLiteral("guardian_relationship"), "other");
    const JsonObject child{{"entry_id", "0b7e4f2a-1c3d-4e5f-9a6b-7c8d9e0f1a2b"}, {"state", "staged"}, {"age_years", 7},
                           {"decayed_teeth_seen", true}};
    const JsonObject batch{{"site", "School, Ward 4"}, {"screened_on", "2024-05-01"}, {"entries", JsonArray{child}}};
    // A screening entry with a display name would identify a child, so one such entry is enough to
    // have the whole batch refused.
    JsonObject namedChild = child;
    namedChild.insert(QStringLiteral("display_name"), "Asha");
    JsonObject namedBatch = batch;
    namedBatch.insert(QStringLiteral("entries"), JsonArray{namedChild});
    const JsonObject declined{{"batch_id", "batch-1"}, {"entry_id", "0b7e4f2a-1c3d-4e5f-9a6b-7c8d9e0f1a2b"},
                              {"state", "declined"}, {"occurred_at", stamp}};
    // "staged" is the state an entry has inside its batch, as in child above. An event reports
    // what became of the entry later, so the same state is refused here.
    JsonObject restaged = declined;
    restaged.insert(QStringLiteral("state"), "staged");
    const auto entryEvent = [&](const char* id, JsonObject payload) {
        JsonObject doc = resource(id, "dental.paediatric", "dental.screening_entry_event.v1", "recorded", "clinic",
                                  kTenant, std::move(payload));
        // An entry event is a child of its batch: parent and root both name batch-1, which comes
        // earlier in the table.
        doc.insert(QStringLiteral("parent_resource_id"), "batch-1");
        doc.insert(QStringLiteral("root_resource_id"), "batch-1");
        return doc;
    };

    struct Row {
        JsonObject document;
        const char* expected;  // the quarantine code, or "applied"
    };
    // The rows go in pairs, one admitted and one refused per family, and the two mostly differ in
    // a single value. A refusal thus points to the one rule it is meant for.
    const Row rows[] = {
        {patientEvent("ortho-1", "dental.orthodontic", "dental.orthodontic_event.v1", bonded), "applied"},
        {patientEvent("ortho-2", "dental.orthodontic", "dental.orthodontic_event.v1", planWithout),
         "orthodontic_appliance_misplaced"},
        {resource("batch-1", "dental.paediatric", "dental.screening_batch.v1", "recorded", "clinic", kTenant, batch),
         "applied"},
        {resource("batch-2", "dental.paediatric", "dental.screening_batch.v1", "recorded", "clinic", kTenant, namedBatch),
         "screening_batch_display_name_forbidden"},
        {entryEvent("entry-1", declined), "applied"},
        {entryEvent("entry-2", restaged), "screening_entry_state_invalid"},
        {patientEvent("surg-1", "dental.surgery_pathology", "dental.surgical_event.v1", timed("case_id", "type", "review")),
         "applied"},
        {patientEvent("surg-2", "dental.surgery_pathology", "dental.surgical_event.v1",
                      timed("case_id", "type", "anaesthesia")),
         "surgical_anaesthesia_misplaced"},
        {patientEvent("path-1", "dental.surgery_pathology", "dental.pathology_case_event.v1",
                      timed("case_id", "state", "dispatched")),
         "applied"},
        {patientEvent("path-2", "dental.surgery_pathology", "dental.pathology_case_event.v1",
                      timed("case_id", "state", "lost")),
         "pathology_state_invalid"},
        {patientEvent("paed-1", "dental.paediatric", "dental.paediatric_event.v1", timed(nullptr, "type", "trauma")),
         "applied"},
        {patientEvent("paed-2", "dental.paediatric", "dental.paediatric_event.v1", ownGuardian), "paediatric_guardian_is_patient"},
        {patientEvent("pros-1", "dental.prosthodontic", "dental.prosthodontic_event.v1",
                      timed("case_id", "stage", "delivered")),
         "applied"},
        {patientEvent("pros-2", "dental.prosthodontic", "dental.prosthodontic_event.v1",
                      timed("case_id", "stage", "planned")),
         "prosthodontic_kind_required"},
        {patientEvent("endo-1", "dental.endodontic", "dental.endodontic_event.v1", timed("treatment_id", "type", "access")),
         "applied"},
        {patientEvent("endo-2", "dental.endodontic", "dental.endodontic_event.v1",
                      timed("treatment_id", "type", "diagnosis")),
         "endodontic_tooth_required"},
        {patientEvent("impl-1", "dental.implant", "dental.implant_event.v1", timed("implant_id", "type", "removal")),
         "applied"},
        {patientEvent("impl-2", "dental.implant", "dental.implant_event.v1", timed("implant_id", "type", "placement")),
         "implant_tooth_required"},
        {patientEvent("lab-1", "dental.lab", "dental.lab_case_event.v1", timed("case_id", "state", "sent")), "applied"},
        {[&] {
             JsonObject d = patientEvent("lab-2", "dental.lab", "dental.lab_case_event.v1", timed("case_id", "state", "sent"));
             // Patient and scope are changed together so that they still agree with each other.
             // What remains wrong is the lower-case form of the id, and the refusal is for that
             // alone.
             d.insert(QStringLiteral("patient_id"), "p1001");
             d.insert(QStringLiteral("scope_id"), "p1001");
             return d;
         }(),
         "lab_case_patient_scope_invalid"},
    };
    int n = 0;
    for (const Row& row : rows) {
        const QString id = row.document.value(QStringLiteral("id")).toString();
        const SyncStoredRow stored = ClinicalResourceStorageCodec::storageRow(row.document);
        JsonObject payload;
        for (const QString& f : SyncPayloadContracts::upsertFieldsFor(SyncEntityType::clinicalResource, 3))
            payload.insert(f, stored.contains(f) ? stored.value(f).json() : JsonValue());
        const SyncVersion version(clock->now().micros() + ++n, 0, QStringLiteral("DEVA1234"));
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::upsert, QStringLiteral("DEVA1234"), id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::upsert, version,
                                     QStringLiteral("DEVA1234"), 3, payload);
        // Serves as the Drive file reference and, on a refusal, as the key under which the
        // quarantine row is looked up.
        const QString ref = QStringLiteral("s-%1").arg(n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        const SyncApplyResult result = b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
        const std::string expected = row.expected;
        if (expected == "applied") {
            EXPECT_EQ(result.outcome(), SyncApplyOutcome::applied) << id.toStdString() << " "
                                                                   << result.errorCode().value_or("-").toStdString();
        } else {
            EXPECT_EQ(result.errorCode().value_or(QStringLiteral("applied")).toStdString(), expected) << id.toStdString();
            EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE source_ref = '%1' AND error_code = "
                                              "'%2'")
                                   .arg(ref, QString::fromStdString(expected))),
                      1)
                << id.toStdString();
        }
    }
    // The expected ids are taken from the table itself, so a new row needs no second entry here.
    // They are sorted because rows() returns its result sorted.
    QStringList applied;
    for (const Row& row : rows)
        if (std::string(row.expected) == "applied")
            applied << row.document.value(QStringLiteral("id")).toString();
    applied.sort();
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id FROM clinical_resources")), applied);

    // A peer's delete carries the record's identity only, no graph ids: the tombstones of an
    // entry event (a child of its batch) and of a specialty event are admitted.
    for (const JsonObject& document : {entryEvent("entry-1", declined), patientEvent("lab-1", "dental.lab",
                                                                                      "dental.lab_case_event.v1",
                                                                                      timed("case_id", "state", "sent"))}) {
        const QString id = document.value(QStringLiteral("id")).toString();
        // Only identity fields are copied, so the tombstone of entry-1 lacks the batch ids that
        // its upsert carried. It must be admitted all the same.
        JsonObject identity;
        for (const QString& f : SyncPayloadContracts::clinicalResourceDeleteIdentityFields())
            identity.insert(f, document.value(f));
        identity.insert(QStringLiteral("deleted_at"), QStringLiteral("2024-05-02T00:00:00.000000Z"));
        // The version lies above all those of the loop, so the delete is newer than the stored
        // record and is not dismissed as stale.
        const SyncVersion version(clock->now().micros() + 1000 + ++n, 0, QStringLiteral("DEVA1234"));
        const SyncEventRecord record(SyncEventStore::eventIdFor(SyncAction::delete_, QStringLiteral("DEVA1234"), id,
                                                                SyncEntityType::clinicalResource, kTenant, version),
                                     SyncEntityType::clinicalResource, id, SyncAction::delete_, version,
                                     QStringLiteral("DEVA1234"), 3, identity);
        const QString ref = QStringLiteral("s-%1").arg(n);
        const auto prepared = adapter.prepareV2(context(SyncTransport::drive, std::nullopt, std::nullopt, ref),
                                                SyncEventCodec::encodeV2(record));
        const SyncApplyResult removed = b->applyAdapted(prepared, record, QStringLiteral("drive_event"), ref);
        EXPECT_EQ(removed.outcome(), SyncApplyOutcome::applied) << id.toStdString() << " "
                                                                << removed.errorCode().value_or("-").toStdString();
    }
    // Deleted records stay in the table with a deletion time, and only the two that were deleted
    // may have one.
    EXPECT_EQ(b->rows(QStringLiteral("SELECT id FROM clinical_resources WHERE deleted_at IS NOT NULL")),
              (QStringList{"entry-1", "lab-1"}));
}
