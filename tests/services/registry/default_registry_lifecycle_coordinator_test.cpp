/*
 * Checks how registry sessions become short-lived transport leases and what stops when a session
 * fails, changes or is refused. In the tests built on Wiring, refresh() goes through the session
 * RPC and the HTTP client to a fake registry, whose next reply the test scripts beforehand. The
 * coordinator then keeps the session, lease or denial and runs the stop callbacks, which write
 * their names into lists. Those lists, the request count and a clock moved by hand show what
 * happened and in which order. The lease and session parsers are also tested directly, without a
 * server.
 */
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "support/fake_registry_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
// Both the clock's starting time and the default issue time of a session, so a default session is
// fresh at once.
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kIssuer = QStringLiteral("https://accounts.google.com");

// A complete reply that RegistrySession accepts; the parameters are the parts the tests vary. The
// registry's end defaults to an hour ahead, so the lease's own limit of 300 seconds decides its
// expiry unless a test moves that end closer.
JsonObject sessionResult(const char* status = "authorized", std::int64_t revision = 4, Instant issued = kNow,
                         Instant registryEnd = kNow.plusSeconds(3600), const char* clinic = "11111111-1111-4111-8111-111111111111")
{
    return JsonObject{{QStringLiteral("clinic_id"), clinic},
                      {QStringLiteral("license_id"), "22222222-2222-4222-8222-222222222222"},
                      {QStringLiteral("device_id"), "33333333-3333-4333-8333-333333333333"},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("is_admin"), true},
                      {QStringLiteral("authorization_revision"), revision},
                      {QStringLiteral("key_epoch"), 2},
                      {QStringLiteral("authorized_device_count"), 3},
                      {QStringLiteral("pending_device_count"), 0},
                      {QStringLiteral("google_subject"), "109876543210"},
                      {QStringLiteral("google_display_email"), "clinic@example.in"},
                      {QStringLiteral("google_binding_generation"), 1},
                      {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(issued)},
                      {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(registryEnd)}};
}

// The coordinator over the fake registry, end to end.
struct Wiring {
    // The order of these members matters. Each is built from those above it, and the callbacks
    // given to lifecycle write to the mutex and lists, which must exist first. Destruction runs in
    // reverse, so the coordinator goes before everything it calls.
    FakeRegistryServer registry;
    SettableClock clock{kNow};
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), [] { return QStringLiteral("token"); });
    // The device id sent here is the same one that sessionResult() reports back.
    DefaultRegistrySessionRpc sessions{invoker, [] {
                                           return DefaultRegistrySessionRpc::Credential{
                                               QStringLiteral("33333333-3333-4333-8333-333333333333"),
                                               QString(43, QLatin1Char('s'))};
                                       }};
    // Held by each callback while it appends, since a refresh may run on another thread. The tests
    // read the lists only after the refresh has returned.
    std::mutex mutex;
    QStringList stops;
    QStringList cleared;  // caches and dental authority, on every teardown
    DefaultRegistryLifecycleCoordinator lifecycle{[this] { return sessions.fetch(); }, stopCallbacks(), kIssuer, clock};

    // Revoke, LAN and Drive go to one list, caches and dental to the other, so the order of the
    // worker stops can be compared on its own. The lambdas keep this pointer, so a Wiring has to
    // stay where it was built.
    DefaultRegistryLifecycleCoordinator::StopCallbacks stopCallbacks()
    {
        auto record = [this](const char* name) {
            return [this, name] {
                std::lock_guard lock(mutex);
                stops.append(QString::fromLatin1(name));
            };
        };
        auto clear = [this](const char* name) {
            return [this, name] {
                std::lock_guard lock(mutex);
                cleared.append(QString::fromLatin1(name));
            };
        };
        return {record("revoke"), record("lan"), record("drive"), clear("caches"), clear("dental")};
    }
    // Sets the reply for all later session requests until the next call replaces it. Nothing is
    // fetched until the coordinator refreshes.
    void answer(const JsonObject& result)
    {
        registry.onRpc(QStringLiteral("registry_v2_get_session"),
                       [this, result](const FakeRegistryServer::RpcCall&) { return registry.result(result); });
    }
};
const QString kRpc = QStringLiteral("registry_v2_get_session");
}  // namespace

TEST(TransportAuthorizationLease, FreshFromSkewBeforeIssueUntilExpiry)
{
    RegistrySession session = RegistrySession::fromResult(sessionResult());
    const auto lease = TransportAuthorizationLease::fromSession(session, kIssuer);
    ASSERT_TRUE(lease.has_value());
    // The registry's end is 3600 seconds away, but the lease stops 300 seconds after issue.
    EXPECT_EQ(lease->expiresAt, kNow.plusSeconds(300));
    // The window includes its start and excludes its end: 120 seconds before issue is fresh and
    // one microsecond earlier is not; one microsecond before 300 seconds is fresh and 300 itself
    // is not.
    EXPECT_FALSE(lease->isFresh(kNow.plusSeconds(-120).plusMicros(-1)));
    EXPECT_TRUE(lease->isFresh(kNow.plusSeconds(-120)));
    EXPECT_TRUE(lease->isFresh(kNow.plusSeconds(300).plusMicros(-1)));
    EXPECT_FALSE(lease->isFresh(kNow.plusSeconds(300)));

    // Never past the registry's own end; nothing for a non-authorized status or an empty span.
    session.authorizationExpiresAt = kNow.plusSeconds(90);
    // The earlier of the two ends wins, here 90 seconds against 300.
    EXPECT_EQ(TransportAuthorizationLease::fromSession(session, kIssuer)->expiresAt, kNow.plusSeconds(90));
    session.authorizationExpiresAt = kNow;
    EXPECT_FALSE(TransportAuthorizationLease::fromSession(session, kIssuer).has_value());
    // Gives the session a usable span again, so that only the revoked status can be the reason for
    // no lease.
    session.authorizationExpiresAt = kNow.plusSeconds(90);
    session.status = QStringLiteral("revoked");
    EXPECT_FALSE(TransportAuthorizationLease::fromSession(session, kIssuer).has_value());
}

TEST(DefaultRegistryLifecycleCoordinator, FiveConcurrentRefreshesMakeOneRequest)
{
    Wiring w;
    // Holding the reply back makes the overlap certain rather than a matter of timing. If a caller
    // did not join the running refresh, the count would stay below 4 and the test would hang
    // instead of failing.
    w.registry.onRpc(kRpc, [&](const FakeRegistryServer::RpcCall&) {
        // Answer only once the four other callers have joined this refresh.
        while (w.lifecycle.joinedRefreshes() < 4)
            std::this_thread::yield();
        return w.registry.result(sessionResult());
    });
    std::vector<std::thread> callers;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates.
    std::vector<QString> devices(5);
    for (int i = 0; i < 5; ++i)
        callers.emplace_back([&, i] { devices[i] = w.lifecycle.refresh().deviceId; });
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(w.registry.rpcCount(kRpc), 1);
    for (const QString& device : devices)
        EXPECT_EQ(device, QStringLiteral("33333333-3333-4333-8333-333333333333"));
    const auto call = w.registry.lastCall(kRpc);
    // The request carries the device's id and secret and no other member.
    EXPECT_EQ(call->body.value(QStringLiteral("p_request")).toObject().keys(),
              (QStringList{QStringLiteral("device_id"), QStringLiteral("device_secret")}));
    ASSERT_TRUE(w.lifecycle.currentLease().has_value());
    EXPECT_EQ(w.lifecycle.currentLease()->googleIssuer, kIssuer);
}

TEST(DefaultRegistryLifecycleCoordinator, ANonAuthorizedSessionIsReturnedWithoutALease)
{
    Wiring w;
    // A lease is obtained first, so that losing it to the revoked reply can be seen.
    w.answer(sessionResult());
    w.lifecycle.refresh();
    ASSERT_TRUE(w.lifecycle.currentLease().has_value());
    w.answer(sessionResult("revoked"));
    const RegistrySession revoked = w.lifecycle.refresh();  // a refusal the gate sees, not "unreachable"
    EXPECT_EQ(revoked.status, QStringLiteral("revoked"));
    EXPECT_FALSE(w.lifecycle.currentLease().has_value());
    // The refusal is kept: Drive and LAN asking for a lease hear it without another call.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationUnavailable>([&] { w.lifecycle.requireFreshTransportLease(); }), QStringLiteral("registry_session_revoked"));
    // Two refreshes, two requests: the call for a lease in between was answered from the stored
    // refusal.
    EXPECT_EQ(w.registry.rpcCount(kRpc), 2);
    // An authorized session whose transport time is out of the window gives no lease either.
    w.answer(sessionResult("authorized", 4, kNow.plusSeconds(-400)));
    // Issued 400 seconds before the clock and good for 300, such a lease would have ended 100
    // seconds ago. The refresh itself still succeeds.
    w.lifecycle.refresh();
    EXPECT_FALSE(w.lifecycle.currentLease().has_value());
    // The status is authorized again, which removes the refusal stored by the revoked reply, even
    // though no lease came of it.
    EXPECT_FALSE(w.lifecycle.storedDenial().has_value());
    // With no refusal stored, the coordinator asks the registry again and fails only because the
    // new reply gives no usable lease either.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationUnavailable>([&] { w.lifecycle.requireFreshTransportLease(); }),
              QStringLiteral("no fresh transport lease survived the refresh"));
}

TEST(DefaultRegistryLifecycleCoordinator, ARegistryDenialIsKeptUntilAnAuthorizedSession)
{
    Wiring w;
    w.answer(sessionResult());
    w.lifecycle.refresh();
    w.registry.onRpc(kRpc, [&](const FakeRegistryServer::RpcCall&) { return w.registry.error(QStringLiteral("registry_device_denied")); });
    EXPECT_THROW(w.lifecycle.refresh(), RegistryAuthorizationDenied);
    // A denial of a held session tears it down: the revoke callback runs first, then LAN, then
    // Drive.
    EXPECT_EQ(w.stops, (QStringList{QStringLiteral("revoke"), QStringLiteral("lan"), QStringLiteral("drive")}));
    try {
        w.lifecycle.requireFreshTransportLease();
        ADD_FAILURE() << "a lease after a denial";
    } catch (const RegistryAuthorizationUnavailable& e) {
        EXPECT_EQ(e.message(), QStringLiteral("registry_device_denied"));
    }
    EXPECT_EQ(w.registry.rpcCount(kRpc), 2);  // the stored denial answered, not the registry

    // A transient failure is not a denial and is not kept.
    Wiring u;
    // A second Wiring, so the stored denial in w cannot affect this check and stays in place for
    // the last step.
    u.registry.failAll(LocalHttpsResponse::json(503, "{}"));
    EXPECT_THROW(u.lifecycle.refresh(), RegistryTransportFailure);
    EXPECT_FALSE(u.lifecycle.storedDenial().has_value());

    // The gate's next pass refreshes; an authorized session clears the denial and re-arms the lease.
    w.answer(sessionResult());
    // refresh() asks the registry despite a stored denial, whereas requireFreshTransportLease()
    // repeats the denial without asking. Only the former can therefore bring the device back.
    w.lifecycle.refresh();
    EXPECT_FALSE(w.lifecycle.storedDenial().has_value());
    EXPECT_EQ(w.lifecycle.requireFreshTransportLease().deviceId, QStringLiteral("33333333-3333-4333-8333-333333333333"));
}

TEST(DefaultRegistryLifecycleCoordinator, AGenerationAdvanceStopsTheWorkersAndIsBroadcast)
{
    Wiring w;
    QList<RegistryGenerationChange> heard;
    // The listener writes into the same list as the stop callbacks, which lets the test prove that
    // LAN and Drive are stopped before subscribers hear of the change.
    const int handle = w.lifecycle.subscribeGenerationChanges([&](const RegistryGenerationChange& change) {
        std::lock_guard lock(w.mutex);
        w.stops.append(QStringLiteral("heard"));
        heard.append(change);
    });
    w.answer(sessionResult());
    w.lifecycle.refresh();
    w.lifecycle.refresh();  // the same standing: no change
    EXPECT_TRUE(heard.isEmpty());
    EXPECT_TRUE(w.stops.isEmpty());

    w.answer(sessionResult("authorized", 5));  // an administrator action committed
    // The revision goes from 4 to 5, and this is generation 1: the first session and its unchanged
    // repeat did not count as advances.
    w.lifecycle.refresh();
    ASSERT_EQ(heard.size(), 1);
    EXPECT_EQ(heard[0].generation, 1);
    EXPECT_EQ(heard[0].session.authorizationRevision, 5);
    // No revoke here, unlike a teardown. The workers are stopped because their standing is out of
    // date, but the device remains authorized.
    EXPECT_EQ(w.stops, (QStringList{QStringLiteral("lan"), QStringLiteral("drive"), QStringLiteral("heard")}));
    ASSERT_TRUE(w.lifecycle.currentLease().has_value());  // the new standing holds a lease of its own
    EXPECT_EQ(w.lifecycle.currentLease()->authorizationRevision, 5);

    // The revision stays at 5 and only the administrator flag differs, yet the generation still
    // moves to 2. A comparison of revisions alone would miss this.
    JsonObject demoted = sessionResult("authorized", 5);
    demoted.insert(QStringLiteral("is_admin"), false);
    w.answer(demoted);
    // Unsubscribed before the refresh, so the second advance happens without being heard and the
    // list stays at one entry.
    w.lifecycle.unsubscribe(handle);
    w.lifecycle.refresh();
    EXPECT_EQ(w.lifecycle.generation(), 2);
    EXPECT_EQ(heard.size(), 1);
}

TEST(DefaultRegistryLifecycleCoordinator, LeaseIsReusedWhileFreshAndRefreshedAfter)
{
    Wiring w;
    w.answer(sessionResult());
    // No refresh came before this, so the call itself fetches the session, which is the first of
    // the two requests counted.
    const TransportAuthorizationLease first = w.lifecycle.requireFreshTransportLease();
    w.clock.set(kNow.plusSeconds(299));
    EXPECT_EQ(w.lifecycle.requireFreshTransportLease().issuedAt, first.issuedAt);
    EXPECT_EQ(w.registry.rpcCount(kRpc), 1);
    // The new session is issued at 300 seconds. The default issue time would give a lease that
    // ends at exactly the moment the clock is moved to, and the call would fail.
    w.answer(sessionResult("authorized", 5, kNow.plusSeconds(300)));
    w.clock.set(kNow.plusSeconds(300));
    EXPECT_EQ(w.lifecycle.requireFreshTransportLease().authorizationRevision, 5);
    EXPECT_EQ(w.registry.rpcCount(kRpc), 2);
}

TEST(DefaultRegistryLifecycleCoordinator, TeardownRunsRevokeLanDriveOnFailureIdentityChangeAndRollback)
{
    struct Case {
        const char* name;
        std::function<void(Wiring&)> next;
        const char* failure;
    };
    // In each case the second reply meets a session already held at revision 4 for the first
    // clinic. That session is what the last two are measured against: the same revision for
    // another clinic is an identity change, and revision 3 is a step back.
    const Case cases[] = {
        {"registry unreachable", [](Wiring& w) { w.registry.failAll(LocalHttpsResponse::json(503, "{}")); }, "http_status_503"},
        {"reply out of shape",
         [](Wiring& w) {
             JsonObject broken = sessionResult();
             broken.insert(QStringLiteral("extra"), 1);
             w.answer(broken);
         },
         "result.keys"},
        {"another clinic",
         [](Wiring& w) { w.answer(sessionResult("authorized", 4, kNow, kNow.plusSeconds(3600), "44444444-4444-4444-8444-444444444444")); },
         "session_identity"},
        {"revision rollback", [](Wiring& w) { w.answer(sessionResult("authorized", 3)); }, "session_rollback"},
    };
    for (const Case& c : cases) {
        // A new Wiring for each case, so the lists hold the callbacks of one teardown only.
        Wiring w;
        w.answer(sessionResult());
        w.lifecycle.refresh();
        c.next(w);
        try {
            w.lifecycle.refresh();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const HalvyraError& e) {
            EXPECT_EQ(e.message(), QString::fromLatin1(c.failure)) << c.name;
        }
        // Every failure of a refresh, a plain 503 included, ends in the same full teardown, after
        // which neither session nor lease is left.
        EXPECT_EQ(w.stops, (QStringList{QStringLiteral("revoke"), QStringLiteral("lan"), QStringLiteral("drive")})) << c.name;
        EXPECT_EQ(w.cleared, (QStringList{QStringLiteral("caches"), QStringLiteral("dental")})) << c.name;
        EXPECT_FALSE(w.lifecycle.currentSession().has_value()) << c.name;
        EXPECT_FALSE(w.lifecycle.currentLease().has_value()) << c.name;
    }
}

TEST(DefaultRegistryLifecycleCoordinator, StopsAllRunAndTheFirstFailureIsKept)
{
    SettableClock clock{kNow};
    QStringList ran;
    // Built without a server, because only the callbacks matter here. Two of them throw, and the
    // last is left empty, which the coordinator must skip: calling an empty std::function would
    // throw an error of its own.
    DefaultRegistryLifecycleCoordinator lifecycle(
        [] { return RegistrySession::fromResult(sessionResult()); },
        {[&] {
             ran.append(QStringLiteral("revoke"));
             throw RegistryTransportFailure(QStringLiteral("revoke_failed"));
         },
         [&] {
             ran.append(QStringLiteral("lan"));
             throw RegistryTransportFailure(QStringLiteral("lan_failed"));
         },
         [&] { ran.append(QStringLiteral("drive")); },
         [&] { ran.append(QStringLiteral("caches")); },
         {}},
        kIssuer, clock);
    lifecycle.teardown();  // nothing held: the caches are cleared, no stop callbacks
    EXPECT_EQ(ran, QStringList{QStringLiteral("caches")});
    ran.clear();
    // Gives the coordinator a session to hold, without which the next teardown would again run no
    // stop callbacks.
    lifecycle.refresh();
    try {
        lifecycle.teardown();
        ADD_FAILURE() << "stop failures were lost";
    } catch (const RegistryTransportFailure& e) {
        // The LAN failure comes second and is dropped in favour of the first. The error is thrown
        // only after the remaining callbacks have run, as the list below shows: caches, revoke,
        // lan, drive.
        EXPECT_EQ(e.message(), QStringLiteral("revoke_failed"));
    }
    EXPECT_EQ(ran, (QStringList{QStringLiteral("caches"), QStringLiteral("revoke"), QStringLiteral("lan"), QStringLiteral("drive")}));
}

TEST(RegistrySession, MembersOfTheWrongKindAreRefused)
{
    // Shows that the unaltered reply is accepted, so each refusal below is due to the one member
    // changed.
    EXPECT_NO_THROW(RegistrySession::fromResult(sessionResult()));
    struct Case {
        const char* member;
        JsonValue value;
    };
    // Values are not converted: the text "true" is no boolean, and 2.0 is refused although it is a
    // whole number. The transport time names the same instant as the default reply, but not in the
    // form RegistryUtcTime::format writes.
    const Case cases[] = {
        {"clinic_id", "11111111-1111-4111-8111-11111111111A"},  // not canonical lower case
        {"device_id", ""},
        {"status", 1},
        {"is_admin", "true"},
        {"authorization_revision", -1},
        {"key_epoch", 2.0},
        {"google_binding_generation", "1"},
        {"transport_authorized_at", "2026-05-01T06:00:00Z"},
        {"authorization_expires_at", nullptr},
    };
    for (const Case& c : cases) {
        JsonObject result = sessionResult();
        // Replaces a member that is already there, so the set of keys stays right and the error is
        // result.fields; an added member would give result.keys instead.
        result.insert(QString::fromLatin1(c.member), c.value);
        try {
            RegistrySession::fromResult(result);
            ADD_FAILURE() << c.member << ": accepted";
        } catch (const RegistrySessionInvalid& e) {
            EXPECT_EQ(e.message(), QStringLiteral("result.fields")) << c.member;
        }
    }
}
