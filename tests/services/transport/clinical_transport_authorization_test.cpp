#include "runtime/argument_error.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

const ClinicalDriveBindingIdentity kBinding{QStringLiteral("https://accounts.google.com"), QStringLiteral("sub-1"), 4};

struct LeaseTest : ::testing::Test {
    SettableClock clock{Instant::fromMicros(1'800'000'000'000'000)};
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> onPause;
    ClinicalTransportAuthorization lease{clock, [this](std::chrono::milliseconds d) {
                                             pauses.push_back(d);
                                             clock.set(clock.now().plusMicros(d.count() * 1000));
                                             if (onPause)
                                                 onPause();
                                         }};
    void advance(std::chrono::microseconds d) { clock.set(clock.now().plusMicros(d.count())); }
};

TEST_F(LeaseTest, DurationOutsideOneToThreeHundredSecondsIsRefusedWithTheText)
{
    for (const std::chrono::microseconds d : {0us, -1us, std::chrono::microseconds(301s), std::chrono::microseconds(300s) + 1us}) {
        try {
            lease.activateStrict(d, 1, kBinding);
            ADD_FAILURE() << d.count();
        } catch (const ArgumentError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("must be positive and no more than five minutes"));
        }
    }
    EXPECT_FALSE(lease.isAuthorized());
    EXPECT_EQ(lease.generation(), 0u);
    EXPECT_EQ(lease.activateStrict(300s, 1, kBinding), 1u);
}

TEST_F(LeaseTest, GenerationRulesActivateKeepsRevokeOfInactiveIsInertExpiryAtEqualityRaises)
{
    const auto g1 = lease.activateStrict(10s, 7, kBinding);
    EXPECT_EQ(g1, 1u);
    // Re-activating an active lease keeps it whole: generation, expiry, revision and binding.
    const auto expires = lease.activation()->expiresAt;
    advance(5s);
    EXPECT_EQ(lease.activateStrict(300s, 9, ClinicalDriveBindingIdentity{}), g1);
    EXPECT_EQ(lease.activation()->expiresAt, expires);
    EXPECT_EQ(lease.authorizationRevision(), 7);
    EXPECT_EQ(lease.driveBindingIdentity(), kBinding);
    EXPECT_NO_THROW(lease.ensureCurrent(g1));

    // One microsecond before expiry it holds; at equality it lapses and the generation moves on.
    advance(5s - 1us);
    EXPECT_EQ(lease.requireCurrent(), g1);
    advance(1us);
    EXPECT_THROW(lease.requireCurrent(), ClinicalTransportAuthorizationRequired);
    EXPECT_EQ(lease.generation(), 2u);
    EXPECT_FALSE(lease.driveBindingIdentity().has_value());
    EXPECT_FALSE(lease.authorizationRevision().has_value());
    EXPECT_THROW(lease.ensureCurrent(g1), ClinicalTransportAuthorizationRequired);

    // Revoking an inactive lease changes nothing; revoking an active one raises the generation.
    lease.revoke();
    EXPECT_EQ(lease.generation(), 2u);
    const auto g3 = lease.activateStrict(60s, 8, kBinding);
    EXPECT_EQ(g3, 3u);
    lease.revoke();
    EXPECT_EQ(lease.generation(), 4u);
    EXPECT_FALSE(lease.isAuthorized());
    EXPECT_THROW(lease.ensureCurrent(g3), ClinicalTransportAuthorizationRequired);
}

TEST_F(LeaseTest, UnrevokedSinceNeedsAnActiveLeaseOfThatRevision)
{
    EXPECT_THROW(lease.ensureUnrevokedSince(5), ClinicalTransportAuthorizationRequired);
    lease.activateStrict(30s, 5, kBinding);
    EXPECT_NO_THROW(lease.ensureUnrevokedSince(5));
    EXPECT_THROW(lease.ensureUnrevokedSince(6), ClinicalTransportAuthorizationRequired);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(LeaseTest, SettledWaitLooksEvery200MsUntilALeaseAppearsOrTenSecondsPass)
{
    // No lease ever: 50 looks of 200 ms, then the check fails.
    EXPECT_THROW(lease.ensureUnrevokedSinceSettled(5), ClinicalTransportAuthorizationRequired);
    EXPECT_EQ(pauses.size(), 50u);
    EXPECT_TRUE(std::all_of(pauses.begin(), pauses.end(), [](auto d) { return d == 200ms; }));

    // A gate pass lands during the third look: the wait ends there and the revision is checked.
    pauses.clear();
    onPause = [this] {
        if (pauses.size() == 3)
            lease.activateStrict(300s, 5, kBinding);
    };
    EXPECT_NO_THROW(lease.ensureUnrevokedSinceSettled(5));
    EXPECT_EQ(pauses.size(), 3u);
    lease.revoke();
    pauses.clear();
    onPause = [this] {
        if (pauses.size() == 1)
            lease.activateStrict(300s, 6, kBinding);
    };
    EXPECT_THROW(lease.ensureUnrevokedSinceSettled(5), ClinicalTransportAuthorizationRequired);
    EXPECT_EQ(pauses.size(), 1u);

    // A timeout that is not a multiple of the interval ends on time.
    lease.revoke();
    pauses.clear();
    onPause = nullptr;
    EXPECT_THROW(lease.ensureUnrevokedSinceSettled(5, 500ms), ClinicalTransportAuthorizationRequired);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{200ms, 200ms, 100ms}));
}

TEST(DriveBindingIdentity, MatchesOnlyWhenAllThreeFieldsAreEqual)
{
    EXPECT_TRUE(kBinding.matches(kBinding));
    for (const ClinicalDriveBindingIdentity& other :
         {ClinicalDriveBindingIdentity{"https://accounts.google.com", "sub-2", 4},
          ClinicalDriveBindingIdentity{"accounts.google.com", "sub-1", 4},
          ClinicalDriveBindingIdentity{"https://accounts.google.com", "sub-1", 5}})
        EXPECT_FALSE(kBinding.matches(other));
}

}  // namespace

// The registry's confirmations are told (a roster read follows each): a new lease and a renewal
// under the same revision and binding, not a call that keeps an active lease as it is, a refused
// renewal or a revocation.
TEST_F(LeaseTest, ConfirmationListenersHearActivationsAndRenewalsOnly)
{
    int heard = 0;
    const int handle = lease.addConfirmationListener([&] { ++heard; });
    lease.activateStrict(std::chrono::seconds(300), 4, {});
    EXPECT_EQ(heard, 1);
    lease.activateStrict(std::chrono::seconds(300), 4, {});  // kept as it is
    EXPECT_EQ(heard, 1);
    EXPECT_TRUE(lease.renewStrict(std::chrono::seconds(300), 4, {}));
    EXPECT_EQ(heard, 2);
    EXPECT_FALSE(lease.renewStrict(std::chrono::seconds(300), 5, {}));  // another revision
    lease.revoke();
    EXPECT_EQ(heard, 2);
    // A failing listener changes nothing; a removed one hears nothing.
    const int failing = lease.addConfirmationListener([] { throw std::runtime_error("listener"); });
    EXPECT_NO_THROW(lease.activateStrict(std::chrono::seconds(300), 5, {}));
    EXPECT_TRUE(lease.isAuthorized());
    EXPECT_EQ(heard, 3);
    lease.removeConfirmationListener(handle);
    lease.removeConfirmationListener(failing);
    EXPECT_TRUE(lease.renewStrict(std::chrono::seconds(300), 5, {}));
    EXPECT_EQ(heard, 3);
}
