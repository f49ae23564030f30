/*
 * Checks that starting the app through bootstrapApp runs its steps in a fixed order and ends on
 * the right screen. A recorder supplies callbacks for the service initializers and the startup
 * steps, and each callback appends its name to one shared list before it may throw. The tests pick
 * a failure, run one start, then compare the returned disposition, the list and the reason given
 * to the unsupported screen. The list is complete once bootstrapApp returns.
 */
#include "app/halvyra_startup.h"
#include "runtime/state_error.h"
#include "services/security/device_crypto_unavailable.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Records every step of a start in the order the steps run; any step can be made to fail.
struct Recorder {
    QStringList calls;
    // Holds one step name, so at most one step per start fails through it. The show-failure and
    // show-unsupported callbacks never look at it.
    QString failing;
    bool cryptoUnavailable = false;
    // Stays empty both when show-unsupported never runs and when it runs without a reason; only
    // the list of calls tells the two apart.
    std::optional<QString> unsupportedReason;

    // The returned function captures this, so the recorder must stay alive and in place until the
    // start is over.
    std::function<void()> step(const QString& name)
    {
        return [this, name] {
            // Recorded before the check, so a failing step is still listed: with "database"
            // failing, the list reads platform, device-crypto, database, show-failure.
            calls.append(name);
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
            calls.append(QStringLiteral("device-crypto"));
            // Tested before the failing name, so this failure wins if both are set.
            if (cryptoUnavailable)
                throw DeviceCryptoUnavailable(QStringLiteral("Biometric enrolment missing"));
            if (failing == QLatin1String("device-crypto"))
                throw std::runtime_error("random source");
            return DeviceCryptoCapabilities{};
        };
        s.publishCapability = step(QStringLiteral("publish"));
        s.composeDentalRuntime = step(QStringLiteral("dental"));
        s.showClinical = step(QStringLiteral("show-clinical"));
        s.showFailure = [this] { calls.append(QStringLiteral("show-failure")); };
        s.showUnsupported = [this](ClinicalRuntimePlatform platform, std::optional<QString> reason) {
            EXPECT_EQ(platform, ClinicalRuntimePlatform::windows);
            unsupportedReason = reason;
            calls.append(QStringLiteral("show-unsupported"));
        };
        return s;
    }
};

// Every step runs on the calling thread, so the order recorded is the order of the start.
TEST(StartupSequenceTest, EachOutcomeEndsOnExactlyOneScreen)
{
    struct Case {
        QString failing;
        AppStartupDisposition disposition;
        QStringList calls;
    };
    const QStringList all{"platform", "device-crypto", "database", "migrations", "registry", "media",
                          "publish",  "dental",        "show-clinical"};
    // The show-clinical case appends to a copy of the full list, because << changes its left
    // operand: 9 names become 10 and the shared list stays intact.
    const std::vector<Case> cases{
        {QString(), AppStartupDisposition::clinical, all},
        {QStringLiteral("migrations"), AppStartupDisposition::initializationFailed,
         {"platform", "device-crypto", "database", "migrations", "show-failure"}},
        {QStringLiteral("database"), AppStartupDisposition::initializationFailed,
         {"platform", "device-crypto", "database", "show-failure"}},
        // A failed publication is ignored.
        {QStringLiteral("publish"), AppStartupDisposition::clinical, all},
        // The platform step, the dental runtime and show-clinical end on the failure screen too.
        {QStringLiteral("platform"), AppStartupDisposition::initializationFailed, {"platform", "show-failure"}},
        {QStringLiteral("dental"), AppStartupDisposition::initializationFailed,
         {"platform", "device-crypto", "database", "migrations", "registry", "media", "publish", "dental", "show-failure"}},
        {QStringLiteral("show-clinical"), AppStartupDisposition::initializationFailed,
         QStringList(all) << QStringLiteral("show-failure")},
        // Any failure of the device-crypto step other than "unavailable": unsupported, no reason,
        // and no service is started.
        {QStringLiteral("device-crypto"), AppStartupDisposition::securityUnavailable,
         {"platform", "device-crypto", "show-unsupported"}},
    };
    for (const Case& c : cases) {
        // A fresh recorder per case keeps calls and reasons from carrying over.
        Recorder r;
        r.failing = c.failing;
        EXPECT_EQ(bootstrapApp(r.initializers(), r.steps()), c.disposition) << c.failing.toStdString();
        EXPECT_EQ(r.calls, c.calls) << c.failing.toStdString();
        EXPECT_FALSE(r.unsupportedReason.has_value());
    }
}

TEST(StartupSequenceTest, UnavailableDeviceCryptoPassesItsReasonToTheUnsupportedScreen)
{
    Recorder r;
    r.cryptoUnavailable = true;
    EXPECT_EQ(bootstrapApp(r.initializers(), r.steps()), AppStartupDisposition::securityUnavailable);
    EXPECT_EQ(r.calls, (QStringList{"platform", "device-crypto", "show-unsupported"}));
    // An absent reason compares unequal to a string, so this also fails if no reason was passed.
    EXPECT_EQ(r.unsupportedReason, QStringLiteral("Biometric enrolment missing"));
}

}  // namespace
