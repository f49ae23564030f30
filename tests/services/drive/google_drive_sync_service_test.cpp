/*
 * Runs the Drive sync service against a settable clock and a real transport authorization, and
 * checks which error stops a forced sync and at what stage. A forced sync has to pass three gates
 * in turn: a service started under the authorization still in force, working Drive access, and an
 * exchange callback. Lambdas stand in for settings, registry sign-in and the exchange itself, so
 * the outcome depends on the clock and on what a test plugs in. Starting the service needs an
 * active authorization, and disposing of it revokes that authorization, so a later start needs a
 * fresh activation.
 */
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
    // Declared before the authorization, which is constructed from it; members are initialised in
    // declaration order.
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
        // The lambda captures the fixture, and the ports also hold the addresses of its clock and
        // authorization, so they must not outlive it.
        p.restoreSession = [this]() -> std::optional<RegistrySignInResult> {
            RegistrySignInResult r;
            r.providerAccessToken = QStringLiteral("token");
            // One hour outlasts the 300-second authorization, so a test that moves the clock by
            // 301 seconds meets a lapsed authorization and not an expired token.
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
    EXPECT_THROW(drive.forceManualSync(), ClinicalTransportAuthorizationRequired)
        << "a stopped service refuses before it asks for Drive access";

    activate();
    EXPECT_NO_THROW(drive.initialize());
    EXPECT_TRUE(drive.isInitialized());
    // The error type changes here: the authorization gate is passed, and the default-built access
    // service, which has no account source, is now what refuses.
    EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }),
              QStringLiteral("Connect Google Drive on this device before Drive sync"));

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
        // An arbitrary marker: seeing 4 in the caller's result shows that the callback's value is
        // handed through.
        r.scanned = 4;
        return r;
    });
    EXPECT_THROW(drive.forceManualSync(), ClinicalTransportAuthorizationRequired) << "never started";

    activate();
    drive.initialize();
    EXPECT_EQ(drive.forceManualSync().scanned, 4);

    // 301,000,000 microseconds are 301 seconds, one more than the authorization lasts.
    clock.set(clock.now().plusMicros(301'000'000));  // the authorization lapsed
    EXPECT_THROW(drive.forceManualSync(), ClinicalTransportAuthorizationRequired);
    activate();  // renewed: a new generation, not the one Drive started under
    EXPECT_THROW(drive.forceManualSync(), ClinicalTransportAuthorizationRequired);
    // Only the one successful call reached the callback; the refusals before and after it came
    // earlier.
    EXPECT_EQ(exchanges, 1);

    // Started under the renewed authorization and with working access, so the absent callback is
    // the one remaining reason to refuse.
    GoogleDriveSyncService noExchange(authorization, auth);
    noExchange.initialize();
    EXPECT_EQ(thrownMessage<StateError>([&] { noExchange.forceManualSync(); }),
              QStringLiteral("Drive sync is not available in this build."));
}

// Without Drive access a forced sync (and so every flush and pull) names Drive access's reason
// after the fixed sentence, and the sentence alone when Drive access gave none.
TEST_F(DriveFixture, WithoutDriveAccessForcedSyncsSayWhyDriveAccessFailed)
{
    const QString sentence = QStringLiteral("Connect Google Drive on this device before Drive sync");
    struct Case {
        const char* name;
        std::optional<GoogleDriveAuthService::Ports> ports;  // none: no Drive account source
        QString expected;
    };
    // Each broken variant is a connected copy with a single port changed, so its message has one
    // possible cause.
    GoogleDriveAuthService::Ports expired = connected();
    expired.restoreSession = []() -> std::optional<RegistrySignInResult> { return std::nullopt; };
    GoogleDriveAuthService::Ports noRegistry = connected();
    noRegistry.registryConfigured = false;
    const Case cases[] = {
        {"no account source", std::nullopt, sentence},
        {"stored session expired", expired,
         sentence + QStringLiteral(": The stored Google session has expired. Open clinic settings and sign in again to "
                                   "resume Drive sync.")},
        {"registry not configured", noRegistry,
         sentence + QStringLiteral(": Supabase registry Google sign-in is required for Windows Drive backup.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service takes the access object by reference, so that object is declared first and
        // destroyed last.
        auto auth = c.ports ? std::make_unique<GoogleDriveAuthService>(*c.ports) : std::make_unique<GoogleDriveAuthService>();
        int exchanges = 0;
        GoogleDriveSyncService drive(authorization, *auth, [&exchanges] {
            ++exchanges;
            return DriveManualSyncResult{};
        });
        // Needed on every pass, because dispose() at the end of the previous one revoked the
        // authorization.
        activate();
        drive.initialize();
        EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceManualSync(); }), c.expected);
        EXPECT_EQ(thrownMessage<StateError>([&] { drive.forceSync(); }), c.expected);
        EXPECT_EQ(exchanges, 0) << "nothing is synced without Drive access";
        drive.dispose();
    }
}
