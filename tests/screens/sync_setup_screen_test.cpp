/*
 * Drives the sync setup screen through its public methods and checks what it shows, which registry
 * calls it makes and which settings it stores. FakeSetup stands in for the device and the
 * registry: its std::function members hold the outcome a test scripts for a call, and it records
 * calls, settings and device rows. ScreenFixture builds the screen on that fake, captures its
 * routes and answers its release dialog. Registry work runs away from the test thread, so a test
 * starts an action, waits for the matching in-flight flag to fall, and only then checks state or
 * swaps a script. What the screen reads while loading has to be in the fake before open().
 */
#include "screens/sync_setup_screen.h"
#include "widgets/clinical/clinical_text_label.h"

#include "services/device_setup/sync_setup_failure_sentences.h"
#include "services/device_setup/sync_setup_services.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_bootstrap_invalid.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/security/device_user_presence_refused.h"
#include "theme/app_theme.h"
#include "theme/app_theme_scope.h"
#include "theme/clinical_theme_mode.h"
#include "theme/reduced_motion_setting.h"
#include "widgets/clinical/clinical_button.h"
#include "widgets/clinical/clinical_navigator.h"
#include "widgets/clinical/clinical_text_field.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QDir>
#include <QMap>
#include <QVBoxLayout>
#include <future>
#include <gtest/gtest.h>
#include <mutex>

using S = SyncSetupFailureSentences;

namespace {

// The three ids differ from one another, so an id stored under the wrong setting fails its
// comparison.
const QString kClinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kDevice = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kTenant = QStringLiteral("33333333-3333-4333-8333-333333333333");
// A well-formed bootstrap code of 43 characters: 26 lower-case letters, 10 upper-case, then "-",
// "_" and five digits. It includes both characters that base64url has in place of "+" and "/", so
// the accepting checks cover them too.
const QString kBootstrap = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ-_01234");

// An approved session. Revision 7, key epoch 3 and binding generation 2 are all different, so two
// swapped fields would show up in the stored settings.
RegistrySession session(bool admin = false)
{
    RegistrySession s;
    s.clinicId = kClinic;
    s.tenantId = kTenant;
    s.deviceId = kDevice;
    s.status = QStringLiteral("authorized");
    s.isAdmin = admin;
    s.authorizationRevision = 7;
    s.keyEpoch = 3;
    s.googleBindingGeneration = 2;
    return s;
}

// An enrollment answer holds ids and a status but no tenant, revision or key epoch; those come
// only with a RegistrySession.
RegistryEnrollmentResult enrollment(const QString& status)
{
    RegistryEnrollmentResult r;
    r.clinicId = kClinic;
    r.deviceId = kDevice;
    r.status = status;
    return r;
}

// The device and the registry in memory; each registry call does what the test scripts.
struct FakeSetup final : SyncSetupServices {
    // Guards settings, calls and deviceRows, which the screen's background work writes while the
    // test thread may be reading. The scripts below are not guarded, so replace one only while no
    // call that uses it can be running.
    std::mutex mutex;
    bool configured = true;
    bool recoveryWired = false;
    QMap<QString, QString> settings;
    // Keys whose write throws. The check comes before the insert, so an earlier value under such a
    // key survives the failure.
    QStringList failWrites;
    // Google and registry calls in the order they arrive. Reads and writes of local settings are
    // not logged, so an empty list means that nothing was sent, not that nothing was stored.
    QStringList calls;
    // Rows of id, name, status and admin flag. Each upsert is appended instead of replacing the
    // row with the same id, so last() gives the current standing.
    QList<std::tuple<QString, QString, QString, bool>> deviceRows;
    // By default the device holds no credential. The screen takes this failure as "nothing to
    // adopt" and goes on to enroll, which gives every test a fresh device unless it scripts
    // otherwise.
    std::function<RegistrySession()> refresh = []() -> RegistrySession { throw RegistryCredentialUnavailable(); };
    std::function<RegistryEnrollmentResult(const QString&, const QString&)> begin = [](const QString&, const QString&) {
        return enrollment(QStringLiteral("pending"));
    };
    // By default the enrollment comes back unchanged and without a session, which keeps the screen
    // waiting for approval.
    std::function<RegistrySetupAttempt(const RegistryEnrollmentResult&, const QString&)> authorize =
        [](const RegistryEnrollmentResult& r, const QString&) { return RegistrySetupAttempt{r, std::nullopt}; };
    std::function<void()> proof = [] {};
    std::function<void()> release = [] {};
    std::function<void()> signIn = [] {};
    std::function<void()> signOut = [] {};
    std::function<void()> requireSession = [] {};
    std::optional<std::chrono::microseconds> offset;

    // The lock covers the append alone and is gone before the caller runs its script. A script
    // blocked on a gate therefore leaves count() and setting() usable from the test thread.
    void note(const QString& call)
    {
        std::lock_guard lock(mutex);
        calls << call;
    }
    // Matches whole entries: "authorize:" counts only calls without a bootstrap code, because a
    // call with one is logged with the code appended.
    int count(const QString& call)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(calls.count(call));
    }
    // A missing key reads as a null QString, which compares equal to an empty one. Tests that mean
    // "never written" therefore ask settings.contains() instead.
    QString setting(const QString& key)
    {
        std::lock_guard lock(mutex);
        return settings.value(key);
    }

    bool registryConfigured() override { return configured; }
    std::optional<QString> getSetting(const QString& key) override
    {
        std::lock_guard lock(mutex);
        // Keeps a key that was never stored (nullopt) apart from one stored as an empty string.
        if (!settings.contains(key))
            return std::nullopt;
        return settings.value(key);
    }
    void saveSetting(const QString& key, const QString& value) override
    {
        std::lock_guard lock(mutex);
        if (failWrites.contains(key))
            throw RegistryCallTimeout();
        settings.insert(key, value);
    }
    // Both flags are stored as the texts "true" and "false" through saveSetting, so failWrites can
    // make them fail as well.
    void setAuthorized(bool a) override { saveSetting(QStringLiteral("is_authorized"), a ? "true" : "false"); }
    void setAdmin(bool a) override { saveSetting(QStringLiteral("is_admin"), a ? "true" : "false"); }
    void upsertAuthorizedDevice(const QString& id, const QString& name, const QString& status, bool admin) override
    {
        std::lock_guard lock(mutex);
        deviceRows.append({id, name, status, admin});
    }
    bool bindTenantNamespace(const RegistrySession& session) override
    {
        std::lock_guard lock(mutex);
        // The first bind claims the namespace and a repeat for the same clinic succeeds. Another
        // clinic gets false and the stored claim stays as it was. The value kept is the clinic id,
        // not the tenant id.
        if (settings.contains(QStringLiteral("local_data_tenant_namespace"))
            && settings.value(QStringLiteral("local_data_tenant_namespace")) != session.clinicId)
            return false;
        settings.insert(QStringLiteral("local_data_tenant_namespace"), session.clinicId);
        return true;
    }
    // The screen's footer shows this custody as "Secure chip".
    DeviceKeyCustody keyCustody() override { return DeviceKeyCustody::hardware; }
    void signInForRegistry() override
    {
        // Each call is noted before its script runs, so a call that throws or blocks is still
        // counted.
        note(QStringLiteral("signIn"));
        signIn();
    }
    void signOutGoogle() override
    {
        note(QStringLiteral("signOut"));
        signOut();
    }
    void requireGoogleRegistrySession() override
    {
        note(QStringLiteral("requireSession"));
        requireSession();
    }
    RegistrySession refreshAuthorizedSession() override
    {
        note(QStringLiteral("refresh"));
        return refresh();
    }
    RegistryEnrollmentResult beginEnrollment(const QString& name, const QString& code) override
    {
        note(QStringLiteral("begin"));
        return begin(name, code);
    }
    RegistrySetupAttempt authorizeEnrollment(const RegistryEnrollmentResult& r, const QString& bootstrap) override
    {
        // The bootstrap code becomes part of the entry, so a test can check the exact text that
        // was sent, including that it was trimmed.
        note(QStringLiteral("authorize:") + bootstrap);
        return authorize(r, bootstrap);
    }
    void submitEnrollmentProof() override
    {
        note(QStringLiteral("proof"));
        proof();
    }
    std::optional<std::chrono::microseconds> registryClockOffset() override { return offset; }
    void releaseDeviceBinding() override
    {
        note(QStringLiteral("release"));
        release();
    }
    bool emergencyRecoveryWired() override { return recoveryWired; }
    RegistryEmergencyRecoveryPreparation prepareEmergencyRecovery(const QString&) override { return {}; }
};

// One screen with its fake. The screen is declared last and so destroyed first, while the fake and
// the routes that its callbacks reach through this are still alive.
struct ScreenFixture {
    std::shared_ptr<FakeSetup> fake = std::make_shared<FakeSetup>();
    QStringList routes;
    // The answer the release dialog will give. An empty value counts as a refusal.
    std::optional<bool> releaseAnswer = true;
    int confirmations = 0;
    std::unique_ptr<SyncSetupScreen> screen;

    // Builds the screen and returns once it has loaded its stored settings. The reference is valid
    // only as long as the fixture's screen is, so nothing may use it after screen.reset().
    SyncSetupScreen& open()
    {
        SyncSetupScreen::Options o;
        o.services = fake;
        o.replaceRoute = [this](const QString& route) { routes << route; };
        // The answer comes inside the call itself, with no dialog and no event loop. After a
        // refusal a test can check the outcome at once, without waiting.
        o.confirmRelease = [this](QWidget*, std::function<void(bool)> answer) {
            ++confirmations;
            answer(releaseAnswer.value_or(false));
        };
        o.readBuildLabel = [] { return std::optional<QString>(QStringLiteral("1.4.0 (212)")); };
        // The ticks are fired by the tests; the real period never elapses during one.
        o.pollIntervalMs = 24 * 3600 * 1000;
        screen = std::make_unique<SyncSetupScreen>(std::move(o));
        waitUntil([&] { return screen->isLoaded(); });
        return *screen;
    }
    // Sets every field, so an argument left out overwrites whatever the screen loaded, such as a
    // stored device name.
    void fill(const QString& group = QStringLiteral("CLINIC_401"), const QString& name = QStringLiteral("Reception desk"),
              const QString& code = QStringLiteral("JOIN-CODE-1"), const QString& bootstrap = QString())
    {
        screen->clinicGroupField()->setText(group);
        screen->deviceNameField()->setText(name);
        screen->joinCodeField()->setText(code);
        // The field is null when the registry is not configured, and fill() has to work for that
        // form too.
        if (screen->bootstrapCodeField())
            screen->bootstrapCodeField()->setText(bootstrap);
    }
    // Runs a save to its end. A save stopped by the form checks never starts, so the wait is over
    // immediately.
    void saveAndSettle()
    {
        screen->save();
        waitUntil([&] { return !screen->isSaving() && !screen->isPollInFlight(); });
        // A conflict resumes through one more read of the stored name.
        QCoreApplication::processEvents();
    }
    // Plays one expiry of the poll timer and waits for the registry's answer. If the screen
    // ignores the expiry, nothing is in flight and this returns at once.
    void tick()
    {
        screen->firePollTimer();
        waitUntil([&] { return !screen->isPollInFlight(); });
    }
    // Sends the approval request and waits for its result, including the status query that follows
    // a refusal.
    void prove()
    {
        screen->sendApprovalProof();
        waitUntil([&] { return !screen->isProofInFlight(); });
    }
};

// Finds a button by object name, or returns null. The tests read null as "this action is not
// offered now".
ClinicalButton* button(QWidget* root, const char* name)
{
    return root->findChild<ClinicalButton*>(QString::fromLatin1(name));
}

}  // namespace

TEST(SyncSetupScreen, FormChecksStopTheSaveBeforeAnythingIsSent)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    EXPECT_EQ(s.footerText(), QStringLiteral("Device keys: Secure chip   ·   Build 1.4.0 (212)"));
    // The clinic code's field says what to type there, and that it is not the join code.
    EXPECT_TRUE(s.clinicGroupField()->showsHelp());
    QStringList shown;
    // The help text may be spread over several labels inside the field, so all of them are joined
    // before the search, and the same list is printed on failure.
    for (auto* label : s.clinicGroupField()->findChildren<ClinicalTextLabel*>())
        shown.append(label->text());
    EXPECT_TRUE(shown.join(u' ').contains(QStringLiteral("same on every device of the clinic"))) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.join(u' ').contains(QStringLiteral("not the join code")));
    // Both codes are secrets: neither is shown as typed.
    EXPECT_TRUE(s.joinCodeField()->isObscured());
    ASSERT_NE(s.bootstrapCodeField(), nullptr);
    EXPECT_TRUE(s.bootstrapCodeField()->isObscured());
    // Nothing has been typed or stored, so this one save has to mark all three required fields
    // together instead of stopping at the first.
    s.save();
    EXPECT_EQ(s.clinicGroupField()->shownError(), QStringLiteral("Enter the clinic code"));
    EXPECT_EQ(s.deviceNameField()->shownError(), QStringLiteral("Enter a device name"));
    EXPECT_TRUE(s.joinCodeField()->shownError().has_value());
    EXPECT_FALSE(s.isSaving());

    const QString bad = QStringLiteral("Bootstrap code must be 43 base64url characters");
    // Four ways to be wrong: 42 characters, 44 characters, a space in place of the 21st character
    // (20 + 1 + 22 = 43), and a "+" from ordinary base64 in last place (42 + 1 = 43). The last two
    // have the right length, so only a check of the characters can catch them.
    for (const QString& code : {kBootstrap.left(42), kBootstrap + u'A', kBootstrap.left(20) + u' ' + kBootstrap.mid(21),
                                kBootstrap.left(42) + u'+'}) {
        EXPECT_EQ(SyncSetupScreen::validateBootstrapCode(code), bad) << code.toStdString();
        // The other three fields are valid here, so the bootstrap code alone has to stop the save.
        f.fill(QStringLiteral("CLINIC_401"), QStringLiteral("Reception desk"), QStringLiteral("J"), code);
        s.save();
        EXPECT_FALSE(s.isSaving());
    }
    // An empty code is accepted because only the clinic's first device needs one.
    EXPECT_EQ(SyncSetupScreen::validateBootstrapCode(QString()), std::nullopt);
    EXPECT_EQ(SyncSetupScreen::validateBootstrapCode(kBootstrap), std::nullopt);
    // The text is 46 characters long with its three outer spaces, so it passes only if it is
    // trimmed before the length is checked.
    EXPECT_EQ(SyncSetupScreen::validateBootstrapCode(QStringLiteral("  ") + kBootstrap + u' '), std::nullopt);
    // Even the Google sign-in must not have started, since the form checks come before it.
    EXPECT_TRUE(f.fake->calls.isEmpty());
}

TEST(SyncSetupScreen, ABuildWithoutTheRegistrySaysSoAndSendsNothing)
{
    ScreenFixture f;
    f.fake->configured = false;
    SyncSetupScreen& s = f.open();
    // Without a registry there is nothing for a bootstrap code or a Google session to act on, so
    // the form has neither the field nor the sign-out button.
    EXPECT_EQ(s.bootstrapCodeField(), nullptr);
    EXPECT_EQ(button(&s, "sync-setup.sign-out"), nullptr);
    f.fill();
    s.save();
    EXPECT_FALSE(s.isSaving());
    EXPECT_EQ(s.setupMessage(), S::noRegistryConfigured());
    // The form was filled in correctly, so it is the missing configuration that stops this save,
    // before any call or local write.
    EXPECT_TRUE(f.fake->calls.isEmpty());
    EXPECT_TRUE(f.fake->settings.isEmpty());
}

// A fresh device enrols, waits, sends its approval request and reaches "/home" once the
// administrator has approved it; each tick rewrites the registry standing.
TEST(SyncSetupScreen, EnrollWaitProveAndReachHome)
{
    ScreenFixture f;
    f.fake->settings.insert(QStringLiteral("device_name"), QStringLiteral("Old name"));
    SyncSetupScreen& s = f.open();
    EXPECT_EQ(s.deviceNameField()->text(), QStringLiteral("Old name"));
    // The spaces around the name and the join code must be gone from the stored values checked
    // below.
    f.fill(QStringLiteral("CLINIC_401"), QStringLiteral("  Reception desk "), QStringLiteral(" JOIN-CODE-1 "));
    f.saveAndSettle();

    // The order matters. The Google session is secured first, then refresh asks whether this
    // device is already registered, and only its failure leads to a new enrollment. The bare
    // "authorize:" shows that no bootstrap code was sent.
    EXPECT_EQ(f.fake->calls, (QStringList{"signIn", "requireSession", "refresh", "begin", "authorize:"}));
    EXPECT_TRUE(s.isWaiting());
    EXPECT_EQ(s.waitingText(), S::waitingDefault());
    EXPECT_TRUE(s.isPolling());
    EXPECT_EQ(s.pollTimerInterval(), 24 * 3600 * 1000);
    // The fixture overrides the interval, so the default of 15 seconds is checked on fresh
    // Options.
    EXPECT_EQ(SyncSetupScreen::Options().pollIntervalMs, 15'000);
    // Pending is written as an explicit "false", so flags left from an earlier registration cannot
    // survive into the wait.
    EXPECT_EQ(f.fake->setting("is_authorized"), "false");
    EXPECT_EQ(f.fake->setting("is_admin"), "false");
    EXPECT_EQ(f.fake->setting("clinic_code"), "JOIN-CODE-1");
    EXPECT_EQ(f.fake->setting("clinic_group_id"), kClinic);  // the registry's id, not the typed group
    EXPECT_EQ(f.fake->setting("device_name"), "Reception desk");
    EXPECT_EQ(f.fake->setting("registry_clinic_id"), kClinic);
    EXPECT_EQ(f.fake->setting("registry_device_id"), kDevice);
    // The tenant id arrives with a session, and a pending attempt has none to store.
    EXPECT_FALSE(f.fake->settings.contains("registry_tenant_id"));
    EXPECT_FALSE(f.fake->settings.contains("local_data_tenant_namespace")) << "nothing is filed under a pending clinic";
    ASSERT_FALSE(f.fake->deviceRows.isEmpty());
    EXPECT_EQ(f.fake->deviceRows.last(), std::make_tuple(kDevice, QStringLiteral("Reception desk"), QStringLiteral("pending"), false));
    EXPECT_TRUE(f.routes.isEmpty());

    // The request itself approves nothing: the screen stays in its wait, with only the text
    // changed, until a poll brings a session.
    f.prove();
    EXPECT_EQ(s.waitingText(), S::approvalRequestSent());
    EXPECT_TRUE(s.isPolling());  // restarted: the next poll is 15 s after the request

    // The administrator's approval. A poll enrolls again and then authorizes, so changing this one
    // script is enough for the next tick to find a session.
    f.fake->authorize = [](const RegistryEnrollmentResult& r, const QString&) {
        RegistryEnrollmentResult a = r;
        a.status = QStringLiteral("authorized");
        return RegistrySetupAttempt{a, session(true)};
    };
    f.tick();
    EXPECT_EQ(f.routes, QStringList{QStringLiteral("/home")});
    EXPECT_FALSE(s.isPolling());
    EXPECT_EQ(f.fake->setting("is_authorized"), "true");
    EXPECT_EQ(f.fake->setting("is_admin"), "true");
    EXPECT_EQ(f.fake->setting("registry_tenant_id"), kTenant);
    // The values 7, 2 and 3 come from session() and are stored as decimal text.
    EXPECT_EQ(f.fake->setting("registry_authorization_revision"), "7");
    EXPECT_EQ(f.fake->setting("registry_google_binding_generation"), "2");
    EXPECT_EQ(f.fake->setting("registry_key_epoch"), "3");
    EXPECT_EQ(f.fake->setting("local_data_tenant_namespace"), kClinic) << "an approved device can write at once";
}

TEST(SyncSetupScreen, BootstrapOfTheFirstDeviceGoesStraightHome)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    // Only a call with a code gets a session, so reaching "/home" proves that the typed code was
    // passed on.
    f.fake->authorize = [](const RegistryEnrollmentResult& r, const QString& code) {
        if (code.isEmpty())
            return RegistrySetupAttempt{r, std::nullopt};
        // The enrollment inside still says "pending". The session is what sends the screen home,
        // not the status text.
        return RegistrySetupAttempt{r, session(true)};
    };
    f.fill(QStringLiteral("CLINIC_401"), QStringLiteral("Front desk"), QStringLiteral("JOIN"), QStringLiteral(" ") + kBootstrap);
    f.saveAndSettle();
    // The code was typed with a leading space, and the logged entry must hold it without one.
    EXPECT_EQ(f.fake->count(QStringLiteral("authorize:") + kBootstrap), 1);
    EXPECT_EQ(f.routes, QStringList{QStringLiteral("/home")});
    EXPECT_FALSE(s.isWaiting());
    EXPECT_EQ(f.fake->setting("is_admin"), "true");
    EXPECT_EQ(f.fake->setting("local_data_tenant_namespace"), kClinic);
}

TEST(SyncSetupScreen, AnAuthorisedRegistrationIsAdoptedWithoutANewEnrollment)
{
    ScreenFixture f;
    // The refresh succeeds, so the device is already registered and begin must not run, which
    // would enroll it a second time.
    f.fake->refresh = [] { return session(false); };
    SyncSetupScreen& s = f.open();
    // The typed group is replaced by the session's clinic id in the settings, while the typed name
    // and join code are kept.
    f.fill(QStringLiteral("TYPED_GROUP"), QStringLiteral("Consulting room"), QStringLiteral("JOIN"));
    f.saveAndSettle();
    EXPECT_EQ(f.fake->count(QStringLiteral("begin")), 0);
    EXPECT_EQ(f.routes, QStringList{QStringLiteral("/home")});
    EXPECT_EQ(f.fake->setting("clinic_code"), "JOIN");
    EXPECT_EQ(f.fake->setting("is_authorized"), "true");
    EXPECT_EQ(f.fake->setting("clinic_group_id"), kClinic);
    EXPECT_EQ(f.fake->setting("registry_tenant_id"), kTenant);
    EXPECT_EQ(f.fake->setting("registry_key_epoch"), "3");
    EXPECT_EQ(f.fake->deviceRows.last(), std::make_tuple(kDevice, QStringLiteral("Consulting room"), QStringLiteral("authorized"), false));
    EXPECT_EQ(f.fake->setting("local_data_tenant_namespace"), kClinic);
    EXPECT_FALSE(s.isWaiting());
}

// Adoption is authenticated by the installation, not by the typed code: a code that differs
// from the one the device's records are filed under is refused, and nothing is written.
TEST(SyncSetupScreen, AdoptionRefusesAJoinCodeThatDiffersFromTheStoredOne)
{
    ScreenFixture f;
    f.fake->refresh = [] { return session(false); };
    f.fake->settings.insert(QStringLiteral("clinic_code"), QStringLiteral("JOIN"));
    SyncSetupScreen& s = f.open();
    // The typed code has the digit zero where the stored one has the letter O, a slip that would
    // otherwise overwrite the right code.
    f.fill(QStringLiteral("G"), QStringLiteral("Desk"), QStringLiteral("J0IN"));
    f.saveAndSettle();
    EXPECT_TRUE(f.routes.isEmpty());
    ASSERT_TRUE(s.setupMessage().has_value());
    EXPECT_TRUE(s.setupMessage()->contains(QStringLiteral("not the one this device already holds")));
    EXPECT_EQ(f.fake->setting("clinic_code"), "JOIN");
    EXPECT_FALSE(f.fake->settings.contains("is_authorized"));
    EXPECT_FALSE(f.fake->settings.contains("clinic_group_id"));
}

TEST(SyncSetupScreen, AdoptionProbeFailures)
{
    // Turns the decision into text that is easy to compare: "none" when the failure is swallowed
    // and enrollment may go on, otherwise the type name and message of the error to show. An
    // exception that is not a HalvyraError escapes and fails the test.
    const auto surfaced = [](std::exception_ptr e) -> QString {
        const std::exception_ptr out = SyncSetupScreen::adoptProbeFailureToSurface(e);
        if (!out)
            return QStringLiteral("none");
        try {
            std::rethrow_exception(out);
        } catch (const HalvyraError& h) {
            return QString::fromLatin1(h.typeName()) + u':' + h.message();
        }
    };
    // An unavailability carrying the failure beneath it, as the registry's refresh throws it.
    const auto nested = [](auto cause) {
        return std::make_exception_ptr(RegistryAuthorizationUnavailable(QString(), std::make_exception_ptr(cause)));
    };
    EXPECT_EQ(surfaced(std::make_exception_ptr(RegistryCredentialUnavailable())), "none");
    // The reason decides. A credential that is simply absent means a new device, but one that
    // cannot be read must be reported, because enrolling over it would hide the problem.
    EXPECT_EQ(surfaced(std::make_exception_ptr(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::storage))),
              "RegistryCredentialUnavailable:storage");
    // The cause is what surfaces, not the unavailability around it, so the user gets the sentence
    // that fits the real problem.
    EXPECT_EQ(surfaced(nested(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::deviceReplaced))),
              "RegistryCredentialUnavailable:device_replaced");
    EXPECT_EQ(surfaced(nested(RegistryCredentialUnavailable())), "none");
    // A timeout says nothing about the credential, so it does not stop the save at this point.
    EXPECT_EQ(surfaced(nested(RegistryCallTimeout())), "none");
    EXPECT_EQ(surfaced(std::make_exception_ptr(RegistryAuthorizationUnavailable())), "none");

    // A damaged credential stops the save with its sentence and the release offer.
    ScreenFixture f;
    // The save has to end at this probe: begin is never called, and the card explains the damage.
    f.fake->refresh = []() -> RegistrySession { throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::malformed); };
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    EXPECT_EQ(f.fake->count(QStringLiteral("begin")), 0);
    EXPECT_EQ(s.setupMessage(), S::saveFailure(std::make_exception_ptr(RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::malformed))));
    EXPECT_TRUE(s.offersRelease());
}

// Each kind of failure of the save reaches the card with its own sentence; only the binding
// failures offer the release, and a release clears the offer.
TEST(SyncSetupScreen, SaveFailuresReachTheCardAndReleaseClearsTheBinding)
{
    // One failing save: the script that causes it, the sentence the card must show, and whether
    // the release button must be offered with it.
    struct Case {
        std::function<void(FakeSetup&)> script;
        QString message;
        bool release;
    };
    const QList<Case> cases{
        {[](FakeSetup& d) { d.signIn = [] { throw RegistryAuthUnavailable(QStringLiteral("Sign-in is unavailable.")); }; },
         QStringLiteral("Sign-in is unavailable."), false},
        {[](FakeSetup& d) { d.requireSession = [] { throw RegistryGoogleSessionRequired(); }; },
         S::saveFailure(std::make_exception_ptr(RegistryGoogleSessionRequired())), false},
        {[](FakeSetup& d) {
             d.begin = [](const QString&, const QString&) -> RegistryEnrollmentResult {
                 throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::deviceReplaced);
             };
         },
         S::saveFailure(std::make_exception_ptr(RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::deviceReplaced))), true},
        {[](FakeSetup& d) {
             // Enrollment has succeeded by now, so this failure arises in the authorize step,
             // after the registry has already answered once.
             d.authorize = [](const RegistryEnrollmentResult&, const QString&) -> RegistrySetupAttempt {
                 throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::preparation);
             };
         },
         S::saveFailure(std::make_exception_ptr(RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::preparation))), true},
        {[](FakeSetup& d) {
             d.authorize = [](const RegistryEnrollmentResult&, const QString&) -> RegistrySetupAttempt {
                 throw RegistryAuthorizationDenied(QStringLiteral("registry_bootstrap_denied"));
             };
         },
         S::registryDenial(QStringLiteral("registry_bootstrap_denied")), false},
        {[](FakeSetup& d) {
             // A denial during the adoption probe is shown as it stands. It is not taken for "no
             // registration", which would have led on to enrollment.
             d.refresh = []() -> RegistrySession { throw RegistryAuthorizationDenied(QStringLiteral("registry_rate_limited")); };
         },
         QStringLiteral("Registry authorization was denied. (registry_rate_limited)"), false},
    };
    for (const Case& c : cases) {
        ScreenFixture f;
        // Scripted before open(), so the failure is in place before the screen can make its first
        // call.
        c.script(*f.fake);
        SyncSetupScreen& s = f.open();
        f.fill();
        f.saveAndSettle();
        EXPECT_EQ(s.setupMessage(), c.message);
        EXPECT_EQ(s.offersRelease(), c.release) << c.message.toStdString();
        EXPECT_FALSE(s.isWaiting());
        EXPECT_TRUE(f.routes.isEmpty());
        // A failed save must leave no join code behind, since a later adoption compares the typed
        // code with the stored one and refuses a difference.
        EXPECT_FALSE(f.fake->settings.contains("clinic_code")) << c.message.toStdString();
        EXPECT_EQ(button(&s, "sync-setup.release-device-binding") != nullptr, c.release);
        if (!c.release)
            continue;
        // Refused first: nothing is released and the offer stays. Only the confirmed second try
        // reaches the registry, so the count goes from 0 to 1.
        f.releaseAnswer = false;
        s.releaseDeviceBinding();
        EXPECT_EQ(f.fake->count(QStringLiteral("release")), 0);
        EXPECT_TRUE(s.offersRelease());
        f.releaseAnswer = true;
        s.releaseDeviceBinding();
        waitUntil([&] { return !s.isReleasing(); });
        EXPECT_EQ(f.fake->count(QStringLiteral("release")), 1);
        EXPECT_EQ(s.setupMessage(), S::released());
        EXPECT_FALSE(s.offersRelease());
    }

    ScreenFixture f;
    f.fake->refresh = []() -> RegistrySession { throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::deviceReplaced); };
    // The release itself fails here. The offer has to stay, or the user would have no way to try
    // again.
    f.fake->release = [] { throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::storage); };
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    s.releaseDeviceBinding();
    waitUntil([&] { return !s.isReleasing(); });
    EXPECT_EQ(s.setupMessage(), S::releaseFailed());
    EXPECT_TRUE(s.offersRelease());
}

TEST(SyncSetupScreen, ASettingThatCannotBeWrittenFailsTheSaveAsAWhole)
{
    ScreenFixture f;
    // The registry accepts this enrollment as pending; only one of the local writes fails. The
    // screen must not start waiting on a registration that it has stored in part.
    f.fake->failWrites = {QStringLiteral("clinic_group_id")};
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    EXPECT_EQ(s.setupMessage(), S::saveFailed());
    EXPECT_FALSE(s.offersRelease());
    EXPECT_FALSE(s.isWaiting());
    EXPECT_FALSE(s.isSaving());
}

TEST(SyncSetupScreen, AnIdempotencyConflictPutsTheStoredNameBackAndWaits)
{
    ScreenFixture f;
    // The registry already holds an enrollment from this device that differs from the one sent.
    // Both the first attempt and any later begin end here.
    f.fake->begin = [](const QString&, const QString&) -> RegistryEnrollmentResult {
        throw RegistryAuthorizationDenied(QStringLiteral("registry_idempotency_conflict"));
    };
    f.fake->settings.insert(QStringLiteral("device_name"), QStringLiteral("Reception desk"));
    SyncSetupScreen& s = f.open();
    f.fill(QStringLiteral("G"), QStringLiteral("Front desk"), QStringLiteral("JOIN"));
    // saveAndSettle() is not used because the save ends before the wait begins: the stored name is
    // read in between. Waiting for isWaiting() covers both steps.
    s.save();
    waitUntil([&] { return s.isWaiting(); });
    EXPECT_EQ(s.deviceNameField()->text(), QStringLiteral("Reception desk"));
    EXPECT_EQ(s.waitingText(), S::nameRestored(QStringLiteral("Reception desk")));
    EXPECT_TRUE(s.isPolling());

    // The same name: the default text.
    ScreenFixture same;
    // The conflict is the same, but the typed name equals the stored one. Nothing is put back, so
    // the user must not be told that a name was restored.
    same.fake->begin = f.fake->begin;
    same.fake->settings.insert(QStringLiteral("device_name"), QStringLiteral("Front desk"));
    SyncSetupScreen& t = same.open();
    same.fill(QStringLiteral("G"), QStringLiteral("Front desk"), QStringLiteral("JOIN"));
    t.save();
    waitUntil([&] { return t.isWaiting(); });
    EXPECT_EQ(t.waitingText(), S::waitingDefault());
}

TEST(SyncSetupScreen, PollOutcomes)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    ASSERT_TRUE(s.isWaiting());

    // Still pending: nothing changes; a failure that is not a refusal is silent.
    f.tick();
    EXPECT_EQ(s.waitingText(), S::waitingDefault());
    // The poll checks the Google session first, so this tick fails before it reaches begin. The
    // wait goes on, as a later tick may succeed.
    f.fake->requireSession = [] { throw RegistryGoogleSessionRequired(); };
    f.tick();
    EXPECT_EQ(s.waitingText(), S::waitingDefault());
    EXPECT_TRUE(s.isPolling());
    f.fake->requireSession = [] {};

    // Approved, the clinic key not yet delivered: the key-pending text, polling goes on.
    f.fake->begin = [](const QString&, const QString&) { return enrollment(QStringLiteral("envelopePending")); };
    f.tick();
    EXPECT_EQ(s.waitingText(), S::approvedKeyPending());
    EXPECT_TRUE(s.isPolling());

    // A tick while the previous poll still waits on the registry does nothing.
    std::promise<void> gate;
    // The shared future can be copied, which a lambda kept in a std::function needs; a plain
    // std::future cannot be. The poll blocks on it until the test opens the gate.
    std::shared_future<void> opened = gate.get_future().share();
    f.fake->begin = [opened](const QString&, const QString&) {
        opened.wait();
        return enrollment(QStringLiteral("pending"));
    };
    s.firePollTimer();
    // The flag is set inside firePollTimer() itself, so the second call below is certain to find a
    // poll in flight.
    EXPECT_TRUE(s.isPollInFlight());
    s.firePollTimer();
    // The gate has to open before the wait that follows, or the poll could never finish.
    gate.set_value();
    waitUntil([&] { return !s.isPollInFlight(); });
    // Four calls: the save, the first tick, the key-pending tick and the gated poll. The tick
    // without a Google session never got as far as begin, and the second timer call during the
    // gated poll was dropped.
    EXPECT_EQ(f.fake->count(QStringLiteral("begin")), 1 + 1 + 1 + 1);

    // The Google account changed: the account-moved text, polling stops.
    f.fake->begin = [](const QString&, const QString&) -> RegistryEnrollmentResult {
        throw RegistryAuthorizationDenied(QStringLiteral("registry_google_binding_mismatch"));
    };
    f.tick();
    EXPECT_EQ(s.waitingText(), S::accountMoved());
    EXPECT_FALSE(s.isPolling());

    // Withdrawn by status, by denial and by a replaced binding.
    const QList<std::function<RegistryEnrollmentResult(const QString&, const QString&)>> withdrawals{
        [](const QString&, const QString&) { return enrollment(QStringLiteral("revoked")); },
        [](const QString&, const QString&) -> RegistryEnrollmentResult {
            throw RegistryAuthorizationDenied(QStringLiteral("registry_device_denied"));
        },
        [](const QString&, const QString&) -> RegistryEnrollmentResult {
            throw RegistryDeviceBindingUnavailable(RegistryDeviceBindingUnavailable::Reason::deviceReplaced);
        },
    };
    // Each case needs its own screen, because a withdrawal ends the polling. The script is changed
    // only after the save, so the device is first seen as pending and then withdrawn.
    for (const auto& begin : withdrawals) {
        ScreenFixture w;
        SyncSetupScreen& ws = w.open();
        w.fill();
        w.saveAndSettle();
        w.fake->begin = begin;
        w.tick();
        EXPECT_TRUE(ws.registrationWithdrawn());
        EXPECT_EQ(ws.waitingText(), S::withdrawn());
        EXPECT_FALSE(ws.isPolling());
        EXPECT_NE(button(&ws, "sync-setup.release-and-start-over"), nullptr);
        // A withdrawn registration can no longer be approved, so the request button goes and the
        // release button takes its place.
        EXPECT_EQ(button(&ws, "sync-setup.send-approval-request"), nullptr);
    }
}

TEST(SyncSetupScreen, ApprovalRequestOutcomes)
{
    ScreenFixture f;
    // The offset of -90 seconds is 1.5 minutes, and the note must say "about 1 minute behind": the
    // half minute is not rounded up.
    f.fake->offset = std::chrono::seconds(-90);
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();

    // Refused while the registry still lists the registration as pending: the denial sentence
    // with its code, and the clock note.
    f.fake->proof = [] { throw RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")); };
    // After a refusal the screen asks begin for the current status, which is still the default
    // "pending" here. The same denial code on a poll means withdrawal; on the request it does not
    // while the registry lists the device.
    f.prove();
    EXPECT_EQ(s.waitingText(), S::withClockNote(S::registryDenial(QStringLiteral("registry_device_denied")), f.fake->offset));
    EXPECT_TRUE(s.waitingText().contains(QStringLiteral("about 1 minute behind")));
    EXPECT_FALSE(s.registrationWithdrawn());
    EXPECT_TRUE(s.isPolling());

    // A cancelled prompt.
    f.fake->offset.reset();
    // The offset was cleared just above, so the expected sentence is the plain one with no clock
    // note.
    f.fake->proof = [] { throw DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled); };
    f.prove();
    EXPECT_EQ(s.waitingText(), S::proofFailure(std::make_exception_ptr(DeviceUserPresenceRefused(DeviceUserPresenceOutcome::cancelled))));

    // Refused and the registration is revoked: only the release remains.
    f.fake->proof = [] { throw RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")); };
    // The proof is denied exactly as before. Only the status query now answers "revoked", and that
    // alone turns the refusal into a withdrawal.
    f.fake->begin = [](const QString&, const QString&) { return enrollment(QStringLiteral("revoked")); };
    f.prove();
    EXPECT_TRUE(s.registrationWithdrawn());
    EXPECT_EQ(s.waitingText(), S::withdrawn());

    // Release and start over returns to the form even when the dialog is cancelled.
    f.releaseAnswer = false;
    s.releaseAndStartOver();
    EXPECT_FALSE(s.isWaiting());
    EXPECT_EQ(f.fake->count(QStringLiteral("release")), 0);
    EXPECT_FALSE(s.isPolling());

    // Refused and the registry cannot be reached to ask why.
    ScreenFixture u;
    SyncSetupScreen& us = u.open();
    u.fill();
    u.saveAndSettle();
    u.fake->proof = [] { throw RegistryAuthorizationDenied(QStringLiteral("registry_device_denied")); };
    // The proof is denied and the query for the reason times out. The screen reports the
    // unreachable registry instead of guessing that the device was withdrawn.
    u.fake->begin = [](const QString&, const QString&) -> RegistryEnrollmentResult { throw RegistryCallTimeout(); };
    u.prove();
    EXPECT_EQ(us.waitingText(), S::registryUnreachable());
}

TEST(SyncSetupScreen, CancellingDuringTheSecurityPromptIgnoresItsResult)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    std::promise<void> gate;
    std::shared_future<void> answered = gate.get_future().share();
    // Atomic because the proof sets it on its own thread while the test thread polls it.
    std::atomic<bool> submitted{false};
    f.fake->proof = [answered, &submitted] {
        submitted = true;
        answered.wait();
        throw DeviceUserPresenceRefused(DeviceUserPresenceOutcome::timedOut);
    };
    s.sendApprovalProof();
    // The prompt text is set before any answer can come, since the proof is still held at the
    // gate.
    EXPECT_EQ(s.waitingText(), S::confirmPrompt());
    // Waits until the proof is really blocked, so that the cancel below falls in the middle of the
    // prompt and not before it.
    waitUntil([&] { return submitted.load(); });
    s.cancelWaiting();
    EXPECT_FALSE(s.isWaiting());
    // The call itself is still blocked, yet the screen no longer counts it as its own. A new
    // request is not held up by the abandoned one.
    EXPECT_FALSE(s.isProofInFlight());
    EXPECT_FALSE(s.isPolling());
    gate.set_value();
    // The late result lands on the event loop and changes nothing.
    waitUntil([&] { return f.fake->count(QStringLiteral("proof")) == 1; });
    // A dropped result leaves nothing to wait for, so the loop runs 20 rounds of up to 5 ms each
    // to give the late failure time to arrive and do harm.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(s.isWaiting());
    // The timeout sentence of the late result must not appear; the text is back at its default,
    // and the form keeps what was typed.
    EXPECT_EQ(s.waitingText(), S::waitingDefault());
    EXPECT_TRUE(s.clinicGroupField()->text() == QStringLiteral("CLINIC_401"));
}

TEST(SyncSetupScreen, SignOutReportsInTheCard)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    ASSERT_NE(button(&s, "sync-setup.sign-out"), nullptr);
    s.signOutGoogle();
    waitUntil([&] { return !s.isSigningOut(); });
    EXPECT_EQ(s.setupMessage(), S::signedOut());
    // An unavailable sign-in carries a message meant for the user, which is shown word for word.
    // The timeout further down has none and gets the general sentence.
    f.fake->signOut = [] { throw RegistryAuthUnavailable(RegistryAuthUnavailable::notConfiguredMessage()); };
    s.signOutGoogle();
    waitUntil([&] { return !s.isSigningOut(); });
    EXPECT_EQ(s.setupMessage(), RegistryAuthUnavailable::notConfiguredMessage());
    f.fake->signOut = [] { throw RegistryCallTimeout(); };
    s.signOutGoogle();
    waitUntil([&] { return !s.isSigningOut(); });
    EXPECT_EQ(s.setupMessage(), S::signOutFailed());
}

TEST(SyncSetupScreen, APollThatOutlivesTheScreenChangesNothing)
{
    ScreenFixture f;
    SyncSetupScreen& s = f.open();
    f.fill();
    f.saveAndSettle();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Shows that the poll has reached the registry, so the screen is destroyed during the call and
    // not before it started.
    std::atomic<bool> entered{false};
    f.fake->begin = [opened, &entered](const QString&, const QString&) {
        entered = true;
        opened.wait();
        return enrollment(QStringLiteral("revoked"));
    };
    s.firePollTimer();
    waitUntil([&] { return entered.load(); });
    // From here on s refers to a destroyed object, so only the fixture may be checked. The fixture
    // also holds the fake, which keeps the blocked call's target alive.
    f.screen.reset();
    gate.set_value();
    // The "revoked" answer arrives with no screen to receive it. Running the loop would expose a
    // callback that still reaches for the destroyed one.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(f.routes.isEmpty());
}

namespace {
// Lets layout and painting come to rest. Handling one event can post others, such as a resize that
// asks for a new layout, so a single pass would not be enough.
void settleWindow()
{
    for (int i = 0; i < 6; ++i) {
        QCoreApplication::sendPostedEvents();
        QApplication::processEvents();
    }
}
}  // namespace

// The screen's own palette switch reaches every part of it: the typed text of its fields takes
// the new theme's ink (it stayed dark on the dark palette, unreadable), on the way there and back.
TEST(SyncSetupScreen, ThePaletteSwitchReachesTheTypedTextOfEveryField)
{
    // The mode is shared by the whole process, so it is remembered here and put back at the end to
    // keep later tests from inheriting it.
    const ClinicalThemeMode::Mode before = ClinicalThemeMode::current();
    ClinicalThemeMode::select(ClinicalThemeMode::Mode::light);
    // The screen is built by hand, without ScreenFixture, because it must stand in a shown window
    // under a theme scope for a palette change to reach it the way it does in use.
    auto fake = std::make_shared<FakeSetup>();
    QWidget window;
    new AppThemeScope(&window, 0, true);
    auto* nav = new ClinicalNavigator;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(nav);
    SyncSetupScreen::Options o;
    o.services = fake;
    auto* screen = new SyncSetupScreen(o);
    nav->push(screen);
    window.resize(1280, 720);
    window.show();
    waitUntil([&] { return screen->isLoaded(); });
    screen->clinicGroupField()->setText(QStringLiteral("CLINIC_401"));
    screen->joinCodeField()->setText(QStringLiteral("JOIN-CODE-1"));
    // The test starts in light mode, so the first press has to give dark and the second light
    // again. The way back would reveal a field that changes only once.
    for (const ClinicalThemeMode::Mode mode : {ClinicalThemeMode::Mode::dark, ClinicalThemeMode::Mode::light}) {
        button(screen, "sync-setup.theme")->activate();
        waitUntil([&] { return ClinicalThemeMode::current() == mode; });
        QApplication::processEvents();
        const QColor ink = (mode == ClinicalThemeMode::Mode::dark ? AppTheme::darkTheme() : AppTheme::lightTheme()).colors.ink;
        // Checks that the scope itself has switched before looking at the fields, so a failure
        // below belongs to the field named in the message.
        ASSERT_EQ(AppTheme::of(screen).colors.ink, ink);
        for (ClinicalTextField* field : screen->findChildren<ClinicalTextField*>()) {
            // Compares the colors as "#rrggbb" text, which is readable in a failure and leaves the
            // alpha value out.
            EXPECT_EQ(field->editor()->palette().color(QPalette::Text).name(), ink.name()) << field->objectName().toStdString();
        }
    }
    ClinicalThemeMode::select(before);
}

// Renders the form, the approval wait and a failure in both palettes at 1280×720 and 800×600
// into build/screens/, for looking at.
TEST(SyncSetupScreenshots, FormWaitAndFailureInBothPalettes)
{
    // Text scale and motion are fixed so that the pictures do not depend on the machine's settings
    // and no animation is caught halfway.
    AppTheme::setTextScaleOverride(1.0);
    ReducedMotionSetting::setOverride(true);
    const QString dir = QStringLiteral(HALVYRA_BINARY_DIR) + QStringLiteral("/screens");
    QDir().mkpath(dir);
    // Three states, two palettes and two sizes give twelve pictures. Each is made from a new fake
    // and window, so nothing carries over from the one before.
    for (const QString& state : {QStringLiteral("form"), QStringLiteral("waiting"), QStringLiteral("failure")}) {
        for (bool dark : {false, true}) {
            for (QSize size : {QSize(1280, 720), QSize(800, 600)}) {
                auto fake = std::make_shared<FakeSetup>();
                fake->recoveryWired = true;
                // The adoption probe fails on a replaced device, a failure that also brings up the
                // release offer, so the picture shows the fuller form of the card.
                if (state == QLatin1String("failure"))
                    fake->refresh = []() -> RegistrySession { throw RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::deviceReplaced); };
                QWidget window;
                auto* scope = new AppThemeScope(&window, 0, false);
                // The palette is set on this window's scope directly, so the process-wide mode
                // stays as it is and needs no restoring.
                scope->setTheme(dark ? AppTheme::darkTheme() : AppTheme::lightTheme());
                auto* nav = new ClinicalNavigator;
                auto* layout = new QVBoxLayout(&window);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(nav);
                SyncSetupScreen::Options o;
                o.services = fake;
                o.readBuildLabel = [] { return std::optional<QString>(QStringLiteral("1.4.0 (212)")); };
                auto* screen = new SyncSetupScreen(o);
                nav->push(screen);
                window.resize(size);
                window.show();
                // The window is settled inside the condition, so that layout and painting keep up
                // while the screen loads.
                waitUntil([&] {
                    settleWindow();
                    return screen->isLoaded();
                });
                // The form state is captured as it opens, with empty fields. The other two need a
                // save, which with this fake ends in the approval wait or in the failure.
                if (state != QLatin1String("form")) {
                    screen->clinicGroupField()->setText(QStringLiteral("CLINIC_401"));
                    screen->deviceNameField()->setText(QStringLiteral("Reception desk"));
                    screen->joinCodeField()->setText(QStringLiteral("JOIN-CODE-1"));
                    screen->save();
                    // The flag falls on success and on failure alike, so one wait serves both
                    // states.
                    waitUntil([&] {
                        settleWindow();
                        return !screen->isSaving();
                    });
                }
                settleWindow();
                // Gives names such as sync_setup_waiting_dark_1280x720.png, so every combination
                // has its own file and a new run overwrites the old pictures.
                const QString file = dir + QStringLiteral("/sync_setup_%1_%2_%3x%4.png")
                                               .arg(state, dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                               .arg(size.width())
                                               .arg(size.height());
                // save() returns false when the file cannot be written, for example when the
                // folder could not be created, and the test then stops with the path.
                ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
            }
        }
    }
}

// A device the registry revoked comes back to setup saying why, with its name kept and the
// clinic code field empty: the stored group is the registry's clinic id, not a code staff typed.
TEST(SyncSetupScreen, ARevokedDeviceIsToldWhyAndNoClinicIdStandsInTheClinicCode)
{
    // One set of stored settings and what the form must show for it. An empty denial means that no
    // denial code is stored at all, and a message of nullopt means that the card stays silent.
    struct Case {
        const char* name;
        QString group;
        QString denial;
        QString field;
        std::optional<QString> message;
    };
    // The first group equals the stored registry clinic id, so the field must stay empty. The
    // second is a typed code that differs from it, so the field must show it again.
    const Case cases[] = {
        {"revoked after setup", kClinic, QStringLiteral("registry_device_denied"), QString(),
         QStringLiteral("This device stopped syncing with the clinic. ")
             + S::registryDenial(QStringLiteral("registry_device_denied"))},
        {"a typed group before the registry answered", QStringLiteral("CLINIC_401"), QString(), QStringLiteral("CLINIC_401"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        ScreenFixture f;
        f.fake->settings.insert(QStringLiteral("clinic_group_id"), c.group);
        f.fake->settings.insert(QStringLiteral("registry_clinic_id"), kClinic);
        f.fake->settings.insert(QStringLiteral("device_name"), QStringLiteral("Reception desk"));
        // The key is left out, not stored as an empty text, when the case has no denial.
        if (!c.denial.isEmpty())
            f.fake->settings.insert(QStringLiteral("registry_last_denial_code"), c.denial);
        SyncSetupScreen& s = f.open();
        EXPECT_EQ(s.clinicGroupField()->text(), c.field) << c.name;
        EXPECT_EQ(s.deviceNameField()->text(), QStringLiteral("Reception desk")) << c.name;
        EXPECT_EQ(s.setupMessage(), c.message) << c.name;
    }
}
