#include "drive_sync_wiring.h"

#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/drive/google_drive_settings.h"
#include "services/registry/registry_http_client.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_drive_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {
const QString Account = QStringLiteral("104000000000000000001");
const QString Token = QStringLiteral("drive-token");

class FixedAccess final : public GoogleDriveAccessProvider {
public:
    explicit FixedAccess(const Clock& clock) : _clock(clock) {}
    std::optional<Credential> currentAccessCredential() override { return Credential{Token, _clock.now().plusSeconds(3600)}; }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return true; }
    std::optional<QString> lastError() const override { return std::nullopt; }

private:
    const Clock& _clock;
};

class NoWait final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override {}
};
}  // namespace

// The program's Drive client trusts the authorities its registry client trusts: a build against
// the local stand-in (whose CA the registry client is given besides the system's) reaches the
// stand-in's Drive too, and a client trusting only the system's authorities is refused by it.
TEST(DriveSyncWiring, TheDriveClientTrustsWhatTheRegistryClientTrusts)
{
    SettableClock clock(Instant::fromMillis(1'765'000'000'000));
    ClinicalTransportAuthorization lease(clock);
    lease.activateStrict(300s, 1, {});
    FixedAccess access(clock);
    NoWait waiter;
    FakeDriveServer::Options serverOptions;
    serverOptions.tokenCheck = [](const QString& token) -> std::optional<FakeDriveServer::Bearer> {
        if (token != Token)
            return std::nullopt;
        return FakeDriveServer::Bearer{Account, true};
    };
    serverOptions.clock = &clock;
    FakeDriveServer drive(TestCertificateAuthority::shared(), serverOptions);
    GoogleDriveSettings settings;
    settings.apiOrigin = drive.origin();

    struct Case {
        const char* name;
        bool extra;  // the stand-in's CA besides the system's
        bool only;   // the stand-in's CA alone
        bool reaches;
    };
    const Case cases[] = {
        {"the stand-in's CA besides the system's", true, false, true},
        {"the stand-in's CA alone", false, true, true},
        {"the system's authorities only", false, false, false},
    };
    int uploaded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryHttpClient::Options registryOptions;
        if (c.extra)
            registryOptions.extraCaCertificates = TestCertificateAuthority::shared().caCertificates();
        if (c.only)
            registryOptions.caCertificates = TestCertificateAuthority::shared().caCertificates();
        RegistryHttpClient registry(registryOptions);
        const GoogleDriveBackupService::Options options = DriveSyncWiring::backupOptions(settings, &registry);
        GoogleDriveBackupService client(lease, access, clock, waiter, options);
        const QString name = QStringLiteral("probe-%1.bin").arg(uploaded);
        EXPECT_EQ(client.uploadFile(name, QByteArrayLiteral("bytes")), c.reaches) << client.lastError().value_or(QString()).toStdString();
        if (c.reaches)
            ++uploaded;
        EXPECT_EQ(drive.files(Account).size(), uploaded);
        registry.close();
    }
}
