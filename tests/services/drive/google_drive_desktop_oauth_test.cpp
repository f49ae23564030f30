/*
 * Runs the desktop Google Drive sign-in end to end against an in-process fake Google server, with
 * a test browser, in-memory storage and a settable clock. The fixture wires these into a
 * GoogleDriveDesktopOAuth whose token requests go out through a real RegistryHttpClient. A consent
 * has to succeed before a refresh can, because the refresh draws on what the consent stored. The
 * last test needs no fixture and checks the static parsing rules directly.
 */
#include "runtime/json_value.h"
#include "services/drive/google_drive_desktop_oauth.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/security/serialized_secure_storage.h"
#include "support/fake_google_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_browser.h"
#include "support/test_certificate_authority.h"

#include <gtest/gtest.h>

#include <QUrlQuery>

namespace {
class DesktopOAuthTest : public ::testing::Test {
protected:
    // The HTTP client is given the test authority's certificates so that it accepts the fake
    // server's TLS. Members are initialised in declaration order, so memory exists before storage
    // takes it.
    DesktopOAuthTest()
        : clock(Instant::fromMillis(1'765'000'000'000)),
          memory(std::make_shared<InMemorySecureStorage>()),
          storage(memory),
          http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()})
    {
        // The server keeps a pointer to the fixture's clock, so clock is declared before google
        // and outlives it.
        google.setClock(&clock);
    }

    // The returned object uses the fixture's storage, browser and clock, and its sender captures
    // this, so it must not outlive the test. Passing false leaves the client id and secret unset.
    GoogleDriveDesktopOAuth make(bool withClient = true)
    {
        GoogleOAuthConfig config;
        if (withClient) {
            config.clientId = QString::fromLatin1(FakeGoogleServer::DesktopClientId);
            config.clientSecret = QString::fromLatin1(FakeGoogleServer::DefaultDesktopClientSecret);
        }
        config.authorizationEndpoint = google.authorizationEndpoint();
        config.tokenEndpoint = google.tokenEndpoint();
        config.callbackWait = std::chrono::milliseconds(30'000);
        return GoogleDriveDesktopOAuth(config, storage, [this](const QUrl& url, const QList<QPair<QString, QString>>& form) {
            QUrlQuery body;
            // Keys and values are encoded before they enter the query, since QUrlQuery leaves a
            // plus sign alone and a form decoder reads it as a space: "a+b" has to travel as
            // "a%2Bb".
            for (const auto& [key, value] : form)
                body.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)), QString::fromLatin1(QUrl::toPercentEncoding(value)));
            RegistryHttpRequest request;
            request.url = url;
            request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
            request.body = body.query(QUrl::FullyEncoded).toUtf8();
            return http.send(request);
        }, browser, clock);
    }

    SettableClock clock;
    FakeGoogleServer google;
    std::shared_ptr<InMemorySecureStorage> memory;
    SerializedSecureStorage storage;
    RegistryHttpClient http;
    TestBrowser browser;
};

TEST_F(DesktopOAuthTest, ConsentKeepsTheRefreshTokenAndTheAccountAndRefreshesWithoutABrowser)
{
    google.setExpiresIn(3600);
    GoogleDriveDesktopOAuth oauth = make();
    const std::optional<DesktopDriveToken> token = oauth.connectInteractive();
    ASSERT_TRUE(token);
    // The server grants 3600 seconds and five minutes are held back, leaving 3300. The exact
    // comparison relies on the clock standing still during the sign-in.
    EXPECT_EQ(token->expiresAt, clock.now().plusSeconds(3300));
    EXPECT_EQ(token->email, QStringLiteral("doctor@clinic.example.in"));
    EXPECT_TRUE(oauth.hasStoredConsent());
    EXPECT_EQ(oauth.storedAccountEmail(), QStringLiteral("doctor@clinic.example.in"));
    const QList<QPair<QString, QString>> asked = google.lastAuthorizationQuery();
    QStringList keys;
    for (const auto& [key, value] : asked)
        keys.append(key);
    // The order matters here as well as the names, and index 1 below is redirect_uri. Its port is
    // left unchecked, as only the prefix and the suffix are compared.
    EXPECT_EQ(keys, (QStringList{"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt",
                                 "code_challenge", "code_challenge_method", "state"}));
    EXPECT_TRUE(asked[1].second.startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_TRUE(asked[1].second.endsWith(QStringLiteral("/oauth2cb")));
    ASSERT_FALSE(browser.visits().isEmpty());
    EXPECT_EQ(browser.visits().last().body, QByteArray("<h3>Halvyra connected. You can close this tab.</h3>"));

    const std::optional<DesktopDriveToken> refreshed = oauth.refreshAccessToken();
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->accessToken, token->accessToken);
    EXPECT_EQ(google.refreshCount(), 1);
    EXPECT_EQ(browser.visits().size(), 1);  // no second browser visit
    ASSERT_TRUE(google.accessGrant(refreshed->accessToken));
    EXPECT_TRUE(google.accessGrant(refreshed->accessToken)->scopes.contains(QStringLiteral("https://www.googleapis.com/auth/drive.appdata")));
}

TEST_F(DesktopOAuthTest, RefusalsAndRefusedRefreshesEndAsNothing)
{
    // Without client credentials both calls give up early: no page is opened and no token is
    // issued.
    EXPECT_FALSE(make(false).connectInteractive());
    EXPECT_FALSE(make(false).refreshAccessToken());
    EXPECT_TRUE(browser.visits().isEmpty());
    EXPECT_EQ(google.tokenCount(), 0);

    google.setUserRefuses(true);
    GoogleDriveDesktopOAuth oauth = make();
    EXPECT_FALSE(oauth.connectInteractive());
    EXPECT_EQ(browser.visits().last().body, QByteArray("<h3>Sign-in was not completed. You can close this tab.</h3>"));
    EXPECT_FALSE(oauth.hasStoredConsent());

    google.setUserRefuses(false);
    // A fresh consent puts a refresh token in storage, which the two failure cases below need.
    ASSERT_TRUE(oauth.connectInteractive());
    google.failToken(LocalHttpsResponse::json(500, R"({"error":"backend"})"));
    EXPECT_FALSE(oauth.refreshAccessToken());
    EXPECT_TRUE(oauth.hasStoredConsent());  // a server error keeps the consent
    // Lifts the forced 500 so that the next refresh is answered according to the revocation.
    google.failToken(std::nullopt);
    google.revokeRefreshTokens();
    EXPECT_FALSE(oauth.refreshAccessToken());
    EXPECT_FALSE(oauth.hasStoredConsent());  // "invalid_grant" deletes it with the e-mail
    EXPECT_FALSE(oauth.storedAccountEmail());
}

TEST(DesktopOAuthRules, LifetimesLoseFiveMinutesAndOnlyAThreePartTokenGivesAnEmail)
{
    struct Row {
        JsonValue expiresIn;
        std::int64_t seconds;
    };
    // The margin is taken off only above 300 seconds: 301 becomes 1, while 300 stays 300 instead
    // of dropping to 0. A missing value or a string counts as 3600, hence 3300, even for "60".
    for (const Row& row : {Row{3600, 3300}, Row{300, 300}, Row{301, 1}, Row{JsonValue(), 3300}, Row{"60", 3300}})
        EXPECT_EQ(GoogleDriveDesktopOAuth::lifetimeSeconds(row.expiresIn), row.seconds);
    EXPECT_EQ(GoogleDriveDesktopOAuth::emailFromIdToken(QStringLiteral("a.eyJlbWFpbCI6ImRAYy5pbiJ9.s")), QStringLiteral("d@c.in"));
    // The same payload is rejected with two parts and with four, and three parts without an e-mail
    // also give nothing.
    EXPECT_FALSE(GoogleDriveDesktopOAuth::emailFromIdToken(QStringLiteral("eyJlbWFpbCI6ImRAYy5pbiJ9.s")));
    EXPECT_FALSE(GoogleDriveDesktopOAuth::emailFromIdToken(QStringLiteral("a.eyJlbWFpbCI6ImRAYy5pbiJ9.s.t")));
    EXPECT_FALSE(GoogleDriveDesktopOAuth::emailFromIdToken(QStringLiteral("a.eyJzdWIiOiIxIn0.s")));
}
}  // namespace
