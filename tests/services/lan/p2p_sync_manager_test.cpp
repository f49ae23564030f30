/*
 * Drives the LAN sync manager and the background LAN startup without a network, using a link that
 * writes down what reaches it. Calls go from the manager through its authorization check to the
 * link, so a refused call shows up as an entry missing from the link's lists. Incoming traffic is
 * simulated the other way, by calling the handler or hook that the link holds. The fixture starts
 * without an authorization, so a test activates one before it expects anything to get through, and
 * revokes it to see the same calls refused.
 */
#include "runtime/state_error.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/lan_sync_link.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/sync/sync_peer_batch_codec.h"
#include "services/sync/sync_peer_reconciler.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Stands in for the network side. The two hooks run inside start and dispose, which lets a test
// change the authorization or start a worker while the manager is still in the middle of its own
// call.
struct RecordingLink final : LanSyncLink {
    QStringList calls;
    int peers = 2;
    QList<JsonObject> sent;
    std::function<void()> onStart;
    std::function<void()> onDispose;

    void start(const QString& group) override
    {
        // Recorded before the hook runs, so a start whose hook revokes the authorization still
        // appears in the list.
        calls.append(QStringLiteral("start ") + group);
        if (onStart)
            onStart();
    }
    void sendDiscovery() override { calls.append(QStringLiteral("discovery")); }
    int sendToConnectedPeers(const JsonObject& message) override
    {
        sent.append(message);
        // This number comes back as the result of broadcastUpdate; it is separate from connected
        // below, which feeds only the peer count.
        return peers;
    }
    void dispose() override
    {
        calls.append(QStringLiteral("dispose"));
        if (onDispose)
            onDispose();
    }
    int connected = 0;
    QList<std::pair<QString, QString>> responses;
    AccessRequestHandler handler;
    int connectedPeerCount() const override { return connected; }
    bool sendAccessResponse(const QString& device, const QString& status) override
    {
        responses.append({device, status});
        // The link accepts whatever it is given, so a false from the manager's sendAccessResponse
        // is the manager's own refusal.
        return true;
    }
    void setAccessRequestHandler(AccessRequestHandler h) override { handler = std::move(h); }
};

// Member order matters: the authorization takes the clock, and the manager takes the authorization
// and the link, so each must be declared after what it uses. The fixed timestamp text lets a test
// compare a whole message for equality.
struct LanFixture : ::testing::Test {
    SettableClock clock{Instant::fromUtc(2026, 12, 15, 10)};
    ClinicalTransportAuthorization authorization{clock};
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
    P2PSyncManager manager{authorization, link, [] { return QStringLiteral("2026-12-15T15:30:00.000"); }};

    // No test here moves the clock, so an authorization ends by revoke() and not by time running
    // out.
    void activate() { authorization.activateStrict(300s, 1, {}); }
};

}  // namespace

TEST_F(LanFixture, NothingLeavesTheDeviceWithoutACurrentAuthorization)
{
    // Initialize reports a missing authorization by throwing, while discovery and broadcast,
    // called after the revoke below, quietly do nothing.
    EXPECT_THROW(manager.initialize(QStringLiteral("group-1")), ClinicalTransportAuthorizationRequired);
    activate();
    manager.initialize(QStringLiteral("group-1"));
    authorization.revoke();
    manager.triggerDiscovery();
    EXPECT_EQ(manager.broadcastUpdate(QStringLiteral("sync_pulse"), {}), 0);
    // The single entry covers two refusals: the initialize that threw never reached the link, and
    // neither did the discovery after the revoke.
    EXPECT_EQ(link->calls, QStringList{QStringLiteral("start group-1")});
    EXPECT_TRUE(link->sent.isEmpty());
}

TEST_F(LanFixture, APulseReachesTheConnectedPeersAsOneSyncEvent)
{
    activate();
    manager.initialize(QStringLiteral("group-1"));
    manager.initialize(QStringLiteral("group-1"));  // once per group
    manager.triggerDiscovery();
    JsonObject payload;
    payload.insert(QStringLiteral("license_hash"), JsonValue(QStringLiteral("abc")));
    EXPECT_EQ(manager.broadcastUpdate(QStringLiteral("sync_pulse"), payload), 2);
    // One start for two initialize calls: the repeat for the same group did not restart the link.
    EXPECT_EQ(link->calls, (QStringList{QStringLiteral("start group-1"), QStringLiteral("discovery")}));
    ASSERT_EQ(link->sent.size(), 1);
    EXPECT_EQ(link->sent[0], P2PSyncManager::syncEventMessage(QStringLiteral("sync_pulse"), payload,
                                                              QStringLiteral("2026-12-15T15:30:00.000")));
    EXPECT_EQ(link->sent[0].value(QStringLiteral("type")).toString(), QStringLiteral("SYNC_EVENT"));
    EXPECT_EQ(link->sent[0].value(QStringLiteral("event_type")).toString(), QStringLiteral("sync_pulse"));

    manager.dispose();
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_EQ(manager.broadcastUpdate(QStringLiteral("sync_pulse"), payload), 0) << "a stopped facade reaches nobody";
}

TEST_F(LanFixture, AConnectedPeerIsReconciledUnderTheSessionAndTheAuthorization)
{
    QList<JsonObject> sent;
    const auto send = [&](const JsonObject& m) {
        sent.append(m);
        return true;
    };
    QStringList passes;
    bool sessionCurrent = true;
    // Keeps the predicate handed to the pass, so that it can be asked again after the pass has
    // returned.
    std::function<bool()> seenCurrent;
    manager.configurePeerReconciliation([&](const QString& peer, std::function<bool()> isCurrent,
                                            std::function<bool(const JsonObject&)> out) {
        passes.append(peer);
        seenCurrent = isCurrent;
        out(SyncPeerBatchCodec::encodeHistoryStatus(2, QStringLiteral("peer_history_incomplete")));
        if (peer == QLatin1String("DEVFAIL"))
            throw StateError(QStringLiteral("sync_reconciliation_cursor_did_not_advance"));
        return SyncPeerReconciliationReport{2, SyncPeerReconciliationStatus::incomplete};
    });

    EXPECT_FALSE(manager.reconcileConnectedPeer(QStringLiteral("DEVB"), true, [] { return true; }, send));
    EXPECT_TRUE(passes.isEmpty()) << "no pass without a current authorization";

    activate();
    // The returned event is built from the report: its count 2 becomes exact_envelope_unavailable,
    // and incomplete becomes the status peer_history_incomplete.
    const auto event = manager.reconcileConnectedPeer(QStringLiteral("DEVB"), true, [&] { return sessionCurrent; }, send);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->value(QStringLiteral("type")).toString(), QStringLiteral("SYNC_HISTORY_STATUS"));
    EXPECT_EQ(event->value(QStringLiteral("status")).toString(), QStringLiteral("peer_history_incomplete"));
    EXPECT_EQ(event->value(QStringLiteral("exact_envelope_unavailable")).toInteger(), 2);
    EXPECT_EQ(passes, QStringList{QStringLiteral("DEVB")});
    // The pass's currency follows both the session and the authorization.
    EXPECT_TRUE(seenCurrent());
    // Session and authorization are switched off one at a time, so each false has a single cause.
    sessionCurrent = false;
    EXPECT_FALSE(seenCurrent());
    sessionCurrent = true;
    authorization.revoke();
    EXPECT_FALSE(seenCurrent());
    // Needed again after the revoke; otherwise the refusals below could come from the missing
    // authorization and not from the peer's protocol or the failed pass.
    activate();

    // A peer on an older protocol is told once, and no pass runs for it.
    sent.clear();
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(manager.reconcileConnectedPeer(QStringLiteral("DEVOLD"), false, nullptr, send));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(SyncPeerBatchCodec::decodeHistoryStatus(sent[0]),
              std::make_pair(std::int64_t(0), QStringLiteral("peer_upgrade_required")));
    EXPECT_EQ(passes.size(), 1);

    // A failed pass answers nothing and does not escape.
    EXPECT_FALSE(manager.reconcileConnectedPeer(QStringLiteral("DEVFAIL"), true, nullptr, send));
}

// Stopping the LAN service waits for its workers; a reconciliation pass that one of them is just
// beginning reaches the facade, which must let it run to its end meanwhile.
TEST_F(LanFixture, DisposeWaitsForAPassThatIsJustStartingOnALanWorker)
{
    activate();
    manager.initialize(QStringLiteral("group-1"));
    int passes = 0;
    manager.configurePeerReconciliation([&](const QString&, std::function<bool()>, std::function<bool(const JsonObject&)>) {
        ++passes;
        return SyncPeerReconciliationReport{0, SyncPeerReconciliationStatus::complete};
    });
    // The hook runs within manager.dispose() and returns only when the worker has finished. If
    // dispose held a lock that reconcileConnectedPeer also needs, the two would wait for each
    // other and the test would hang.
    link->onDispose = [this] {
        std::thread worker([this] {
            (void)manager.reconcileConnectedPeer(QStringLiteral("DEVB"), true, [] { return true; },
                                                 [](const JsonObject&) { return true; });
        });
        worker.join();
    };
    manager.dispose();
    // The plain counter needs no lock, because the join comes before this read.
    EXPECT_EQ(passes, 1);
    EXPECT_FALSE(manager.isInitialized());
}

TEST_F(LanFixture, WithoutALanServiceNoDeviceIsReached)
{
    // Authorized first, so the zero below comes from the absent link.
    activate();
    P2PSyncManager bare(authorization, nullptr, nullptr);
    bare.initialize(QStringLiteral("group-1"));
    bare.triggerDiscovery();
    EXPECT_EQ(bare.broadcastUpdate(QStringLiteral("sync_pulse"), {}), 0);
}

TEST_F(LanFixture, AStartThatOutlivesItsAuthorizationFailsAndCleansUp)
{
    activate();
    // Revokes after the manager has let the start through, so only a second check once the link's
    // start returns can notice it.
    link->onStart = [this] { authorization.revoke(); };
    EXPECT_THROW(manager.initialize(QStringLiteral("group-1")), ClinicalTransportAuthorizationRequired);
    EXPECT_FALSE(manager.isInitialized());
    // The link had already started, so the failed initialize has to stop it again.
    EXPECT_EQ(link->calls.last(), QStringLiteral("dispose"));
}

TEST_F(LanFixture, BackgroundStartRunsUnderItsGenerationAndReportsFailures)
{
    QStringList events;
    // Guards the event list, since the startup's callbacks may run on another thread; the test
    // reads the list once waitIdle has returned.
    std::mutex m;
    bool failStart = false;
    BackgroundLanStartup startup(
        authorization,
        [&](const QString& group) {
            std::lock_guard lock(m);
            events.append(QStringLiteral("start ") + group);
            if (failStart)
                throw StateError(QStringLiteral("lan_bind_failed"));
        },
        [&] {
            std::lock_guard lock(m);
            events.append(QStringLiteral("dispose"));
        },
        [&](std::exception_ptr) {
            std::lock_guard lock(m);
            events.append(QStringLiteral("failure"));
        });

    startup.start(QStringLiteral("g"));  // no authorization: nothing
    startup.waitIdle();
    EXPECT_TRUE(events.isEmpty());

    activate();
    startup.start(QStringLiteral("g"));
    startup.waitIdle();
    EXPECT_EQ(events, QStringList{QStringLiteral("start g")});

    failStart = true;
    startup.start(QStringLiteral("g"));
    startup.waitIdle();
    // The first entry is left from the successful run. The failed run adds three: its start, the
    // clean-up, and only then the failure report.
    EXPECT_EQ(events, (QStringList{QStringLiteral("start g"), QStringLiteral("start g"), QStringLiteral("dispose"),
                                   QStringLiteral("failure")}));

    events.clear();
    startup.stop();
    // Read without waitIdle: the dispose has run by the time stop returns, even though the failed
    // start already caused one.
    EXPECT_EQ(events, QStringList{QStringLiteral("dispose")});
}

TEST_F(LanFixture, AccessRequestsAreForwardedWhileRunningAndOnlyAnAdministratorAuthorizes)
{
    QList<JsonObject> heard;
    manager.subscribeAccessRequests([&](const JsonObject& r) { heard.append(r); });
    bool admin = false;
    manager.configureLocalAdministrator([&] { return admin; });
    const QString device = QStringLiteral("c1b2a3d4-0000-4000-8000-000000000001");

    // Nothing without a lease: no response, no count.
    link->connected = 2;
    // A denial needs no administrator, as shown further down, so this refusal comes from the
    // missing authorization alone.
    EXPECT_FALSE(manager.sendAccessResponse(device, QStringLiteral("denied")));
    EXPECT_EQ(manager.connectedPeerCount(), 0);

    activate();
    manager.initialize(QStringLiteral("group-1"));
    EXPECT_EQ(manager.connectedPeerCount(), 2);
    ASSERT_TRUE(link->handler);
    // Plays a request arriving from the network, through the handler that initialize installed on
    // the link.
    link->handler(JsonObject{{QStringLiteral("device_id"), JsonValue(device)},
                             {QStringLiteral("device_name"), JsonValue(QStringLiteral("Front desk"))}});
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].value(QStringLiteral("device_name")).toString(), QStringLiteral("Front desk"));

    // A device that is not an administrator may deny but never authorize; unknown statuses go nowhere.
    EXPECT_FALSE(manager.sendAccessResponse(device, QStringLiteral("authorized")));
    EXPECT_TRUE(manager.sendAccessResponse(device, QStringLiteral("denied")));
    EXPECT_FALSE(manager.sendAccessResponse(device, QStringLiteral("approved")));
    admin = true;
    EXPECT_TRUE(manager.sendAccessResponse(device, QStringLiteral("authorized")));
    // Of the four responses tried since activation, only the two permitted ones reached the link,
    // in order.
    EXPECT_EQ(link->responses, (QList<std::pair<QString, QString>>{{device, QStringLiteral("denied")},
                                                                     {device, QStringLiteral("authorized")}}));

    // Dispose stops the forwarding.
    manager.dispose();
    EXPECT_FALSE(link->handler);
    // The link still reports two peers, so the zero is the manager's own answer once stopped.
    EXPECT_EQ(manager.connectedPeerCount(), 0);
}
