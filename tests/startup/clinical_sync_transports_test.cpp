#include "app/authorization_aware_clinical_runtime.h"
#include "app/clinical_sync_services.h"
#include "app/registry_authorized_clinical_runtime.h"
#include "services/drive/google_drive_sync_service.h"
#include "runtime/state_error.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/lan/background_lan_startup.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_session.h"
#include "services/registry/transport_authorization_lease.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/settable_clock.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <QMap>

namespace {

const Instant kNow = Instant::fromUtc(2026, 12, 15, 10, 0, 0);

RegistrySession authorizedSession()
{
    RegistrySession s;
    s.clinicId = QStringLiteral("11111111-1111-4111-8111-111111111111");
    s.tenantId = QStringLiteral("tenant-1");
    s.deviceId = QStringLiteral("device-1");
    s.status = QStringLiteral("authorized");
    s.authorizationRevision = 3;
    s.googleSubject = QStringLiteral("109876543210");
    s.googleBindingGeneration = 1;
    s.transportAuthorizedAt = kNow;
    s.authorizationExpiresAt = kNow.plusSeconds(3600 * 48);
    return s;
}

// An enrolled device as the program wires it: a registry lifecycle that issues leases, the
// program's sync services with no Drive account connected and no LAN service.
struct EnrolledDevice : ::testing::Test {
    SettableClock clock{kNow};
    ClinicalTransportAuthorization authorization{clock};
    QMap<QString, QString> settings{{QStringLiteral("clinic_group_id"), QStringLiteral("group-1")}};
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>(
        [] { return authorizedSession(); }, DefaultRegistryLifecycleCoordinator::StopCallbacks{},
        QStringLiteral("https://accounts.google.com"), clock);
    ClinicalSyncServices sync{authorization, [this] { return lifecycle; },
                              [this](const QString& key) -> std::optional<QString> {
                                  if (!settings.contains(key))
                                      return std::nullopt;
                                  return settings.value(key);
                              }};
    AuthorizationAwareClinicalRuntime inner{sync.transports(), authorization, [] {}};
    QStringList quietFailures;
    int started = 0;
    RegistryAuthorizedClinicalRuntime runtime{[this] { return lifecycle->requireFreshTransportLease(); }, inner,
                                              authorization, clock,
                                              [this](const QString& code) { quietFailures.append(code); },
                                              [this] { ++started; }};
};

}  // namespace

// Drive and LAN start on an enrolled device that has connected no Drive account: that is a
// state of the device, not a failure of the start-up, so the shell has nothing to warn about.
TEST_F(EnrolledDevice, AConfirmedPassStartsBothTransportsWithoutADriveAccount)
{
    runtime.apply(ClinicOperatingMode::registryGoverned);
    sync.lanStartup().waitIdle();
    EXPECT_TRUE(quietFailures.isEmpty()) << quietFailures.join(QLatin1Char(',')).toStdString();
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(inner.driveStarted() && inner.lanStarted());
    EXPECT_TRUE(sync.drive().isInitialized());
    EXPECT_TRUE(sync.p2p().isInitialized());

    // "Sync now" on this device: no Drive access and no stored sentence, so Drive sync says
    // "Connect Google Drive on this device before Drive sync" alone; the LAN reaches no device.
    EXPECT_FALSE(sync.driveAuth().ensureAccessToken(true));
    EXPECT_FALSE(sync.driveAuth().lastError().has_value());
    EXPECT_EQ(thrownMessage<StateError>([&] { sync.drive().forceManualSync(); }),
              QStringLiteral("Connect Google Drive on this device before Drive sync"));
    EXPECT_EQ(sync.p2p().broadcastUpdate(QStringLiteral("sync_pulse"), {}), 0);

    runtime.apply(std::nullopt);
    EXPECT_FALSE(sync.drive().isInitialized());
    EXPECT_FALSE(sync.p2p().isInitialized());
    EXPECT_FALSE(authorization.activation().has_value());
}

TEST_F(EnrolledDevice, WithoutAClinicGroupLanStaysDownAndDriveRuns)
{
    settings.clear();
    runtime.apply(ClinicOperatingMode::registryGoverned);
    sync.lanStartup().waitIdle();
    EXPECT_TRUE(quietFailures.isEmpty());
    EXPECT_TRUE(sync.drive().isInitialized());
    EXPECT_FALSE(sync.p2p().isInitialized());
}
