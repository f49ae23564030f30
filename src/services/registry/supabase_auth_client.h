#pragma once

#include "runtime/listener_list.h"
#include "services/registry/registry_origin.h"
#include "services/registry/supabase_auth_session.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class RegistryHttpClient;
class SecureSupabaseLocalStorage;

// The registry's auth service, as this device uses it:
//  - `signInWithIdToken`: exchanges a Google ID token (and Google's access token)
//    for a registry session (POST "/auth/v1/token?grant_type=id_token");
//  - `refreshSession`: a new access token from the refresh token
//    ("grant_type=refresh_token"), however much life the held one has left (a caller
//    that forces a refresh wants what the registry says now, e.g. after a roster
//    change); a refused refresh token ends the session;
//  - `usableSession`: the held session, refreshed only when its access token is
//    within the margin of its end (or past it);
//  - `signOut`: tells the service (best effort) and always forgets the session.
// The session lives in SecureSupabaseLocalStorage and is read from it on first use,
// so a restarted program finds the sign-in it had. Every change is announced to
// subscribers (signed in, token refreshed, signed out) on the calling thread,
// outside the lock. Replies are bounded (65,536 bytes); a status other than 200 is
// RegistryTransportFailure "http_status_<n>". One refresh at a time. Any thread
// but the network thread.
class SupabaseAuthClient {
public:
    enum class Event { SignedIn, TokenRefreshed, SignedOut };
    using Listener = ListenerList<Event, const std::optional<SupabaseAuthSession>&>::Listener;
    static constexpr std::int64_t MaxReplyBytes = 65'536;
    // An access token this close to its end is refreshed before it is handed out.
    static constexpr std::int64_t RefreshMarginSeconds = 30;

    SupabaseAuthClient(std::shared_ptr<RegistryHttpClient> http, RegistryOrigin origin, QString anonKey,
                       std::shared_ptr<SecureSupabaseLocalStorage> storage, const Clock& clock);

    // The held session as it stands (its access token may have expired). A stored
    // session that cannot be read is FormatError "registry_auth_session".
    std::optional<SupabaseAuthSession> currentSession();
    // The held session with an access token of at least the margin left (refreshed
    // when needed), or nothing without a session.
    std::optional<SupabaseAuthSession> usableSession();
    SupabaseAuthSession signInWithIdToken(const QString& googleIdToken, const QString& googleAccessToken,
                                          const QString& googleRefreshToken);
    // Always asks the auth service for a new session (RegistryGoogleSessionRequired
    // without one to refresh).
    SupabaseAuthSession refreshSession();
    void signOut();

    int subscribe(Listener listener);
    void unsubscribe(int handle);

private:
    enum class Refresh { Forced, WhenStale };
    SupabaseAuthSession refresh(Refresh mode);
    JsonObject post(const QString& pathAndQuery, const JsonObject& body, const QString& bearer);
    void store(const std::optional<SupabaseAuthSession>& session, Event event);
    void loadOnce();

    std::shared_ptr<RegistryHttpClient> _http;
    RegistryOrigin _origin;
    QString _anonKey;
    std::shared_ptr<SecureSupabaseLocalStorage> _storage;
    const Clock& _clock;
    std::mutex _refreshMutex;  // one refresh (or sign-in, or sign-out) at a time
    std::mutex _mutex;
    bool _loaded = false;
    std::optional<SupabaseAuthSession> _session;
    ListenerList<Event, const std::optional<SupabaseAuthSession>&> _listeners;
};
