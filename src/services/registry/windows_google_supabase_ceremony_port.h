#pragma once

#include "services/registry/google_sign_in_grant.h"
#include "services/registry/google_sign_in_settings.h"

#include <memory>

class ExternalUrlLauncher;
class RegistryHttpClient;
class SecureGotrueAsyncStorage;

// The browser half of the registry's Google sign-in, as a desktop runs it: the
// authorization-code flow with PKCE (S256) and a random state, answered on the
// loopback listener (127.0.0.1:43117, "/auth/start" and "/auth/callback"), then the
// code exchanged at Google's token endpoint. Scopes: "openid", "email", "profile",
// and Drive's app-data scope with offline access when Drive is asked for. The code
// verifier waits in the sign-in's verifier storage and is removed afterwards.
// Failures: RegistryAuthRejected "callback_rejected" (Google's callback carried an
// error or no code), "google_account_required" (no account in the ID token); the
// rest (port in use, no browser, no callback in time, a refused exchange, an ID
// token for another client) are RegistryTransportFailure or FormatError codes.
// Blocking; never on the UI thread.
class WindowsGoogleSupabaseCeremonyPort {
public:
    WindowsGoogleSupabaseCeremonyPort(GoogleSignInSettings settings, std::shared_ptr<RegistryHttpClient> http,
                                      std::shared_ptr<ExternalUrlLauncher> browser,
                                      std::shared_ptr<SecureGotrueAsyncStorage> verifierStorage);

    GoogleSignInGrant authorize(bool requestDriveAccess);

    const GoogleSignInSettings& settings() const noexcept { return _settings; }

    static QString verifierStorageKey() { return QStringLiteral("google.code_verifier"); }
    // The challenge of a code verifier: unpadded base64url of SHA-256 of its ASCII.
    static QString codeChallenge(const QString& verifier);

private:
    GoogleSignInGrant exchange(const QString& code, const QString& verifier, const QString& redirectUri) const;

    GoogleSignInSettings _settings;
    std::shared_ptr<RegistryHttpClient> _http;
    std::shared_ptr<ExternalUrlLauncher> _browser;
    std::shared_ptr<SecureGotrueAsyncStorage> _verifierStorage;
};

// The sign-in gateway of this platform; RegistryAuthUnavailable with
// RegistryAuthUnavailable::noClientIdMessage() when the build has no Google client id.
std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> createPlatformGoogleSupabaseAuthGateway(
    GoogleSignInSettings settings, std::shared_ptr<RegistryHttpClient> http, std::shared_ptr<ExternalUrlLauncher> browser,
    std::shared_ptr<SecureGotrueAsyncStorage> verifierStorage);
