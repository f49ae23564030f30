/*
 * Runs the Google sign-in of the registry from browser to stored session, with fake Google and
 * registry servers in place of the real ones. A test builds a Wiring, takes a Client from it, and
 * calls the coordinator, which goes through the gateway to the browser, the loopback callback,
 * Google's token endpoint and the registry. Outcomes are read from the returned result, the
 * servers' request counters, the browser's visits and the secure store. Clients made from one
 * Wiring share its store by default, so a second one stands for a restart. Faults are set on the
 * servers or the browser before the call they should affect.
 */
#include "platform/libsecret_secure_storage.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/registry_loopback_listener.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/secure_gotrue_async_storage.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/windows_google_supabase_ceremony_port.h"
#include "services/security/serialized_secure_storage.h"
#include "support/fake_google_server.h"
#include "support/fake_registry_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_browser.h"
#include "support/test_certificate_authority.h"
#include "support/test_child_process.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QSslCertificate>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {
// The clients' clocks and both servers start at this instant, so the offsets in the tests count
// from 06:00:00 UTC.
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kDrive = QLatin1String(GoogleSignInSettings::DriveAppDataScope);

// Everything a sign-in is built from, over one secure store; a second Client over
// the same store is the program started again.
struct Client {
    // Members are initialised in declaration order, so clock, http and storage must stay above the
    // objects built from them, and the coordinator must stay last. Moving one up would hand an
    // unconstructed object to its user.
    SettableClock clock{kNow};
    std::shared_ptr<RegistryHttpClient> http;
    // One serialising wrapper is shared by sessions and verifiers, so both reach the store through
    // the same object.
    std::shared_ptr<SerializedSecureStorage> storage;
    std::shared_ptr<SecureSupabaseLocalStorage> sessions;
    std::shared_ptr<SecureGotrueAsyncStorage> verifiers;
    std::shared_ptr<SupabaseAuthClient> auth;
    std::shared_ptr<RegistryAccessTokenVerifier> verifier;
    std::shared_ptr<TestBrowser> browser = std::make_shared<TestBrowser>();
    RegistryGoogleAuthCoordinator coordinator;

    // The key of the stored session comes from the registry origin. A second Client finds the
    // first one's session only when it gets the same origin as well as the same store.
    Client(const QString& registryOrigin, const QString& anonKey, const QUrl& googleAuthorization, const QUrl& googleToken,
           std::shared_ptr<SecureStorage> store, QList<QSslCertificate> authorities)
        : http(std::make_shared<RegistryHttpClient>(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, authorities})),
          storage(std::make_shared<SerializedSecureStorage>(std::move(store))),
          sessions(std::make_shared<SecureSupabaseLocalStorage>(storage, RegistryOrigin::parse(registryOrigin).sessionKey())),
          verifiers(std::make_shared<SecureGotrueAsyncStorage>(storage)),
          auth(std::make_shared<SupabaseAuthClient>(http, RegistryOrigin::parse(registryOrigin), anonKey, sessions, clock)),
          verifier(std::make_shared<RegistryAccessTokenVerifier>(
              std::make_shared<RegistryJwksClient>(http, RegistryOrigin::parse(registryOrigin), anonKey, clock), clock)),
          coordinator(auth, verifier, clock)
    {
        sessions->initialize();
        GoogleSignInSettings settings;
        settings.clientId = QLatin1String(FakeGoogleServer::ClientId);
        settings.authorizationEndpoint = googleAuthorization;
        settings.tokenEndpoint = googleToken;
        settings.loopbackPort = 0;  // the fixed port is for the program; tests take any free one
        // The gateway gets this Client's own browser and verifiers, so a test can script the
        // visits beforehand and afterwards look for the PKCE verifier through the same objects.
        coordinator.setGateway(createPlatformGoogleSupabaseAuthGateway(settings, http, browser, verifiers));
    }
};

// Clients hold the addresses of these two servers, so a Wiring has to outlive them. The tests
// declare it first, which makes it the last to be destroyed.
struct Wiring {
    FakeRegistryServer registry;
    FakeGoogleServer google;
    std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();

    Wiring()
    {
        // The registry's time is separate from a Client's clock. A test that moves one and expects
        // a token with a matching expiry has to move the other too.
        registry.setServerTime(kNow);
        google.setIssuedAt(kNow.seconds());
    }
    // A null argument selects the shared in-memory store, so calling this twice gives two programs
    // over the same saved data. Passing a store replaces it for that Client alone.
    std::unique_ptr<Client> client(std::shared_ptr<SecureStorage> other = nullptr)
    {
        return std::make_unique<Client>(registry.origin(), registry.anonKey(), google.authorizationEndpoint(),
                                         google.tokenEndpoint(), other ? other : store,
                                         TestCertificateAuthority::shared().caCertificates());
    }
};

// Returns the first match. A missing parameter and one with an empty value both come back as an
// empty string, so an isEmpty() check cannot tell them apart.
QString queryValue(const QList<QPair<QString, QString>>& query, const char* name)
{
    for (const auto& [key, value] : query)
        if (key == QLatin1String(name))
            return value;
    return {};
}
}  // namespace

TEST(RegistryGoogleAuthCoordinator, SignsInThroughTheBrowserWithPkceAndState)
{
    Wiring w;
    auto c = w.client();
    const RegistrySignInResult result = c->coordinator.signInForRegistryAndDrive(true);

    EXPECT_EQ(result.googleSubject, QStringLiteral("104000000000000000001"));
    EXPECT_EQ(result.googleDisplayEmail, QStringLiteral("doctor@clinic.example.in"));
    EXPECT_EQ(result.googleIssuer, QStringLiteral("https://accounts.google.com"));
    EXPECT_EQ(result.expiresAtUtc, kNow.plusSeconds(300));  // the registry token's own exp
    EXPECT_TRUE(result.providerAccessToken.startsWith(QStringLiteral("ya29.")));
    EXPECT_TRUE(result.providerRefreshToken.startsWith(QStringLiteral("1//")));
    EXPECT_EQ(result.oauthCredentialGeneration, 1);
    EXPECT_FALSE(result.authUserId.isEmpty());

    const auto query = w.google.lastAuthorizationQuery();
    // The whole string is compared, so the order of the scopes matters as well, with the Drive
    // scope added at the end.
    EXPECT_EQ(queryValue(query, "scope"), QStringLiteral("openid email profile ") + kDrive);
    EXPECT_EQ(queryValue(query, "code_challenge_method"), QStringLiteral("S256"));
    EXPECT_EQ(queryValue(query, "access_type"), QStringLiteral("offline"));
    EXPECT_EQ(queryValue(query, "state").size(), 22);
    // Only the start and the end of the address are checked, because port 0 in the settings lets
    // the listener take a different port on each run.
    EXPECT_TRUE(queryValue(query, "redirect_uri").startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_TRUE(queryValue(query, "redirect_uri").endsWith(QStringLiteral("/auth/callback")));

    const QList<TestBrowser::Visit> visits = c->browser->visits();
    ASSERT_EQ(visits.size(), 1);
    EXPECT_EQ(visits[0].status, 200);
    EXPECT_TRUE(visits[0].body.contains("Halvyra received your Google sign-in")) << visits[0].body.constData();
    // The verifier waited in secure storage and is gone; the session is stored.
    EXPECT_FALSE(c->verifiers->getItem(WindowsGoogleSupabaseCeremonyPort::verifierStorageKey()).has_value());
    EXPECT_TRUE(c->sessions->hasAccessToken());
    // One code exchange at Google and one ID token grant at the registry: a sign-in that succeeds
    // repeats neither.
    EXPECT_EQ(w.google.tokenCount(), 1);
    EXPECT_EQ(w.registry.authCount(QStringLiteral("id_token")), 1);
}

TEST(RegistryGoogleAuthCoordinator, WithoutDriveOnlyTheSignInScopesAreAskedAndNoDriveTokenComesBack)
{
    Wiring w;
    auto c = w.client();
    const RegistrySignInResult result = c->coordinator.signInForRegistryAndDrive(false);
    EXPECT_EQ(queryValue(w.google.lastAuthorizationQuery(), "scope"), QStringLiteral("openid email profile"));
    // Offline access is requested only together with Drive, so this parameter is absent here.
    EXPECT_TRUE(queryValue(w.google.lastAuthorizationQuery(), "access_type").isEmpty());
    EXPECT_TRUE(result.providerAccessToken.isEmpty());

    // Drive asked but the scope withheld: signed in, still no Drive token.
    w.google.setWithheldScopes({kDrive});
    // A withheld scope is not an error: the call returns normally with an empty token. A granted
    // scope without a refresh token is treated differently and rejected, as the table of refused
    // outcomes shows.
    EXPECT_TRUE(c->coordinator.signInForRegistryAndDrive(true).providerAccessToken.isEmpty());
}

TEST(RegistryGoogleAuthCoordinator, RequestsThatAreNotTheCallbackGet404AndTheWaitGoesOn)
{
    Wiring w;
    auto c = w.client();
    // These three addresses are visited before the genuine redirect, in this order: a wrong state,
    // no state at all, and an unrelated path. They become visits 0 to 2, and the real callback is
    // visit 3.
    c->browser->visitFirst(QStringLiteral("/auth/callback?state=forged-state&code=stolen"));
    c->browser->visitFirst(QStringLiteral("/auth/callback?code=no-state"));
    c->browser->visitFirst(QStringLiteral("/favicon.ico"));
    c->coordinator.signInForRegistryAndDrive(false);
    const QList<TestBrowser::Visit> visits = c->browser->visits();
    ASSERT_EQ(visits.size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(visits[i].status, 404) << visits[i].url.toStdString();
        EXPECT_EQ(visits[i].body, QByteArray("Not part of this sign-in."));
    }
    EXPECT_EQ(visits[3].status, 200);
    EXPECT_EQ(w.google.tokenCount(), 1);  // the forged code was never exchanged
}

TEST(RegistryGoogleAuthCoordinator, RefusedOutcomesCarryTheirCodes)
{
    // The arrange step receives both the wiring and the client because some faults belong to a
    // server and others to the browser. The outcome holds the exception's type name and its
    // message in one string.
    struct Case {
        const char* name;
        std::function<void(Wiring&, Client&)> arrange;
        RegistryGoogleAuthCoordinator::SignInOptions options;
        const char* outcome;
    };
    using Options = RegistryGoogleAuthCoordinator::SignInOptions;
    // Rejected means an answer arrived and was not acceptable, while Unavailable means the sign-in
    // did not complete. A 400 from the registry for the ID token counts as the latter. In the case
    // with an expected subject, the options name the account ending in 777 but Google signs in the
    // one ending in 001, so the result is a substitution.
    const Case cases[] = {
        {"the user refused at Google", [](Wiring& w, Client&) { w.google.setUserRefuses(true); }, Options{false, {}},
         "RegistryAuthRejected(callback_rejected)"},
        {"Drive without a refresh token", [](Wiring& w, Client&) { w.google.setOmitRefreshToken(true); }, Options{true, {}},
         "RegistryAuthRejected(google_credentials_required)"},
        {"the registry linked another Google account",
         [](Wiring& w, Client&) { w.registry.setLinkedGoogleSubject(QStringLiteral("104999999999999999999")); },
         Options{false, {}}, "RegistryAuthRejected(google_account_substitution)"},
        {"another account than this device's", [](Wiring&, Client&) {},
         Options{false, QStringLiteral("104000000000000000777")}, "RegistryAuthRejected(google_account_substitution)"},
        {"no browser", [](Wiring&, Client& c) { c.browser->refuse(true); }, Options{false, {}},
         "RegistryAuthUnavailable(Google sign-in for this clinic did not complete: browser_unavailable)"},
        {"Google's token endpoint failing",
         [](Wiring& w, Client&) { w.google.failToken(LocalHttpsResponse::json(500, R"({"error":"backend"})")); },
         Options{false, {}}, "RegistryAuthUnavailable(Google sign-in for this clinic did not complete: google_token_http_status_500)"},
        {"the registry refusing the ID token",
         [](Wiring& w, Client&) { w.registry.failAuth(LocalHttpsResponse::json(400, R"({"error":"invalid_grant"})")); },
         Options{false, {}}, "RegistryAuthUnavailable(Google sign-in for this clinic did not complete: http_status_400)"},
    };
    for (const Case& c : cases) {
        // Fresh servers and a fresh store for each case keep one case's fault or saved session
        // from reaching the next.
        Wiring w;
        auto client = w.client();
        c.arrange(w, *client);
        // Both exception types are caught through this one base, so the type name inside the text
        // is what tells them apart.
        EXPECT_EQ(thrownWhat<HalvyraError>([&] { client->coordinator.signInForRegistryAndDrive(c.options); }), c.outcome)
            << c.name;
        // Nothing of a refused sign-in is kept for a later restore.
        EXPECT_FALSE(client->sessions->hasAccessToken()) << c.name;
        EXPECT_FALSE(client->coordinator.restoreSession(false).has_value()) << c.name;
    }
}

TEST(RegistryGoogleAuthCoordinator, ThePortInUseAndAMissingSetupAreUnavailable)
{
    // The system picks a free port for this holder, and the listener is then asked for that same
    // port. The holder must stay open until the check is done.
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(thrownMessage<RegistryTransportFailure>([&] { RegistryLoopbackListener listener(holder.serverPort()); }),
              QStringLiteral("loopback_port_unavailable"));
    EXPECT_EQ(RegistryLoopbackListener::DefaultPort, 43117);

    // No callback within the wait: the sign-in gives up instead of hanging.
    RegistryLoopbackListener idle(0, std::chrono::milliseconds(0));
    EXPECT_FALSE(idle.awaitCallback(QUrl(QStringLiteral("https://accounts.google.com/")), QStringLiteral("s")).has_value());

    SettableClock clock{kNow};
    // Without an auth client and a verifier, all three entry points must report the missing
    // configuration before touching either pointer.
    RegistryGoogleAuthCoordinator off(nullptr, nullptr, clock);
    const std::string notConfigured =
        "RegistryAuthUnavailable(Clinic sign-in is not available because this build started without registry configuration.)";
    EXPECT_EQ(thrownWhat<RegistryAuthUnavailable>([&] { off.signInForRegistryAndDrive(); }), notConfigured);
    EXPECT_EQ(thrownWhat<RegistryAuthUnavailable>([&] { off.restoreSession(); }), notConfigured);
    EXPECT_EQ(thrownWhat<RegistryAuthUnavailable>([&] { off.signOut(); }), notConfigured);

    // A client ID made only of spaces counts as missing. The other arguments are null, so this
    // check has to come before any use of them.
    GoogleSignInSettings blank;
    blank.clientId = QStringLiteral("  ");
    EXPECT_EQ(thrownWhat<RegistryAuthUnavailable>([&] { createPlatformGoogleSupabaseAuthGateway(blank, nullptr, nullptr, nullptr); }),
              "RegistryAuthUnavailable(This build was compiled without a Google client ID, so it cannot sign in to a clinic registry.)");
}

TEST(RegistryGoogleAuthCoordinator, RestoreRefreshesAnExpiredTokenAndDriveNeedsASilentToken)
{
    Wiring w;
    auto c = w.client();
    const RegistrySignInResult signedIn = c->coordinator.signInForRegistryAndDrive(false);

    // Later: the access token has run out; restoring renews it with the refresh token.
    c->clock.set(kNow.plusSeconds(400));
    w.registry.setServerTime(kNow.plusSeconds(400));
    const auto restored = c->coordinator.restoreSession(false);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->authUserId, signedIn.authUserId);
    EXPECT_EQ(restored->expiresAtUtc, kNow.plusSeconds(700));
    EXPECT_EQ(w.registry.authCount(QStringLiteral("refresh_token")), 1);
    // The session itself is still good, but a restore that asks for Drive returns nothing when it
    // cannot get a Drive token silently.
    EXPECT_FALSE(c->coordinator.restoreSession(true).has_value());  // Drive, and no silent token source
    EXPECT_EQ(w.google.authorizationCount(), 1);                    // never interactive

    QString askedFor;
    // The source is asked with the e-mail of the restored account, and its answer becomes the
    // provider access token unchanged.
    c->coordinator.setSilentDriveTokenSource([&](const QString& email) {
        askedFor = email;
        return std::optional<QString>(QStringLiteral("ya29.silent"));
    });
    EXPECT_EQ(c->coordinator.restoreSession(true)->providerAccessToken, QStringLiteral("ya29.silent"));
    EXPECT_EQ(askedFor, QStringLiteral("doctor@clinic.example.in"));

    // The registry no longer knows the refresh token: nothing to restore, and the stored session is gone.
    c->clock.set(kNow.plusSeconds(800));
    w.registry.forgetRefreshTokens();
    EXPECT_FALSE(c->coordinator.restoreSession(false).has_value());
    EXPECT_FALSE(c->sessions->hasAccessToken());
}

TEST(RegistryGoogleAuthCoordinator, SignOutForgetsTheSessionEvenWhenTheRegistryCannotBeReached)
{
    Wiring w;
    auto c = w.client();
    QList<SupabaseAuthClient::Event> events;
    // The check inside the callback runs for each event: a session comes with all of them except
    // SignedOut.
    c->auth->subscribe([&](SupabaseAuthClient::Event event, const std::optional<SupabaseAuthSession>& session) {
        events.append(event);
        EXPECT_EQ(session.has_value(), event != SupabaseAuthClient::Event::SignedOut);
    });
    c->coordinator.signInForRegistryAndDrive(false);
    // Set only after the sign-in, which needs the same registry to answer. From here the logout
    // request gets a 503.
    w.registry.failAuth(LocalHttpsResponse::json(503, "{}"));
    c->coordinator.signOut();
    EXPECT_EQ(events, (QList<SupabaseAuthClient::Event>{SupabaseAuthClient::Event::SignedIn, SupabaseAuthClient::Event::SignedOut}));
    // The logout was really sent, and its failure neither reached the caller nor kept the local
    // session alive.
    EXPECT_EQ(w.registry.authCount(QStringLiteral("logout")), 1);
    EXPECT_FALSE(c->sessions->hasAccessToken());
    // A new Client over the same store finds nothing, so the session is gone from storage and not
    // just from the first Client's memory.
    EXPECT_FALSE(w.client()->coordinator.restoreSession(false).has_value());
}

// The program started again: a new process over the same secure store (the
// session's keyring) restores the sign-in without any interaction.
TEST(RegistryGoogleAuthCoordinator, TheSessionSurvivesARestartOfTheProgram)
{
    // This body runs in two processes. The parent has an empty role and goes on below, then starts
    // this same test again with the role "restarted", which takes this branch and returns.
    if (TestChildProcess::role() == QLatin1String("restarted")) {
        const QByteArray pem = qgetenv("HALVYRA_TEST_CA_PEM");
        const QString registry = qEnvironmentVariable("HALVYRA_TEST_REGISTRY");
        // The child gets the registry's address and certificates from its environment. The Google
        // addresses stay empty because a restore does not go there.
        Client restarted(registry, QStringLiteral("test-anon-key"), QUrl(), QUrl(), std::make_shared<LibsecretSecureStorage>(),
                         QSslCertificate::fromData(pem, QSsl::Pem));
        // 60 seconds is well inside the token's 300, so the restore needs no refresh. The parent
        // confirms this by counting zero refresh requests.
        restarted.clock.set(kNow.plusSeconds(60));
        const auto restored = restarted.coordinator.restoreSession(false);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(restored->authUserId, qEnvironmentVariable("HALVYRA_TEST_USER"));
        EXPECT_EQ(restored->googleSubject, QStringLiteral("104000000000000000001"));
        return;
    }
    // A child started with some other role must not run the parent's part, which would start
    // another child.
    if (!TestChildProcess::role().isEmpty())
        GTEST_SKIP();
    Wiring w;
    // The in-memory store could not be seen by another process, so the parent signs in over the
    // keyring that the child also opens.
    auto first = w.client(std::make_shared<LibsecretSecureStorage>());
    const RegistrySignInResult signedIn = first->coordinator.signInForRegistryAndDrive(false);
    QByteArray pem;
    // The certificates are joined into one PEM text, which the child splits into a list again with
    // fromData.
    for (const QSslCertificate& certificate : TestCertificateAuthority::shared().caCertificates())
        pem += certificate.toPem();
    // The sign-out has to come after this call, or the child would find no session. The registry
    // in w must also stay up while the child runs, since the child is given its address.
    const TestChildProcess::Result child = TestChildProcess::run(
        QStringLiteral("RegistryGoogleAuthCoordinator.TheSessionSurvivesARestartOfTheProgram"), QStringLiteral("restarted"),
        {{QStringLiteral("HALVYRA_TEST_CA_PEM"), QString::fromLatin1(pem)},
         {QStringLiteral("HALVYRA_TEST_REGISTRY"), w.registry.origin()},
         {QStringLiteral("HALVYRA_TEST_USER"), signedIn.authUserId}});
    first->coordinator.signOut();  // leaves the keyring as it was
    EXPECT_TRUE(child.passed()) << child.output.toStdString();
    EXPECT_EQ(w.registry.authCount(QStringLiteral("refresh_token")), 0);  // the stored token was still good
    EXPECT_EQ(w.google.authorizationCount(), 1);
}
