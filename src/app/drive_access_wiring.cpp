/*
 * Builds the callbacks through which Drive access and the device-account coordinator reach
 * settings, secure storage, the registry, the LAN and the event bus. One function wires the Drive
 * auth service, with a desktop sign-in client when the settings carry one; the other wires the
 * process-wide account coordinator. They meet at run time: the auth service's account callback
 * calls the coordinator, which updates the device table, the registry and the peers. Both capture
 * the database service as a raw pointer, so it must outlive every use of these ports.
 */
#include "app/drive_access_wiring.h"

#include "app/registry_runtime.h"
#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "services/drive/drive_consent_state.h"
#include "services/drive/google_drive_account_coordinator.h"
#include "services/drive/google_drive_auth_service.h"
#include "services/drive/google_drive_desktop_oauth.h"
#include "services/drive/google_drive_settings.h"
#include "services/app_event_bus.h"
#include "services/lan/p2p_sync_manager.h"
#include "services/local_db/local_db_hosted_services.h"
#include "services/local_db/local_db_service.h"
#include "storage/database.h"
#include "services/registry/external_url_launcher.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/registry_google_auth_coordinator.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/security/serialized_secure_storage.h"

#include "runtime/debug_log.h"
#include "runtime/halvyra_error.h"
#include "storage/sql_row.h"

#include <QUrlQuery>

// `settings` and `signIn` are read only during this call, their values being copied into the ports
// and the desktop configuration. `db` and `authorization` are kept by address and must outlive
// `drive`'s use of them; storage, the HTTP client and the Google coordinator are kept alive by the
// lambdas that share them.
void DriveAccessWiring::install(GoogleDriveAuthService& drive, LocalDbService& db,
                                std::shared_ptr<SerializedSecureStorage> storage,
                                ClinicalTransportAuthorization& authorization,
                                const std::shared_ptr<RegistryRuntime>& runtime, const GoogleSignInSettings& signIn,
                                const GoogleDriveSettings& settings, std::shared_ptr<ExternalUrlLauncher> browser)
{
    if (!runtime || !storage)
        return;
    const std::shared_ptr<RegistryGoogleAuthCoordinator> google = runtime->services().googleAuth;
    const std::shared_ptr<RegistryHttpClient> http = runtime->services().http;

    // Stays null unless the settings name a desktop client and both an HTTP client and a browser
    // launcher exist; the null is passed on in the ports as it is.
    std::shared_ptr<GoogleDriveDesktopOAuth> desktop;
    if (settings.hasDesktopClient() && http && browser) {
        GoogleOAuthConfig config;
        config.clientId = settings.desktopClientId;
        config.clientSecret = settings.desktopClientSecret;
        config.authorizationEndpoint = signIn.authorizationEndpoint;
        config.tokenEndpoint = signIn.tokenEndpoint;
        // The desktop client keeps references: the storage, the browser and the HTTP client
        // live as long as it does.
        auto postForm = [http](const QUrl& url, const QList<QPair<QString, QString>>& form) {
            // Keys and values are percent-encoded before they enter the query, because QUrlQuery
            // leaves a literal "+" alone and a form decoder reads that as a space. A value "a+b"
            // goes in as "a%2Bb", stays so under FullyEncoded and arrives as "a+b"; an "&" or "="
            // inside a value likewise cannot split the form.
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
        // Members are destroyed in reverse order, so `client`, declared last, goes before the
        // objects it refers to. Its references are to the objects behind the shared pointers, not
        // to the pointers themselves, so moving this struct into the shared allocation does not
        // break them.
        struct Owned {
            std::shared_ptr<SerializedSecureStorage> storage;
            std::shared_ptr<ExternalUrlLauncher> browser;
            std::shared_ptr<RegistryHttpClient> http;
            GoogleDriveDesktopOAuth client;
        };
        auto owned = std::make_shared<Owned>(
            Owned{storage, browser, http, GoogleDriveDesktopOAuth(config, *storage, postForm, *browser, Clock::system())});
        // The aliasing constructor: the pointer addresses only the client but shares ownership of
        // the whole `Owned`. Whoever holds `desktop` therefore keeps storage, browser and HTTP
        // client alive too.
        desktop = std::shared_ptr<GoogleDriveDesktopOAuth>(owned, &owned->client);
        // A restored registry session carries a Drive token when the desktop consent renews one
        // for the session's own account.
        if (google) {
            google->setSilentDriveTokenSource([desktop](const QString& accountEmail) -> std::optional<QString> {
                const std::optional<DesktopDriveToken> token = desktop->refreshAccessToken();
                if (!token)
                    return std::nullopt;
                // Both addresses are trimmed and lower-cased, so case or stray spaces do not count
                // as another account. A token that names a different account is refused with
                // nullopt, the same answer as when no token could be renewed.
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
    // A setting that was never saved reads as an empty string, so the auth service cannot tell it
    // from one saved empty.
    ports.readSetting = [service](const QString& key) { return service->getSetting(key).value_or(QString()); };
    ports.writeSetting = [service](const QString& key, const QString& value) { service->saveSetting(key, value); };
    ports.authorization = &authorization;
    ports.registryConfigured = google != nullptr;
    ports.registryGoogleClientId = signIn.clientId;
    // Without a Google coordinator both session callbacks stay unset, matching
    // `registryConfigured` being false.
    if (google) {
        ports.restoreSession = [google] { return google->restoreSession(true); };
        ports.signIn = [google]() -> std::optional<RegistrySignInResult> { return google->signInForRegistryAndDrive(true); };
    }
    ports.recordDeviceAccount = [](const QString& email, const QString& previous, bool broadcast) {
        // The account is stored already; a device table that cannot be written must not undo it.
        try {
            (void)GoogleDriveAccountCoordinator::instance().recordCurrentDeviceDriveAccount(email, previous, broadcast);
        } catch (const std::exception&) {
            // Logs the exception's type name and not its message.
            HV_DEBUG("[GoogleDrive] ", QStringLiteral("Device account not recorded: ") + HalvyraError::typeNameOf(std::current_exception()));
        }
    };
    ports.desktop = desktop;
    ports.clock = &Clock::system();
    drive.setPorts(std::move(ports));
}

void DriveAccessWiring::installAccountCoordinator(LocalDbService& db, P2PSyncManager* lan)
{
    // The coordinator is a process-wide instance and keeps these callbacks after this function
    // returns, which is why they capture the service pointer and not the local reference.
    LocalDbService* service = &db;
    GoogleDriveAccountCoordinator::Ports ports;
    ports.readSetting = [service](const QString& key) { return service->getSetting(key).value_or(QString()); };
    ports.writeSetting = [service](const QString& key, const QString& value) { service->saveSetting(key, value); };
    ports.deviceId = [service] { return service->getDeviceId(); };
    ports.localDevices = [service] {
        QList<JsonObject> rows;
        const std::shared_ptr<Database> database = service->database();
        // With no open database the device list is empty rather than an error.
        if (!database)
            return rows;
        for (const SqlRow& row : database->query(
                 QStringLiteral("SELECT device_id, name, status, google_drive_account_email FROM authorized_devices ORDER BY rowid"),
                 {})) {
            JsonObject object;
            for (const char* key : {"device_id", "name", "status", "google_drive_account_email"}) {
                // A NULL column is inserted as a JSON null, so each object has all four keys and a
                // missing account stays distinct from an empty one.
                const SqlValue& value = row.value(QString::fromLatin1(key));
                object.insert(QString::fromLatin1(key), value.isNull() ? JsonValue() : JsonValue(value.toText()));
            }
            rows.append(std::move(object));
        }
        return rows;
    };
    ports.reportCurrentDevice = [service](const QString& email) {
        // Upsert of this device's row. A new row takes the stored device name and status
        // 'authorized'; an existing row changes only in its account and the update time. A row
        // with another status therefore keeps that status and its name when the account changes.
        // With no open database the table is skipped and the registry is still told. An exception
        // from the statement leaves this callback before the registry call.
        if (const std::shared_ptr<Database> database = service->database()) {
            const QString name = service->getSetting(QStringLiteral("device_name")).value_or(QString());
            database->execute(
                QStringLiteral("INSERT INTO authorized_devices (device_id, name, status, google_drive_account_email, "
                               "google_drive_account_updated_at) VALUES (?1, ?2, 'authorized', ?3, ?4) "
                               "ON CONFLICT(device_id) DO UPDATE SET google_drive_account_email = excluded.google_drive_account_email, "
                               "google_drive_account_updated_at = excluded.google_drive_account_updated_at"),
                {service->getDeviceId(), name, email, Clock::system().now().toIsoString()});
        }
        // The registry is told when its client is installed; a failure there is quiet.
        try {
            (void)service->features().hosted.reportDriveAccount(email);
        } catch (const std::exception&) {
            HV_DEBUG("[GoogleDrive] ", QStringLiteral("Registry device account update failed"));
        }
    };
    // Without a LAN manager the broadcast port stays unset. When given, `lan` is held as a raw
    // pointer and must outlive the coordinator's use of it.
    if (lan)
        ports.broadcast = [lan](const QString& type, const JsonObject& payload) { (void)lan->broadcastUpdate(type, payload); };
    ports.emitEvent = [service](const QString& type, const JsonObject& payload) {
        service->eventBus()->emit(type, payload);
    };
    GoogleDriveAccountCoordinator::instance().setPorts(std::move(ports));
}
