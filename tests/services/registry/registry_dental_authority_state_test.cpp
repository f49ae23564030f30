// The registry dental authority state: snapshots read twice, credential epochs and identity
// boundaries, sign-in events, forced refreshes that see the identity move, the checked credential
// snapshot, and the sign-in adapter over the registry's auth service (session id from the token).

#include "services/registry/default_registry_dental_authority_state.h"
#include "services/registry/registry_dental_authority_liveness_invalid.h"
#include "services/registry/registry_dental_authority_request_snapshot.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/supabase_registry_dental_authority_auth.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_writer.h"
#include "runtime/argument_error.h"
#include "runtime/state_error.h"
#include "services/security/crypto_primitives.h"
#include "support/google_registry_sign_in.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

// This id is all digits, so upper-casing it changes nothing; the refusals of upper-case ids use
// kTenant and kDevice, which contain letters.
const QString kClinic = QStringLiteral("31111111-1111-4111-8111-111111111111");
const QString kTenant = QStringLiteral("32222222-2222-4222-8222-2222222abcde");
const QString kDevice = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
// 43 characters, the length a device secret must have here: the tests below see 42 characters
// refused.
const QByteArray kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
// Differs from kSecret in the last character alone, so a comparison that stopped early would take
// the two for the same secret.
const QByteArray kOtherSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPR";

// Builds a three-part token around the payload. The first and last parts are constants and nothing
// signs the payload, so such a token only exercises the reading of the payload.
QString tokenWith(const JsonObject& payload)
{
    return QStringLiteral("eyJhbGciOiJFUzI1NiJ9.")
           + ByteCodecs::base64UrlEncode(JsonWriter::write(JsonValue(payload)), ByteCodecs::Padding::Unpadded)
           + QStringLiteral(".c2ln");
}

// A sign-in whose snapshot the test sets, and whose events it sends.
class FakeAuth final : public RegistryDentalAuthorityAuth {
public:
    std::optional<RegistryDentalAuthorityAuthSnapshot> current =
        RegistryDentalAuthorityAuthSnapshot{QStringLiteral("token-1"), QStringLiteral("user-1"), QStringLiteral("session-1")};
    // Runs at the next snapshot read (after the first `readsBeforeChange`).
    std::function<void()> onSnapshot;
    // Runs inside forceRefresh, where a test can send an event or throw as if the refresh itself
    // had failed.
    std::function<void()> duringRefresh;
    int refreshes = 0;

    std::optional<RegistryDentalAuthorityAuthSnapshot> snapshot() override
    {
        // Copied before the hook runs: this read still returns the old identity and the next read
        // is the first to see the change.
        const auto out = current;
        // The exchange empties the hook before calling it, so it fires for one read only, even if
        // it reads a snapshot itself.
        if (onSnapshot)
            std::exchange(onSnapshot, nullptr)();
        return out;
    }
    void forceRefresh() override
    {
        // Counted before the hook, so a refresh that throws is counted too.
        ++refreshes;
        if (duringRefresh)
            duringRefresh();
    }
    int subscribe(Listener listener) override
    {
        // One listener is kept, under the constant id 1; a second subscription would replace the
        // first.
        _listener = std::move(listener);
        return 1;
    }
    void unsubscribe(int) override { _listener = nullptr; }
    // An empty event stands for a failure of the event feed itself. After unsubscribe nothing is
    // delivered.
    void send(std::optional<Event> event)
    {
        if (_listener)
            _listener(event);
    }
    bool subscribed() const { return bool(_listener); }

private:
    Listener _listener;
};

// The state under test with its sources and counters. The callbacks capture this and read the
// fields when called, so a test changes a source simply by assigning to it between snapshots; for
// the same reason a State must stay where it was built.
struct State {
    std::shared_ptr<FakeAuth> auth = std::make_shared<FakeAuth>();
    std::optional<RegistryDentalAuthorityLocalBinding> binding = RegistryDentalAuthorityLocalBinding{kClinic, kTenant};
    QByteArray secret = kSecret;
    bool credentialFails = false;
    // Counts strict invalidations. They are separate from boundaries: a refreshed token raises
    // this counter and leaves the other alone.
    int strict = 0;
    int boundaries = 0;
    // Declared last so that the fields its callbacks use are built before it and outlive it.
    DefaultRegistryDentalAuthorityState state{
        auth, [this] { return binding; },
        [this] {
            if (credentialFails)
                throw StateError(QStringLiteral("storage"));
            // Built anew at each call, so an unchanged credential has to be recognised by its
            // contents.
            return RegistryDeviceCredential{kDevice, SecureBuffer(QByteArrayView(secret))};
        },
        [this] { ++strict; }, [this] { ++boundaries; }};
};

// Returns the code of the HalvyraError that the call throws, or an empty string when it returns
// normally. An exception of another type passes through and fails the test.
QString failureOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const HalvyraError& e) {
        return e.code();
    }
    return QString();
}

}  // namespace

TEST(DefaultRegistryDentalAuthorityState, ASnapshotCarriesTheIdentityAndTheFirstOneCrossesNoBoundary)
{
    State s;
    const auto first = s.state.snapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->clinicId, kClinic);
    EXPECT_EQ(first->registryTenantId, kTenant);
    EXPECT_EQ(first->userId, u"user-1");
    EXPECT_EQ(first->correlationSessionId, u"session-1");
    EXPECT_EQ(first->accessToken, u"token-1");
    EXPECT_EQ(first->credential.deviceId(), kDevice);
    // Epochs count from 1, and the first snapshot has nothing earlier to compare with, hence no
    // boundary below.
    EXPECT_EQ(first->credential.epoch(), 1);
    // The fingerprint covers a label, the device id and the secret, with a zero byte between them
    // so that characters cannot move from one field to the next and give the same input. The zeros
    // are appended as single characters because a string literal would end at them.
    const QByteArray input = QByteArray("halvyra.registry-credential.v1") + '\0' + kDevice.toUtf8() + '\0' + kSecret;
    EXPECT_EQ(first->credential.fingerprint(), ByteCodecs::hexEncode(CryptoPrimitives::sha256(input)));
    EXPECT_EQ(first->credential.deviceSecret().view(), QByteArrayView(kSecret));
    EXPECT_EQ(s.boundaries, 0);

    // The same identity again: same epoch, no boundary; a new token alone is no boundary either.
    EXPECT_TRUE(s.state.snapshot()->credential.sameCredentialAs(first->credential));
    // Between two snapshots the access token is not part of the identity. Within one snapshot it
    // is: the next test changes only the token between the two reads and gets nothing.
    s.auth->current->accessToken = QStringLiteral("token-2");
    EXPECT_EQ(s.state.snapshot()->credential.epoch(), 1);
    EXPECT_EQ(s.boundaries, 0);

    // A new device credential: epoch 2 and exactly one boundary (the identity changed with it).
    s.secret = kOtherSecret;
    // The secret alone changed, with the device id and session as before, and that is enough to
    // move the epoch from 1 to 2.
    const auto renewed = s.state.snapshot();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(renewed->credential.epoch(), 2);
    EXPECT_EQ(s.boundaries, 1);
    EXPECT_FALSE(renewed->credential.sameCredentialAs(first->credential));

    // Another sign-in session: a boundary, the credential epoch stays.
    s.auth->current->correlationSessionId = QStringLiteral("session-2");
    EXPECT_EQ(s.state.snapshot()->credential.epoch(), 2);
    // The running total: one boundary for the new credential and one for the new session.
    EXPECT_EQ(s.boundaries, 2);
}

TEST(DefaultRegistryDentalAuthorityState, AnIdentityThatMovesBetweenTheTwoReadsGivesNothingAndABoundary)
{
    State s;
    ASSERT_TRUE(s.state.snapshot());
    // The first read returns token-1 and then the hook sets token-other, so the second read
    // disagrees and the snapshot is given up.
    s.auth->onSnapshot = [&] { s.auth->current->accessToken = QStringLiteral("token-other"); };
    EXPECT_FALSE(s.state.snapshot());
    EXPECT_EQ(s.boundaries, 1);
    // The boundary forgot what was remembered: the next snapshot starts again at epoch 1, quietly.
    const auto next = s.state.snapshot();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->credential.epoch(), 1);
    EXPECT_EQ(s.boundaries, 1);
}

// Each block starts from a fresh State with nothing remembered, so there is no earlier identity
// whose loss could count as a boundary.
TEST(DefaultRegistryDentalAuthorityState, AMissingSourceGivesNothingWithoutABoundary)
{
    {
        State s;
        s.binding.reset();
        EXPECT_FALSE(s.state.snapshot());
        EXPECT_EQ(s.boundaries, 0);
    }
    {
        State s;
        s.auth->current.reset();
        EXPECT_FALSE(s.state.snapshot());
        EXPECT_EQ(s.boundaries, 0);
    }
    {
        State s;
        // The credential callback now throws StateError; the snapshot turns that into an empty
        // result and does not let it out to the caller.
        s.credentialFails = true;
        EXPECT_FALSE(s.state.snapshot());
        EXPECT_EQ(s.boundaries, 0);
    }
    {
        // A credential out of form never leaves the state.
        State s;
        s.secret = "short";
        EXPECT_FALSE(s.state.snapshot());
    }
}

// The counters are never reset here, so each expected number is a running total over the events
// sent so far.
TEST(DefaultRegistryDentalAuthorityState, SignInEventsInvalidateAsTheyShould)
{
    using Event = RegistryDentalAuthorityAuth::Event;
    State s;
    ASSERT_TRUE(s.state.snapshot());
    s.auth->send(Event::tokenRefreshed);
    EXPECT_EQ(s.strict, 1);
    EXPECT_EQ(s.boundaries, 0);
    s.auth->send(Event::signedIn);  // the session remembered: nothing
    s.auth->send(Event::other);
    EXPECT_EQ(s.boundaries, 0);
    // A signedIn event is judged by comparing the sign-in's current identity with the remembered
    // one; the event carries no identity itself.
    s.auth->current->userId = QStringLiteral("user-2");
    s.auth->send(Event::signedIn);
    EXPECT_EQ(s.boundaries, 1);
    s.auth->send(Event::signedIn);  // nothing remembered any more: a boundary again
    EXPECT_EQ(s.boundaries, 2);
    // Unlike signedIn, these two need no comparison: each crosses a boundary although nothing is
    // remembered, taking the total from 2 to 4.
    s.auth->send(Event::signedOut);
    s.auth->send(std::nullopt);  // the feed failed
    EXPECT_EQ(s.boundaries, 4);
    // This snapshot is quiet as well: the total is still 4 afterwards, and dispose below makes it
    // 5.
    EXPECT_EQ(s.state.snapshot()->credential.epoch(), 1) << "the epoch restarted after the sign-out";

    // Disposal crosses one last boundary and drops the subscription. After it a snapshot is empty,
    // and a second disposal does nothing.
    s.state.dispose();
    EXPECT_EQ(s.boundaries, 5);
    EXPECT_FALSE(s.auth->subscribed());
    EXPECT_FALSE(s.state.snapshot());
    s.state.dispose();
    EXPECT_EQ(s.boundaries, 5);
}

TEST(DefaultRegistryDentalAuthorityState, AForcedRefreshFailsWhenTheIdentityMovedWhileItRan)
{
    State s;
    ASSERT_TRUE(s.state.snapshot());
    EXPECT_EQ(failureOf([&] { s.state.forceAuthRefresh(); }), QString());
    EXPECT_EQ(s.strict, 1) << "the authority goes before the refresh";
    EXPECT_EQ(s.auth->refreshes, 1);

    // The refresh itself returns normally here; the sign-out that arrives while it runs is what
    // makes the call fail.
    s.auth->duringRefresh = [&] { s.auth->send(RegistryDentalAuthorityAuth::Event::signedOut); };
    EXPECT_EQ(failureOf([&] { s.state.forceAuthRefresh(); }), u"Registry dental authority refresh was invalidated.");
    // This call added two strict invalidations, from 1 to 3. The next one, where the refresh
    // throws without any event, adds only the one made before the refresh, from 3 to 4.
    EXPECT_EQ(s.strict, 3);
    EXPECT_EQ(s.boundaries, 1);

    // An error from the refresh reaches the caller with its own code and is not reported as an
    // invalidated refresh.
    s.auth->duringRefresh = [&] { throw RegistryGoogleSessionRequired(); };
    EXPECT_EQ(failureOf([&] { s.state.forceAuthRefresh(); }), u"RegistryGoogleSessionRequired");
    EXPECT_EQ(s.strict, 4);

    s.state.dispose();
    // After disposal a forced refresh throws, where a snapshot merely returns nothing.
    EXPECT_EQ(failureOf([&] { s.state.forceAuthRefresh(); }), u"Registry dental authority state disposed.");
}

TEST(RegistryDentalAuthorityCredentialSnapshot, TheCheckedFormRefusesEveryFieldOutOfShape)
{
    const QString fingerprint(64, u'a');
    struct Case {
        const char* name;
        QString deviceId;
        std::int64_t epoch;
        QString fingerprint;
        QByteArray secret;
        bool ok;
    };
    // Each refused case changes one field of the valid one, so that field alone can be the cause.
    // All of them give the same code, which is why the case name is printed on a failure. The
    // variant case has 7 as the first digit of the fourth group, where a UUID of the usual variant
    // has 8, 9, a or b. The padded secret is still 43 characters long, so a check of the length
    // alone would accept it.
    const Case cases[] = {
        {"valid", kDevice, 1, fingerprint, kSecret, true},
        {"the largest epoch", kDevice, 9007199254740991LL, fingerprint, kSecret, true},
        {"epoch 0", kDevice, 0, fingerprint, kSecret, false},
        {"epoch above 2^53 - 1", kDevice, 9007199254740992LL, fingerprint, kSecret, false},
        {"an upper-case device id", kDevice.toUpper(), 1, fingerprint, kSecret, false},
        {"a device id of another variant", QStringLiteral("0f6b3c9e-2d4a-4c1b-7e7f-3a5d8c2b1e40"), 1, fingerprint, kSecret, false},
        {"a 42-character secret", kDevice, 1, fingerprint, kSecret.left(42), false},
        {"a padded secret", kDevice, 1, fingerprint, kSecret.left(42) + '=', false},
        {"an upper-case fingerprint", kDevice, 1, QString(64, u'A'), kSecret, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { (void)RegistryDentalAuthorityCredentialSnapshot::checked(c.deviceId, c.epoch, c.fingerprint, c.secret); }),
                  c.ok ? QString() : QStringLiteral("credential_snapshot"))
            << c.name;

    // The pairs differ at the last character, at the first, and then in length, including an empty
    // side. Only the answers are checked here, not the time taken.
    EXPECT_FALSE(RegistryDentalAuthorityCredentialSnapshot::constantTimeSame(kSecret, kOtherSecret));
    EXPECT_FALSE(RegistryDentalAuthorityCredentialSnapshot::constantTimeSame(kSecret, "Xbcdefghijklmnopqrstuvwxyz"
                                                                                      "ABCDEFGHIJKLMNOPQ"));
    EXPECT_FALSE(RegistryDentalAuthorityCredentialSnapshot::constantTimeSame(kSecret, kSecret.left(42)));
    EXPECT_FALSE(RegistryDentalAuthorityCredentialSnapshot::constantTimeSame("", "a"));
    EXPECT_TRUE(RegistryDentalAuthorityCredentialSnapshot::constantTimeSame(kSecret, QByteArray(kSecret)));

    // 16,385 characters are refused. The characters are plain letters and the credential is valid,
    // so only the length can be the reason; the next case is short and fails on its one non-ASCII
    // letter.
    EXPECT_EQ(failureOf([&] {
                  (void)RegistryDentalAuthorityRequestSnapshot::checked(
                      QString(16'385, u'a'), RegistryDentalAuthorityCredentialSnapshot::checked(kDevice, 1, fingerprint, kSecret));
              }),
              u"access_token");
    EXPECT_EQ(failureOf([&] {
                  (void)RegistryDentalAuthorityRequestSnapshot::checked(
                      QStringLiteral("tok\u00e9n"), RegistryDentalAuthorityCredentialSnapshot::checked(kDevice, 1, fingerprint, kSecret));
              }),
              u"access_token");
}

TEST(SupabaseRegistryDentalAuthorityAuth, ReadsTheSessionIdOnlyFromAStrictTokenPayload)
{
    const QString session = QStringLiteral("6f1c2d3e-4b5a-4c6d-9e8f-7a6b5c4d3e2f");
    // The other parts of the table are cut from this token, so a refused variant differs from an
    // accepted one in a known place.
    const QString good = tokenWith(JsonObject{{QStringLiteral("sub"), "u"}, {QStringLiteral("session_id"), session}});
    const QStringList parts = good.split(u'.');
    struct Case {
        const char* name;
        QString token;
        bool found;
    };
    // A token out of form gives an empty result and no exception. In the last case the extra
    // characters go on the signature part, leaving the payload readable, so the refusal comes from
    // the length alone.
    const Case cases[] = {
        {"a strict token", good, true},
        {"no session_id", tokenWith(JsonObject{{QStringLiteral("sub"), "u"}}), false},
        {"an upper-case session id", tokenWith(JsonObject{{QStringLiteral("session_id"), session.toUpper()}}), false},
        {"a padded payload", parts[0] + u'.' + parts[1] + QStringLiteral("==.") + parts[2], false},
        {"two parts", parts[0] + u'.' + parts[1], false},
        {"an empty signature", parts[0] + u'.' + parts[1] + u'.', false},
        {"not JSON", parts[0] + QStringLiteral(".bm90IGpzb24.") + parts[2], false},
        {"a payload that is not canonical base64url", parts[0] + u'.' + parts[1] + u'B' + u'.' + parts[2], false},
        {"too long", good + QString(16'384, u'a'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SupabaseRegistryDentalAuthorityAuth::correlationSessionId(c.token).has_value(), c.found) << c.name;
    EXPECT_EQ(SupabaseRegistryDentalAuthorityAuth::correlationSessionId(good), session);
}

TEST(SupabaseRegistryDentalAuthorityAuth, FollowsTheRegistrySignInAndItsForcedRefresh)
{
    GoogleRegistrySignIn registry(Instant::fromUtc(2026, 3, 2, 4, 30));
    int strict = 0;
    SupabaseRegistryDentalAuthorityAuth auth(registry.auth, [&] { ++strict; });
    // Before any sign-in a snapshot is simply empty, while a forced refresh throws, since there is
    // no session to renew.
    EXPECT_FALSE(auth.snapshot());
    EXPECT_EQ(failureOf([&] { auth.forceRefresh(); }), u"RegistryGoogleSessionRequired");

    std::vector<std::optional<RegistryDentalAuthorityAuth::Event>> events;
    // Subscribed before the sign-in so that its event is recorded; the count of two events further
    // down relies on this.
    auth.subscribe([&](std::optional<RegistryDentalAuthorityAuth::Event> e) { events.push_back(e); });
    const QString user = registry.signIn(QStringLiteral("doctor@clinic.example.in"));
    const auto first = auth.snapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->userId, user);
    // The session id is taken from the access token's payload, which is why it must survive the
    // refresh below although the token changes.
    EXPECT_EQ(first->correlationSessionId,
              SupabaseRegistryDentalAuthorityAuth::correlationSessionId(registry.auth->currentSession()->accessToken));

    // A minute on, the token has four minutes left: ordinary callers keep it, a forced refresh
    // still gets a new session from the registry (the same auth session, so the same session id).
    registry.clock.set(Instant::fromUtc(2026, 3, 2, 4, 31));
    // The server's clock moves along with the client's, so both judge the token's age by the same
    // time.
    registry.server.setServerTime(registry.clock.now());
    // Asking for a usable session at this age must not contact the registry, as the zero count
    // shows; the single exchange counted next is therefore the forced one.
    ASSERT_TRUE(registry.auth->usableSession());
    EXPECT_EQ(registry.server.authCount(QStringLiteral("refresh_token")), 0);
    const QString firstRefreshToken = registry.auth->currentSession()->refreshToken;
    auth.forceRefresh();
    EXPECT_EQ(registry.server.authCount(QStringLiteral("refresh_token")), 1);
    const auto refreshed = auth.snapshot();
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->accessToken, first->accessToken);
    EXPECT_EQ(refreshed->userId, user);
    EXPECT_EQ(refreshed->correlationSessionId, first->correlationSessionId);
    // The refresh token is replaced together with the access token, so a later refresh has to use
    // the new one.
    EXPECT_NE(registry.auth->currentSession()->refreshToken, firstRefreshToken);
    // Five minutes after the refresh at 4:31; the first token, issued at 4:30, ran to 4:35.
    EXPECT_EQ(registry.auth->currentSession()->expiresAt, Instant::fromUtc(2026, 3, 2, 4, 36));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], RegistryDentalAuthorityAuth::Event::signedIn);
    EXPECT_EQ(events[1], RegistryDentalAuthorityAuth::Event::tokenRefreshed);
    // The callback is for a refresh that ends after its limit; one that ends in time leaves it
    // alone.
    EXPECT_EQ(strict, 0);

    // Forced twice in a row, without the clock moving: the registry is asked each time.
    auth.forceRefresh();
    EXPECT_EQ(registry.server.authCount(QStringLiteral("refresh_token")), 2);
    ASSERT_TRUE(auth.snapshot());
    EXPECT_EQ(auth.snapshot()->correlationSessionId, first->correlationSessionId);

    registry.auth->signOut();
    EXPECT_FALSE(auth.snapshot());
    EXPECT_EQ(events.back(), RegistryDentalAuthorityAuth::Event::signedOut);
}

// A registry slow to renew the session: the forced refresh gives up at its limit while the
// exchange is still out (the HTTP client's own budget is 20 s), and the strict invalidation runs
// once that exchange ends, whether the registry then renews the session or refuses.
TEST(SupabaseRegistryDentalAuthorityAuth, ARefreshPastItsLimitTimesOutAndInvalidatesWhenItEnds)
{
    struct Case {
        const char* name;
        bool registryRenews;
    };
    for (const Case c : {Case{"renewed late", true}, Case{"refused late", false}}) {
        SCOPED_TRACE(c.name);
        GoogleRegistrySignIn registry(Instant::fromUtc(2026, 3, 2, 4, 30));
        // Atomic because the callback may run on another thread when the held exchange ends, while
        // the test polls the value.
        std::atomic<int> strict{0};
        // 50 ms is the limit for the caller's wait. It does not cancel the exchange, which goes on
        // after the timeout.
        SupabaseRegistryDentalAuthorityAuth auth(registry.auth, [&] { ++strict; }, std::chrono::milliseconds(50));
        registry.signIn(QStringLiteral("doctor@clinic.example.in"));
        const QString before = registry.auth->currentSession()->refreshToken;

        // The server keeps back its answer to the next refresh, so the limit is sure to pass
        // first.
        registry.server.holdNextAuth(QStringLiteral("refresh_token"));
        ASSERT_EQ(failureOf([&] { auth.forceRefresh(); }), u"RegistryCallTimeout");
        EXPECT_EQ(strict.load(), 0) << "the refresh is still out";
        // The caller's timeout does not prove that the request has reached the server, so wait for
        // it before choosing the answer.
        waitUntil([&] { return registry.server.authCount(QStringLiteral("refresh_token")) == 1; });

        // The failure must be set before the held request is released, or the request would be
        // answered with a renewed session.
        if (!c.registryRenews)
            registry.server.failAuth(LocalHttpsResponse::json(503, R"({"error":"unavailable"})"));
        registry.server.answerHeldAuth();
        waitUntil([&] { return strict.load() == 1; });

        if (c.registryRenews) {
            // What the late refresh brought is the session now, and the next refresh goes on from it.
            EXPECT_NE(registry.auth->currentSession()->refreshToken, before);
            // A second adapter over the same sign-in, without the 50 ms limit. Its refresh is the
            // second exchange counted, and it ends in time, so the strict count stays at 1.
            SupabaseRegistryDentalAuthorityAuth patient(registry.auth, [&] { ++strict; });
            patient.forceRefresh();
            EXPECT_EQ(registry.server.authCount(QStringLiteral("refresh_token")), 2);
        } else {
            // A refused renewal leaves the old session in place, with its refresh token unchanged.
            EXPECT_EQ(registry.auth->currentSession()->refreshToken, before);
        }
        EXPECT_EQ(strict.load(), 1);
    }
}

TEST(RegistryDentalAuthorityLocalBinding, ComesFromTheStoresTenantAndRegistryTenantSettings)
{
    // Turns a map into the lookup that fromSettings expects, where a key that is not in the map
    // gives an empty optional and not an empty string.
    const auto bindingOf = [](QHash<QString, QString> settings) {
        return RegistryDentalAuthorityLocalBinding::fromSettings([settings](const QString& key) -> std::optional<QString> {
            if (!settings.contains(key))
                return std::nullopt;
            return settings.value(key);
        });
    };
    const QString ns = QStringLiteral("local_data_tenant_namespace");
    // The leading space and the trailing newline are trimmed before the ids are checked. The
    // registry tenant may come from license_id, as here, or from registry_tenant_id, as in the
    // next case.
    const auto both = bindingOf({{ns, QStringLiteral(" ") + kClinic}, {QStringLiteral("license_id"), kTenant + u'\n'}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->clinicId, kClinic);
    EXPECT_EQ(both->registryTenantId, kTenant);
    const auto kept = bindingOf({{ns, kClinic}, {QStringLiteral("registry_tenant_id"), kTenant}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->registryTenantId, kTenant);
    // A missing half gives no binding and no error, while a value that is present but malformed
    // throws, as the cases below show.
    EXPECT_FALSE(bindingOf({{ns, kClinic}}));
    EXPECT_FALSE(bindingOf({{QStringLiteral("license_id"), kTenant}}));
    // A tenant namespace that is not a lower-case UUID (a 64-hex tenant) is no binding at all.
    const QString refused = QStringLiteral("dental_authority_binding");
    EXPECT_EQ(failureOf([&] { (void)bindingOf({{ns, QString(64, u'a')}, {QStringLiteral("license_id"), kTenant}}); }), refused);
    EXPECT_EQ(failureOf([&] { (void)bindingOf({{ns, QStringLiteral("3A111111-1111-4111-8111-11111111111F")}, {QStringLiteral("license_id"), kTenant}}); }),
              refused);
    EXPECT_EQ(failureOf([&] { (void)bindingOf({{ns, kClinic}, {QStringLiteral("license_id"), kTenant.toUpper()}}); }), refused);
    // checked takes the registry tenant first and the clinic second, the reverse of the field
    // order used in State above. Both are lower-case UUIDs, so swapped arguments would pass the
    // check unnoticed; the two comparisons at the end pin the order.
    EXPECT_THROW((void)RegistryDentalAuthorityLocalBinding::checked(kTenant.toUpper(), kClinic), RegistrySessionInvalid);
    const RegistryDentalAuthorityLocalBinding direct = RegistryDentalAuthorityLocalBinding::checked(kTenant, kClinic);
    EXPECT_EQ(direct.registryTenantId, kTenant);
    EXPECT_EQ(direct.clinicId, kClinic);
}
