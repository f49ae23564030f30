/*
 * Joins a local registry server, a settable clock, in-memory session storage and the auth client
 * into one fixture that can sign in and hand out RPC invokers. Construction gives the server and
 * the clock the same time and initializes the session storage, so signIn can follow at once. A
 * successful signIn should come before an invoker's token is asked for, because the token is read
 * from the auth client's current session.
 */
#pragma once

#include "services/registry/registry_http_client.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/serialized_secure_storage.h"
#include "support/fake_registry_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"
#include "support/test_jwt_signer.h"

#include <memory>

// The local registry server with the registry runtime's auth client over it, as the wiring
// builds them, and a Google sign-in to it. The invoker's access token is the Google registry
// session's.
struct GoogleRegistrySignIn {
    // Declared first because the initializers of sessions and auth below read its origin, and
    // members are built in declaration order.
    FakeRegistryServer server;
    SettableClock clock;
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SecureSupabaseLocalStorage> sessions = std::make_shared<SecureSupabaseLocalStorage>(
        std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>()),
        RegistryOrigin::parse(server.origin()).sessionKey());
    // Declared after http and sessions, which its constructor argument list reads.
    std::shared_ptr<SupabaseAuthClient> auth;

    explicit GoogleRegistrySignIn(Instant now)
        : clock(now),
          auth(std::make_shared<SupabaseAuthClient>(http, RegistryOrigin::parse(server.origin()), server.anonKey(), sessions, clock))
    {
        server.setServerTime(now);
        sessions->initialize();
    }

    // Signs in with a Google ID token for this e-mail; the registry user's id.
    QString signIn(const QString& email, const QString& subject = QStringLiteral("104000000000000000001"))
    {
        // The signer is made for this call only. Calls that leave the subject out carry the same
        // sub claim even for different e-mails; pass another subject to act as another Google
        // account.
        TestJwtSigner google;
        const QString idToken = google.sign(JsonObject{{QStringLiteral("iss"), "https://accounts.google.com"},
                                                       {QStringLiteral("sub"), subject},
                                                       {QStringLiteral("email"), email}});
        return auth->signInWithIdToken(idToken, QStringLiteral("ya29.token"), QString()).user.id;
    }

    // The origin is a parameter, so an invoker can point elsewhere than this server while it keeps
    // the same HTTP client, anon key and session.
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invokerAt(const QString& origin)
    {
        // The callback holds its own shared pointer and not this struct, so the auth client lives
        // as long as the invoker does.
        const std::shared_ptr<SupabaseAuthClient> a = auth;
        return std::make_shared<SupabaseRegistryJsonRpcInvoker>(http, RegistryOrigin::parse(origin), server.anonKey(), [a] {
            // Checked on each token request and not once at construction, so a session that
            // changes later is seen.
            requireGoogleRegistrySession(*a);
            return a->usableSession()->accessToken;
        });
    }
};
