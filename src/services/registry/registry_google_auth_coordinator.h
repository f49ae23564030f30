#pragma once

#include "services/registry/registry_sign_in_result.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class RegistryAccessTokenVerifier;
class SupabaseAuthClient;
class WindowsGoogleSupabaseCeremonyPort;
struct SupabaseAuthSession;

// The registry's Google sign-in, from the browser to a checked result:
//  - `signInForRegistryAndDrive` runs the browser sign-in (the ceremony port), signs
//    in to the registry with Google's ID token and validates the outcome;
//  - `restoreSession` takes the saved sign-in without any interaction (refreshing
//    its access token when needed), or gives nothing when none is saved; with Drive
//    asked for, a result exists only when the silent Drive token source gives
//    Google's access token for the session's account;
//  - `signOut` ends the registry sign-in on this device.
// Validation: the user is a Google-backed registry user (one Google identity), the
// identity is the Google account chosen in the browser and the one the caller
// expects when it names one ("google_account_substitution"), Drive access came with
// a refresh token ("google_credentials_required"), and the registry access token
// verifies against the registry's published keys with an expiry in the future.
// Without registry settings every call is RegistryAuthUnavailable with
// RegistryAuthUnavailable::notConfiguredMessage(). Blocking; never on the UI thread.
class RegistryGoogleAuthCoordinator {
public:
    struct SignInOptions {
        bool requestDriveAccess = true;
        // The Google subject the registry session of this device is bound to, when known.
        QString expectedGoogleSubject;
    };
    // Google's access token for Drive without interaction, for the account of that
    // e-mail (lower-cased), or nothing.
    using SilentDriveTokenSource = std::function<std::optional<QString>(const QString& accountEmail)>;

    // `auth` and `verifier` are null when the registry is off.
    RegistryGoogleAuthCoordinator(std::shared_ptr<SupabaseAuthClient> auth, std::shared_ptr<RegistryAccessTokenVerifier> verifier,
                                  const Clock& clock);

    void setGateway(std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> gateway);
    void setSilentDriveTokenSource(SilentDriveTokenSource source);

    RegistrySignInResult signInForRegistryAndDrive(const SignInOptions& options);
    RegistrySignInResult signInForRegistryAndDrive(bool requestDriveAccess = true)
    {
        return signInForRegistryAndDrive(SignInOptions{requestDriveAccess, QString()});
    }
    std::optional<RegistrySignInResult> restoreSession(bool requestDriveAccess = true);
    void signOut();

    static QString didNotCompletePrefix() { return QStringLiteral("Google sign-in for this clinic did not complete: "); }
    static QString notRestoredPrefix() { return QStringLiteral("The saved clinic sign-in could not be restored: "); }

private:
    RegistrySignInResult validate(const SupabaseAuthSession& session, const QString& chosenSubject,
                                  const QString& expectedSubject);
    void requireConfigured() const;

    std::shared_ptr<SupabaseAuthClient> _auth;
    std::shared_ptr<RegistryAccessTokenVerifier> _verifier;
    const Clock& _clock;
    std::mutex _mutex;
    std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> _gateway;
    SilentDriveTokenSource _silentDriveToken;
    std::atomic<std::int64_t> _credentialGeneration{0};
};
