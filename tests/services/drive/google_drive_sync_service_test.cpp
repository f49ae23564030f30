#include "runtime/state_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_sync_service.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct DriveFixture : ::testing::Test {
    SettableClock clock{Instant::fromUtc(2026, 12, 15, 10)};
    ClinicalTransportAuthorization authorization{clock};

    void activate() { authorization.activateStrict(300s, 1, {}); }

    // Drive access whose registry sign-in always restores with a Drive token.
    GoogleDriveAuthService::Ports connected()
    {
        GoogleDriveAuthService::Ports p;
        p.readSetting = [](const QString&) { return QString(); };
        p.writeSetting = [](const QString&, const QString&) {};
        p.authorization = &authorization;
        p.registryConfigured = true;
        p.registryGoogleClientId = QStringLiteral("web-client");
        p.restoreSession = [this]() -> std::optional<RegistrySignInResult> {
            RegistrySignInResult r;
            r.providerAccessToken = QStringLiteral("token");
            r.expiresAtUtc = clock.now().plusSeconds(3600);
            return r;
        };
        p.clock = &clock;
        return p;
    }
};

}  // namespace

TEST_F(DriveFixture, StartsUnderAnAuthorizationEvenWithoutADriveAccount)
{
    GoogleDriveAuthService auth;
    GoogleDriveSyncService drive(authorization, auth);

    EXPECT_THROW(drive.initialize(), ClinicalTransportAuthorizationRequired);
    EXPECT_FALSE(drive.isInitialized());

    activate();
    EXPECT_NO_THROW(drive.initialize());
    EXPECT_TRUE(drive.isInitialized());
    EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }), QStringLiteral("Connect Google Drive before syncing."));

    drive.dispose();
    EXPECT_FALSE(drive.isInitialized());
    EXPECT_THROW((void)authorization.currentGeneration(), ClinicalTransportAuthorizationRequired)
        << "stopping Drive revokes the transport authorization";
}

TEST_F(DriveFixture, ForcedSyncNeedsTheAuthorizationItStartedUnder)
{
    GoogleDriveAuthService auth(connected());
    int exchanges = 0;
    GoogleDriveSyncService drive(authorization, auth, [&exchanges] {
        ++exchanges;
        DriveManualSyncResult r;
        r.scanned = 4;
        return r;
    });
    const QString notInitialized = QStringLiteral("Drive sync is not initialized.");
    EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }), notInitialized);

    activate();
    drive.initialize();
    EXPECT_EQ(drive.forceManualSync().scanned, 4);

    clock.set(clock.now().plusMicros(301'000'000));  // the authorization lapsed
    EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }), notInitialized);
    activate();  // renewed: a new generation, not the one Drive started under
    EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }), notInitialized);
    EXPECT_EQ(exchanges, 1);

    GoogleDriveSyncService noExchange(authorization, auth);
    noExchange.initialize();
    EXPECT_EQ(thrownMessage<StateError>([&] { noExchange.forceManualSync(); }),
              QStringLiteral("Drive sync is not available in this build."));
}
