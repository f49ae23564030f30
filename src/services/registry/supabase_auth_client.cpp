#include "services/registry/supabase_auth_client.h"

#include "runtime/clock.h"
#include "runtime/format_error.h"
#include "runtime/json_writer.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/secure_supabase_local_storage.h"


SupabaseAuthClient::SupabaseAuthClient(std::shared_ptr<RegistryHttpClient> http, RegistryOrigin origin, QString anonKey,
                                       std::shared_ptr<SecureSupabaseLocalStorage> storage, const Clock& clock)
    : _http(std::move(http)), _origin(std::move(origin)), _anonKey(std::move(anonKey)), _storage(std::move(storage)), _clock(clock)
{
}

void SupabaseAuthClient::loadOnce()
{
    std::lock_guard lock(_mutex);
    if (_loaded)
        return;
    const std::optional<QString> stored = _storage->getItem();
    if (stored && !stored->isEmpty()) {
        const JsonObject json = RegistryBoundedJson::decodeObject(stored->toUtf8(), MaxReplyBytes, 16, MaxReplyBytes, 4096);
        _session = SupabaseAuthSession::fromJson(json, _clock.now());
    }
    _loaded = true;
}

std::optional<SupabaseAuthSession> SupabaseAuthClient::currentSession()
{
    loadOnce();
    std::lock_guard lock(_mutex);
    return _session;
}

std::optional<SupabaseAuthSession> SupabaseAuthClient::usableSession()
{
    std::optional<SupabaseAuthSession> session = currentSession();
    if (!session || _clock.now() < session->expiresAt.plusSeconds(-RefreshMarginSeconds))
        return session;
    return refresh(Refresh::WhenStale);
}

JsonObject SupabaseAuthClient::post(const QString& pathAndQuery, const JsonObject& body, const QString& bearer)
{
    RegistryHttpRequest request;
    request.url = _origin.url(pathAndQuery);
    request.headers = {{"apikey", _anonKey.toUtf8()}, {"content-type", "application/json"}, {"accept", "application/json"}};
    if (!bearer.isEmpty())
        request.headers.append({"authorization", "Bearer " + bearer.toUtf8()});
    request.body = JsonWriter::write(body);
    request.maxResponseBytes = MaxReplyBytes;
    request.limitCode = "registry_auth_response_too_large";
    const RegistryHttpResponse response = _http->send(request);
    if (response.status != 200 && response.status != 204)
        throw RegistryTransportFailure::forHttpStatus(response.status);
    if (response.status == 204 || response.body.isEmpty())
        return {};
    return RegistryBoundedJson::decodeObject(response.body, MaxReplyBytes, 16, MaxReplyBytes, 4096);
}

void SupabaseAuthClient::store(const std::optional<SupabaseAuthSession>& session, Event event)
{
    if (session)
        _storage->persistSession(QString::fromUtf8(JsonWriter::write(session->toJson())));
    else
        _storage->removePersistedSession();
    {
        std::lock_guard lock(_mutex);
        _session = session;
        _loaded = true;
    }
    _listeners.notify(event, session);
}

SupabaseAuthSession SupabaseAuthClient::signInWithIdToken(const QString& googleIdToken, const QString& googleAccessToken,
                                                          const QString& googleRefreshToken)
{
    std::lock_guard serial(_refreshMutex);
    const JsonObject reply = post(QStringLiteral("/auth/v1/token?grant_type=id_token"),
                                  JsonObject{{QStringLiteral("provider"), "google"},
                                             {QStringLiteral("id_token"), googleIdToken},
                                             {QStringLiteral("access_token"), googleAccessToken}},
                                  QString());
    SupabaseAuthSession session = SupabaseAuthSession::fromJson(reply, _clock.now());
    session.providerToken = googleAccessToken;
    session.providerRefreshToken = googleRefreshToken;
    store(session, Event::SignedIn);
    return session;
}

SupabaseAuthSession SupabaseAuthClient::refreshSession()
{
    return refresh(Refresh::Forced);
}

SupabaseAuthSession SupabaseAuthClient::refresh(Refresh mode)
{
    std::lock_guard serial(_refreshMutex);
    std::optional<SupabaseAuthSession> held = currentSession();
    if (!held)
        throw RegistryGoogleSessionRequired();
    // A stale session's user that waited behind another refresh takes its result; a forced
    // refresh never does (the one it waited for may have started before what it must see).
    if (mode == Refresh::WhenStale && _clock.now() < held->expiresAt.plusSeconds(-RefreshMarginSeconds))
        return *held;
    JsonObject reply;
    try {
        reply = post(QStringLiteral("/auth/v1/token?grant_type=refresh_token"),
                     JsonObject{{QStringLiteral("refresh_token"), held->refreshToken}}, QString());
    } catch (const RegistryTransportFailure& e) {
        // The service refused the refresh token: this sign-in is over.
        if (e.httpStatus() == 400 || e.httpStatus() == 401) {
            store(std::nullopt, Event::SignedOut);
            throw RegistryGoogleSessionRequired();
        }
        throw;
    }
    SupabaseAuthSession session = SupabaseAuthSession::fromJson(reply, _clock.now());
    if (session.user.id != held->user.id)
        throw FormatError(QStringLiteral("registry_auth_session"));
    // Google's refresh token stays; its access token is not renewed by this refresh.
    session.providerRefreshToken = held->providerRefreshToken;
    store(session, Event::TokenRefreshed);
    return session;
}

void SupabaseAuthClient::signOut()
{
    std::lock_guard serial(_refreshMutex);
    std::optional<SupabaseAuthSession> held;
    try {
        held = currentSession();
    } catch (const FormatError&) {
        // An unreadable stored session is removed like any other.
    }
    if (held) {
        try {
            post(QStringLiteral("/auth/v1/logout?scope=local"), {}, held->accessToken);
        } catch (const std::exception&) {
            // The service forgets the session on its own; this device forgets it now.
        }
    }
    store(std::nullopt, Event::SignedOut);
}

int SupabaseAuthClient::subscribe(Listener listener)
{
    return _listeners.add(std::move(listener));
}

void SupabaseAuthClient::unsubscribe(int handle)
{
    _listeners.remove(handle);
}
