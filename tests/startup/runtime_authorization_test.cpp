/*
 * Checks how a registry lease turns into running clinical transports, and how denial, outage,
 * expiry or teardown stops them. RegistryAuthorizedClinicalRuntime takes a lease from the
 * fixture's callback, activates ClinicalTransportAuthorization with it and drives the inner
 * runtime, which starts and stops the recording transports. Failures take one of two paths: a
 * denial is thrown to the caller, while others go to the quiet-failure callback as a type name.
 * The activation, its generation and the settable clock are shared by these layers, so moving the
 * clock or revoking in one place is seen by the others.
 */
#include "app/authorization_aware_clinical_runtime.h"
#include "app/clinical_runtime_authorization.h"
#include "app/clinical_transports.h"
#include "app/registry_authorized_clinical_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/state_error.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/transport_authorization_lease.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"
#include "support/settable_clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Lease times and clock moves are given relative to this instant, so expiry can be reached exactly
// without waiting.
const Instant kNow = Instant::fromUtc(2026, 3, 1, 10, 0, 0);

// Stands in for the real transports: it keeps the order of calls and can be told to fail one of
// them or to run code in the middle of a Drive start.
class RecordingTransports final : public ClinicalTransports {
public:
    QStringList calls;
    // Holds the recorded name of the call that should throw, for example "start-lan".
    QString failing;
    std::function<void()> duringDriveStart;

    void initializeDrive() override
    {
        // Recorded before the hook runs, so whatever the hook stops appears after "start-drive" in
        // the list.
        record(QStringLiteral("start-drive"));
        if (duringDriveStart)
            duringDriveStart();
    }
    void initializeLan() override { record(QStringLiteral("start-lan")); }
    void stopLan() override { record(QStringLiteral("stop-lan")); }
    void stopDrive() override { record(QStringLiteral("stop-drive")); }

private:
    void record(const QString& call)
    {
        // Appended before the throw, so a failed start still shows up in calls.
        calls.append(call);
        if (failing == call)
            throw StateError(call + QStringLiteral("_failed"));
    }
};

class RuntimeAuthorizationTest : public ::testing::Test {
protected:
    // The lease is always issued at kNow, whatever the clock says. A renewal at 240 s with the
    // default 300 therefore still ends at kNow plus 300 s, and a negative value gives an expiry
    // before the issue time.
    TransportAuthorizationLease leaseExpiringIn(std::int64_t seconds) const
    {
        TransportAuthorizationLease lease;
        lease.clinicId = QStringLiteral("clinic-1");
        lease.deviceId = QStringLiteral("device-1");
        lease.googleIssuer = QStringLiteral("https://accounts.google.com");
        lease.googleSubject = QStringLiteral("subject-1");
        lease.authorizationRevision = revision;
        lease.googleBindingGeneration = 3;
        lease.issuedAt = kNow;
        lease.expiresAt = kNow.plusSeconds(seconds);
        return lease;
    }

    // Built on first use and then reused; a test that wants one without earlier state resets
    // registry and calls this again. The lease callback reads the fixture's members at call time,
    // so changing leaseSeconds, revision or leaseFailure affects the next request.
    RegistryAuthorizedClinicalRuntime& registryRuntime()
    {
        if (!registry)
            registry = std::make_unique<RegistryAuthorizedClinicalRuntime>(
                [this] {
                    // Counted before a configured failure is thrown, so refused requests are
                    // included.
                    ++leasesTaken;
                    // Sampled from inside the request, the one moment at which the mark is
                    // expected to be set.
                    requestedWhileAsking = authorization.leaseRequested();
                    if (leaseFailure)
                        std::rethrow_exception(leaseFailure);
                    return leaseExpiringIn(leaseSeconds);
                },
                inner, authorization, clock, [this](const QString& code) { quietFailures.append(code); });
        return *registry;
    }

    SettableClock clock{kNow};
    ClinicalTransportAuthorization authorization{clock};
    RecordingTransports transports;
    int cacheClears = 0;
    AuthorizationAwareClinicalRuntime inner{transports, authorization, [this] { ++cacheClears; }};
    // Comes after clock, authorization and inner, which it works on, so it is destroyed before
    // them.
    std::unique_ptr<RegistryAuthorizedClinicalRuntime> registry;
    std::int64_t leaseSeconds = 300;
    std::int64_t revision = 7;
    std::exception_ptr leaseFailure;
    int leasesTaken = 0;
    bool requestedWhileAsking = false;
    QStringList quietFailures;
};

TEST_F(RuntimeAuthorizationTest, LeaseSpanDecidesWhetherAndHowLongTransportsMayRun)
{
    struct Case {
        std::int64_t seconds;
        std::optional<std::int64_t> activatedSeconds;  // none: refused quietly
    };
    // Both edges are covered: 420 s is accepted but cut to 300, 421 s is refused, 120 s is used
    // whole, and a lease of zero or negative length is refused. The loop does not revoke by hand,
    // so the 0 s case, which follows the granted 120 s one, also expects that earlier activation
    // to be gone.
    for (const Case& c : {Case{421, std::nullopt}, Case{420, 300}, Case{400, 300}, Case{300, 300}, Case{120, 120},
                          Case{0, std::nullopt}, Case{-5, std::nullopt}}) {
        registry.reset();
        quietFailures.clear();
        transports.calls.clear();
        leaseSeconds = c.seconds;
        // A refused lease must not throw here; it shows up only in quietFailures.
        ASSERT_NO_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned)) << c.seconds;
        const auto active = authorization.activation();
        if (!c.activatedSeconds) {
            EXPECT_FALSE(active.has_value()) << c.seconds;
            EXPECT_EQ(quietFailures, QStringList{"RegistryAuthorizationUnavailable"}) << c.seconds;
            EXPECT_FALSE(transports.calls.contains(QStringLiteral("start-drive"))) << c.seconds;
            continue;
        }
        ASSERT_TRUE(active.has_value()) << c.seconds;
        EXPECT_EQ(active->duration, std::chrono::seconds(*c.activatedSeconds)) << c.seconds;
        EXPECT_EQ(active->authorizationRevision, 7);
        EXPECT_EQ(active->drive, (ClinicalDriveBindingIdentity{"https://accounts.google.com", "subject-1", 3}));
        EXPECT_TRUE(quietFailures.isEmpty());
    }
}

TEST_F(RuntimeAuthorizationTest, AConfirmedPassRenewsTheLeaseInPlaceAndAChangedOneRestartsTheTransports)
{
    registryRuntime().apply(ClinicOperatingMode::registryGoverned);
    // Reading the optional directly relies on the pass above having recorded a generation.
    const std::uint64_t first = *inner.recordedGeneration();
    EXPECT_EQ(transports.calls, (QStringList{"start-drive", "start-lan"}));
    // The renewal pass is due at 80 % of the lease's life.
    const auto due = registryRuntime().renewalDue();
    ASSERT_TRUE(due);
    // The due time is on the steady clock, not the settable one. 80 % of 300 s is 240 s, and now
    // is read after the due time was fixed, so at most 240 s can remain; the lower bound allows 10
    // s for a slow run.
    EXPECT_GT(*due, std::chrono::steady_clock::now() + 230s);
    EXPECT_LE(*due, std::chrono::steady_clock::now() + 240s);

    // 240 s later the same device and binding are confirmed: the lease runs on, nothing restarts.
    clock.set(kNow.plusSeconds(240));
    // Runs the renewal directly instead of waiting for its due time.
    registryRuntime().renewNow();
    EXPECT_EQ(transports.calls, (QStringList{"start-drive", "start-lan"}));
    // One lease came from apply and one from the renewal, so the registry was asked again although
    // nothing restarted.
    EXPECT_EQ(leasesTaken, 2);
    EXPECT_EQ(authorization.requireCurrent(), first);
    EXPECT_EQ(authorization.activation()->expiresAt, kNow.plusSeconds(300));  // the lease issued at kNow
    EXPECT_NO_THROW(authorization.ensureCurrent(first));

    // A gate pass that confirms a new authorization revision restarts both under a new generation.
    clock.set(kNow);
    // Only the revision differs from the earlier leases, and that alone is enough to force a
    // restart.
    revision = 8;
    registryRuntime().apply(ClinicOperatingMode::registryGoverned);
    // LAN stops before Drive, the reverse of the start order, and both stops come before the new
    // starts.
    EXPECT_EQ(transports.calls,
              (QStringList{"start-drive", "start-lan", "stop-lan", "stop-drive", "start-drive", "start-lan"}));
    EXPECT_NE(*inner.recordedGeneration(), first);
    EXPECT_TRUE(inner.driveStarted() && inner.lanStarted());

    // A renewal that cannot get a lease leaves the lease to lapse; a pass without a mode stops both.
    leaseFailure = std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("unreachable")));
    registryRuntime().renewNow();
    EXPECT_TRUE(authorization.activation().has_value());
    // Still the six calls from the restart: the failed renewal neither stopped nor started
    // anything.
    EXPECT_EQ(transports.calls.size(), 6);
    // The end is exclusive: an activation made at kNow for 300 s is already gone at exactly kNow
    // plus 300 s.
    clock.set(kNow.plusSeconds(300));
    EXPECT_FALSE(authorization.activation().has_value());
    leaseFailure = nullptr;
    // The lease source works again by now, so ending up without an activation comes from the
    // missing mode, not from a failed request.
    registryRuntime().apply(std::nullopt);
    EXPECT_FALSE(registryRuntime().renewalDue());
    EXPECT_FALSE(authorization.activation().has_value());
    EXPECT_GE(cacheClears, 2);
}

TEST_F(RuntimeAuthorizationTest, ADenialReachesTheCallerWhileAnUnreachableRegistryEndsThePassQuietly)
{
    leaseFailure = std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")));
    EXPECT_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned), RegistryAuthorizationDenied);

    // A denial carried by "unavailable" is still a denial; anything else it carries is not.
    const auto wrapped = [](std::exception_ptr cause) {
        return std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("session"), std::move(cause)));
    };
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool denial;
    };
    // The code inside the wrapped denial decides: device denied and clinic account inactive count,
    // while a binding mismatch does not, although it has the same exception type.
    const Case cases[] = {
        {"no cause", std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("session"))), false},
        {"device denied", wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")))), true},
        {"clinic account inactive",
         wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_clinic_account_inactive")))), true},
        {"another registry code",
         wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_google_binding_mismatch")))), false},
        {"a transport failure", wrapped(std::make_exception_ptr(StateError(QStringLiteral("connection_failed")))), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegistryAuthorizedClinicalRuntime::isRegistryDenial(c.failure), c.denial) << c.name;

    // The lease source's wrapped denial reaches the caller, with both transports stopped.
    registry.reset();
    leaseFailure = wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_device_denied"))));
    // The caller receives the outer exception as thrown, so code that catches only
    // RegistryAuthorizationDenied would miss this denial.
    EXPECT_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned), RegistryAuthorizationUnavailable);
    EXPECT_TRUE(quietFailures.isEmpty());
    EXPECT_FALSE(inner.driveStarted() || inner.lanStarted());

    leaseFailure = std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("connection_failed")));
    EXPECT_NO_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned));
    // The list was not cleared since the reset, so a single entry also shows that the denial
    // before it was not reported quietly as well.
    EXPECT_EQ(quietFailures, QStringList{"RegistryAuthorizationUnavailable"});
    EXPECT_FALSE(inner.driveStarted() || inner.lanStarted());
}

// While a pass asks the registry for its lease the request is marked out (a step staff start
// then waits for the answer); every ending of the pass clears the mark.
TEST_F(RuntimeAuthorizationTest, TheLeaseRequestIsMarkedOutOnlyWhileThePassAsksForIt)
{
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::int64_t seconds;
    };
    // The cases cover a granted lease, one refused for its length after the answer came, and two
    // requests that throw.
    const Case cases[] = {
        {"granted", nullptr, 300},
        {"too long", nullptr, 421},
        {"unreachable", std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("connection_failed"))), 300},
        {"denied", std::make_exception_ptr(RegistryAuthorizationDenied(QStringLiteral("registry_device_denied"))), 300},
    };
    for (const Case& c : cases) {
        registry.reset();
        // Drops the activation of the previous case, so each one starts without authorization.
        authorization.revoke();
        leaseFailure = c.failure;
        leaseSeconds = c.seconds;
        // Cleared so that a true left by the previous case cannot satisfy the check below.
        requestedWhileAsking = false;
        try {
            // Only the "denied" case throws, and it is swallowed because the mark, not the
            // outcome, is under test.
            registryRuntime().apply(ClinicOperatingMode::registryGoverned);
        } catch (const RegistryAuthorizationDenied&) {
        }
        EXPECT_TRUE(requestedWhileAsking) << c.name;
        EXPECT_FALSE(authorization.leaseRequested()) << c.name;
    }
}

TEST_F(RuntimeAuthorizationTest, AFailedTransportStartStopsBothAndIsReportedNotHidden)
{
    transports.failing = QStringLiteral("start-lan");
    EXPECT_NO_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned));
    EXPECT_EQ(quietFailures, QStringList{"StateError"});
    EXPECT_FALSE(inner.driveStarted() || inner.lanStarted());
    EXPECT_FALSE(authorization.activation().has_value());
    // Drive had started and LAN threw during its start, yet both are stopped: a transport whose
    // start failed gets its stop call too.
    EXPECT_EQ(transports.calls, (QStringList{"start-drive", "start-lan", "stop-lan", "stop-drive"}));
}

TEST_F(RuntimeAuthorizationTest, ATeardownDuringTheDriveStartStopsDriveAndFailsTheGenerationCheck)
{
    // Runs while initializeDrive is still on the stack, before LAN has been started.
    transports.duringDriveStart = [this] {
        authorization.revoke();  // the lifecycle's revoke, LAN and Drive callbacks
        inner.stopLanFromRegistry();
        inner.stopDriveFromRegistry();
    };
    EXPECT_NO_THROW(registryRuntime().apply(ClinicOperatingMode::registryGoverned));
    // LAN was never started, so asking to stop it records nothing, and LAN is not started
    // afterwards. Drive is stopped exactly once.
    EXPECT_EQ(transports.calls, (QStringList{"start-drive", "stop-drive"}));
    // The revoke inside the hook ended the generation the start was running under, so the pass
    // fails its check once Drive's start returns.
    EXPECT_EQ(quietFailures, QStringList{"ClinicalTransportAuthorizationRequired"});
    EXPECT_FALSE(inner.driveStarted());
}

TEST_F(RuntimeAuthorizationTest, RunningTransportsNeedTheAuthorizationTheyStartedUnder)
{
    // Activates by hand and then uses the inner runtime directly, so failures are thrown here
    // instead of going to the quiet callback.
    authorization.activateStrict(std::chrono::seconds(300), 1, {QStringLiteral("i"), QStringLiteral("s"), 1});
    inner.apply(ClinicOperatingMode::registryGoverned);
    // A repeated apply is accepted while the authorization it started under is still current.
    EXPECT_NO_THROW(inner.apply(ClinicOperatingMode::registryGoverned));
    clock.set(kNow.plusSeconds(300));  // lapsed
    EXPECT_THROW(inner.apply(ClinicOperatingMode::registryGoverned), ClinicalTransportAuthorizationRequired);
    EXPECT_THROW(authorization.activateStrict(std::chrono::seconds(301), 1, {}), HalvyraError);
}

TEST_F(RuntimeAuthorizationTest, RegistryGovernedBeforeTheWiringFailsAndClearsTheGuardMode)
{
    // Local holders with no runtime published, which is the state before any wiring.
    RegistryRuntimeHolders holders;
    QList<std::optional<ClinicOperatingMode>> guardModes;
    ClinicalRuntimeAuthorization apply(holders, inner,
                                       [&](std::optional<ClinicOperatingMode> m) { guardModes.append(m); });
    EXPECT_THROW(apply.apply(ClinicOperatingMode::registryGoverned), RegistryAuthorizationUnavailable);
    // The governed mode never reaches the guard; the single entry is the empty mode, so the
    // failure leaves no mode set.
    EXPECT_EQ(guardModes, (QList<std::optional<ClinicOperatingMode>>{std::nullopt}));
    EXPECT_TRUE(transports.calls.isEmpty());

    // No mode without a registry stops the transports through the local runtime.
    EXPECT_NO_THROW(apply.apply(std::nullopt));
    // This is the total over both calls, so the cache was cleared once in all.
    EXPECT_EQ(cacheClears, 1);
}

}  // namespace
