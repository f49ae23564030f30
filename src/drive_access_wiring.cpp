/*
 * Connects the Drive access service to secure storage, the settings, the registry's Google sign-in
 * and, when configured, a desktop consent client. The desktop client is built first because two
 * consumers share it: the Google coordinator asks it for a Drive token when a session is restored,
 * and the Drive service receives it as a port. All ports are gathered in one structure and handed
 * over in the last step. The local database is held by plain pointer and must outlive the Drive
 * service's use of the ports.
 */
#include "drive_access_wiring.h"

#include "registry_runtime.h"
#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "services/drive/drive_consent_state.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_desktop_oauth.h"
#include "services/drive/google_drive_settings.h"
#include "services/local_db/local_db_service.h"
#include "services/registry/external_url_launcher.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/security/serialized_secure_storage.h"

#include <QUrlQuery>

void DriveAccessWiring::install(GoogleDriveAuthService& drive, LocalDbService& db,
                                std::shared_ptr<SerializedSecureStorage> storage,
                                ClinicalTransportAuthorization& authorization,
                                const std::shared_ptr<RegistryRuntime>& runtime, const GoogleSignInSettings& signIn,
                                const GoogleDriveSettings& settings, std::shared_ptr<ExternalUrlLauncher> browser)
{
    // Without a runtime or storage the Drive service keeps the ports it already had.
    if (!runtime || !storage)
        return;
    const std::shared_ptr<RegistryGoogleAuthCoordinator> google = runtime->services().googleAuth;
    const std::shared_ptr<RegistryHttpClient> http = runtime->services().http;

    std::shared_ptr<GoogleDriveDesktopOAuth> desktop;
    // If the client settings, the HTTP client or the browser is missing, the desktop pointer stays
    // null and is passed on as null in the ports.
    if (settings.hasDesktopClient() && http && browser) {
        GoogleDriveDesktopOAuth::Config config;
        config.clientId = settings.desktopClientId;
        config.clientSecret = settings.desktopClientSecret;
        config.authorizationEndpoint = signIn.authorizationEndpoint;
        config.tokenEndpoint = signIn.tokenEndpoint;
        // The desktop client keeps references: the storage, the browser and the HTTP client
        // live as long as it does.
        auto postForm = [http](const QUrl& url, const QList<QPair<QString, QString>>& form) {
            // Keys and values are percent-encoded before they are added, because QUrlQuery leaves
            // a plus sign as it is and a form decoder reads that as a space. A value of "a+b&c" is
            // sent as "a%2Bb%26c".
            QUrlQuery body;
            for (const auto& [key, value] : form)
                body.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                                  QString::fromLatin1(QUrl::toPercentEncoding(value)));
            RegistryHttpRequest request;
            request.url = url;
            request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
            request.body = body.query(QUrl::FullyEncoded).toUtf8();
            return http->send(request);
        };
        // Keeps the client together with the objects it refers to. The client is declared last and
        // so destroyed first, while the others are still held.
        struct Owned {
            std::shared_ptr<SerializedSecureStorage> storage;
            std::shared_ptr<ExternalUrlLauncher> browser;
            std::shared_ptr<RegistryHttpClient> http;
            GoogleDriveDesktopOAuth client;
        };
        auto owned = std::make_shared<Owned>(
            Owned{storage, browser, http, GoogleDriveDesktopOAuth(config, *storage, postForm, *browser, Clock::system())});
        // The aliasing constructor gives a pointer to the client that shares ownership of the
        // whole Owned block, so any copy of it keeps the storage, browser and HTTP client alive.
        desktop = std::shared_ptr<GoogleDriveDesktopOAuth>(owned, &owned->client);
        // A restored registry session carries a Drive token when the desktop consent renews one
        // for the session's own account.
        if (google) {
            // The coordinator now holds the desktop client through this lambda, beyond the end of
            // install.
            google->setSilentDriveTokenSource([desktop](const QString& accountEmail) -> std::optional<QString> {
                const std::optional<GoogleDriveDesktopOAuth::Token> token = desktop->refreshAccessToken();
                if (!token)
                    return std::nullopt;
                const QString given = TextUtils::trim(token->email.value_or(QString())).toLower();
                if (!given.isEmpty() && given != TextUtils::trim(accountEmail).toLower())
                    return std::nullopt;
                return token->accessToken;
            });
        }
    }

    LocalDbService* service = &db;
    GoogleDriveAuthService::Ports ports;
    ports.readConsentRecord = [storage] { return storage->read(QString::fromLatin1(DriveConsentState::RecordKey)); };
    ports.writeConsentRecord = [storage](const QString& value) {
        storage->write(QString::fromLatin1(DriveConsentState::RecordKey), value);
    };
    // A setting that was never saved reads as an empty string, so the Drive service cannot tell
    // the two apart.
    ports.readSetting = [service](const QString& key) { return service->getSetting(key).value_or(QString()); };
    ports.writeSetting = [service](const QString& key, const QString& value) { service->saveSetting(key, value); };
    ports.authorization = &authorization;
    ports.registryConfigured = google != nullptr;
    ports.registryGoogleClientId = signIn.clientId;
    // Without a coordinator both functions stay empty, in line with registryConfigured being
    // false.
    if (google) {
        ports.restoreSession = [google] { return google->restoreSession(true); };
        ports.signIn = [google]() -> std::optional<RegistrySignInResult> { return google->signInForRegistryAndDrive(true); };
    }
    ports.desktop = desktop;
    ports.clock = &Clock::system();
    drive.setPorts(std::move(ports));
}
