/*
 * Lets registry calls proceed only for a signed-in Google user; a missing session, an unreadable
 * one and an unsuitable user all end in the same exception.
 */
#include "services/registry/require_google_registry_session.h"

#include "runtime/text_utils.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/supabase_auth_client.h"

bool isGoogleRegistryUser(const SupabaseAuthUser& user)
{
    if (user.id.isEmpty() || user.isAnonymous || user.identities.size() != 1)
        return false;
    const SupabaseAuthIdentity& identity = user.identities.front();
    // Comparing with the trimmed id rejects outer white space instead of removing it, so " 123"
    // fails rather than passing as "123".
    return identity.provider == QLatin1String("google") && !identity.id.isEmpty() && TextUtils::trim(identity.id) == identity.id;
}

SupabaseAuthUser requireGoogleRegistrySession(SupabaseAuthClient& auth)
{
    std::optional<SupabaseAuthSession> session;
    try {
        session = auth.currentSession();
    } catch (const std::exception&) {
        throw RegistryGoogleSessionRequired();
    }
    if (!session || !isGoogleRegistryUser(session->user))
        throw RegistryGoogleSessionRequired();
    return session->user;
}
