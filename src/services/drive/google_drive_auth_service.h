#pragma once

#include "runtime/instant.h"
#include "services/drive/drive_consent_state.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_auth_status.h"
#include "services/registry/registry_sign_in_result.h"

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class ClinicalTransportAuthorization;
class GoogleDriveDesktopOAuth;

// The one gate through which Drive work gets Google's access token for the clinic's app-data
// folder. A token needs three things: this device's Drive consent (`DriveConsentState`; an
// interactive request, a person pressing "Connect", switches it back on), a current transport
// lease whose authorization revision is unchanged from before the sign-in to the storing of its
// result, and the registry's Google sign-in carrying the Drive scope (restored silently, or run
// in the browser when interactive; the desktop client's refresh token renews it silently). The
// token and its expiry live in memory only; the account's e-mail and the connection time are
// secure settings. Every failure is a false answer with one sentence in `lastError` (logged
// without the account's e-mail). Without ports (no registry in this build, or before start-up
// wired it) nothing is connected and no error is left. Blocking; never on the UI thread.
class GoogleDriveAuthService : public GoogleDriveAccessProvider {
public:
    struct Ports {
        DriveConsentState::ReadRecord readConsentRecord;
        DriveConsentState::WriteRecord writeConsentRecord;
        // The settings store (secure settings); errors pass on.
        std::function<QString(const QString& key)> readSetting;
        std::function<void(const QString& key, const QString& value)> writeSetting;
        ClinicalTransportAuthorization* authorization = nullptr;
        bool registryConfigured = false;
        QString registryGoogleClientId;  // the registry sign-in's Google client id (build setting)
        // The registry's Google sign-in with Drive access: restored without interaction (none when
        // nothing is saved), or run in the browser. Errors pass on.
        std::function<std::optional<RegistrySignInResult>()> restoreSession;
        std::function<std::optional<RegistrySignInResult>()> signIn;
        std::shared_ptr<GoogleDriveDesktopOAuth> desktop;  // may be null
        // This device's Drive account for the clinic's devices (e-mail, previous e-mail, broadcast).
        std::function<void(const QString&, const QString&, bool)> recordDeviceAccount;
        // Cancels the Drive client's authorised requests in flight.
        std::function<void()> cancelAuthorizedRequests;
        const Clock* clock = nullptr;
        std::chrono::milliseconds silentRefreshLimit{8000};
        std::chrono::milliseconds statusLeaseWait{5000};
    };

    static QString permissionUnconfirmed()
    {
        return QStringLiteral("Google Drive permission could not be confirmed on this device.");
    }
    static constexpr const char* AccountEmailSetting = "google_drive_account_email";
    static constexpr const char* ConnectedAtSetting = "google_drive_connected_at";

    GoogleDriveAuthService();
    explicit GoogleDriveAuthService(Ports ports);
    ~GoogleDriveAuthService() override;

    // Installs the ports (start-up, once the registry runtime exists). Any cached token is dropped.
    void setPorts(Ports ports);
    bool hasAccountSource() const;

    // True when consent is on and a usable token is cached afterwards; never throws.
    // `forceRefresh` changes nothing: every call derives the credential afresh.
    bool ensureAccessToken(bool interactive, bool forceRefresh) override;
    bool ensureAccessToken(bool interactive = false) { return ensureAccessToken(interactive, false); }
    std::optional<Credential> currentAccessCredential() override;
    void clearInvalidAccessToken(const QString& accessToken) override;
    // Consent off at once (requests in flight cancelled, token dropped), then "disabled" written
    // and the connection's settings emptied. Errors of those writes pass on.
    void disconnect();
    GoogleDriveAuthStatus status();
    std::optional<QString> lastError() const override;

private:
    struct Core;
    std::shared_ptr<Core> core() const;

    mutable std::mutex _mutex;
    std::shared_ptr<Core> _core;
};
