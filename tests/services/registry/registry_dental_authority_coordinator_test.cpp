// The registry dental authority refresh: every outcome code from the step that gives it, which
// codes make the roster forget its authority and clear the dental runtime (generation raised),
// the time windows at their edges, the one retry on a higher-revision race, the identity moving
// mid-refresh, one refresh shared by the callers that arrive while it runs, and the whole refresh
// over TLS against the registry stand-in for an administrator device and a staff device.

#include "services/registry/default_registry_dental_authority_coordinator.h"

#include "support/registry_test_clinic.h"
#include "support/test_jwt_signer.h"

#include "services/dental/dental_repository_runtime.h"
#include "services/local_db/local_db_test_support.h"
#include "services/registry/default_registry_dental_authority_rpc.h"
#include "services/registry/default_registry_dental_authority_state.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_jwks_client.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/supabase_registry_dental_authority_auth.h"
#include "services/registry/supabase_registry_dental_authority_raw_rpc.h"
#include "services/registry/registry_access_token_clock_unavailable.h"
#include "services/registry/registry_access_token_invalid.h"
#include "services/registry/registry_access_token_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_dental_authority_rpc.h"
#include "services/registry/registry_dental_authority_state.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/verified_registry_authority_evidence.h"
#include "services/sync/sqlite_sync_admission_authority_floor_store.h"
#include "services/sync/sync_admission_authority_floor_schema.h"
#include "services/sync/sync_admission_roster.h"
#include "storage/database_factory.h"
#include "support/settable_clock.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Code = RegistryDentalAuthorityOutcomeCode;

const QString kClinic = QStringLiteral("31111111-1111-4111-8111-111111111111");
const QString kTenant = QStringLiteral("32222222-2222-4222-8222-2222222abcde");
const QString kUser = QStringLiteral("33333333-3333-4333-8333-333333333333");
const QString kSession = QStringLiteral("34444444-4444-4444-8444-444444444444");
const QString kDevice = QStringLiteral("0f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e40");
const QString kStaffDevice = QStringLiteral("1f6b3c9e-2d4a-4c1b-9e7f-3a5d8c2b1e41");
const QString kOther = QStringLiteral("35555555-5555-4555-8555-555555555555");
const QByteArray kSecret = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
// The clock of every Refresh starts here and the offsets below count from it, so no case depends
// on the time of the run.
const Instant kNow = Instant::fromUtc(2026, 3, 2, 4, 30, 0);

// The identity the state reports; each snapshot is built afresh from these fields.
class FakeState final : public RegistryDentalAuthorityState {
public:
    bool available = true;
    QString clinicId = kClinic;
    QString tenantId = kTenant;
    QString userId = kUser;
    QString sessionId = kSession;
    QString deviceId = kDevice;
    // The token is part of the identity the coordinator compares. The change made by the forced
    // refresh itself is accepted; a later one, before adoption or before the retry, ends in
    // identityChanged.
    QString accessToken = QStringLiteral("token-0");
    int refreshes = 0;
    bool refreshFails = false;
    std::function<void()> duringRefresh;

    std::optional<RegistryDentalAuthorityStateSnapshot> snapshot() override
    {
        if (!available)
            return std::nullopt;
        return RegistryDentalAuthorityStateSnapshot{
            clinicId, tenantId, userId, sessionId,
            RegistryDentalAuthorityCredentialSnapshot::checked(deviceId, 1, QString(64, u'f'), kSecret), accessToken};
    }
    // The order matters to the cases. The count is raised first, which lets the hook ask whether
    // this is the second refresh. The token is replaced before the hook, so the hook can overwrite
    // it, as the not-ascii case does. The hook runs before the throw, so the identity can move
    // during a refresh that fails.
    void forceAuthRefresh() override
    {
        ++refreshes;
        if (!refreshFails)
            accessToken = QStringLiteral("token-") + QString::number(refreshes);
        if (duringRefresh)
            duringRefresh();
        if (refreshFails)
            throw RegistryTransportFailure(QStringLiteral("registry_transport_failure"));
    }
};

// Answers with the stored liveness, whatever the request says. The token is recorded before the
// hook runs, and the hook runs before the failure is thrown, so one case can sign the user out and
// still see the transport fail.
class FakeRpc final : public RegistryDentalAuthorityRpc {
public:
    VerifiedRegistryAuthorityLiveness liveness;
    std::function<void()> during;
    std::exception_ptr failure;
    QStringList tokensSent;

    VerifiedRegistryAuthorityLiveness fetch(const RegistryDentalAuthorityRequestSnapshot& request) override
    {
        tokensSent.append(request.accessToken());
        if (during)
            during();
        if (failure)
            std::rethrow_exception(failure);
        return liveness;
    }
};

// Two devices made here share their key id and key bytes and differ in id and administrator flag,
// the two things the refresh cases look at.
RegistryAuthorityDevice device(const QString& id, bool admin)
{
    RegistryAuthorityDevice d;
    d.deviceId = id;
    d.isAdmin = admin;
    d.keyGeneration = 1;
    d.signingKeyId = QString(64, u'a');
    d.signingKey = QByteArray(91, '\x30');
    return d;
}

// A coordinator with a faked identity and liveness but a real roster, floor store and dental
// runtime, so that the effects of an outcome can be read from them. As built, everything agrees
// and a refresh adopts; the cases spoil that agreement before the call. The coordinator is
// declared last and so destroyed first, while the objects its callbacks use still exist.
struct Refresh {
    SettableClock clock{kNow};
    QTemporaryDir dir;
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(clock);
    std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
    std::shared_ptr<FakeRpc> rpc = std::make_shared<FakeRpc>();
    // The verify callback returns a copy of this as it stands at that moment, so a hook may change
    // the claim between the first and the second refresh.
    VerifiedRegistryAuthorityToken token;
    std::exception_ptr tokenFailure;
    QStringList verifiedFor;  // "token|subject"
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};
    int clears = 0;
    std::unique_ptr<DefaultRegistryDentalAuthorityCoordinator> coordinator;

    Refresh()
    {
        // The floor table is installed before the store is handed to the roster. The database is a
        // file in this object's own temporary directory, so each Refresh starts without a floor.
        DatabaseFactory factory;
        const std::shared_ptr<Database> db = factory.open(dir.filePath("floor.db"), local_db_test::plainOptions());
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        EXPECT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db)));

        // Issued 10 s ago and ending in 290 s, the claim lasts 300 s, the longest accepted. One
        // second more gives timeInvalid.
        RegistryAuthorityClaim claim;
        claim.tenantId = kClinic;
        claim.registryTenantId = kTenant;
        claim.authorityCertificateId = QStringLiteral("registry.") + kTenant;
        claim.serverRevision = 5;
        claim.keyEpoch = 3;
        claim.authorizationRevision = 7;
        claim.rosterSha256 = QString(64, u'e');
        claim.issuedAt = kNow.plusSeconds(-10);
        claim.validUntil = kNow.plusSeconds(290);
        claim.subject = kUser;
        claim.session = kSession;
        claim.devices = {device(kDevice, true), device(kStaffDevice, false)};
        // The token repeats the claim's subject, session and window because both are checked: a
        // foreign subject in the token is identityChanged, one in the claim is authorityMismatch,
        // and a claim that outlasts the token is a mismatch too.
        token.subject = kUser;
        token.sessionId = kSession;
        token.issuedAt = claim.issuedAt;
        token.expiresAt = claim.validUntil;
        token.claim = claim;

        // The liveness mirrors the claim, with the server time at the device's now. Revision 6
        // here against the claim's 5 would start a retry, and 4 would be a mismatch.
        VerifiedRegistryAuthorityLiveness& l = rpc->liveness;
        l.actorDeviceId = kDevice;
        l.authorityCertificateId = claim.authorityCertificateId;
        l.authorizationRevision = 7;
        l.clinicId = kClinic;
        l.keyEpoch = 3;
        l.registryTenantId = kTenant;
        l.rosterSha256 = claim.rosterSha256;
        l.serverRevision = 5;
        l.serverTime = kNow;

        coordinator = std::make_unique<DefaultRegistryDentalAuthorityCoordinator>(
            state, rpc,
            [this](const QString& t, const QString& subject) {
                verifiedFor.append(t + u'|' + subject);
                if (tokenFailure)
                    std::rethrow_exception(tokenFailure);
                return token;
            },
            roster, clock, [this] {
                // The counter shows how often the coordinator asked for a clear, the runtime's
                // generation that the clear took effect.
                ++clears;
                runtime.clear();
            });
    }

    // The claim must be present. After the case that resets it, this would dereference an empty
    // optional, which is undefined.
    RegistryAuthorityClaim& claim() { return *token.claim; }

    // An authority adopted before the refresh, so that forgetting it shows.
    void adoptEarlier(std::int64_t serverRevision = 1)
    {
        // Works on copies, so the token and liveness of the coming refresh stay as they are. Both
        // copies get the same revision and so agree with each other as evidence.
        VerifiedRegistryAuthorityToken earlier = token;
        earlier.claim->serverRevision = serverRevision;
        VerifiedRegistryAuthorityLiveness live = rpc->liveness;
        live.serverRevision = serverRevision;
        const auto evidence = VerifiedRegistryAuthorityEvidence::fromVerified(live, earlier);
        ASSERT_TRUE(evidence);
        ASSERT_TRUE(roster->adoptVerifiedAuthority(evidence->roster));
    }

    std::optional<std::int64_t> adoptedRevision() const
    {
        const auto authority = roster->currentAuthority();
        return authority ? std::optional<std::int64_t>(authority->floor.serverRevision) : std::nullopt;
    }
};

}  // namespace

TEST(RegistryDentalAuthorityCoordinator, AdoptsTheRegistrysAuthorityWhenTokenLivenessAndIdentityAgree)
{
    Refresh r;
    EXPECT_EQ(r.coordinator->refreshAndAdopt()->code, Code::adopted);
    EXPECT_EQ(r.state->refreshes, 1);
    // The liveness is asked with the fresh token, and that token is verified for the user.
    EXPECT_EQ(r.rpc->tokensSent, QStringList{QStringLiteral("token-1")});
    EXPECT_EQ(r.verifiedFor, QStringList{QStringLiteral("token-1|") + kUser});
    const auto authority = r.roster->currentAuthority();
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->floor.tenantNamespace, kClinic);
    EXPECT_EQ(authority->floor.licenseId, kTenant);
    EXPECT_EQ(authority->floor.serverRevision, 5);
    EXPECT_EQ(authority->floor.serverTimeUtcMs, kNow.millis());
    ASSERT_TRUE(authority->peers);
    EXPECT_TRUE(r.roster->isAdministrator(kDevice));
    EXPECT_FALSE(r.roster->isAdministrator(kStaffDevice));
    EXPECT_EQ(r.clears, 0);
    EXPECT_EQ(r.runtime.generation(), 0u);
}

// Every code from the step that gives it. `invalidates`: the roster forgot the authority it held
// and the dental runtime was cleared with its generation raised; otherwise both are untouched.
TEST(RegistryDentalAuthorityCoordinator, EachFailingStepGivesItsCodeAndOnlyTheStrictOnesInvalidate)
{
    // arrange runs before the refresh and after an earlier authority at revision 1 was adopted;
    // one row is the exception and adopts its own.
    struct Case {
        const char* name;
        std::function<void(Refresh&)> arrange;
        Code expected;
        bool invalidates;
    };
    // Moves the claim, the token and the server time together, so that the claim's own window is
    // what fails and not a disagreement between the three. With (-10, 301) the claim starts 10 s
    // before now and ends 291 s after it; the server time is put at the issue.
    const auto shift = [](Refresh& r, std::int64_t issuedOffset, std::int64_t lifetime) {
        r.claim().issuedAt = kNow.plusSeconds(issuedOffset);
        r.claim().validUntil = r.claim().issuedAt.plusSeconds(lifetime);
        r.token.issuedAt = r.claim().issuedAt;
        r.token.expiresAt = r.claim().validUntil;
        r.rpc->liveness.serverTime = r.claim().issuedAt;
    };
    // The rows follow the path of a refresh: identity, sign-in refresh, identity again, liveness,
    // token, claim against identity, times, revision and digest, administrator, adoption. Failures
    // that may pass, such as an unreachable registry or an unusable clock, leave the held
    // authority alone; a lost or changed identity, a denial and a claim for someone else drop it.
    const std::vector<Case> cases = {
        {"no identity", [](Refresh& r) { r.state->available = false; }, Code::stateUnavailable, true},
        {"clinic id not a canonical uuid", [](Refresh& r) { r.state->clinicId = QStringLiteral("clinic-1"); },
         Code::stateUnavailable, true},
        {"access token too long", [](Refresh& r) { r.state->accessToken = QString(16'385, u'x'); },
         Code::stateUnavailable, true},
        {"sign-in refresh fails, identity held", [](Refresh& r) { r.state->refreshFails = true; },
         Code::refreshUnavailable, false},
        {"sign-in refresh fails, user moved",
         [](Refresh& r) {
             // The refresh fails and the user moves in the same step. The moved identity wins,
             // since a plain refresh failure would leave the authority held under another user.
             r.state->refreshFails = true;
             r.state->duringRefresh = [s = r.state.get()] { s->userId = kOther; };
         },
         Code::identityChanged, true},
        {"another session after the refresh",
         [](Refresh& r) { r.state->duringRefresh = [s = r.state.get()] { s->sessionId = kOther; }; },
         Code::identityChanged, true},
        {"identity gone after the refresh",
         [](Refresh& r) { r.state->duringRefresh = [s = r.state.get()] { s->available = false; }; },
         Code::stateUnavailable, true},
        {"fresh token not ascii",
         [](Refresh& r) { r.state->duringRefresh = [s = r.state.get()] { s->accessToken = QStringLiteral("t\u00e9"); }; },
         Code::verificationDenied, false},
        {"registry denies the device",
         [](Refresh& r) {
             r.rpc->failure = std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")));
         },
         Code::authorizationDenied, true},
        {"liveness unreachable",
         [](Refresh& r) {
             r.rpc->failure = std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("registry_transport_failure")));
         },
         Code::livenessUnavailable, false},
        {"signed out while the liveness runs",
         [](Refresh& r) {
             // The transport failure alone would be livenessUnavailable and keep the authority.
             // Because the identity is read again after the failure, the sign-out is noticed and
             // invalidates.
             r.rpc->during = [s = r.state.get()] { s->available = false; };
             r.rpc->failure = std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("registry_transport_failure")));
         },
         Code::identityChanged, true},
        {"token refused",
         [](Refresh& r) {
             r.tokenFailure = std::make_exception_ptr(RegistryAccessTokenInvalid(QStringLiteral("registry_access_token_signature")));
         },
         Code::verificationDenied, false},
        {"device clock unusable",
         [](Refresh& r) { r.tokenFailure = std::make_exception_ptr(RegistryAccessTokenClockUnavailable()); },
         Code::clockUnavailable, false},
        {"key set unreachable",
         [](Refresh& r) {
             r.tokenFailure = std::make_exception_ptr(RegistryAccessTokenUnavailable(QStringLiteral("registry_jwks_unavailable")));
         },
         Code::verificationUnavailable, false},
        {"token of another user", [](Refresh& r) { r.token.subject = kOther; }, Code::identityChanged, true},
        {"token of another session", [](Refresh& r) { r.token.sessionId = kOther; }, Code::identityChanged, true},
        {"token without an authority claim", [](Refresh& r) { r.token.claim.reset(); }, Code::authorityMismatch, true},
        {"claim of another clinic", [](Refresh& r) { r.claim().tenantId = kOther; }, Code::authorityMismatch, true},
        {"claim of another registry tenant", [](Refresh& r) { r.claim().registryTenantId = kOther; },
         Code::authorityMismatch, true},
        {"liveness for another device", [](Refresh& r) { r.rpc->liveness.actorDeviceId = kStaffDevice; },
         Code::authorityMismatch, true},
        {"claim for another subject", [](Refresh& r) { r.claim().subject = kOther; }, Code::authorityMismatch, true},
        {"claim for another session", [](Refresh& r) { r.claim().session = kOther; }, Code::authorityMismatch, true},
        {"claim valid 301 s", [&](Refresh& r) { shift(r, -10, 301); }, Code::timeInvalid, false},
        {"claim ends where it starts", [&](Refresh& r) { shift(r, -10, 0); }, Code::timeInvalid, false},
        {"claim issued 121 s ahead of the device clock", [&](Refresh& r) { shift(r, 121, 100); }, Code::timeInvalid, false},
        {"claim ended", [&](Refresh& r) { shift(r, -300, 300); }, Code::timeInvalid, false},
        {"server time before the claim",
         [](Refresh& r) { r.rpc->liveness.serverTime = r.claim().issuedAt.plusMicros(-1); }, Code::timeInvalid, false},
        {"server time after the claim",
         [](Refresh& r) { r.rpc->liveness.serverTime = r.claim().validUntil.plusMicros(1); }, Code::timeInvalid, false},
        {"server time 300 s old",
         [](Refresh& r) {
             // A claim of at most 300 s that has not ended can have begun 299 s ago in whole
             // seconds, so this one runs from -299 to +1. A server time of -300 is then also 1 s
             // before its start; -299 is accepted in the edge table.
             r.claim().issuedAt = kNow.plusSeconds(-299);
             r.claim().validUntil = kNow.plusSeconds(1);
             r.token.issuedAt = r.claim().issuedAt;
             r.token.expiresAt = r.claim().validUntil;
             r.rpc->liveness.serverTime = kNow.plusSeconds(-300);
         },
         Code::timeInvalid, false},
        {"server time 121 s ahead",
         [&](Refresh& r) {
             // The claim runs from +119 to +219, so its issue stays under the 120 s allowance and
             // +121 lies inside its window; only the lead of the server time over the device clock
             // is too large.
             shift(r, 119, 100);
             r.rpc->liveness.serverTime = kNow.plusSeconds(121);
         },
         Code::timeInvalid, false},
        {"another roster digest", [](Refresh& r) { r.rpc->liveness.rosterSha256 = QString(64, u'c'); },
         Code::authorityMismatch, false},
        {"liveness at a lower revision", [](Refresh& r) { r.rpc->liveness.serverRevision = 4; }, Code::authorityMismatch,
         false},
        {"higher revision but an older key epoch",
         [](Refresh& r) {
             // Revision 6 over the claim's 5 looks like the race that a retry can settle, but key
             // epoch 2 is behind the claim's 3 and the result is a mismatch.
             r.rpc->liveness.serverRevision = 6;
             r.rpc->liveness.keyEpoch = 2;
         },
         Code::authorityMismatch, false},
        {"this device is staff",
         [](Refresh& r) {
             // The identity and the liveness both name the staff device. Changing only the
             // liveness would end as authorityMismatch, as in the row for another device.
             r.state->deviceId = kStaffDevice;
             r.rpc->liveness.actorDeviceId = kStaffDevice;
         },
         Code::administratorRequired, true},
        {"this device listed twice",
         [](Refresh& r) { r.claim().devices.append(device(kDevice, true)); }, Code::administratorRequired, true},
        {"claim window outside the token's",
         [](Refresh& r) { r.token.expiresAt = r.claim().validUntil.plusSeconds(-1); }, Code::authorityMismatch, false},
        {"roster holds a newer floor", [](Refresh& r) { r.adoptEarlier(9); }, Code::adoptionDenied, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refresh r;
        // That row adopts revision 9 itself, above the claim's 5, so the roster refuses the older
        // authority and still holds 9 afterwards.
        if (QByteArrayView(c.name) != "roster holds a newer floor")
            r.adoptEarlier();
        c.arrange(r);
        const std::optional<std::int64_t> before = r.adoptedRevision();
        EXPECT_EQ(r.coordinator->refreshAndAdopt()->code, c.expected)
            << registryDentalAuthorityOutcomeCodeText(c.expected).toStdString();
        // An invalidating code must clear once, not once per check: the generation goes from 0 to
        // 1.
        if (c.invalidates) {
            EXPECT_FALSE(r.roster->currentAuthority());
            EXPECT_EQ(r.clears, 1);
            EXPECT_EQ(r.runtime.generation(), 1u);
        } else {
            EXPECT_EQ(r.adoptedRevision(), before);
            EXPECT_EQ(r.clears, 0);
            EXPECT_EQ(r.runtime.generation(), 0u);
        }
    }
}

TEST(RegistryDentalAuthorityCoordinator, AcceptsTheEdgesOfEveryTimeWindow)
{
    // issuedOffset and serverOffset count from the device clock, lifetime from the issue.
    struct Case {
        const char* name;
        std::int64_t issuedOffset, lifetime, serverOffset;
    };
    // The rows stay one second inside limits that the table above breaks: 300 s against 301 for
    // the lifetime, 120 against 121 for the lead of issue or server time, 299 against 300 for the
    // age. The row with the server time at -299 also puts it exactly on the claim's start, which
    // is allowed.
    const Case cases[] = {
        {"claim valid exactly 300 s", -10, 300, 0},
        {"claim issued 120 s ahead", 120, 100, 120},
        {"server time 299 s old", -299, 300, -299},
        {"server time 120 s ahead", 100, 100, 120},
        {"valid for one more second", -299, 300, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Refresh r;
        r.claim().issuedAt = kNow.plusSeconds(c.issuedOffset);
        r.claim().validUntil = r.claim().issuedAt.plusSeconds(c.lifetime);
        r.token.issuedAt = r.claim().issuedAt;
        r.token.expiresAt = r.claim().validUntil;
        r.rpc->liveness.serverTime = kNow.plusSeconds(c.serverOffset);
        EXPECT_EQ(r.coordinator->refreshAndAdopt()->code, Code::adopted);
    }
}

TEST(RegistryDentalAuthorityCoordinator, RetriesOnceWhenTheRegistryMovedToAHigherRevision)
{
    // The race settles: the second refresh sees a token at the liveness's revision.
    Refresh settled;
    // Revision 6 against the claim's 5 starts the race; the hook lifts the claim to 6 during the
    // second refresh, after which token and liveness agree.
    settled.rpc->liveness.serverRevision = 6;
    settled.state->duringRefresh = [&settled] {
        if (settled.state->refreshes == 2)
            settled.claim().serverRevision = 6;
    };
    EXPECT_EQ(settled.coordinator->refreshAndAdopt()->code, Code::adopted);
    EXPECT_EQ(settled.state->refreshes, 2);
    // The retry goes through the sequence again with a new token; it does not reuse the first
    // liveness.
    EXPECT_EQ(settled.rpc->tokensSent, (QStringList{QStringLiteral("token-1"), QStringLiteral("token-2")}));
    EXPECT_EQ(settled.adoptedRevision(), 6);

    // The same race twice: no third refresh, nothing adopted, nothing invalidated by this unit.
    Refresh again;
    again.rpc->liveness.serverRevision = 6;
    EXPECT_EQ(again.coordinator->refreshAndAdopt()->code, Code::authorityMismatch);
    EXPECT_EQ(again.state->refreshes, 2);
    EXPECT_FALSE(again.roster->currentAuthority());
    EXPECT_EQ(again.clears, 0);

    // The identity moves before the retry: it ends there, invalidated.
    Refresh moved;
    moved.adoptEarlier();
    moved.rpc->liveness.serverRevision = 6;
    // The hook replaces token-1 while the liveness is under way. The count of 1 shows that the
    // identity is checked before a second sign-in refresh is forced.
    moved.rpc->during = [&moved] { moved.state->accessToken = QStringLiteral("token-elsewhere"); };
    EXPECT_EQ(moved.coordinator->refreshAndAdopt()->code, Code::identityChanged);
    EXPECT_EQ(moved.state->refreshes, 1);
    EXPECT_FALSE(moved.roster->currentAuthority());
    EXPECT_EQ(moved.clears, 1);
}

TEST(RegistryDentalAuthorityCoordinator, ATokenRotatedAfterTheLivenessIsNeverAdopted)
{
    // Every check passes, but the identity read again before adoption holds another token.
    Refresh r;
    r.adoptEarlier();
    // Only the token changes; user, session and device stay the same, and that is enough to refuse
    // the adoption.
    r.rpc->during = [s = r.state.get()] { s->accessToken = QStringLiteral("token-rotated"); };
    EXPECT_EQ(r.coordinator->refreshAndAdopt()->code, Code::identityChanged);
    EXPECT_FALSE(r.roster->currentAuthority());
    EXPECT_EQ(r.clears, 1);
    EXPECT_EQ(r.runtime.generation(), 1u);
}

TEST(RegistryDentalAuthorityCoordinator, CallersDuringARefreshShareItAndALaterCallStartsAnother)
{
    Refresh r;
    DefaultRegistryDentalAuthorityCoordinator& coordinator = *r.coordinator;
    // The first refresh holds in the sign-in refresh until the second caller has joined it.
    r.state->duringRefresh = [&coordinator] {
        // Runs on the first caller's thread and keeps its refresh open. Without it that refresh
        // could finish before the second call began, and the two would not overlap.
        while (coordinator.sharingCallers() < 2)
            std::this_thread::yield();
    };
    std::shared_ptr<const RegistryDentalAuthorityRefreshResult> first;
    std::shared_ptr<const RegistryDentalAuthorityRefreshResult> second;
    std::thread a([&] { first = coordinator.refreshAndAdopt(); });
    // Waiting until the first caller is counted makes sure that a starts the refresh and b joins
    // it.
    while (coordinator.sharingCallers() < 1)
        std::this_thread::yield();
    std::thread b([&] { second = coordinator.refreshAndAdopt(); });
    // The joins come before first and second are read, since each is written by its thread without
    // a lock.
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, Code::adopted);
    EXPECT_EQ(second, first) << "the callers of one refresh share its result object";
    EXPECT_EQ(r.state->refreshes, 1);
    EXPECT_EQ(coordinator.sharingCallers(), 0);

    // The hook has to go: the later call is alone, so the count would stay at 1 and the loop would
    // never end.
    r.state->duringRefresh = nullptr;
    r.rpc->failure = std::make_exception_ptr(RegistryTransportFailure(QStringLiteral("registry_transport_failure")));
    const auto later = coordinator.refreshAndAdopt();
    EXPECT_EQ(later->code, Code::livenessUnavailable);
    // A finished result is not kept for later callers, so the new failure is seen although the
    // last refresh adopted.
    EXPECT_NE(later, first);
    EXPECT_EQ(r.state->refreshes, 2);
}

namespace {

// The clinic of the registry stand-in with its administrator and an approved staff device, signed
// in with the clinic's Google account, and a refresh built as the registry wiring builds it for
// one of the two devices.
struct RegistryClinic {
    registrytest::Registry registry;
    registrytest::Installation admin{registry};
    registrytest::Installation staff{registry};
    std::shared_ptr<SupabaseAuthClient> auth;
    QTemporaryDir dir;
    std::shared_ptr<SyncAdmissionRoster> roster = std::make_shared<SyncAdmissionRoster>(registry.clock);
    DentalRepositoryRuntime runtime{DentalRuntimeStoreHooks{}};

    RegistryClinic()
    {
        // The administrator joins first, because the staff device then joins as pending and needs
        // the administrator's approval.
        admin.join(QStringLiteral("Reception"), registrytest::kBootstrap);
        staff.join(QStringLiteral("Dental chair 2"));
        (void)admin.admin.approval->approvePendingDevice(staff.deviceId);
        // The session is kept in memory under a key derived from the registry's origin, and the
        // storage is initialised before the auth client gets it.
        auto sessions = std::make_shared<SecureSupabaseLocalStorage>(
            std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>()),
            RegistryOrigin::parse(registry.server.origin()).sessionKey());
        sessions->initialize();
        auth = std::make_shared<SupabaseAuthClient>(registry.http, RegistryOrigin::parse(registry.server.origin()),
                                                    registry.server.anonKey(), sessions, registry.clock);
        TestJwtSigner google;
        // Signs in once for the whole clinic. Both wirings share auth, so they differ in the
        // device and not in the user.
        auth->signInWithIdToken(google.sign(JsonObject{{QStringLiteral("iss"), "https://accounts.google.com"},
                                                       {QStringLiteral("sub"), "109876543210"},
                                                       {QStringLiteral("email"), "clinic@example.in"}}),
                                QStringLiteral("ya29.token"), QString());
        DatabaseFactory factory;
        const std::shared_ptr<Database> db = factory.open(dir.filePath("floor.db"), local_db_test::plainOptions());
        db->transaction([](Database& tx) { SyncAdmissionAuthorityFloorSchema::install(tx); });
        EXPECT_TRUE(roster->configureAuthorityFloorStore(std::make_shared<SqliteSyncAdmissionAuthorityFloorStore>(db)));
    }

    struct Wired {
        std::shared_ptr<DefaultRegistryDentalAuthorityState> state;
        std::shared_ptr<DefaultRegistryDentalAuthorityCoordinator> coordinator;
        // dispose runs before the members are released. Copies of a Wired share one state, and the
        // first to be destroyed disposes it for both, so keep one Wired per state.
        ~Wired()
        {
            if (state)
                state->dispose();
        }
    };

    // The callbacks capture this and write to the clinic's roster and runtime, so the clinic has
    // to outlive the returned Wired. Both devices share that roster, which lets one test show that
    // the staff device's refusal drops the administrator's authority.
    Wired wireFor(registrytest::Installation& device)
    {
        const auto clear = [this] { runtime.clear(); };
        // Drops the held authority through forgetAuthorityOnly; boundary below calls forget
        // instead. Both end by clearing the runtime.
        const auto strict = [this, clear] {
            roster->forgetAuthorityOnly();
            clear();
        };
        const auto boundary = [this, clear] {
            roster->forget();
            clear();
        };
        Wired w;
        const auto credentials = device.credentials;
        w.state = std::make_shared<DefaultRegistryDentalAuthorityState>(
            std::make_shared<SupabaseRegistryDentalAuthorityAuth>(auth, strict),
            [] {
                return std::optional<RegistryDentalAuthorityLocalBinding>(
                    RegistryDentalAuthorityLocalBinding{registrytest::kClinic, registrytest::kTenant});
            },
            [credentials] { return credentials->read(); }, strict, boundary);
        auto rpc = std::make_shared<DefaultRegistryDentalAuthorityRpc>(std::make_shared<SupabaseRegistryDentalAuthorityRawRpc>(
            auth, registry.http, registry.server.origin(), registry.server.anonKey()));
        auto verifier = std::make_shared<RegistryAccessTokenVerifier>(
            std::make_shared<RegistryJwksClient>(registry.http, RegistryOrigin::parse(registry.server.origin()),
                                                 registry.server.anonKey(), registry.clock),
            registry.clock);
        // The coordinator gets clear and not strict: it has the roster itself and forgets the
        // authority there.
        w.coordinator = std::make_shared<DefaultRegistryDentalAuthorityCoordinator>(
            w.state, rpc,
            [verifier](const QString& token, const QString& subject) { return verifier->verifySnapshot(token, subject); },
            roster, registry.clock, clear);
        return w;
    }
};

}  // namespace

TEST(RegistryDentalAuthorityCoordinator, OverTlsTheAdministratorDeviceAdoptsAndAStaffDeviceIsRefused)
{
    RegistryClinic clinic;
    RegistryClinic::Wired admin = clinic.wireFor(clinic.admin);
    EXPECT_EQ(admin.coordinator->refreshAndAdopt()->code, Code::adopted);
    const auto authority = clinic.roster->currentAuthority();
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->floor.tenantNamespace, registrytest::kClinic);
    EXPECT_EQ(authority->floor.licenseId, registrytest::kTenant);
    EXPECT_EQ(authority->floor.authorityCertificateId, QStringLiteral("registry.") + registrytest::kTenant);
    EXPECT_EQ(authority->floor.keyEpochFloor, clinic.registry.server.clinicKeyEpoch(registrytest::kClinic));
    EXPECT_TRUE(clinic.roster->isAdministrator(clinic.admin.deviceId));
    EXPECT_TRUE(clinic.roster->isAdmitted(clinic.staff.deviceId));
    EXPECT_FALSE(clinic.roster->isAdministrator(clinic.staff.deviceId));

    // The staff device is authorized (the registry answers its liveness) but no administrator.
    const quint64 generation = clinic.runtime.generation();
    // The administrator's authority is still in the shared roster at this point, so its absence
    // afterwards comes from the staff device's side.
    RegistryClinic::Wired staff = clinic.wireFor(clinic.staff);
    EXPECT_EQ(staff.coordinator->refreshAndAdopt()->code, Code::administratorRequired);
    EXPECT_FALSE(clinic.roster->currentAuthority());
    EXPECT_GT(clinic.runtime.generation(), generation);
}

// The roster changes while the access token the administrator device holds has minutes left: the
// next refresh forces a new token from the registry, so it adopts the roster as it is now instead
// of the one the old token still names.
TEST(RegistryDentalAuthorityCoordinator, AfterARosterChangeTheNextRefreshAdoptsTheRosterAsItIsNow)
{
    RegistryClinic clinic;
    RegistryClinic::Wired admin = clinic.wireFor(clinic.admin);
    ASSERT_EQ(admin.coordinator->refreshAndAdopt()->code, Code::adopted);
    ASSERT_TRUE(clinic.roster->isAdmitted(clinic.staff.deviceId));
    const std::int64_t revision = clinic.roster->currentAuthority()->floor.serverRevision;

    // Changes the registry alone. The local roster goes on admitting the staff device until the
    // next refresh adopts the higher revision.
    clinic.registry.server.setEnrolledDeviceStatus(clinic.staff.deviceId, QStringLiteral("revoked"), false);
    EXPECT_EQ(admin.coordinator->refreshAndAdopt()->code, Code::adopted);
    const auto authority = clinic.roster->currentAuthority();
    ASSERT_TRUE(authority);
    // Compared with the registry's present revision as well as the old one, so an authority that
    // had caught up only in part would fail.
    EXPECT_EQ(authority->floor.serverRevision, clinic.registry.server.clinicRevision(registrytest::kClinic));
    EXPECT_GT(authority->floor.serverRevision, revision);
    EXPECT_FALSE(clinic.roster->isAdmitted(clinic.staff.deviceId));
    EXPECT_TRUE(clinic.roster->isAdministrator(clinic.admin.deviceId));
}
