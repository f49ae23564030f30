// Two clinic devices, each with its own database, joined by the program's LAN composition on
// 127.0.0.1: what A commits is pushed to B and applied there; a device that was off catches up
// by exact reconciliation when it connects again; what a peer may not send is refused and
// quarantined under transport "lan".

#include "lan_test_device.h"
#include "app/clinical_sync_services.h"
#include "app/local_db_composition.h"
#include "runtime/json_writer.h"
#include "services/app_event_bus.h"
#include "services/clinical_search/clinical_search.h"
#include "services/clinical_search/clinical_search_results.h"
#include "services/lan/lan_file_transfer.h"
#include "services/lan/lan_history_acks.h"
#include "services/media/clinical_media_content_hash.h"
#include "services/lan/lan_sync_inbound.h"
#include "services/local_db/local_db_peer_reconciliation.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/lan/lan_sync_service.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_installer_registry.h"
#include "services/local_db/local_db_schema_adapter.h"
#include "services/local_db/local_db_inbound_apply.h"
#include "services/local_db/local_db_record_families.h"
#include "services/local_db/local_db_service.h"
#include "services/local_db/local_db_test_support.h"
#include "services/bills/bill_store.h"
#include "services/patients/patient_records.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "services/sync/sync_apply_engine.h"
#include "services/sync/sync_event_codec.h"
#include "services/sync/sync_event_record.h"
#include "services/sync/sync_event_store.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync_state_bootstrapper.h"
#include "services/transport/clinical_transport_authorization.h"
#include "platform/preferences.h"
#include "runtime/json_reader.h"
#include "services/clinical_data_root.h"
#include "storage/database.h"
#include "storage/database_factory.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace std::chrono_literals;

using namespace lantest;

namespace {

// Waits, with no deadline of its own, for a condition other threads reach, letting the app event
// bus deliver meanwhile; a wait that never ends is a hang ctest reports.
template <typename P>
void waitFor(P predicate)
{
    // The predicate is tried before any events are processed, so a condition that already holds
    // returns at once. It runs in the test's thread; a predicate that reads what a device recorded
    // takes that device's lock itself, so the caller must not be holding it.
    while (!predicate()) {
        QCoreApplication::processEvents();
        // The pause leaves the processor to the threads whose work is being waited for; without it
        // the loop would spin.
        std::this_thread::sleep_for(2ms);
    }
}


// Two devices with separate folders under one temporary directory, sharing one clock and one
// transport authorization. SetUp builds them and gives them a roster but starts neither: a test
// may change the roster first and then call connect(), or leave the network out altogether and use
// DirectLink.
class LanDataSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before the devices exist; GoogleTest then skips the
        // test body but still runs TearDown, which is why TearDown checks both pointers.
        ASSERT_TRUE(dir.isValid());
        // The clock is set before the authorization is activated, because the authorization was
        // built on this clock. No test in this file moves it afterwards.
        clock->set(Instant::fromUtc(2024, 5, 1, 10, 0, 0));
        authorization.activateStrict(300s, 1, {});
        a = std::make_unique<Device>(dir.path() + QStringLiteral("/a"),
                                     Identity{QStringLiteral("1a000000-0000-4000-8000-00000000000a"), QStringLiteral("DEVA1234")},
                                     clock);
        b = std::make_unique<Device>(dir.path() + QStringLiteral("/b"),
                                     Identity{QStringLiteral("2b000000-0000-4000-8000-00000000000b"), QStringLiteral("DEVB5678")},
                                     clock);
        // Both devices must exist by now, since the roster is made of what each one says of itself
        // as a peer.
        rosterBoth(/*aIsAdmin=*/true, 1);
    }
    void TearDown() override
    {
        // Both devices are stopped before either is destroyed, so neither is torn down while the
        // other still runs a session with it.
        if (a)
            a->stop();
        if (b)
            b->stop();
        b.reset();
        a.reset();
    }

    // Gives both devices the same peer list under the same revision. B is an administrator in each
    // list; A's standing is the caller's choice. Revisions go up from call to call: SetUp uses 1,
    // and the bill test goes on with 2 and 3.
    void rosterBoth(bool aIsAdmin, std::int64_t revision)
    {
        const QList<SyncAdmissionPeer> peers{a->asPeer(aIsAdmin), b->asPeer(true)};
        a->adopt(peers, revision);
        b->adopt(peers, revision);
    }

    // Both started, A dialling B, and each side's first reconciliation pass heard.
    void connect()
    {
        // A device that is already running is left alone, so connect() serves for the first
        // connection and for later ones: after b->stop() it starts B again and only dials from A.
        if (!a->sync)
            a->start(authorization);
        if (!b->sync)
            b->start(authorization);
        // Taken before dialling, so that on a reconnection a status from an earlier session
        // doesn't end the wait below. If B has heard one status already, the wait asks for a
        // second.
        const auto heardBefore = b->statusesHeard().size();
        // The port is asked of B's running service, so B has to be started before A can dial.
        a->lan().connectTo(QHostAddress::LocalHost, b->lan().sessionPort());
        // Each side counts its own sessions, and one can have the session before the other does; a
        // test may send from either side, so both counts are awaited.
        waitFor([&] { return a->peers() == 1 && b->peers() == 1; });
        // A new status on B means a history pass has reported its end to B. What a test commits
        // after this is expected to travel as a push.
        waitFor([&] { return b->statusesHeard().size() > heardBefore; });
    }

    // Gives one number for each SYNC_EVENT_BATCH, in the order the messages were recorded, and
    // passes over every other type. A history of 250 events in pages of a hundred gives {100, 100,
    // 50}.
    static QList<int> pageSizes(const QList<JsonObject>& messages)
    {
        QList<int> sizes;
        for (const JsonObject& m : messages)
            if (m.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_EVENT_BATCH"))
                sizes.append(int(m.value(QStringLiteral("sync_batch_v2")).toObject().value(QStringLiteral("events")).toArray().size()));
        return sizes;
    }

    // Commits through the device's own patient service, as the program would, so the row comes
    // with its outbox event. The patient number returned is also the entity id of that event.
    QString createPatient(Device& d, const QString& name, const QString& mobile)
    {
        return d.service->patients().createPatient(SyncStoredRow{{QStringLiteral("patient_name"), name},
                                                                  {QStringLiteral("mobile_number"), mobile}});
    }

    // Members are destroyed in reverse order of declaration, so the devices go before the
    // authorization, the clock and the folder that holds their databases. Keep the directory first
    // and the devices last.
    QTemporaryDir dir;
    std::shared_ptr<SettableClock> clock = std::make_shared<SettableClock>();
    // Holds on to the clock declared above it, so it has to stay below that line.
    ClinicalTransportAuthorization authorization{*clock};
    std::unique_ptr<Device> a;
    std::unique_ptr<Device> b;
};

TEST_F(LanDataSyncTest, APatientRegisteredOnOneDeviceIsFoundInTheOthersSearch)
{
    connect();
    const QString number = createPatient(*a, QStringLiteral("Meera Iyer"), QStringLiteral("9812345670"));
    ASSERT_FALSE(number.isEmpty());
    // Waiting on the search itself, not on the patients table, covers the whole way: the event has
    // arrived, its row is applied and the name can be found.
    waitFor([&] { return !ClinicalSearch::query(*b->db(), QStringLiteral("Meera")).hits.isEmpty(); });
    EXPECT_EQ(ClinicalSearch::query(*b->db(), QStringLiteral("Meera")).hits.first().patientId, number);
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
    // It came as a pushed SYNC_EVENT, not only through a reconciliation page.
    bool pushed = false;
    // B's record also holds the messages of the first pass, so both the type and the entity id are
    // compared; a SYNC_EVENT about something else doesn't count.
    for (const JsonObject& m : b->messages())
        pushed = pushed || (m.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_EVENT")
                            && m.value(QStringLiteral("sync_event_v2")).toObject().value(QStringLiteral("entity_id")).toString() == number);
    EXPECT_TRUE(pushed);
}

TEST_F(LanDataSyncTest, ADeviceThatWasOffCatchesUpInPagesOfAHundredThenAStatus)
{
    connect();
    b->stop();
    // A must have noticed that B is gone before it commits anything, or the first patients could
    // still go out over the ending session and the page sizes checked below would no longer be
    // exact.
    waitFor([&] { return a->peers() == 0; });
    const qsizetype before = a->outboxEvents().size();
    // The index is added to an eight-digit base, so the mobile numbers stay ten digits long and
    // differ from one another: 9810000000 for the first patient, 9810000249 for the last.
    for (int i = 0; i < 250; ++i)
        createPatient(*a, QStringLiteral("Catchup Patient %1").arg(i), QStringLiteral("98%1").arg(10000000 + i));
    const qsizetype committed = a->outboxEvents().size() - before;
    // One event per patient is what the expected pages rest on. If registering a patient came to
    // write a second event, this would fail here instead of in the less telling page comparison.
    ASSERT_EQ(committed, 250);

    {
        // Cleared while B is stopped, so what is recorded from here on belongs to the second
        // connection. The lock is the one that guards these lists wherever they are used.
        std::lock_guard lock(b->mutex);
        b->received.clear();
        b->historyStatuses.clear();
    }
    connect();
    // Looks for a status that names A as the peer, since the checks below are about A's history
    // and connect() accepts any new status.
    waitFor([&] {
        for (const JsonObject& s : b->statusesHeard())
            if (s.value(QStringLiteral("peer_device_id")).toString() == a->identity.localId)
                return true;
        return false;
    });
    // 250 missed events fill two pages of 100 and leave 50 for the third. A fourth page, or an
    // event sent twice, would change the list.
    EXPECT_EQ(pageSizes(b->messages()), (QList<int>{100, 100, 50}));
    const JsonObject status = b->statusesHeard().last();
    EXPECT_EQ(status.value(QStringLiteral("status")).toString(), QStringLiteral("complete"));
    EXPECT_EQ(status.value(QStringLiteral("exact_envelope_unavailable")).toInteger(), 0);
    // The pages come before the status, and every patient of A is on B.
    const QList<JsonObject> seen = b->messages();
    // lastPage ends at the last batch and statusAt stays at the first status; -1 stands for none
    // seen. With the three pages already checked, a missing status leaves statusAt at -1 and fails
    // the comparison, as does a status that comes between pages.
    qsizetype lastPage = -1;
    qsizetype statusAt = -1;
    for (qsizetype i = 0; i < seen.size(); ++i) {
        const QString type = seen[i].value(QStringLiteral("type")).toString();
        if (type == QLatin1String("SYNC_EVENT_BATCH"))
            lastPage = i;
        else if (type == QLatin1String("SYNC_HISTORY_STATUS") && statusAt < 0)
            statusAt = i;
    }
    EXPECT_GT(statusAt, lastPage);
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE 'Catchup%'")) == 250; });
    // Number and name are joined into one string per row, so this also shows that B kept the
    // patient numbers A gave out and did not assign its own.
    EXPECT_EQ(a->column(QStringLiteral("SELECT patient_number || patient_name FROM patients ORDER BY patient_number")),
              b->column(QStringLiteral("SELECT patient_number || patient_name FROM patients ORDER BY patient_number")));
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
}

TEST_F(LanDataSyncTest, WhatAPeerMayNotSendIsQuarantinedUnderLanAndNothingIsApplied)
{
    connect();
    const QString number = createPatient(*a, QStringLiteral("Ravi Kumar"), QStringLiteral("9811111111"));
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM patients")) == 1; });
    const SyncEventRecord original = a->outboxEvents().last();
    // Counts rows by both transport and code, so a refusal recorded under another transport would
    // not be found.
    const auto quarantined = [&](const QString& code) {
        return b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE transport = 'lan' AND error_code = '") + code
                        + u'\'');
    };

    // An event that names another device as its source, sent over A's session.
    const SyncVersion forged(original.version().physicalMicros() + 1000, 0, QStringLiteral("DEVC9012"));
    JsonObject forgedPayload = original.payload();
    forgedPayload.insert(QStringLiteral("patient_name"), JsonValue(QStringLiteral("Forged Name")));
    // The id is computed from the forged source and version, so the event agrees with itself. What
    // is left to object to is that it names DEVC9012 while the session belongs to A.
    const SyncEventRecord other(SyncEventStore::eventIdFor(SyncAction::upsert, forged.sourceDeviceId(), number,
                                                           SyncEntityType::patient, kTenant, forged),
                                SyncEntityType::patient, number, SyncAction::upsert, forged, forged.sourceDeviceId(), 3,
                                forgedPayload);
    ASSERT_EQ(a->lan().sendToConnectedPeers(SyncPeerBatchCodec::encodeEventV2(other)), 1);
    // Waits for a row of any code and checks the code afterwards. A refusal for another reason
    // then fails with the code printed, where a wait on the expected code would never end.
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")) == 1; });
    EXPECT_EQ(quarantined(QStringLiteral("source_auth_mismatch")), 1)
        << b->column(QStringLiteral("SELECT error_code FROM sync_quarantine")).join(u',').toStdString();

    // A batch of 101 events is refused whole.
    JsonArray events;
    // The same valid event 101 times, one more than the hundred a history page carries, so the
    // size of the batch is what stands out, not its contents.
    for (int i = 0; i < 101; ++i)
        events.append(JsonValue(SyncEventCodec::encodeV2(original)));
    const JsonObject oversized{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_EVENT_BATCH"))},
                               {QStringLiteral("event_type"), JsonValue(QStringLiteral("sync_v2_only"))},
                               {QStringLiteral("payload"), JsonValue(JsonObject())},
                               {QStringLiteral("sync_batch_v2"),
                                JsonValue(JsonObject{{QStringLiteral("schema_version"), JsonValue(qint64(2))},
                                                     {QStringLiteral("events"), JsonValue(events)}})}};
    ASSERT_EQ(a->lan().sendToConnectedPeers(oversized), 1);
    // One more row, not 101: the batch is recorded as a single refusal and its events are not
    // judged one by one.
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")) == 2; });

    // A canonical SYNC_EVENT with a member too many.
    JsonObject extra = SyncPeerBatchCodec::encodeEventV2(original);
    extra.insert(QStringLiteral("note"), JsonValue(QStringLiteral("x")));
    ASSERT_EQ(a->lan().sendToConnectedPeers(extra), 1);
    // Waits for exactly one row with this code, so it also needs the two refusals before it to
    // have been recorded under other codes.
    waitFor([&] { return quarantined(QStringLiteral("invalid_v2_envelope")) == 1; });

    // The genuine patient stands alone and under its own name: the forged upsert neither renamed
    // the row nor added one.
    EXPECT_EQ(b->column(QStringLiteral("SELECT patient_name FROM patients")), QStringList{QStringLiteral("Ravi Kumar")});
}

TEST_F(LanDataSyncTest, ABillChangeFromAStaffDeviceIsQuarantinedAndFromAnAdministratorApplied)
{
    // Done before connect(), so the session starts with A already a staff device. Revision 2
    // follows the 1 that SetUp adopted.
    rosterBoth(/*aIsAdmin=*/false, 2);
    connect();
    const QString patient = createPatient(*a, QStringLiteral("Anita Rao"), QStringLiteral("9822222222"));
    const JsonObject bill{{QStringLiteral("id"), JsonValue(QStringLiteral("bill-1"))},
                          {QStringLiteral("invoiceNo"), JsonValue(QStringLiteral("INV-1"))},
                          {QStringLiteral("patientId"), JsonValue(patient)},
                          {QStringLiteral("patientName"), JsonValue(QStringLiteral("Anita Rao"))},
                          {QStringLiteral("patientPhone"), JsonValue(QStringLiteral("9822222222"))},
                          {QStringLiteral("amount"), JsonValue(500.0)},
                          {QStringLiteral("description"), JsonValue(QStringLiteral("Consultation"))},
                          {QStringLiteral("type"), JsonValue(qint64(1))},
                          {QStringLiteral("date"), JsonValue(QStringLiteral("2024-05-01T10:00:00.000"))},
                          {QStringLiteral("paymentMode"), JsonValue(QStringLiteral("Cash"))},
                          {QStringLiteral("status"), JsonValue(QStringLiteral("Pending"))},
                          {QStringLiteral("createdBy"), JsonValue(QStringLiteral("Front desk"))},
                          {QStringLiteral("services"), JsonValue(QStringLiteral("{\"Consultation\":500.0}"))}};
    // A's own store takes the bill and writes the outbox event; nothing is sent by hand here, so
    // this is the ordinary path a new bill takes.
    a->service->records().bills().saveBill(bill);
    // A new bill from a staff device is allowed.
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE id = 'bill-1'")) == 1; });

    // A change to it is not.
    SyncEventRecord created = a->outboxEvents().last();
    // The event is used below as the model for two changes, so the test stops here if the last
    // thing A committed was not the bill.
    ASSERT_EQ(created.entityType(), SyncEntityType::bill);
    // Later than the creation and written under A's own id, so neither its age nor its source is a
    // reason to refuse it; what remains is whether A may change a bill.
    const SyncVersion later(created.version().physicalMicros() + 1000, 0, a->identity.localId);
    JsonObject changedPayload = created.payload();
    changedPayload.insert(QStringLiteral("amount"), JsonValue(50.0));
    // The payload is the same at each call and only the version differs. As the version goes into
    // the event id, the second change is a new event and not a repeat of the quarantined one.
    const auto change = [&](const SyncVersion& v) {
        return SyncEventRecord(SyncEventStore::eventIdFor(SyncAction::upsert, v.sourceDeviceId(), QStringLiteral("bill-1"),
                                                          SyncEntityType::bill, kTenant, v),
                               SyncEntityType::bill, QStringLiteral("bill-1"), SyncAction::upsert, v, v.sourceDeviceId(), 3,
                               changedPayload);
    };
    ASSERT_EQ(a->lan().sendToConnectedPeers(SyncPeerBatchCodec::encodeEventV2(change(later))), 1);
    waitFor([&] {
        return b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE transport = 'lan' AND error_code = "
                                       "'bill_authority_denied'")) == 1;
    });
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE id = 'bill-1' AND amount = 500")), 1);

    // Once the roster makes A an administrator, its change applies.
    rosterBoth(/*aIsAdmin=*/true, 3);
    // Adopting the new roster ends the running session. Without this wait, connect() could find
    // the old session still counted on both sides and go on before the new one is up.
    waitFor([&] { return a->peers() == 0 || b->peers() == 0; });
    connect();
    // Later again than the refused change, so the amount of 50 found below can come from this
    // event and needs nothing from the quarantined one.
    const SyncVersion latest(later.physicalMicros() + 1000, 0, a->identity.localId);
    ASSERT_EQ(a->lan().sendToConnectedPeers(SyncPeerBatchCodec::encodeEventV2(change(latest))), 1);
    waitFor([&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM bills WHERE id = 'bill-1' AND amount = 50")) == 1; });
}

TEST_F(LanDataSyncTest, ControlMessagesReachTheirHandlers)
{
    connect();
    // A pulse goes to Drive's handler.
    EXPECT_EQ(a->sync->p2p().broadcastUpdate(QStringLiteral("sync_pulse"),
                                             JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p-1"))},
                                                        {QStringLiteral("reason"), JsonValue(QStringLiteral("manual_sync"))}}),
              1);
    waitFor([&] {
        std::lock_guard lock(b->mutex);
        return !b->pulses.isEmpty();
    });
    EXPECT_EQ(b->pulses.first().value(QStringLiteral("pulse_id")).toString(), QStringLiteral("p-1"));

    // Another device's Drive account, announced by A, changes nothing.
    const auto account = [](const QString& device, const QString& email) {
        return JsonObject{{QStringLiteral("id"), JsonValue(QStringLiteral("drive-account-") + device + QStringLiteral("-t1"))},
                          {QStringLiteral("device_id"), JsonValue(device)},
                          {QStringLiteral("device_name"), JsonValue(QStringLiteral("Front desk"))},
                          {QStringLiteral("old_email"), JsonValue(QString())},
                          {QStringLiteral("new_email"), JsonValue(email)},
                          {QStringLiteral("updated_at"), JsonValue(QStringLiteral("2024-05-01T10:00:00.000Z"))}};
    };
    // Sent ahead of A's own announcement. By the time B has handled A's, it has been through this
    // one too, so one event and one row show that it left nothing behind.
    a->sync->p2p().broadcastUpdate(QStringLiteral("drive_account_changed"), account(QStringLiteral("DEVC9012"), "x@y.in"));
    // A's own announcement updates its row and is announced on B.
    a->sync->p2p().broadcastUpdate(QStringLiteral("drive_account_changed"), account(a->identity.localId, "Doc@Clinic.in"));
    waitFor([&] { return b->driveAccountEvents.load() == 1; });
    EXPECT_EQ(b->column(QStringLiteral("SELECT device_id || ' ' || google_drive_account_email FROM authorized_devices")),
              QStringList{a->identity.localId + QStringLiteral(" doc@clinic.in")});

    // A payload that is not a map is quarantined; a device list is dropped.
    a->lan().sendToConnectedPeers(JsonObject{{QStringLiteral("type"), JsonValue(QStringLiteral("SYNC_EVENT"))},
                                             {QStringLiteral("event_type"), JsonValue(QStringLiteral("drive_account_changed"))},
                                             {QStringLiteral("payload"), JsonValue(QStringLiteral("not a map"))},
                                             {QStringLiteral("timestamp"), JsonValue(QStringLiteral("2024-05-01T10:00:00"))}});
    a->sync->p2p().broadcastUpdate(QStringLiteral("device_list_update"), JsonObject{{QStringLiteral("devices"), JsonValue(JsonArray{})}});
    waitFor([&] {
        return b->count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine WHERE error_code = 'invalid_legacy_payload'")) == 1;
    });
    EXPECT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM authorized_devices")), 1);
}

TEST_F(LanDataSyncTest, MediaMessagesReachTheMediaHandlerOneAtATimeInTheOrderTheyCame)
{
    connect();
    // Builds a message from its type and members, so that what B's handler receives can be
    // compared whole with what was sent.
    const auto message = [](const char* type, std::initializer_list<std::pair<QString, JsonValue>> members) {
        JsonObject m{{QStringLiteral("type"), JsonValue(QString::fromLatin1(type))}};
        for (const auto& [key, value] : members)
            m.insert(key, value);
        return m;
    };
    const QString path = QStringLiteral("patients/P-1/profile.jpg");
    const JsonObject request = message("MEDIA_REQUEST", {{QStringLiteral("path"), JsonValue(path)}});
    // A whole photo of 1 MiB, more than a batch may carry.
    const JsonObject photo = message("MEDIA_SYNC", {{QStringLiteral("path"), JsonValue(path)},
                                                    {QStringLiteral("data"), JsonValue(QString::fromLatin1(
                                                                                 QByteArray(1024 * 1024, '\xd8').toBase64()))}});
    // Four messages, of which three are for the media handler. FILE_AVAILABLE stands between them,
    // so a handler that took it would show both in the count and in the position of the last
    // request.
    for (const JsonObject& m : {request, photo, message("FILE_AVAILABLE", {{QStringLiteral("path"), JsonValue(path)}}),
                                message("MEDIA_REQUEST", {{QStringLiteral("path"), JsonValue(QStringLiteral("clinic_local.db"))}})})
        ASSERT_EQ(a->lan().sendToConnectedPeers(m), 1);
    // The pulse is handled after everything sent before it.
    ASSERT_EQ(a->sync->p2p().broadcastUpdate(QStringLiteral("sync_pulse"),
                                             JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p-end"))}}),
              1);
    waitFor([&] {
        std::lock_guard lock(b->mutex);
        return !b->pulses.isEmpty();
    });
    // Taken after the wait, whose predicate locks the same mutex, and kept to the end while the
    // list is read.
    std::lock_guard lock(b->mutex);
    // Both media messages as they were sent (what a path may be served is the handler's to
    // decide); the tokened file messages are not taken.
    ASSERT_EQ(b->media.size(), 3);
    EXPECT_EQ(b->media[0], request);
    EXPECT_EQ(b->media[1], photo);
    EXPECT_EQ(b->media[2].value(QStringLiteral("path")).toString(), QStringLiteral("clinic_local.db"));
}

// A's passes to B delivered in this thread, as the LAN service delivers them (B handles each
// message in order, its answer goes back to A), with a page lost or B's database away when asked.
struct DirectLink {
    // Keeps references to both devices, so they must outlive the link. The sender needs no running
    // LAN service, as the messages go straight to the receiver's inbound handler.
    DirectLink(Device& sender, Device& receiver) : from(sender), to(receiver) {}

    Device& from;
    Device& to;
    LanHistoryAcks acks;
    // Built from the receiver's service and roster, so it has to be declared after the reference
    // it reads them from.
    LanSyncInbound inbound{*to.service, to.roster};
    int dropBatchNumber = 0;  // 1-based; 0: none lost
    // Counts the batches of the current pass, a dropped one included; pass() sets it back to 0, so
    // dropBatchNumber counts from the start of each pass.
    int batches = 0;

    // Runs one whole pass. The reconciliation reads the sender's history and hands its pages to
    // deliver, which gives them to the receiver's inbound handler; the receiver's answer goes
    // through reply into acks, where confirm looks for it. The result therefore depends on what
    // the receiver said it applied, not on what was sent.
    SyncPeerReconciliationStatus pass()
    {
        batches = 0;
        // Any status other than "applied" is passed on as a refusal. The pass id goes with it, so
        // an answer is matched to the pass it belongs to.
        const auto reply = [this](const JsonObject& answer) {
            acks.deliver(to.identity.localId, answer.value(QStringLiteral("pass_id")).toString(),
                         answer.value(QStringLiteral("status")).toString() == QLatin1String("applied"));
            return true;
        };
        const LanHistoryAcks::Sender deliver = [this, reply](const JsonObject& message) {
            // The counter stands after the type check, so other messages don't move it. With
            // dropBatchNumber at 0 nothing matches, because the first batch already counts as 1.
            if (message.value(QStringLiteral("type")).toString() == QLatin1String("SYNC_EVENT_BATCH")
                && ++batches == dropBatchNumber)
                return true;  // the socket took the bytes; they never arrived
            // There is no socket to report a size, so the message is written out to learn how many
            // bytes it would have taken.
            const QByteArray bytes = JsonWriter::write(JsonValue(message));
            inbound.handle(from.identity.localId, message, bytes.size(), [] { return true; }, reply);
            return true;
        };
        // Wraps deliver so that the events in the pages are counted as they go out. The
        // confirmation is sent through the plain deliver and adds nothing to that count.
        const LanHistoryAcks::CountingSender pages = LanHistoryAcks::counting(deliver);
        const auto events = pages.events;
        // The count is read when confirm runs, not when the lambda is made; at this point no page
        // has gone out and it would still be that of an empty pass.
        const auto confirm = [this, deliver, events] { return acks.confirm(to.identity.localId, deliver, {}, events->load()); };
        return LocalDbPeerReconciliation(*from.service)
            .reconcileWithPeer(to.identity.localId, [] { return true; }, pages.send, confirm)
            .status;
    }
};

// B holds patients it applied from A beside its own; its pass to C, a device that joins later,
// carries only B's own: C admits an event only from the device that wrote it, so a relayed one
// would be refused ("source_auth_mismatch") and fill C's quarantine. A's own pass brings the rest.
TEST_F(LanDataSyncTest, AHistoryPassCarriesOnlyTheSendersOwnEvents)
{
    for (int i = 0; i < 5; ++i)
        createPatient(*a, QStringLiteral("From A %1").arg(i), QStringLiteral("96%1").arg(10000000 + i));
    // B now holds five patients that came from A, which is what a pass that relayed foreign events
    // would wrongly carry on to C.
    EXPECT_EQ(DirectLink(*a, *b).pass(), SyncPeerReconciliationStatus::complete);
    ASSERT_EQ(b->count(QStringLiteral("SELECT COUNT(*) FROM patients")), 5);
    for (int i = 0; i < 3; ++i)
        createPatient(*b, QStringLiteral("From B %1").arg(i), QStringLiteral("95%1").arg(10000000 + i));

    Device c(dir.path() + QStringLiteral("/c"),
             Identity{QStringLiteral("3c000000-0000-4000-8000-00000000000c"), QStringLiteral("DEVC9012")}, clock);
    const QList<SyncAdmissionPeer> peers{a->asPeer(true), b->asPeer(true), c.asPeer(true)};
    // C alone adopts the roster that lists it, as C is the receiver in both passes below and
    // judges them by its own roster.
    c.adopt(peers, 1);
    DirectLink fromB(*b, c);
    EXPECT_EQ(fromB.pass(), SyncPeerReconciliationStatus::complete);
    // Three events of its own fit in one page.
    EXPECT_EQ(fromB.batches, 1);
    EXPECT_EQ(c.count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
    EXPECT_EQ(c.column(QStringLiteral("SELECT patient_name FROM patients ORDER BY patient_name")),
              (QStringList{"From B 0", "From B 1", "From B 2"}));
    EXPECT_EQ(DirectLink(*a, c).pass(), SyncPeerReconciliationStatus::complete);
    // Five from A and the three it already had from B make eight, each brought by the device that
    // wrote it.
    EXPECT_EQ(c.count(QStringLiteral("SELECT COUNT(*) FROM patients")), 8);
    EXPECT_EQ(c.count(QStringLiteral("SELECT COUNT(*) FROM sync_quarantine")), 0);
}

TEST_F(LanDataSyncTest, APeersProgressMovesOnOnlyOverWhatItConfirmedApplying)
{
    // 150 events take two pages, 100 and 50, so there is a second page to lose.
    for (int i = 0; i < 150; ++i)
        createPatient(*a, QStringLiteral("Progress Patient %1").arg(i), QStringLiteral("97%1").arg(10000000 + i));
    const auto onB = [&] { return b->count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE 'Progress%'")); };

    {
        // The second page is lost once: the pass is not complete, and the next one brings the rest.
        DirectLink link(*a, *b);
        link.dropBatchNumber = 2;
        // The sender was told that the lost page went out, so it can learn of the loss only from
        // what B confirms.
        EXPECT_EQ(link.pass(), SyncPeerReconciliationStatus::interrupted);
        EXPECT_GT(onB(), 0);
        EXPECT_LT(onB(), 150);
        link.dropBatchNumber = 0;
        EXPECT_EQ(link.pass(), SyncPeerReconciliationStatus::complete);
        EXPECT_EQ(onB(), 150);
        // Known now: the next pass sends nothing and is complete.
        EXPECT_EQ(link.pass(), SyncPeerReconciliationStatus::complete);
        // Nothing is left to send, yet the pass still counts as complete: an empty pass is a
        // success, not an interruption.
        EXPECT_EQ(link.batches, 0);
    }

    // C, a new device, cannot apply its first pass at all: nothing moves on for it.
    Device c(dir.path() + QStringLiteral("/c"),
             Identity{QStringLiteral("3c000000-0000-4000-8000-00000000000c"), QStringLiteral("DEVC9012")}, clock);
    c.adopt({a->asPeer(true), b->asPeer(true), c.asPeer(true)}, 1);
    const auto onC = [&] { return c.count(QStringLiteral("SELECT COUNT(*) FROM patients WHERE patient_name LIKE 'Progress%'")); };
    DirectLink link(*a, c);
    const auto database = c.service->database();
    // With no database bound C can take in the pages but cannot apply them. The pointer is kept
    // aside so the same database can be bound again.
    c.service->bindDatabase(nullptr);
    EXPECT_EQ(link.pass(), SyncPeerReconciliationStatus::interrupted);
    c.service->bindDatabase(database);
    EXPECT_EQ(onC(), 0);
    EXPECT_EQ(link.pass(), SyncPeerReconciliationStatus::complete);
    EXPECT_EQ(onC(), 150);
    // At least two batches, as 150 events don't fit in one: the pages C could not apply are sent
    // again from the first. Had progress moved on during the failed pass, some would be missing
    // here.
    EXPECT_GE(link.batches, 2);
}

}  // namespace

namespace {

// Waits for a condition other threads reach, letting queued work run; false at the deadline.
template <typename P>
bool waitUntil(P predicate, std::chrono::milliseconds limit = 30s)
{
    // Uses the steady clock, since the devices' own clock stands still unless a test sets it and a
    // deadline on it would never come.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The media side of one device as the file transfer sees it: files it may serve, paths it
// wants, what it received.
struct FakeMedia {
    // Guards everything below, as the transfer may call from other threads while a test reads or
    // adds files.
    std::mutex mutex;
    QHash<QString, QByteArray> servable;
    QSet<QString> wanted;
    QHash<QString, QByteArray> received;
    int receipts = 0;

    LanFileTransfer::Media media()
    {
        LanFileTransfer::Media m;
        // An empty result is how a path that may not be served is told apart from a file with no
        // bytes in it.
        m.readServable = [this](const QString& path) -> std::optional<SecureBuffer> {
            std::lock_guard lock(mutex);
            if (!servable.contains(path))
                return std::nullopt;
            return SecureBuffer(QByteArrayView(servable.value(path)));
        };
        // Once a file has been received it is no longer wanted, so a second offer of the same path
        // is not fetched again.
        m.wants = [this](const QString& path, const QString&) {
            std::lock_guard lock(mutex);
            return wanted.contains(path) && !received.contains(path);
        };
        m.receive = [this](const QString& path, const QString&, const SecureBuffer& plain) {
            std::lock_guard lock(mutex);
            // Counts calls, not paths: a file delivered twice would leave one entry in received
            // but two receipts, which is what the tests check for.
            ++receipts;
            received.insert(path, plain.toByteArray());
            return true;
        };
        m.present = [this](const QString& path) {
            std::lock_guard lock(mutex);
            return received.contains(path);
        };
        m.contentHash = [](QByteArrayView bytes) { return clinicalMediaContentHash(bytes); };
        return m;
    }
    QByteArray got(const QString& path)
    {
        // Gives empty bytes for a path not received yet, so waiting until it equals the expected
        // photo also covers its arrival.
        std::lock_guard lock(mutex);
        return received.value(path);
    }
};

// Content that is the same on every run, so a received file can be compared byte for byte: the
// first values are 17, 148 and 23 (279 less 256).
QByteArray photoBytes(qsizetype size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 131 + 17) % 256);
    return b;
}

}  // namespace

TEST_F(LanDataSyncTest, APhotoReachesTheOtherDeviceInSealedChunksAndAMissingOneIsAskedFor)
{
    connect();
    FakeMedia onA;
    FakeMedia onB;
    // The file transfer belongs to the running sync object, so this has to come after connect()
    // has started both devices.
    a->sync->configureFileMedia(onA.media());
    b->sync->configureFileMedia(onB.media());
    const QString photo = QStringLiteral("patients/P-1/photos/xray.jpg");
    const QByteArray bytes = photoBytes(12 * 1024 * 1024);
    onA.servable.insert(photo, bytes);
    onB.wanted.insert(photo);

    a->sync->p2p().offerFileData(photo, clinicalMediaContentHash(bytes));
    ASSERT_TRUE(waitUntil([&] { return onB.got(photo) == bytes; }));
    QList<qint64> chunkIndexes;
    for (const JsonObject& m : b->messages())
        if (m.value(QStringLiteral("type")).toString() == QLatin1String("FILE_CHUNK"))
            chunkIndexes.append(m.value(QStringLiteral("index")).toInteger());
    // 12 MiB in chunks of 1 MiB gives indexes 0 to 11, each once and in order.
    EXPECT_EQ(chunkIndexes, (QList<qint64>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));  // 1 MiB each

    // B misses another photo: its request reaches A, which has it, and B fetches it.
    const QString second = QStringLiteral("patients/P-1/photos/smile.jpg");
    const QByteArray secondBytes = photoBytes(70'000);
    {
        // From here on the transfers are running and may be reading these maps, so additions are
        // made under the lock.
        std::lock_guard lock(onA.mutex);
        onA.servable.insert(second, secondBytes);
    }
    {
        std::lock_guard lock(onB.mutex);
        onB.wanted.insert(second);
    }
    b->sync->p2p().requestFileFromPeers(second);
    ASSERT_TRUE(waitUntil([&] { return onB.got(second) == secondBytes; }));
    // The request closes once the file is stored, on B's network thread just after the store.
    EXPECT_TRUE(waitUntil([&] { return b->sync->files()->openRequests() == 0; }));

    // What A may not serve is not offered, however it is named.
    const auto offersHeard = [&] {
        int n = 0;
        for (const JsonObject& m : b->messages())
            n += m.value(QStringLiteral("type")).toString() == QLatin1String("FILE_AVAILABLE");
        return n;
    };
    // Taken after both photos are stored, so their offers are already counted and any further one
    // would be an answer to the requests below.
    const int before = offersHeard();
    for (const QString& path : {QStringLiteral("patients/P-9/unknown.jpg"), QStringLiteral("../x"),
                                QStringLiteral("clinic_local.db")}) {
        std::lock_guard lock(onB.mutex);
        // B is made to want these paths as well, so a missing transfer cannot be explained by B
        // simply not being interested.
        onB.wanted.insert(path);
    }
    for (const QString& path : {QStringLiteral("patients/P-9/unknown.jpg"), QStringLiteral("../x"),
                                QStringLiteral("clinic_local.db")})
        b->sync->p2p().requestFileFromPeers(path);
    // A pulse sent after the requests is heard after A has answered them.
    a->sync->files()->waitForIdle();
    // A must have heard the unknown path's request before its queue is drained; an idle queue
    // before that would prove nothing.
    ASSERT_TRUE(waitUntil([&] {
        for (const JsonObject& m : a->messages())
            if (m.value(QStringLiteral("type")).toString() == QLatin1String("REQUEST_FILE")
                && m.value(QStringLiteral("path")).toString() == QLatin1String("patients/P-9/unknown.jpg"))
                return true;
        return false;
    }));
    // Now that the request is known to have arrived, this waits for A to finish with it, so an
    // offer would have been sent ahead of the pulse.
    a->sync->files()->waitForIdle();
    ASSERT_EQ(a->sync->p2p().broadcastUpdate(QStringLiteral("sync_pulse"),
                                             JsonObject{{QStringLiteral("pulse_id"), JsonValue(QStringLiteral("p-end"))}}),
              1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(b->mutex);
        return !b->pulses.isEmpty();
    }));
    EXPECT_EQ(offersHeard(), before);
    int requestsOnWire = 0;
    for (const JsonObject& m : a->messages())
        requestsOnWire += m.value(QStringLiteral("type")).toString() == QLatin1String("REQUEST_FILE");
    EXPECT_EQ(requestsOnWire, 2);  // the second photo's and the unknown path's; unsafe paths never leave B
    std::lock_guard lock(onB.mutex);
    // The two photos, one receipt each; none of the three refused paths brought anything.
    EXPECT_EQ(onB.receipts, 2);
}

TEST_F(LanDataSyncTest, APhotoCutOffMidwayIsNeverStoredAndArrivesWholeWhenAskedAgain)
{
    connect();
    FakeMedia onA;
    FakeMedia onB;
    a->sync->configureFileMedia(onA.media());
    b->sync->configureFileMedia(onB.media());
    const QString photo = QStringLiteral("patients/P-1/photos/xray.jpg");
    const QByteArray bytes = photoBytes(12 * 1024 * 1024);
    onA.servable.insert(photo, bytes);
    onB.wanted.insert(photo);

    // A stops as soon as B has the first chunk.
    const auto chunksHeard = [&] {
        int n = 0;
        for (const JsonObject& m : b->messages())
            n += m.value(QStringLiteral("type")).toString() == QLatin1String("FILE_CHUNK");
        return n;
    };
    a->sync->p2p().offerFileData(photo, clinicalMediaContentHash(bytes));
    ASSERT_TRUE(waitUntil([&] { return chunksHeard() >= 1; }));
    a->stop();
    ASSERT_TRUE(waitUntil([&] { return b->peers() == 0; }));
    {
        std::lock_guard lock(onB.mutex);
        // B has had at least one chunk, but its media side was never called: receive is for whole
        // files.
        EXPECT_EQ(onB.receipts, 0);
    }

    // A back: B's request brings the whole photo; the cut-off receipt is not mixed into it.
    a->start(authorization);
    a->sync->configureFileMedia(onA.media());
    connect();
    b->sync->p2p().requestFileFromPeers(photo);
    ASSERT_TRUE(waitUntil([&] { return onB.got(photo) == bytes; }));
    std::lock_guard lock(onB.mutex);
    // One receipt over both sessions: the cut-off attempt gave none and the repeated request gave
    // the whole photo once.
    EXPECT_EQ(onB.receipts, 1);
}
