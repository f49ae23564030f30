#include "halvyra_startup.h"
#include "runtime/state_error.h"
#include "services/security/device_crypto_unavailable.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

namespace {

// Records every step of a start in order; any step can be made to fail. The device-crypto step
// runs on a thread of its own beside the database step, so its place among the calls is not
// fixed: it is recorded apart, and whether it ended before the migrations.
struct Recorder {
    std::mutex mutex;
    QStringList calls;
    int cryptoCalls = 0;
    bool cryptoEndedBeforeMigrations = false;
    bool cryptoEnded = false;
    QString failing;
    bool cryptoUnavailable = false;
    std::optional<QString> unsupportedReason;

    void record(const QString& name)
    {
        std::lock_guard lock(mutex);
        if (name == QLatin1String("migrations"))
            cryptoEndedBeforeMigrations = cryptoEnded;
        calls.append(name);
    }

    std::function<void()> step(const QString& name)
    {
        return [this, name] {
            record(name);
            if (failing == name)
                throw StateError(name + QStringLiteral("_failed"));
        };
    }

    ClinicalServiceInitializers initializers()
    {
        return {step(QStringLiteral("database")), step(QStringLiteral("migrations")), step(QStringLiteral("registry")),
                step(QStringLiteral("media"))};
    }

    HalvyraStartupSteps steps()
    {
        HalvyraStartupSteps s;
        s.initializePlatform = step(QStringLiteral("platform"));
        s.deviceCrypto = [this] {
            struct Ended {
                Recorder& r;
                ~Ended()
                {
                    std::lock_guard lock(r.mutex);
                    r.cryptoEnded = true;
                }
            } ended{*this};
            {
                std::lock_guard lock(mutex);
                ++cryptoCalls;
            }
            if (cryptoUnavailable)
                throw DeviceCryptoUnavailable(QStringLiteral("Biometric enrolment missing"));
            if (failing == QLatin1String("device-crypto") || failing == QLatin1String("device-crypto+database"))
                throw std::runtime_error("random source");
            return DeviceCryptoCapabilities{};
        };
        s.publishCapability = step(QStringLiteral("publish"));
        s.composeDentalRuntime = step(QStringLiteral("dental"));
        s.showClinical = step(QStringLiteral("show-clinical"));
        s.showFailure = [this] { record(QStringLiteral("show-failure")); };
        s.showUnsupported = [this](ClinicalRuntimePlatform platform, std::optional<QString> reason) {
            EXPECT_EQ(platform, ClinicalRuntimePlatform::windows);
            unsupportedReason = reason;
            record(QStringLiteral("show-unsupported"));
        };
        return s;
    }
};

TEST(StartupSequenceTest, EachOutcomeEndsOnExactlyOneScreen)
{
    struct Case {
        QString failing;
        AppStartupDisposition disposition;
        QStringList calls;
    };
    const QStringList all{"platform", "database", "migrations", "registry", "media", "publish", "dental", "show-clinical"};
    const std::vector<Case> cases{
        {QString(), AppStartupDisposition::clinical, all},
        {QStringLiteral("migrations"), AppStartupDisposition::initializationFailed,
         {"platform", "database", "migrations", "show-failure"}},
        {QStringLiteral("database"), AppStartupDisposition::initializationFailed, {"platform", "database", "show-failure"}},
        // A failed publication is ignored.
        {QStringLiteral("publish"), AppStartupDisposition::clinical, all},
        // The platform step, the dental runtime and show-clinical end on the failure screen too.
        {QStringLiteral("platform"), AppStartupDisposition::initializationFailed, {"platform", "show-failure"}},
        {QStringLiteral("dental"), AppStartupDisposition::initializationFailed,
         {"platform", "database", "migrations", "registry", "media", "publish", "dental", "show-failure"}},
        {QStringLiteral("show-clinical"), AppStartupDisposition::initializationFailed,
         QStringList(all) << QStringLiteral("show-failure")},
        // Any failure of the device-crypto step other than "unavailable": unsupported, no reason;
        // the database step beside it has run, nothing after it does.
        {QStringLiteral("device-crypto"), AppStartupDisposition::securityUnavailable,
         {"platform", "database", "show-unsupported"}},
        // A failed probe wins over a failed database step.
        {QStringLiteral("device-crypto+database"), AppStartupDisposition::securityUnavailable,
         {"platform", "database", "show-unsupported"}},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.failing = c.failing;
        ClinicalServiceInitializers initializers = r.initializers();
        if (c.failing == QLatin1String("device-crypto+database"))
            initializers.database = [&r] {
                r.record(QStringLiteral("database"));
                throw StateError(QStringLiteral("database_failed"));
            };
        EXPECT_EQ(bootstrapApp(initializers, r.steps()), c.disposition) << c.failing.toStdString();
        EXPECT_EQ(r.calls, c.calls) << c.failing.toStdString();
        EXPECT_EQ(r.cryptoCalls, c.failing == QLatin1String("platform") ? 0 : 1) << c.failing.toStdString();
        if (r.calls.contains(QStringLiteral("migrations")))
            EXPECT_TRUE(r.cryptoEndedBeforeMigrations) << c.failing.toStdString();
        EXPECT_FALSE(r.unsupportedReason.has_value());
    }
}

TEST(StartupSequenceTest, TheDeviceCryptoProbeRunsBesideTheDatabaseOpen)
{
    // The probe waits for the database step to begin: run one after the other, the probe would
    // wait out its whole allowance (a minute) and see no database step.
    Recorder r;
    std::promise<void> databaseStarted;
    std::shared_future<void> started = databaseStarted.get_future().share();
    bool sawDatabase = false;
    ClinicalServiceInitializers initializers = r.initializers();
    initializers.database = [&] {
        r.record(QStringLiteral("database"));
        databaseStarted.set_value();
    };
    HalvyraStartupSteps steps = r.steps();
    const auto probe = steps.deviceCrypto;
    steps.deviceCrypto = [&, probe] {
        sawDatabase = started.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
        return probe();
    };
    EXPECT_EQ(bootstrapApp(initializers, steps), AppStartupDisposition::clinical);
    EXPECT_TRUE(sawDatabase);
    EXPECT_TRUE(r.cryptoEndedBeforeMigrations);
}

TEST(StartupSequenceTest, UnavailableDeviceCryptoPassesItsReasonToTheUnsupportedScreen)
{
    Recorder r;
    r.cryptoUnavailable = true;
    EXPECT_EQ(bootstrapApp(r.initializers(), r.steps()), AppStartupDisposition::securityUnavailable);
    EXPECT_EQ(r.calls, (QStringList{"platform", "database", "show-unsupported"}));
    EXPECT_EQ(r.unsupportedReason, QStringLiteral("Biometric enrolment missing"));
}

}  // namespace
