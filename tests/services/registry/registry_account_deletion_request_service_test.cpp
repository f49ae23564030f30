/*
 * Checks what RegistryAccountDeletionRequestService makes of the registry's replies: a case id for
 * an exact receipt, otherwise a failure with a short reason. Wiring signs a user in through the
 * fake registry, so that the service and the RPC invoker work from the same auth client and
 * session. A test sets the reply with answer(), calls outcome() with an account id and compares
 * the string. The service turns some requests down itself, and then no RPC is sent.
 */
#include "services/registry/registry_account_deletion_failure.h"
#include "services/registry/registry_account_deletion_request_service.h"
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
#include "support/thrown_message.h"

#include <gtest/gtest.h>

namespace {
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kRpc = QStringLiteral("registry_v2_request_account_deletion");

JsonObject receipt()
{
    return JsonObject{{QStringLiteral("case_id"), "6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f"},
                      {QStringLiteral("requested_at"), "2026-05-01T06:00:00.000Z"},
                      {QStringLiteral("status"), "requested"},
                      {QStringLiteral("account_deletion_complete"), false}};
}

// A registry user signed in with Google (through the registry's ID-token sign-in),
// and the deletion service over the same auth client.
struct Wiring {
    // Each later member is built from ones above it, so the order of declaration has to stay.
    FakeRegistryServer registry;
    SettableClock clock{kNow};
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SerializedSecureStorage> storage =
        std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>());
    std::shared_ptr<SecureSupabaseLocalStorage> sessions =
        std::make_shared<SecureSupabaseLocalStorage>(storage, RegistryOrigin::parse(registry.origin()).sessionKey());
    std::shared_ptr<SupabaseAuthClient> auth =
        std::make_shared<SupabaseAuthClient>(http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), sessions, clock);
    // Supplies the bearer token for a call. The lambda holds this, so a Wiring must not be copied
    // or moved.
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), [this] {
            // Runs first because the next line dereferences usableSession(), which needs a session
            // to be there.
            requireGoogleRegistrySession(*auth);
            return auth->usableSession()->accessToken;
        });
    RegistryAccountDeletionRequestService service{auth, invoker};
    QString userId;

    Wiring()
    {
        registry.setServerTime(kNow);
        // The session store is initialized before the sign-in that uses it.
        sessions->initialize();
        TestJwtSigner google;
        const QString idToken = google.sign(JsonObject{{QStringLiteral("iss"), "https://accounts.google.com"},
                                                       {QStringLiteral("sub"), "104000000000000000001"},
                                                       {QStringLiteral("email"), "doctor@clinic.example.in"}});
        // The id the registry gave this user. submit goes ahead for this id and refuses another,
        // as the last test shows.
        userId = auth->signInWithIdToken(idToken, QStringLiteral("ya29.token"), QString()).user.id;
    }
    void answer(const LocalHttpsResponse& response)
    {
        // Copied into the handler, which outlives this call and gives the same reply each time.
        registry.onRpc(kRpc, [response](const FakeRegistryServer::RpcCall&) { return response; });
    }
    QString outcome(const QString& account)
    {
        try {
            return service.submit(account).caseId;
        } catch (const RegistryAccountDeletionFailure& e) {
            return e.message();
        }
    }
};
}  // namespace

TEST(RegistryAccountDeletionRequestService, TheExactReceiptIsAcceptedAndTheRequestIsTheNotice)
{
    Wiring w;
    w.answer(w.registry.result(receipt()));
    EXPECT_EQ(w.outcome(w.userId), QStringLiteral("6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f"));
    const auto call = w.registry.lastCall(kRpc);
    ASSERT_TRUE(call.has_value());
    // Compared as a whole: the notice version is all that the body carries. The account id passed
    // to submit is not in it, and the user's session travels as the bearer token.
    EXPECT_EQ(call->body, (JsonObject{{QStringLiteral("p_request"), JsonObject{{QStringLiteral("notice_version"), "account-deletion-v1"}}}}));
    EXPECT_EQ(QString::fromUtf8(call->bearer), w.auth->currentSession()->accessToken);
}

TEST(RegistryAccountDeletionRequestService, AReceiptOutOfShapeIsUnavailable)
{
    auto with = [](const char* member, JsonValue value) {
        JsonObject result = receipt();
        // insert replaces a member that exists and adds one that does not, so the same helper
        // makes wrong values and the extra member.
        result.insert(QString::fromLatin1(member), std::move(value));
        return result;
    };
    JsonObject missing = receipt();
    missing.remove(QStringLiteral("requested_at"));
    // Each case breaks one rule: the four members and no others, a lower-case id, milliseconds in
    // the time, the status requested, and false as a boolean, not as text.
    const JsonObject cases[] = {
        with("extra", 1),
        missing,
        with("case_id", "6F1C2A4E-8B3D-4F5A-9C7E-1D2B3A4C5E6F"),
        with("requested_at", "2026-05-01T06:00:00Z"),
        with("status", "completed"),
        with("account_deletion_complete", true),
        with("account_deletion_complete", "false"),
    };
    for (const JsonObject& result : cases) {
        Wiring w;
        w.answer(w.registry.result(result));
        EXPECT_EQ(w.outcome(w.userId), QStringLiteral("unavailable")) << result.keys().join(u',').toStdString();
    }
    // An envelope with one member too many is refused as a whole.
    Wiring w;
    // The receipt inside is exact, so only the extra note member can cause the refusal.
    w.answer(FakeRegistryServer::envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                                                     {QStringLiteral("server_time"), "2026-05-01T06:00:00.000Z"},
                                                     {QStringLiteral("result"), receipt()},
                                                     {QStringLiteral("note"), "x"}}));
    EXPECT_EQ(w.outcome(w.userId), QStringLiteral("unavailable"));
}

TEST(RegistryAccountDeletionRequestService, RefusalsMapToTheirReasons)
{
    struct Case {
        const char* code;
        const char* reason;
    };
    // Four codes about the session or identity share one reason, and a rate limit ends up with
    // unknown codes as unavailable.
    const Case cases[] = {
        {"registry_deletion_identity_changed", "identity_changed"},
        {"registry_auth_required", "sign_in_required"},
        {"registry_session_expired", "sign_in_required"},
        {"registry_session_revoked", "sign_in_required"},
        {"registry_google_identity_required", "sign_in_required"},
        {"registry_rate_limited", "unavailable"},
        {"registry_not_a_known_code", "unavailable"},
    };
    for (const Case& c : cases) {
        Wiring w;
        w.answer(w.registry.error(QString::fromLatin1(c.code)));
        EXPECT_EQ(w.outcome(w.userId), QString::fromLatin1(c.reason)) << c.code;
    }
    Wiring w;
    // A good receipt is ready, so the next two refusals cannot come from the registry's reply.
    w.answer(w.registry.result(receipt()));
    EXPECT_EQ(w.outcome(QStringLiteral("00000000-0000-4000-8000-000000000000")), QStringLiteral("account_changed"));
    EXPECT_EQ(w.outcome(QString()), QStringLiteral("sign_in_required"));
    EXPECT_EQ(w.registry.rpcCount(kRpc), 0);  // neither reached the registry
    w.registry.failAll(LocalHttpsResponse::json(502, "{}"));
    EXPECT_EQ(w.outcome(w.userId), QStringLiteral("unavailable"));
    // Ends the forced failure, so that the next outcome comes from the sign-out and not from the
    // 502.
    w.registry.failAll(std::nullopt);
    w.auth->signOut();
    EXPECT_EQ(w.outcome(w.userId), QStringLiteral("sign_in_required"));
}
