/*
 * Runs AccessGatePass against a scripted device and a local fake registry, then checks what each
 * outcome leaves in the settings, the runtime and the pass itself. The pass reads and writes
 * through ScriptedDevice, whose refresh travels through the lifecycle coordinator and the session
 * call to the fake server, while runtime starts and stops are only recorded. A test scripts the
 * device or the registry first and then runs passes, mostly through Gate::run(). The settings map
 * outlives a run, so a second run on the same Gate starts from what the first one stored. The last
 * test leaves the pass out and drives the tenant binding over a plain map.
 */
#include "services/access_gate/access_gate_environment.h"
#include "services/access_gate/access_gate_pass.h"
#include "app/local_access_gate_environment.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "runtime/debug_log.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_origin.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "runtime/state_error.h"
#include "support/fake_registry_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"

#include <QMap>
#include <gtest/gtest.h>

namespace {

// The device clock and the session's timestamps both start from this instant, so the scripted
// session runs from 06:00 to 07:00 UTC whatever the real time is.
const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
// Both the stored settings and the default session carry this id; a test gets a clinic mismatch by
// changing one side only.
const QString kClinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kDevice = QStringLiteral("33333333-3333-4333-8333-333333333333");

// With its defaults this answer agrees with the settings ScriptedDevice starts from, so a pass
// over it is confirmed. Only the status and the clinic vary between tests. Revision 4 and key
// epoch 2 are the numbers the standing test expects to find stored afterwards.
JsonObject sessionResult(const char* status = "authorized", const QString& clinic = kClinic)
{
    return JsonObject{{QStringLiteral("clinic_id"), clinic},
                      {QStringLiteral("license_id"), "22222222-2222-4222-8222-222222222222"},
                      {QStringLiteral("device_id"), kDevice},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("is_admin"), true},
                      {QStringLiteral("authorization_revision"), 4},
                      {QStringLiteral("key_epoch"), 2},
                      {QStringLiteral("authorized_device_count"), 3},
                      {QStringLiteral("pending_device_count"), 0},
                      {QStringLiteral("google_subject"), "109876543210"},
                      {QStringLiteral("google_display_email"), "clinic@example.in"},
                      {QStringLiteral("google_binding_generation"), 1},
                      {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(kNow)},
                      {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(kNow.plusSeconds(3600))}};
}

// A device whose settings live in memory and whose registry is the local fake registry, reached
// through the real session call and lifecycle coordinator.
struct ScriptedDevice final : AccessGateEnvironment {
    // Must stay the first member: members are built in declaration order, and the invoker below
    // reads the server's origin and key in its initialiser. Destruction runs in reverse, so the
    // server also outlasts the client objects that talk to it.
    FakeRegistryServer registry;
    SettableClock clock{kNow};
    // The client is given the test authority's certificates, because the fake server's HTTPS
    // certificate would not be accepted on the system's own roots.
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), [] { return QStringLiteral("token"); });
    // The credential names the same device id as the stored settings and the default session, so
    // these three agree unless a test changes one.
    DefaultRegistrySessionRpc sessions{invoker, [] {
                                           return DefaultRegistrySessionRpc::Credential{kDevice, QString(43, QLatin1Char('s'))};
                                       }};
    // The lambda captures this and reaches the sessions member of this very object, so the device
    // has to stay where it was built; Gate holds it as a direct member for its whole life.
    DefaultRegistryLifecycleCoordinator lifecycle{[this] { return sessions.fetch(); }, {}, QStringLiteral("https://accounts.google.com"),
                                                  clock};

    // Stands in for the settings table. A missing key and an empty value differ for the pass,
    // which reads through getSetting, but look the same to the tests, which read through
    // setting().
    QMap<QString, QString> settings;
    bool configured = true;
    bool databaseFails = false;
    // Counts refreshes asked for by the pass, including those that throw. Zero therefore means the
    // pass decided before it got as far as the registry.
    int registryCalls = 0;
    std::exception_ptr refreshFailure;  // thrown by the refresh in place of the registry's answer
    QStringList upserts;
    QString standingAtConfirmation;  // "revision/epoch" as stored when the device was confirmed

    // Starts as a fully set up device that was authorised before and that the registry still
    // confirms. Each test then breaks one thing, so a changed outcome can be put down to that one
    // thing.
    ScriptedDevice()
    {
        settings.insert(QStringLiteral("clinic_group_id"), QStringLiteral("group-1"));
        settings.insert(QStringLiteral("clinic_code"), QStringLiteral("CLINIC-CODE"));
        settings.insert(QStringLiteral("registry_clinic_id"), kClinic);
        settings.insert(QStringLiteral("registry_device_id"), kDevice);
        settings.insert(QStringLiteral("is_authorized"), QStringLiteral("true"));
        answer(sessionResult());
    }
    // Lifts the blanket failure first, since one left by unreachable() would otherwise go on
    // answering in place of the handler. The new handler takes over from the one registered
    // before: the constructor already installs one, and tests call answer() or deny() on top of
    // it.
    void answer(const JsonObject& result)
    {
        registry.failAll(std::nullopt);
        registry.onRpc(QStringLiteral("registry_v2_get_session"),
                       [this, result](const FakeRegistryServer::RpcCall&) { return registry.result(result); });
    }
    // The registry replies, but with an error code in place of a session. The pass weighs that
    // differently from the 503 of unreachable(): a device denial can end in a refusal, an outage
    // cannot.
    void deny(const QString& code)
    {
        registry.failAll(std::nullopt);
        registry.onRpc(QStringLiteral("registry_v2_get_session"),
                       [this, code](const FakeRegistryServer::RpcCall&) { return registry.error(code); });
    }
    // The server stays up and gives a 503 to whatever it is asked. This holds until answer() or
    // deny() lifts it.
    void unreachable() { registry.failAll(LocalHttpsResponse::json(503, QByteArrayLiteral("{}"))); }
    // Gives an empty string for a missing key, so a comparison with QString() passes whether the
    // pass removed the setting or blanked it.
    QString setting(const QString& key) const { return settings.value(key); }

    // The failure comes before any refresh, which is why the table below expects no registry call
    // in its database row.
    void openDatabase() override
    {
        if (databaseFails)
            throw StateError(QStringLiteral("database_unavailable"));
    }
    bool registryConfigured() override { return configured; }
    // Keeps "never stored" (nullopt) apart from "stored but empty", which setting() cannot do.
    std::optional<QString> getSetting(const QString& key) override
    {
        if (!settings.contains(key))
            return std::nullopt;
        return settings.value(key);
    }
    void saveSetting(const QString& key, const QString& value) override { settings.insert(key, value); }
    // Only the exact text "true" counts; a missing or different value reads as not authorised.
    bool storedAuthorization() override { return setting(QStringLiteral("is_authorized")) == QLatin1String("true"); }
    // Takes a snapshot at the moment of confirming, because the final settings cannot show the
    // order of writes. With 1/0 stored and a session of 4/2, a pass that confirmed first and saved
    // afterwards would end with the right settings but leave "1/0" here.
    void setAuthorized(bool a) override
    {
        settings.insert(QStringLiteral("is_authorized"), a ? "true" : "false");
        // Confirming the device publishes its capability receipt from these two.
        if (a)
            standingAtConfirmation = settings.value(QStringLiteral("registry_authorization_revision")) + u'/'
                                     + settings.value(QStringLiteral("registry_key_epoch"));
    }
    void setAdmin(bool a) override { settings.insert(QStringLiteral("is_admin"), a ? "true" : "false"); }
    void restoreRegistrySignIn() override {}
    // Counted before the throw, so a scripted failure is a registry call like any other. With
    // refreshFailure set, neither the coordinator nor the fake server is reached.
    RegistrySession refreshAuthorizedSession() override
    {
        ++registryCalls;
        if (refreshFailure)
            std::rethrow_exception(refreshFailure);
        return lifecycle.refresh();
    }
    // Runs the real binding rule over the in-memory settings, so a namespace belonging to another
    // clinic is refused here by the same code that LocalAccessGateEnvironment provides. It can
    // write the namespace as well as check it.
    bool bindTenantNamespace(const RegistrySession& session) override
    {
        return LocalAccessGateEnvironment::bindTenant(
            session.clinicId, [this](const QString& k) { return getSetting(k); },
            [this](const QString& k, const QString& v) { saveSetting(k, v); });
    }
    // Flattens the call into one line, for example "<device id>|Front desk|authorized|admin", so
    // that a single comparison covers all the arguments and the number of calls.
    void upsertOwnDevice(const QString& id, const QString& name, const QString& status, bool admin) override
    {
        upserts.append(id + QLatin1Char('|') + name + QLatin1Char('|') + status + (admin ? "|admin" : "|team"));
    }
    void pingDeviceActive(const QString&) override {}
    std::optional<AccessGatePendingMove> pendingDriveRebind() override { return std::nullopt; }
};

// Joins the pass to its device and records what it does to the runtime. The pass comes last
// because its callbacks write to the members above it, which must be built before it and destroyed
// after it.
struct Gate {
    ScriptedDevice device;
    QStringList applied;  // "start", "stop"
    // Makes only a start throw; a stop still succeeds, so the teardown after a failed start can be
    // observed.
    bool startFails = false;
    QStringList steps;
    AccessGatePass pass{device,
                        [this](std::optional<ClinicOperatingMode> mode) {
                            // An empty mode is the order to stop, a mode the order to start. The
                            // attempt is noted before the throw, so a failed start still shows up
                            // in the list.
                            applied.append(mode ? QStringLiteral("start") : QStringLiteral("stop"));
                            if (mode && startFails)
                                throw StateError(QStringLiteral("drive_start_failed"));
                        },
                        [this](const QString& step) { steps.append(step); }};

    // The loop of one request: passes until no further pass is asked for; the last result,
    // applied to the runtime.
    AccessGatePass::Applied run(int* passes = nullptr)
    {
        AccessGatePass::Applied applied;
        int count = 0;
        // Results of earlier rounds are applied but not returned. There is no upper limit: a pass
        // that asked for another round every time would hang the test.
        do {
            ++count;
            // Applying is what writes to the device and the runtime, so it has to follow each
            // validation before the next round is judged.
            applied = pass.applyResult(pass.validateAccess());
        } while (pass.takeAnotherPassRequest());
        if (passes)
            *passes = count;
        return applied;
    }
};

}  // namespace

// Plants an old denial and an old account notice first, to show that a confirmed pass clears both
// as well as storing the new standing.
TEST(AccessGatePass, ConfirmedPassStoresTheStandingAndStartsTheRuntime)
{
    Gate g;
    g.device.settings.insert(AccessGatePass::kDenialSetting, QStringLiteral("registry_device_denied"));
    g.device.settings.insert(AccessGatePass::kMovedSetting, QStringLiteral("1"));
    // The spaces are deliberate: the device row below is expected with the trimmed name "Front
    // desk".
    g.device.settings.insert(QStringLiteral("device_name"), QStringLiteral(" Front desk "));
    const AccessGatePass::Applied applied = g.run();
    EXPECT_TRUE(applied.authorised);
    EXPECT_TRUE(applied.runtimeStarted);
    // The stop comes first even though nothing was running in this Gate, so a start never lands on
    // top of an earlier runtime.
    EXPECT_EQ(g.applied, (QStringList{QStringLiteral("stop"), QStringLiteral("start")}));
    EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QStringLiteral("true"));
    EXPECT_EQ(g.device.setting(QStringLiteral("is_admin")), QStringLiteral("true"));
    EXPECT_EQ(g.device.upserts, QStringList{kDevice + QStringLiteral("|Front desk|authorized|admin")});
    EXPECT_EQ(g.device.setting(AccessGatePass::kDenialSetting), QString());
    EXPECT_EQ(g.device.setting(AccessGatePass::kMovedSetting), QString());
    // Nothing was stored under this key beforehand, so the pass itself has bound the local data to
    // the session's clinic.
    EXPECT_EQ(g.device.setting(QStringLiteral("local_data_tenant_namespace")), kClinic);
    EXPECT_FALSE(g.pass.confirmedDenial());
    // The steps the stall view can name, in order.
    EXPECT_EQ(g.steps.mid(0, 4), (QStringList{QStringLiteral("runtime"), QStringLiteral("stopping background sync"),
                                              QStringLiteral("runtime"), QStringLiteral("database")}));
    // Only the first four steps are compared in order; these later ones are checked for being
    // reported at all, so steps may be added between them.
    EXPECT_TRUE(g.steps.contains(QStringLiteral("registry validation")));
    EXPECT_TRUE(g.steps.contains(QStringLiteral("starting backup and sync")));
}

// Begins with revision 1 and epoch 0 stored and a session that says 4 and 2. Both the final
// settings and the snapshot taken at confirmation must show the session's numbers.
TEST(AccessGatePass, ConfirmedPassKeepsTheSessionsRevisionAndKeyEpochBeforeConfirming)
{
    // As set-up left them on a clinic's first device, before its first key epoch was made.
    Gate g;
    g.device.settings.insert(QStringLiteral("registry_authorization_revision"), QStringLiteral("1"));
    g.device.settings.insert(QStringLiteral("registry_key_epoch"), QStringLiteral("0"));
    ASSERT_TRUE(g.run().authorised);
    EXPECT_EQ(g.device.setting(QStringLiteral("registry_authorization_revision")), QStringLiteral("4"));
    EXPECT_EQ(g.device.setting(QStringLiteral("registry_key_epoch")), QStringLiteral("2"));
    // This is the check on order; the two above would also pass if the numbers were saved after
    // the device was confirmed.
    EXPECT_EQ(g.device.standingAtConfirmation, QStringLiteral("4/2"));

    // A refused pass leaves what the last confirmed one stored.
    g.device.deny(QStringLiteral("registry_device_denied"));
    (void)g.run();
    EXPECT_EQ(g.device.setting(QStringLiteral("registry_authorization_revision")), QStringLiteral("4"));
    EXPECT_EQ(g.device.setting(QStringLiteral("registry_key_epoch")), QStringLiteral("2"));
}

// A denial sent as an error code is not believed on first sight. The first pass remembers it and
// asks for another, and the second meets the same code and refuses, which gives two passes and two
// registry calls. Only then are both flags cleared and the code stored.
TEST(AccessGatePass, DenialTwiceInARowRefusesAndShowsSetup)
{
    Gate g;
    g.device.deny(AccessGatePass::kDenied);
    int passes = 0;
    const AccessGatePass::Applied applied = g.run(&passes);
    EXPECT_EQ(passes, 2);  // the confirming pass ran at once
    EXPECT_FALSE(applied.authorised);
    EXPECT_EQ(g.device.registryCalls, 2);
    EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QStringLiteral("false"));
    EXPECT_EQ(g.device.setting(QStringLiteral("is_admin")), QStringLiteral("false"));
    EXPECT_EQ(g.device.setting(AccessGatePass::kDenialSetting), AccessGatePass::kDenied);
    EXPECT_EQ(g.pass.confirmedDenial(), AccessGatePass::kDenied);
}

// Steps through the passes by hand instead of using run(), because the registry's answer has to
// change between the first sighting and the confirming pass.
TEST(AccessGatePass, DenialThenUnreachableKeepsTheStandingAndForgetsTheFirstSighting)
{
    Gate g;
    g.device.deny(AccessGatePass::kDenied);
    EXPECT_TRUE(g.pass.applyResult(g.pass.validateAccess()).authorised);  // first sighting: stored standing
    EXPECT_EQ(g.pass.pendingDenial(), AccessGatePass::kDenied);
    ASSERT_TRUE(g.pass.takeAnotherPassRequest());
    g.device.unreachable();
    const AccessGatePass::Applied applied = g.pass.applyResult(g.pass.validateAccess());
    EXPECT_TRUE(applied.authorised);  // unreachable keeps home
    // The outage drops the remembered denial, so two denials with an outage between them do not
    // count as two in a row.
    EXPECT_FALSE(g.pass.pendingDenial());
    EXPECT_FALSE(g.pass.takeAnotherPassRequest());
    EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QStringLiteral("true"));
    // The next denial again needs a second sighting.
    g.device.deny(AccessGatePass::kDenied);
    // Had the earlier sighting survived, this denial would be the second and would refuse the
    // device; staying authorised and asking again shows the count began afresh.
    EXPECT_TRUE(g.pass.applyResult(g.pass.validateAccess()).authorised);
    EXPECT_TRUE(g.pass.takeAnotherPassRequest());
}

// Each row breaks one thing on a fresh device and checks four results: the screen shown, the flag
// left in storage, the registry calls and the number of passes.
TEST(AccessGatePass, StandingTable)
{
    struct Case {
        const char* name;
        std::function<void(Gate&)> script;
        bool storedBefore;
        // Kept apart from storedAfter because the two can differ: a missing clinic group shows
        // setup while the stored flag stays "true".
        bool shown;  // home (true) or setup
        const char* storedAfter;
        // Tells where the pass stopped: 0 for a decision made from local state, 1 when the
        // registry had to be asked first.
        int registryCalls;
    };
    // The rows fall into three kinds. Outages, a failing database or runtime start, and an account
    // mismatch keep whatever standing was stored. A wrong clinic, device id or namespace, a
    // revoked device or an unconfigured registry shows setup and stores "false". A missing clinic
    // group or a blank code, where two spaces count as blank, shows setup but leaves the stored
    // flag alone. A foreign device id is noticed only after the registry has answered, hence its
    // one call.
    const Case cases[] = {
        {"unreachable, stored authorised", [](Gate& g) { g.device.unreachable(); }, true, true, "true", 1},
        {"unreachable, stored not authorised", [](Gate& g) { g.device.unreachable(); }, false, false, "false", 1},
        {"another clinic's session", [](Gate& g) { g.device.answer(sessionResult("authorized", QStringLiteral("44444444-4444-4444-8444-444444444444"))); },
         true, false, "false", 1},
        {"a revoked device", [](Gate& g) { g.device.answer(sessionResult("revoked")); }, true, false, "false", 1},
        {"another device id stored", [](Gate& g) { g.device.settings.insert(QStringLiteral("registry_device_id"), QStringLiteral("x")); },
         true, false, "false", 1},
        {"a namespace of another registry clinic",
         [](Gate& g) { g.device.settings.insert(QStringLiteral("local_data_tenant_namespace"), QStringLiteral("55555555-5555-4555-8555-555555555555")); },
         true, false, "false", 1},
        {"registry not configured", [](Gate& g) { g.device.configured = false; }, true, false, "false", 0},
        {"clinic group missing", [](Gate& g) { g.device.settings.remove(QStringLiteral("clinic_group_id")); }, true, false, "true", 0},
        {"clinic code blank", [](Gate& g) { g.device.settings.insert(QStringLiteral("clinic_code"), QStringLiteral("  ")); }, true, false, "true", 0},
        {"database fails, stored authorised", [](Gate& g) { g.device.databaseFails = true; }, true, true, "true", 0},
        {"runtime start fails", [](Gate& g) { g.startFails = true; }, true, true, "true", 1},
        {"account mismatch, stored authorised", [](Gate& g) { g.device.deny(AccessGatePass::kAccountMoved); }, true, true, "true", 1},
    };
    for (const Case& c : cases) {
        Gate g;
        // Goes before the script so that the script has the last word on the settings; it also
        // replaces the "true" set by the constructor.
        g.device.setAuthorized(c.storedBefore);
        c.script(g);
        int passes = 0;
        const AccessGatePass::Applied applied = g.run(&passes);
        EXPECT_EQ(applied.authorised, c.shown) << c.name;
        EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QString::fromLatin1(c.storedAfter)) << c.name;
        EXPECT_EQ(g.device.registryCalls, c.registryCalls) << c.name;
        EXPECT_EQ(passes, 1) << c.name;  // nothing but a first denial asks for a second pass
    }
}

// The registry's own word that this device was revoked (or denied) refuses it at once and keeps
// the denial, which the setup screen shows; a pending device is refused without one.
TEST(AccessGatePass, ARevokedDeviceIsRefusedAtOnceAndTheReasonIsKept)
{
    // Both words arrive inside a valid session, not as an error code, so one pass is enough. Both
    // end up stored under the same denial code.
    for (const char* status : {"revoked", "denied"}) {
        Gate g;
        g.device.setAuthorized(true);
        // The constructor leaves is_admin unset; setting it here lets the last check show an
        // existing admin flag being taken away.
        g.device.setAdmin(true);
        g.device.answer(sessionResult(status));
        int passes = 0;
        EXPECT_FALSE(g.run(&passes).authorised) << status;
        EXPECT_EQ(passes, 1) << status;
        EXPECT_EQ(g.pass.confirmedDenial(), AccessGatePass::kDenied) << status;
        EXPECT_EQ(g.device.setting(AccessGatePass::kDenialSetting), AccessGatePass::kDenied) << status;
        EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QStringLiteral("false")) << status;
        EXPECT_EQ(g.device.setting(QStringLiteral("is_admin")), QStringLiteral("false")) << status;
    }
}

// A "pending" session refuses the device in a single pass but is no denial. The code planted
// beforehand must therefore go, or the setup screen would show a reason that no longer applies.
TEST(AccessGatePass, LocalBindingRefusesAtOnceAndClearsTheDenialCode)
{
    Gate g;
    g.device.settings.insert(AccessGatePass::kDenialSetting, QStringLiteral("registry_device_denied"));
    g.device.answer(sessionResult("pending"));
    int passes = 0;
    EXPECT_FALSE(g.run(&passes).authorised);
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(g.device.setting(AccessGatePass::kDenialSetting), QString());
    EXPECT_EQ(g.device.setting(QStringLiteral("is_admin")), QStringLiteral("false"));
}

// Standing and runtime are separate results: the device stays authorised although nothing runs.
// The list reads as the opening stop, the failed start, and a second stop that cleans up after it.
TEST(AccessGatePass, RuntimeStartFailureTearsDownButKeepsHome)
{
    Gate g;
    g.startFails = true;
    const AccessGatePass::Applied applied = g.run();
    EXPECT_TRUE(applied.authorised);
    EXPECT_FALSE(applied.runtimeStarted);
    EXPECT_EQ(g.applied, (QStringList{QStringLiteral("stop"), QStringLiteral("start"), QStringLiteral("stop")}));
}

// The mismatch arrives as an error code just as a denial does, yet it only raises a notice, held
// both in the pass and in the settings. The second run uses the same Gate, so it starts with that
// notice set.
TEST(AccessGatePass, AccountMismatchMarksTheNotice)
{
    Gate g;
    g.device.deny(AccessGatePass::kAccountMoved);
    g.run();
    EXPECT_TRUE(g.pass.accountMoved());
    EXPECT_EQ(g.device.setting(AccessGatePass::kMovedSetting), QStringLiteral("1"));
    // A confirmed pass clears it.
    g.device.answer(sessionResult());
    g.run();
    EXPECT_FALSE(g.pass.accountMoved());
    EXPECT_EQ(g.device.setting(AccessGatePass::kMovedSetting), QString());
}

// The refresh wraps a failed call in "unavailable" carrying the failure underneath; the pass
// judges and logs that failure, not the wrapper.
TEST(AccessGatePass, AnUnavailableCarryingADenialIsJudgedByTheDenial)
{
    // Builds the nested exception without throwing it, so that a row can hold it as plain data
    // until the refresh throws it.
    const auto wrapped = [](std::exception_ptr cause) {
        return std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("session"), std::move(cause)));
    };
    struct Case {
        const char* name;
        // The same exception is thrown again on every refresh, which is how the first row gets its
        // second sighting without further scripting.
        std::exception_ptr failure;
        bool shown;
        const char* storedAfter;
        int passes;
        const char* denialSetting;
        // Serves two checks: it is the expected text of the stored setting, and "1" also means
        // that accountMoved() must be true.
        const char* moved;
        // Names the type of the inner failure where there is one; the wrapper's own type appears
        // only in the row that has no cause.
        const char* logged;  // the last strict_validation_failed line
    };
    const Case cases[] = {
        {"a wrapped device denial, seen twice", wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(AccessGatePass::kDenied))),
         false, "false", 2, "registry_device_denied", "",
         "verdict=refused type=RegistryAuthorizationDenied"},
        {"a wrapped account mismatch", wrapped(std::make_exception_ptr(RegistryAuthorizationDenied(AccessGatePass::kAccountMoved))),
         true, "true", 1, "", "1", "verdict=unreachable type=RegistryAuthorizationDenied"},
        {"a wrapped transport failure", wrapped(std::make_exception_ptr(StateError(QStringLiteral("connection_failed")))),
         true, "true", 1, "", "", "verdict=unreachable type=StateError"},
        {"an unavailable with no cause", std::make_exception_ptr(RegistryAuthorizationUnavailable(QStringLiteral("session"))),
         true, "true", 1, "", "", "verdict=unreachable type=RegistryAuthorizationUnavailable"},
    };
    // The log switch belongs to the whole process, so its earlier state is put back after each row
    // for the sake of later tests.
    const bool wasEnabled = DebugLog::isEnabled();
    for (const Case& c : cases) {
        QStringList logged;
        DebugLog::setSink([&](const QString& line) {
            // Other log lines of the pass are dropped, so that last() below is the line of the
            // final judgement: for the row with two passes, the second one.
            if (line.contains(QLatin1String("strict_validation_failed")))
                logged << line;
        });
        DebugLog::setEnabled(true);
        Gate g;
        g.device.refreshFailure = c.failure;
        int passes = 0;
        const AccessGatePass::Applied applied = g.run(&passes);
        DebugLog::setEnabled(wasEnabled);
        // The sink refers to the local list, so it must be gone before that list is destroyed. It
        // is removed ahead of the checks because a failing ASSERT leaves the function at once and
        // would skip any clean-up placed after it.
        DebugLog::setSink({});
        EXPECT_EQ(applied.authorised, c.shown) << c.name;
        EXPECT_EQ(passes, c.passes) << c.name;
        EXPECT_EQ(g.device.setting(QStringLiteral("is_authorized")), QString::fromLatin1(c.storedAfter)) << c.name;
        EXPECT_EQ(g.device.setting(AccessGatePass::kDenialSetting), QString::fromLatin1(c.denialSetting)) << c.name;
        EXPECT_EQ(g.device.setting(AccessGatePass::kMovedSetting), QString::fromLatin1(c.moved)) << c.name;
        EXPECT_EQ(g.pass.accountMoved(), QByteArray(c.moved) == "1") << c.name;
        // An ASSERT, not an EXPECT, because last() on an empty list is not allowed.
        ASSERT_FALSE(logged.isEmpty()) << c.name;
        EXPECT_TRUE(logged.last().endsWith(QString::fromLatin1(c.logged))) << c.name << ": " << logged.last().toStdString();
    }
}

TEST(AccessGatePass, TenantBindingKeepsAnOlderFingerprintAsAnAlias)
{
    QMap<QString, QString> s;
    // Mirrors getSetting: a missing key has to come back as nullopt, not as an empty namespace.
    auto read = [&](const QString& k) -> std::optional<QString> {
        if (!s.contains(k))
            return std::nullopt;
        return s.value(k);
    };
    auto write = [&](const QString& k, const QString& v) { s.insert(k, v); };
    // Sixty-four letters do not have the form of a clinic id, and the binding takes such a value
    // for an older name of the same data, not for another clinic.
    const QString legacy(64, QLatin1Char('a'));
    s.insert(QStringLiteral("local_data_tenant_namespace"), legacy);
    EXPECT_TRUE(LocalAccessGateEnvironment::bindTenant(kClinic, read, write));
    EXPECT_EQ(s.value(QStringLiteral("local_data_tenant_namespace")), kClinic);
    // The old value is kept as a JSON array with one string, so the namespace can change without
    // losing the name used before.
    EXPECT_EQ(s.value(QStringLiteral("local_data_tenant_aliases_v1")), QStringLiteral("[\"") + legacy + QStringLiteral("\"]"));
    EXPECT_TRUE(LocalAccessGateEnvironment::bindTenant(kClinic, read, write));  // already bound
    // The namespace now holds a clinic id, so a different id is refused, whereas the older
    // fingerprint was replaced.
    EXPECT_FALSE(LocalAccessGateEnvironment::bindTenant(QStringLiteral("66666666-6666-4666-8666-666666666666"), read, write));
    EXPECT_FALSE(LocalAccessGateEnvironment::bindTenant(QStringLiteral("NOT-A-UUID"), read, write));
}
