/*
 * Presents the auth client's session as a snapshot of token, user id and correlation id, and
 * renews it on demand within a time limit. Snapshots are rebuilt from the client's session on each
 * request, so nothing is cached here. A forced refresh hands the exchange to a detached thread and
 * shares one PendingRefresh with it, whose mutex decides whether the waiting caller or the late
 * thread deals with the outcome. Afterwards the renewed session is compared with the client's
 * current one before the call succeeds.
 */
#include "services/registry/supabase_registry_dental_authority_auth.h"

#include "runtime/byte_codecs.h"
#include "services/registry/registry_bounded_json.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_google_session_required.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"

#include <QRegularExpression>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {
// Gives a complete snapshot or none: a session whose token yields no correlation id is treated
// like no session at all.
std::optional<RegistryDentalAuthorityAuthSnapshot> snapshotOf(const std::optional<SupabaseAuthSession>& session)
{
    if (!session || session->accessToken.isEmpty() || session->user.id.isEmpty())
        return std::nullopt;
    const std::optional<QString> correlation = SupabaseRegistryDentalAuthorityAuth::correlationSessionId(session->accessToken);
    if (!correlation)
        return std::nullopt;
    return RegistryDentalAuthorityAuthSnapshot{session->accessToken, session->user.id, *correlation};
}

// One refresh on its own thread: its outcome, and whether the caller stopped waiting for it.
struct PendingRefresh {
    // Guards the fields below, which the refresh thread and the waiting caller both touch. Shared
    // ownership keeps the whole struct alive until the later of the two is finished.
    std::mutex mutex;
    std::condition_variable settled;
    bool done = false;
    bool abandoned = false;
    std::optional<SupabaseAuthSession> session;
    std::exception_ptr failure;
};
}  // namespace

SupabaseRegistryDentalAuthorityAuth::SupabaseRegistryDentalAuthorityAuth(std::shared_ptr<SupabaseAuthClient> client,
                                                                         std::function<void()> invalidateStrict,
                                                                         std::chrono::milliseconds refreshLimit)
    : _client(std::move(client)), _invalidateStrict(std::move(invalidateStrict)), _refreshLimit(refreshLimit)
{
}

std::optional<QString> SupabaseRegistryDentalAuthorityAuth::correlationSessionId(const QString& token)
{
    if (token.isEmpty() || token.size() > 16'384)
        return std::nullopt;
    for (const QChar c : token)
        if (c.unicode() > 127)
            return std::nullopt;
    const QStringList parts = token.split(u'.');
    // split keeps empty parts, so "a..c" also counts three; the emptiness tests are what refuse
    // it.
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || parts[2].isEmpty())
        return std::nullopt;
    const QString& payload = parts[1];
    static const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9_-]+$"));
    if (payload.size() > 16'384 || payload.contains(u'=') || !alphabet.match(payload).hasMatch())
        return std::nullopt;
    const std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(payload, ByteCodecs::Padding::Unpadded);
    // 16,384 base64url characters carry 16,384 * 3 / 4 = 12,288 bytes, hence the bound. Encoding
    // again refuses a second spelling of the same bytes: "QR" would decode to the same single byte
    // as "QQ", but that byte encodes as "QQ".
    if (!bytes || bytes->size() > 12'288
        || ByteCodecs::base64UrlEncode(*bytes, ByteCodecs::Padding::Unpadded) != payload)
        return std::nullopt;
    try {
        const JsonObject claims = RegistryBoundedJson::decodeObject(*bytes, 12'288, 8, 4'096, 1'024);
        const QString* session = claims.value(QStringLiteral("session_id")).stringPtr();
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        // stringPtr is null when the claim is not a string, so the pointer is tested before the
        // pattern reads it. Upper-case hex digits do not match.
        if (!session || !uuid.match(*session).hasMatch())
            return std::nullopt;
        return *session;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<RegistryDentalAuthorityAuthSnapshot> SupabaseRegistryDentalAuthorityAuth::snapshot()
{
    if (!_client)
        return std::nullopt;
    try {
        return snapshotOf(_client->currentSession());
    } catch (...) {
        return std::nullopt;
    }
}

void SupabaseRegistryDentalAuthorityAuth::forceRefresh()
{
    if (!_client)
        throw RegistryGoogleSessionRequired();
    (void)requireGoogleRegistrySession(*_client);
    // The refresh runs on a thread of its own so that the wait ends at the limit, whatever the
    // exchange does (it may also queue behind another refresh of the client). One that outlives
    // the wait keeps running: whatever it then does to the session, the authority adopted
    // meanwhile is no longer trusted.
    const auto pending = std::make_shared<PendingRefresh>();
    // The thread captures copies of the client pointer, the callback and the shared state, and not
    // `this`, because it may still be running after this object is destroyed.
    std::thread([client = _client, invalidate = _invalidateStrict, pending] {
        std::optional<SupabaseAuthSession> session;
        std::exception_ptr failure;
        try {
            session = client->refreshSession();
        } catch (...) {
            failure = std::current_exception();
        }
        bool abandoned = false;
        {
            std::lock_guard lock(pending->mutex);
            pending->done = true;
            pending->session = std::move(session);
            pending->failure = failure;
            // Read under the same lock that sets `done`, so exactly one side handles the result.
            // With the default limit, a refresh ending after 5 s is seen by the waiter; one ending
            // after 25 s finds `abandoned` already true and invalidates.
            abandoned = pending->abandoned;
        }
        pending->settled.notify_all();
        if (abandoned && invalidate) {
            // An exception leaving a thread's function would end the whole process, so the
            // callback's failures stop here. The callback runs after the lock is released.
            try {
                invalidate();
            } catch (...) {
                // Nobody waits for this thread; the next refresh invalidates again.
            }
        }
    }).detach();
    SupabaseAuthSession refreshed;
    {
        std::unique_lock lock(pending->mutex);
        // The predicate covers a refresh that finished before the wait began, and spurious
        // wake-ups. It is tested once more at the limit, so a result that arrives just then is
        // still taken.
        if (!pending->settled.wait_for(lock, _refreshLimit, [&] { return pending->done; })) {
            pending->abandoned = true;
            throw RegistryCallTimeout();
        }
        // Rethrows the refresh thread's own exception on the caller's thread, so the caller sees
        // the type refreshSession threw.
        if (pending->failure)
            std::rethrow_exception(pending->failure);
        refreshed = *pending->session;
    }
    (void)requireGoogleRegistrySession(*_client);
    const std::optional<RegistryDentalAuthorityAuthSnapshot> fromRefresh = snapshotOf(refreshed);
    const std::optional<RegistryDentalAuthorityAuthSnapshot> current = snapshot();
    // The client's session may have changed while this call waited, for example through a sign-out
    // or another sign-in. snapshot() turns errors into an empty value, so those end in this
    // exception as well.
    if (!fromRefresh || !current || !fromRefresh->sameExact(*current))
        throw RegistrySessionInvalid(QStringLiteral("auth.refreshSession"));
}

int SupabaseRegistryDentalAuthorityAuth::subscribe(Listener listener)
{
    // unsubscribe ignores negative handles, so a caller may hand this -1 back without checking it.
    if (!_client)
        return -1;
    // Only the kind of event is passed on; the session that comes with it is dropped, and a
    // listener that needs it can call snapshot().
    return _client->subscribe([listener = std::move(listener)](SupabaseAuthClient::Event event,
                                                               const std::optional<SupabaseAuthSession>&) {
        switch (event) {
        case SupabaseAuthClient::Event::SignedIn: listener(Event::signedIn); break;
        case SupabaseAuthClient::Event::SignedOut: listener(Event::signedOut); break;
        case SupabaseAuthClient::Event::TokenRefreshed: listener(Event::tokenRefreshed); break;
        }
    });
}

void SupabaseRegistryDentalAuthorityAuth::unsubscribe(int handle)
{
    if (_client && handle >= 0)
        _client->unsubscribe(handle);
}
