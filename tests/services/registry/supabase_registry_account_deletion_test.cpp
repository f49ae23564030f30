#include "services/registry/registry_account_deletion_failure.h"
#include "services/registry/supabase_registry_account_deletion.h"
#include "support/google_registry_sign_in.h"

#include <gtest/gtest.h>

namespace {
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
const QString kRpc = QStringLiteral("registry_v2_request_account_deletion");
const QString kCase = QStringLiteral("6f1c2a4e-8b3d-4f5a-9c7e-1d2b3a4c5e6f");

// The registry runtime's auth client and invoker as the wiring builds them, over the local
// registry server: the invoker's access token is the Google registry session's.
struct Registry : GoogleRegistrySignIn {
    Registry() : GoogleRegistrySignIn(kNow) {}
    SupabaseRegistryAccountDeletion deletion() { return SupabaseRegistryAccountDeletion(auth, invokerAt(server.origin())); }
    void answerReceipt()
    {
        server.onRpc(kRpc, [this](const FakeRegistryServer::RpcCall&) {
            return server.result(JsonObject{{QStringLiteral("case_id"), kCase},
                                            {QStringLiteral("requested_at"), "2026-05-01T06:00:00.000Z"},
                                            {QStringLiteral("status"), "requested"},
                                            {QStringLiteral("account_deletion_complete"), false}});
        });
    }
};

QString outcome(const SupabaseRegistryAccountDeletion& deletion, const QString& account)
{
    try {
        return deletion.submit(account).caseId;
    } catch (const RegistryAccountDeletionFailure& e) {
        return e.message();
    }
}
}  // namespace

// The account the dialog offers: only a Google registry sign-in with an e-mail of 1 to 320
// characters; nothing without a registry, without a session, or after signing out.
TEST(SupabaseRegistryAccountDeletion, TheCurrentAccountIsTheGoogleRegistryUserWithAnEmail)
{
    EXPECT_FALSE(SupabaseRegistryAccountDeletion(nullptr, nullptr).currentAccount());
    struct Case {
        QString email;
        bool offered;
    };
    const Case cases[] = {
        {QStringLiteral("doctor@clinic.example.in"), true},
        {QString(308, QLatin1Char('d')) + QStringLiteral("@clinic.in"), true},  // 318 characters
        {QString(311, QLatin1Char('d')) + QStringLiteral("@clinic.in"), false},  // 321 characters
        {QString(), false},
    };
    for (const Case& c : cases) {
        Registry r;
        EXPECT_FALSE(r.deletion().currentAccount()) << "not signed in";
        const QString id = r.signIn(c.email);
        const std::optional<RegistryDeletionAccount> account = r.deletion().currentAccount();
        EXPECT_EQ(account.has_value(), c.offered) << c.email.size();
        if (account) {
            EXPECT_EQ(account->id, id);
            EXPECT_EQ(account->email, c.email);
        }
        r.auth->signOut();
        EXPECT_FALSE(r.deletion().currentAccount());
    }
}

// Submitting over the local registry: the receipt on success; the registry's refusal, an
// unreachable registry, a closed client and a missing sign-in each end as their reason.
TEST(SupabaseRegistryAccountDeletion, SubmitGivesTheReceiptOrTheReasonItFailed)
{
    Registry r;
    const QString id = r.signIn(QStringLiteral("doctor@clinic.example.in"));
    r.answerReceipt();
    EXPECT_EQ(outcome(r.deletion(), id), kCase);
    EXPECT_EQ(r.server.rpcCount(kRpc), 1);

    r.server.onRpc(kRpc, [&r](const FakeRegistryServer::RpcCall&) {
        return r.server.error(QStringLiteral("registry_deletion_identity_changed"));
    });
    EXPECT_EQ(outcome(r.deletion(), id), QStringLiteral("identity_changed"));

    QString gone;
    {
        FakeRegistryServer stopped;
        gone = stopped.origin();
    }
    EXPECT_EQ(outcome(SupabaseRegistryAccountDeletion(r.auth, r.invokerAt(gone)), id), QStringLiteral("unavailable"));
    EXPECT_EQ(outcome(SupabaseRegistryAccountDeletion(r.auth, nullptr), id), QStringLiteral("unavailable"));

    r.answerReceipt();
    EXPECT_EQ(outcome(r.deletion(), QStringLiteral("00000000-0000-4000-8000-000000000000")), QStringLiteral("account_changed"));
    r.auth->signOut();
    const int before = r.server.rpcCount(kRpc);
    EXPECT_EQ(outcome(r.deletion(), id), QStringLiteral("sign_in_required"));
    EXPECT_EQ(r.server.rpcCount(kRpc), before) << "no request without a sign-in";

    // The registry runtime disposed (its HTTP client closed) while the dialog was open.
    Registry closed;
    const QString other = closed.signIn(QStringLiteral("reception@clinic.example.in"), QStringLiteral("104000000000000000002"));
    closed.answerReceipt();
    closed.http->close();
    EXPECT_EQ(outcome(closed.deletion(), other), QStringLiteral("unavailable"));
}
