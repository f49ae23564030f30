#include "app/clinic_user_composition.h"

#include "services/local_db/local_db_test_fixture.h"
#include "services/security/privileged_guard_rig.h"

using namespace local_db_service_test;

namespace {

// The staff roster over the program's own backend: the device's settings of a real database
// service, and a privileged action guard armed as on an administrator device.
class ClinicUserCompositionTest : public LocalDbFixture {
protected:
    void SetUp() override
    {
        LocalDbFixture::SetUp();
        openService();
        rig.arm();
    }
    std::unique_ptr<ClinicUserStore> startStore()
    {
        return std::make_unique<ClinicUserStore>(ClinicUserComposition::backend(*service, rig.guard), *clock);
    }

    guardtest::Rig rig;
};

TEST_F(ClinicUserCompositionTest, PaymentSessionEndsWithTheSignedInUser)
{
    auto users = startStore();
    const auto doctor = users->save(std::nullopt, QStringLiteral("Dr. Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
    const auto other = users->save(std::nullopt, QStringLiteral("Dr. Arjun"), QStringLiteral("1357"), ClinicRole::doctor);
    ASSERT_TRUE(doctor && other);
    ASSERT_TRUE(users->signIn(doctor->id, QStringLiteral("2468")));
    const auto session = rig.guard.openSession();
    EXPECT_EQ(rig.guard.openSession(), session);  // within its 15 minutes: no second prompt
    EXPECT_EQ(rig.prompts(), 1);

    // After the doctor signs out, the next user confirms again.
    users->signOut();
    ASSERT_TRUE(users->signIn(other->id, QStringLiteral("1357")));
    const auto next = rig.guard.openSession();
    EXPECT_NE(next, session);
    EXPECT_EQ(rig.prompts(), 2);

    // So does a change of user without a sign-out between.
    ASSERT_TRUE(users->signIn(doctor->id, QStringLiteral("2468")));
    EXPECT_NE(rig.guard.openSession(), next);
    EXPECT_EQ(rig.prompts(), 3);
}

TEST_F(ClinicUserCompositionTest, WrongPinCountOutlivesARestart)
{
    QString doctorId;
    {
        auto users = startStore();
        const auto doctor = users->save(std::nullopt, QStringLiteral("Dr. Meera Rao"), QStringLiteral("2468"), ClinicRole::doctor);
        ASSERT_TRUE(doctor);
        doctorId = doctor->id;
        for (int i = 0; i < ClinicPinAttempts::kFreeAttempts; ++i)
            EXPECT_EQ(users->attemptSignIn(doctorId, QStringLiteral("0000")).waitSeconds, 0);
        EXPECT_EQ(users->attemptSignIn(doctorId, QStringLiteral("2468")).waitSeconds, 30);
    }
    // A new process over the same device: the wait and the count are still there.
    closeService();
    openService();
    clock->set(clock->now().plusSeconds(10));
    auto users = startStore();
    const auto blocked = users->attemptSignIn(doctorId, QStringLiteral("2468"));
    EXPECT_FALSE(blocked.user);
    EXPECT_EQ(blocked.waitSeconds, 20);
    // A clock set back does not stretch the wait beyond its own delay.
    clock->set(clock->now().plusSeconds(-3600));
    EXPECT_EQ(users->attemptSignIn(doctorId, QStringLiteral("2468")).waitSeconds, 30);
    clock->set(clock->now().plusSeconds(3600 + 30));
    // The sixth wrong PIN in a row doubles the wait, across the restart.
    EXPECT_FALSE(users->attemptSignIn(doctorId, QStringLiteral("0000")).user);
    EXPECT_EQ(startStore()->attemptSignIn(doctorId, QStringLiteral("2468")).waitSeconds, 60);
    clock->set(clock->now().plusSeconds(60));
    ASSERT_TRUE(users->attemptSignIn(doctorId, QStringLiteral("2468")).user);
    users->signOut();
    // The right PIN cleared the stored count too.
    EXPECT_FALSE(startStore()->attemptSignIn(doctorId, QStringLiteral("0000")).user);
    EXPECT_EQ(startStore()->attemptSignIn(doctorId, QStringLiteral("0000")).waitSeconds, 0);
}

}  // namespace
