/*
 * Runs the Drive sign-in service over lambdas for settings, consent record, registry sign-in and
 * account reports, so every outcome can be produced in memory. A request passes the consent and
 * lease gates, restores or opens a sign-in, then caches the token and stores the account; tests
 * alter one input and read the returned flag, the last error and what was stored. Service and
 * fixture share the clock, the lease and the state behind the ports, so a hook can change them in
 * the middle of a call. A second fixture adds the desktop consent against a local Google server,
 * where both sign-ins must name the same account.
 */
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_desktop_oauth.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/security/serialized_secure_storage.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/fake_google_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_browser.h"
#include "support/test_certificate_authority.h"

#include <QMap>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace std::chrono_literals;

namespace {

const QString kClinicEmail = QStringLiteral("Doctor@Clinic.example.in");

// One device's Drive access over in-memory settings and consent record, a settable clock, a
// transport lease, and a registry sign-in whose answers the test sets.
class DriveAccessTest : public ::testing::Test {
protected:
    // The second argument takes the place of a real pause while waiting for the lease: it moves
    // the clock on by the step and returns, so a 10 s timeout passes without 10 s of running time.
    // The count rises before the hook is called, so a hook that tests pauses == 3 acts within the
    // third pause.
    DriveAccessTest()
        : clock(Instant::fromUtc(2026, 12, 15, 10)),
          authorization(clock, [this](std::chrono::milliseconds step) {
              clock.set(clock.now().plusMicros(step.count() * 1000));
              ++pauses;
              if (onPause)
                  onPause();
          })
    {
        // Each test starts with a lease in force; one about a missing lease has to revoke it
        // first.
        authorization.activateStrict(300s, 7, {});
    }

    // Builds a fresh set of ports over the one fixture state. Two services made from separate
    // calls therefore see the same settings and consent record, which is how a restart is played.
    // The lambdas capture the fixture, so a service must not be used after it is gone.
    GoogleDriveAuthService::Ports ports()
    {
        GoogleDriveAuthService::Ports p;
        p.readConsentRecord = [this]() -> std::optional<QString> {
            std::lock_guard lock(mutex);
            // A record that cannot be read has to stay distinct from one that was never written:
            // the throw must end in a refusal, whereas an empty optional counts as consent.
            if (consentUnreadable)
                throw std::runtime_error("keyring locked");
            return consentRecord;
        };
        p.writeConsentRecord = [this](const QString& value) {
            std::lock_guard lock(mutex);
            consentRecord = value;
        };
        p.readSetting = [this](const QString& key) {
            std::lock_guard lock(mutex);
            // QMap gives an empty string for a missing key, so the service cannot tell a setting
            // that was emptied from one never written. Tests that care about the difference ask
            // settings.contains() instead.
            return settings.value(key);
        };
        p.writeSetting = [this](const QString& key, const QString& value) {
            std::lock_guard lock(mutex);
            settings.insert(key, value);
            // Logs the key even when the value is empty, so the order in which a disconnect
            // empties the settings can be compared as a list.
            writes.append(key);
        };
        p.authorization = &authorization;
        p.registryConfigured = true;
        p.registryGoogleClientId = QStringLiteral("web-client.apps.example");
        p.restoreSession = [this]() -> std::optional<RegistrySignInResult> {
            // Counted before the answer is given, so a restore that finds no session counts as
            // well, and an unchanged count proves the registry was not asked.
            ++restores;
            return restored;
        };
        p.signIn = [this]() -> std::optional<RegistrySignInResult> {
            ++signIns;
            // The hook runs before signedIn is read and without holding the mutex. It can revoke
            // the lease or keep the sign-in open while another thread disconnects and writes the
            // consent record.
            if (duringSignIn)
                duringSignIn();
            return signedIn;
        };
        p.recordDeviceAccount = [this](const QString& email, const QString& previous, bool broadcast) {
            accounts.append(email + QLatin1Char('|') + previous + QLatin1Char('|') + (broadcast ? "b" : "-"));
        };
        p.cancelAuthorizedRequests = [this] { ++cancels; };
        p.clock = &clock;
        return p;
    }

    RegistrySignInResult result(const QString& token, std::chrono::seconds life = 3600s) const
    {
        RegistrySignInResult r;
        r.providerAccessToken = token;
        // The lifetime counts from the clock at the moment of this call, not from the moment the
        // service receives the result; with life 0s the expiry equals the current time.
        r.expiresAtUtc = clock.now().plusSeconds(life.count());
        r.googleDisplayEmail = kClinicEmail;
        return r;
    }

    // Has to stay above authorization: members are built in the order they are declared, and the
    // lease takes this clock in the constructor.
    SettableClock clock;
    ClinicalTransportAuthorization authorization;
    // Guards consentRecord, settings and writes inside the ports, which the disconnect test enters
    // from two threads.
    std::mutex mutex;
    // Empty means never written, which counts as consent. After that the service writes "disabled"
    // on a disconnect and "enabled" when a person connects again.
    std::optional<QString> consentRecord;
    bool consentUnreadable = false;
    QMap<QString, QString> settings;
    QStringList writes;
    std::optional<RegistrySignInResult> restored;
    std::optional<RegistrySignInResult> signedIn;
    std::function<void()> duringSignIn;
    int restores = 0;
    int signIns = 0;
    int cancels = 0;
    QStringList accounts;
    int pauses = 0;                 // looks a wait for the lease took
    std::function<void()> onPause;  // what happens meanwhile
};

}  // namespace

// Follows the silent path: with no one to ask, the token has to come from restoreSession. Later
// steps reuse the same service, so each builds on the token and settings the previous one left.
TEST_F(DriveAccessTest, ANeverWrittenConsentCountsAndTheSignInIsStoredAsThisDevicesConnection)
{
    // Planted to show that a token found in the settings is emptied and not handed out: the
    // credential below must be the restored one.
    settings.insert(QStringLiteral("google_drive_access_token"), QStringLiteral("old-token-from-settings"));
    restored = result(QStringLiteral("ya29.restored"));
    GoogleDriveAuthService auth(ports());

    ASSERT_TRUE(auth.ensureAccessToken(false));
    EXPECT_FALSE(auth.lastError().has_value());
    EXPECT_FALSE(consentRecord.has_value()) << "an existing consent is not written again";
    const auto credential = auth.currentAccessCredential();
    ASSERT_TRUE(credential);
    EXPECT_EQ(credential->accessToken, QStringLiteral("ya29.restored"));
    EXPECT_EQ(credential->expiresAtUtc, clock.now().plusSeconds(3600));
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_access_token")), QString()) << "leftovers are emptied";
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_account_email")), kClinicEmail) << "stored as given";
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_connected_at")), clock.now().toIsoString());
    // The middle field is empty because no account was stored before this sign-in.
    EXPECT_EQ(accounts.first(), kClinicEmail + QStringLiteral("||b"));

    const GoogleDriveAuthStatus status = auth.status();
    EXPECT_TRUE(status.connected);
    EXPECT_TRUE(status.configured);
    EXPECT_EQ(status.message, QStringLiteral("Connected"));
    EXPECT_EQ(status.accountEmail, kClinicEmail);

    // A token that lapses exactly now is not usable, and nothing renews it without a desktop client.
    restored = result(QStringLiteral("ya29.short"), 0s);
    // The first token still has an hour to run, yet the request fails, so it is the newly restored
    // answer that decides here and not the earlier token.
    EXPECT_FALSE(auth.ensureAccessToken(false));
    EXPECT_EQ(auth.lastError(),
              QStringLiteral("The Google session has expired. Open clinic settings and connect Google Drive again."));

    // Drive refused a token that is not the cached one: the cache stays, the leftovers are emptied.
    restored = result(QStringLiteral("ya29.again"));
    ASSERT_TRUE(auth.ensureAccessToken(false));
    settings.insert(QStringLiteral("google_drive_refresh_token"), QStringLiteral("stale"));
    auth.clearInvalidAccessToken(QStringLiteral("ya29.other"));
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_refresh_token")), QString());
    EXPECT_TRUE(auth.status().connected);
}

// Every row gets a new service over state put back to normal, with one thing changed. No row sets
// restored, so an interactive request that passes the gates goes on to signIn, and the sentence
// names the gate that stopped it.
TEST_F(DriveAccessTest, EachGateFailsWithItsSentence)
{
    struct Row {
        const char* name;
        // Runs before the service is built and may change either the fixture or this row's own
        // copy of the ports.
        std::function<void(GoogleDriveAuthService::Ports&)> change;
        bool interactive;
        QString sentence;
    };
    const QList<Row> rows = {
        {"no lease", [this](auto&) { authorization.revoke(); }, true,
         QStringLiteral("Drive sync is not authorized on this device yet.")},
        {"no registry", [](auto& p) { p.registryConfigured = false; }, true,
         QStringLiteral("Supabase registry Google sign-in is required for Windows Drive backup.")},
        {"nothing saved, not interactive", [](auto&) {}, false,
         QStringLiteral("The stored Google session has expired. Open clinic settings and sign in again to resume Drive sync.")},
        {"a sign-in without a Drive token", [this](auto&) { signedIn = result(QString()); }, true,
         QStringLiteral("Google sign-in could not establish the clinic registry session: RegistryAuthRejected(drive_authorization_required)")},
        {"the lease lapses during the sign-in", [this](auto&) {
             // The token itself is good, so the failure can only come from the lease being checked
             // again after the sign-in returns. Without that second check a token would be stored
             // on a device that lost its lease while the browser was open.
             signedIn = result(QStringLiteral("ya29.late"));
             duringSignIn = [this] { authorization.revoke(); };
         }, true, QStringLiteral("Google sign-in could not establish the clinic registry session: ClinicalTransportAuthorizationRequired")},
        {"an unreadable consent record", [this](auto&) { consentUnreadable = true; }, true,
         QStringLiteral("Google Drive permission could not be confirmed on this device.")},
    };
    for (const Row& row : rows) {
        // Two rows revoke the lease, so it has to be activated again before the next row applies
        // its change. The ports need no such reset, as they are built anew each time.
        authorization.activateStrict(300s, 7, {});
        settings.clear();
        consentUnreadable = false;
        signedIn.reset();
        duringSignIn = nullptr;
        GoogleDriveAuthService::Ports p = ports();
        row.change(p);
        GoogleDriveAuthService auth(p);
        EXPECT_FALSE(auth.ensureAccessToken(row.interactive)) << row.name;
        EXPECT_EQ(auth.lastError(), row.sentence) << row.name;
        EXPECT_FALSE(auth.currentAccessCredential()) << row.name;
        // Uses contains() because value() would also look empty if the service had stored an empty
        // address; here the key must not have been written.
        EXPECT_FALSE(settings.contains(QStringLiteral("google_drive_account_email"))) << row.name << ": nothing stored";
    }
}

// A device without a transport lease (one the registry never approved, or before its gate pass
// confirmed it): a request staff started ("Sync now", Connect) says so at once, as background work
// does, without waiting, asking the registry or opening the browser; once a lease is in force the
// same request goes through.
TEST_F(DriveAccessTest, WithoutALeaseEveryRequestFailsAtOnce)
{
    // Both ways to a token are ready, so a request that got past the missing lease would succeed.
    // The zero counts below therefore show that the lease is checked before either is tried.
    restored = result(QStringLiteral("ya29.after-approval"));
    signedIn = result(QStringLiteral("ya29.after-approval"));
    GoogleDriveAuthService auth(ports());
    authorization.revoke();

    for (const bool interactive : {false, true}) {
        EXPECT_FALSE(auth.ensureAccessToken(interactive)) << interactive;
        EXPECT_EQ(auth.lastError(), QStringLiteral("Drive sync is not authorized on this device yet.")) << interactive;
    }
    // No lease request has been announced, so there is no answer to wait for, even for an
    // interactive request.
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(restores, 0);
    EXPECT_EQ(signIns, 0);

    authorization.activateStrict(300s, 7, {});
    ASSERT_TRUE(auth.ensureAccessToken(true));
    EXPECT_FALSE(auth.lastError().has_value());
    EXPECT_EQ(pauses, 0);
}

// Right after a start the gate pass is still asking the registry for the lease: "Sync now"
// pressed then waits for its answer instead of saying the device is not authorized; background
// work does not wait, and an answer that never comes ends in the sentence after 10 s.
TEST_F(DriveAccessTest, AStaffRequestWaitsOnlyWhileTheGatePassIsAskingForTheLease)
{
    restored = result(QStringLiteral("ya29.after-start"));
    GoogleDriveAuthService auth(ports());
    authorization.revoke();
    // This announcement is the one difference from the previous test: it tells the service that an
    // answer about the lease may still come.
    authorization.beginLeaseRequest();

    EXPECT_FALSE(auth.ensureAccessToken(false));
    EXPECT_EQ(auth.lastError(), QStringLiteral("Drive sync is not authorized on this device yet."));
    EXPECT_EQ(pauses, 0) << "background work does not wait";

    // Both calls fall within the third pause, so the next look finds the lease in force and the
    // wait ends with exactly three pauses counted.
    onPause = [this] {
        if (pauses == 3) {
            authorization.activateStrict(300s, 7, {});
            authorization.endLeaseRequest();
        }
    };
    ASSERT_TRUE(auth.ensureAccessToken(true));
    EXPECT_FALSE(auth.lastError().has_value());
    EXPECT_EQ(pauses, 3);

    // A request that is answered with no lease ends the wait at the answer.
    onPause = nullptr;
    pauses = 0;
    authorization.revoke();
    // Names the very token the first part obtained, so that what follows does not rest on it.
    auth.clearInvalidAccessToken(QStringLiteral("ya29.after-start"));
    authorization.beginLeaseRequest();
    onPause = [this] {
        if (pauses == 2)
            authorization.endLeaseRequest();
    };
    EXPECT_FALSE(auth.ensureAccessToken(true));
    EXPECT_EQ(auth.lastError(), QStringLiteral("Drive sync is not authorized on this device yet."));
    EXPECT_EQ(pauses, 2);

    // One that is never answered is waited for 10 s.
    onPause = nullptr;
    pauses = 0;
    // The lease is still revoked from the step before, so announcing a new request is enough to
    // start another wait.
    authorization.beginLeaseRequest();
    EXPECT_FALSE(auth.ensureAccessToken(true));
    // Each pause moves the clock by one poll interval, so the number of looks is the timeout
    // divided by that interval.
    EXPECT_EQ(pauses, int(ClinicalTransportAuthorization::SettledTimeout / ClinicalTransportAuthorization::SettledPollInterval));
}

TEST_F(DriveAccessTest, DisconnectTurnsConsentOffAtOnceAndOnlyAPersonsConnectTurnsItBackOn)
{
    restored = result(QStringLiteral("ya29.first"));
    GoogleDriveAuthService auth(ports());
    ASSERT_TRUE(auth.ensureAccessToken(false));
    // Emptied so that the exact lists below hold what the disconnect did and nothing from the
    // connect before it.
    accounts.clear();
    writes.clear();

    auth.disconnect();
    EXPECT_EQ(consentRecord, QStringLiteral("disabled"));
    EXPECT_EQ(cancels, 1);
    // Compares the whole list: one key more, one key less or another order fails.
    EXPECT_EQ(writes, (QStringList{"google_drive_access_token", "google_drive_refresh_token", "google_drive_token_expiry",
                                   "google_drive_account_email", "google_drive_connected_at"}));
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_account_email")), QString());
    // The report still carries the old address, so it has to be picked up before the account
    // setting is emptied. The dash means it is not broadcast.
    EXPECT_EQ(accounts, QStringList{QStringLiteral("|") + kClinicEmail + QStringLiteral("|-")});

    const int restoresBefore = restores;
    EXPECT_FALSE(auth.ensureAccessToken(false));
    EXPECT_EQ(restores, restoresBefore) << "a disconnected device does not ask the registry";
    // Being disconnected by choice is a state and not a failure, so it leaves no error; the status
    // message explains it.
    EXPECT_FALSE(auth.lastError().has_value());
    EXPECT_EQ(auth.status().message, QStringLiteral("Google Drive is disconnected on this device."));

    // A restart reads the record: still off.
    GoogleDriveAuthService restarted(ports());
    EXPECT_FALSE(restarted.ensureAccessToken(false));
    EXPECT_EQ(restarted.status().message, QStringLiteral("Google Drive is disconnected on this device."));

    signedIn = result(QStringLiteral("ya29.again"));
    // With nothing to restore, the interactive connect has to go through signIn, which the count
    // of 1 confirms.
    restored.reset();
    ASSERT_TRUE(restarted.ensureAccessToken(true));
    EXPECT_EQ(consentRecord, QStringLiteral("enabled"));
    EXPECT_EQ(signIns, 1);
}

// Holds the sign-in open on one thread while the test thread disconnects. The good token that then
// comes back must be dropped, because consent changed after the request began.
TEST_F(DriveAccessTest, ADisconnectDuringTheBrowserSignInStoresNothing)
{
    consentRecord = QStringLiteral("disabled");
    signedIn = result(QStringLiteral("ya29.in-browser"));
    GoogleDriveAuthService auth(ports());

    // A lock of its own for the two flags, separate from the fixture's mutex, which the disconnect
    // needs for its writes.
    std::mutex gate;
    std::condition_variable changed;
    bool signInOpen = false;
    bool disconnected = false;
    duringSignIn = [&] {
        std::unique_lock lock(gate);
        signInOpen = true;
        changed.notify_all();
        // The predicate makes a late or early notification harmless: the flag is looked at before
        // sleeping and again on every wake-up.
        changed.wait(lock, [&] { return disconnected; });
    };
    // Starts as true so that the check at the end passes only if the thread really stored false.
    // It is read after the join.
    bool connected = true;
    std::thread person([&] { connected = auth.ensureAccessToken(true); });
    {
        std::unique_lock lock(gate);
        changed.wait(lock, [&] { return signInOpen; });
    }
    // The sign-in is released only after this returns, so a disconnect that waited for the open
    // sign-in would hang the test.
    auth.disconnect();
    {
        std::lock_guard lock(gate);
        disconnected = true;
    }
    changed.notify_all();
    person.join();

    EXPECT_FALSE(connected);
    EXPECT_EQ(auth.lastError(),
              QStringLiteral("Google sign-in could not establish the clinic registry session: Drive consent changed"));
    // The record was "disabled" at the start as well; what counts is that the abandoned connect
    // did not leave "enabled" behind.
    EXPECT_EQ(consentRecord, QStringLiteral("disabled"));
    EXPECT_EQ(settings.value(QStringLiteral("google_drive_account_email")), QString());
    EXPECT_FALSE(auth.currentAccessCredential());
}

// Walks the checks in the order status() makes them: client ID, consent record, lease, then
// sign-in. Each step repairs the previous cause so that the next one shows.
TEST_F(DriveAccessTest, StatusSaysWhatIsMissing)
{
    GoogleDriveAuthService::Ports noClient = ports();
    // Blanks count as no client ID, so the value has to be trimmed before it is tested.
    noClient.registryGoogleClientId = QStringLiteral("  ");
    consentUnreadable = true;
    const GoogleDriveAuthStatus withoutClient = GoogleDriveAuthService(noClient).status();
    EXPECT_FALSE(withoutClient.configured);
    EXPECT_EQ(withoutClient.message, QStringLiteral("Web OAuth client ID is required before Drive backup can connect."))
        << "the consent record is not read";

    EXPECT_EQ(GoogleDriveAuthService(ports()).status().message,
              QStringLiteral("Could not read this device\u2019s Drive permission. Try again."));
    consentUnreadable = false;

    authorization.revoke();
    EXPECT_EQ(GoogleDriveAuthService(ports()).status().message,
              QStringLiteral("Google Drive is available after current device authorization."));

    authorization.activateStrict(300s, 7, {});
    const GoogleDriveAuthStatus signedOut = GoogleDriveAuthService(ports()).status();
    EXPECT_FALSE(signedOut.connected);
    EXPECT_EQ(signedOut.message, QStringLiteral("Google Drive backup needs clinic admin sign-in."));

    // A service built without ports still answers: it reports the missing client ID, and a request
    // returns false without setting an error.
    EXPECT_EQ(GoogleDriveAuthService().status().message,
              QStringLiteral("Web OAuth client ID is required before Drive backup can connect."));
    GoogleDriveAuthService unwired;
    EXPECT_FALSE(unwired.ensureAccessToken(true));
    EXPECT_FALSE(unwired.lastError().has_value());
}

namespace {

// The desktop client against the Google stand-in (its account is doctor@clinic.example.in).
class DesktopDriveAccessTest : public DriveAccessTest {
protected:
    DesktopDriveAccessTest()
        : memory(std::make_shared<InMemorySecureStorage>()),
          storage(memory),
          http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()})
    {
        google.setClock(&clock);
        GoogleOAuthConfig config;
        config.clientId = QString::fromLatin1(FakeGoogleServer::DesktopClientId);
        config.clientSecret = QString::fromLatin1(FakeGoogleServer::DefaultDesktopClientSecret);
        config.authorizationEndpoint = google.authorizationEndpoint();
        config.tokenEndpoint = google.tokenEndpoint();
        config.callbackWait = 30'000ms;
        desktop = std::make_shared<GoogleDriveDesktopOAuth>(
            config, storage,
            [this](const QUrl& url, const QList<QPair<QString, QString>>& form) {
                QUrlQuery body;
                // Keys and values are encoded before they go in because QUrlQuery leaves a plus
                // sign as it is, and a form reader takes that for a space. "a+b" has to travel as
                // "a%2Bb".
                for (const auto& [key, value] : form)
                    body.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                                      QString::fromLatin1(QUrl::toPercentEncoding(value)));
                RegistryHttpRequest request;
                request.url = url;
                request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
                request.body = body.query(QUrl::FullyEncoded).toUtf8();
                return http.send(request);
            },
            browser, clock);
    }

    SettableClock& c() { return clock; }
    FakeGoogleServer google;
    std::shared_ptr<InMemorySecureStorage> memory;
    SerializedSecureStorage storage;
    RegistryHttpClient http;
    TestBrowser browser;
    // Declared last and so released first, ahead of the storage, HTTP client and browser it was
    // given.
    std::shared_ptr<GoogleDriveDesktopOAuth> desktop;
};

}  // namespace

// A connect yields two identities, one from the registry and one from the desktop consent. They
// must agree before the desktop token is kept, otherwise backups could land in another person's
// Drive.
TEST_F(DesktopDriveAccessTest, AConnectAsksTheDesktopConsentOnceAndRefusesAnotherAccount)
{
    GoogleDriveAuthService::Ports p = ports();
    p.desktop = desktop;

    // The browser consent came back for the stand-in's account, while the clinic signed in with another.
    RegistrySignInResult other = result(QStringLiteral("ya29.registry"));
    other.googleDisplayEmail = QStringLiteral("reception@clinic.example.in");
    signedIn = other;
    GoogleDriveAuthService auth(p);
    EXPECT_FALSE(auth.ensureAccessToken(true));
    EXPECT_EQ(auth.lastError(), QStringLiteral("The Google Drive consent was given for doctor@clinic.example.in, but "
                                               "this clinic uses reception@clinic.example.in. Connect again and choose "
                                               "the clinic account."));
    // The refused consent has to be removed; if it stayed, the next connect would find it and meet
    // the same wrong account without asking.
    EXPECT_FALSE(desktop->hasStoredConsent()) << "the next connect asks again";

    // The same account in another letter case: the desktop token is kept and cached.
    signedIn = result(QStringLiteral("ya29.registry"));
    ASSERT_TRUE(auth.ensureAccessToken(true));
    EXPECT_TRUE(desktop->hasStoredConsent());
    const auto credential = auth.currentAccessCredential();
    EXPECT_FALSE(credential) << "restoring finds no saved session here, so a silent request has nothing";
    // One visit for the refused connect and one for the accepted one; the silent credential
    // request opened no browser.
    EXPECT_EQ(browser.visits().size(), 2);
}
