/*
 * Joins three steps into one checked result: Google's grant from the ceremony port, the Supabase
 * session made from it, and the verification of that session's access token. Sign-in and restore
 * both go through validate(), so their results have passed the same token check. The gateway and
 * the silent Drive token source can be replaced while calls run; _mutex guards them, and calls
 * copy them out before use. A credential generation rises when a result rests on a newly obtained
 * Google access token.
 */
#include "services/registry/registry_google_auth_coordinator.h"

#include "runtime/clock.h"
#include "runtime/text_utils.h"
#include "services/registry/describe_registry_auth_failure.h"
#include "services/registry/google_sign_in_settings.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_auth_rejected.h"
#include "services/registry/registry_auth_unavailable.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/windows_google_supabase_ceremony_port.h"

RegistryGoogleAuthCoordinator::RegistryGoogleAuthCoordinator(std::shared_ptr<SupabaseAuthClient> auth,
                                                             std::shared_ptr<RegistryAccessTokenVerifier> verifier,
                                                             const Clock& clock)
    : _auth(std::move(auth)), _verifier(std::move(verifier)), _clock(clock)
{
}

void RegistryGoogleAuthCoordinator::setGateway(std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> gateway)
{
    std::lock_guard lock(_mutex);
    _gateway = std::move(gateway);
}

void RegistryGoogleAuthCoordinator::setSilentDriveTokenSource(SilentDriveTokenSource source)
{
    std::lock_guard lock(_mutex);
    _silentDriveToken = std::move(source);
}

void RegistryGoogleAuthCoordinator::requireConfigured() const
{
    if (!_auth || !_verifier)
        throw RegistryAuthUnavailable(RegistryAuthUnavailable::notConfiguredMessage());
}

// Turns a Supabase session into a result, or throws on the first check that fails. An empty
// subject makes no demand: with chosen 111 and expected empty, only the identity id 111 passes,
// while a restore gives both empty and compares no account. It takes _mutex itself, so it must not
// be called with that lock held.
RegistrySignInResult RegistryGoogleAuthCoordinator::validate(const SupabaseAuthSession& session, const QString& chosenSubject,
                                                             const QString& expectedSubject)
{
    if (!isGoogleRegistryUser(session.user))
        throw RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountRequired);
    // The check above has to come first: front() needs the one Google identity it asks for.
    const SupabaseAuthIdentity& identity = session.user.identities.front();
    if ((!chosenSubject.isEmpty() && identity.id != chosenSubject) || (!expectedSubject.isEmpty() && identity.id != expectedSubject))
        throw RegistryAuthRejected(RegistryAuthRejected::Reason::googleAccountSubstitution);
    const VerifiedRegistryAuthorityToken verified = _verifier->verifySnapshot(session.accessToken, session.user.id);
    RegistrySignInResult result;
    result.expiresAtUtc = verified.expiresAt;
    result.googleDisplayEmail = identity.email.isEmpty() ? session.user.email : identity.email;
    result.authUserId = session.user.id;
    result.googleSubject = identity.id;
    {
        std::lock_guard lock(_mutex);
        if (_gateway)
            result.googleIssuer = _gateway->settings().issuer;
    }
    // Without a gateway, as when a saved session is restored before one is set, the issuer comes
    // from the default settings.
    if (result.googleIssuer.isEmpty())
        result.googleIssuer = GoogleSignInSettings().issuer;
    result.providerRefreshToken = session.providerRefreshToken;
    // The generation in force; callers that obtained a new Google access token overwrite it. With
    // the counter at 4, a restore without Drive reports 4 and the next browser sign-in reports 5.
    result.oauthCredentialGeneration = _credentialGeneration.load();
    return result;
}

RegistrySignInResult RegistryGoogleAuthCoordinator::signInForRegistryAndDrive(const SignInOptions& options)
{
    requireConfigured();
    std::shared_ptr<WindowsGoogleSupabaseCeremonyPort> gateway;
    {
        std::lock_guard lock(_mutex);
        // The copy keeps the port alive through the browser step even if setGateway() replaces it,
        // and the setters need not wait for the user.
        gateway = _gateway;
    }
    if (!gateway)
        throw RegistryAuthUnavailable(RegistryAuthUnavailable::noClientIdMessage());
    try {
        const GoogleSignInGrant grant = gateway->authorize(options.requestDriveAccess);
        // Checked before the registry sign-in, so a refusal here leaves no new session to undo.
        if (options.requestDriveAccess && grant.refreshToken.isEmpty())
            throw RegistryAuthRejected(RegistryAuthRejected::Reason::googleCredentialsRequired);
        const SupabaseAuthSession session = _auth->signInWithIdToken(grant.idToken, grant.accessToken, grant.refreshToken);
        RegistrySignInResult result;
        try {
            result = validate(session, grant.subject, options.expectedGoogleSubject);
        } catch (...) {
            // A registry session that failed its checks is not kept for a later restore.
            try {
                _auth->signOut();
            } catch (...) {
            }
            // Rethrows the validation failure; an error from the sign-out is swallowed so that it
            // cannot hide this reason.
            throw;
        }
        result.oauthCredentialGeneration = ++_credentialGeneration;
        // Asking for Drive does not prove it was granted: the token is passed on only when the
        // grant lists the scope.
        if (grant.hasScope(QLatin1String(GoogleSignInSettings::DriveAppDataScope)))
            result.providerAccessToken = grant.accessToken;
        return result;
    } catch (const RegistryAuthRejected&) {
        throw;
    } catch (const RegistryAuthUnavailable&) {
        throw;
    } catch (const std::exception& e) {
        throw RegistryAuthUnavailable(didNotCompletePrefix() + describeRegistryAuthFailure(e));
    }
}

std::optional<RegistrySignInResult> RegistryGoogleAuthCoordinator::restoreSession(bool requestDriveAccess)
{
    requireConfigured();
    std::optional<SupabaseAuthSession> session;
    RegistrySignInResult result;
    try {
        session = _auth->usableSession();
        if (!session)
            return std::nullopt;
        result = validate(*session, QString(), QString());
    } catch (const RegistryGoogleSessionRequired&) {
        return std::nullopt;  // the registry ended the saved sign-in: nothing to restore
    } catch (const RegistryAuthRejected&) {
        throw;
    } catch (const std::exception& e) {
        throw RegistryAuthUnavailable(notRestoredPrefix() + describeRegistryAuthFailure(e));
    }
    if (requestDriveAccess) {
        SilentDriveTokenSource silent;
        {
            std::lock_guard lock(_mutex);
            silent = _silentDriveToken;
        }
        // No silent token means no result at all, though the registry session passed its checks;
        // that session is left as it is.
        if (!silent)
            return std::nullopt;
        const std::optional<QString> token = silent(TextUtils::trim(result.googleDisplayEmail).toLower());
        if (!token || token->isEmpty())
            return std::nullopt;
        result.providerAccessToken = *token;
        result.oauthCredentialGeneration = ++_credentialGeneration;
    }
    return result;
}

void RegistryGoogleAuthCoordinator::signOut()
{
    requireConfigured();
    _auth->signOut();
}
