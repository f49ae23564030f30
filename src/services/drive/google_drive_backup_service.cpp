/*
 * Stores application data in the appDataFolder space of Google Drive: upload, download, listing,
 * the change feed and deletion, addressed by logical names that are mapped to Drive names. A
 * public operation takes a lease number, readies the HTTP client for it, obtains a token and sends
 * through withBackoff, which retries and renews the token. _mutex guards the token, the client and
 * the refresh bookkeeping that concurrent calls share; one thread refreshes while the others wait.
 * Raising _requestGeneration makes running requests stop at their next check. Depending on the
 * operation, a failure comes back as a result value, an exception or text in lastError.
 */
#include "services/drive/google_drive_backup_service.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "runtime/format_error.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "runtime/text_utils.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/media_backup_locator.h"
#include "services/storage_path_manager.h"
#include "services/registry/bounded_byte_stream_exception.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/registry/registry_transport_failure.h"
#include "services/transport/clinical_transport_authorization.h"
#include "services/transport/clinical_transport_authorization_required.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <thread>

namespace {
constexpr int MaxRetries = 5;  // six sends in all
// Caps the replies to uploads and deletions. downloadById also uses it as a floor, so that an
// error body can be read even when the caller's own bound is smaller.
constexpr std::int64_t ErrorBodyBound = 65'536;
const QString FilesPath = QStringLiteral("/drive/v3/files");
// incompleteSearch is asked for because the lookups refuse a search that Drive did not finish;
// without the field they could not tell.
const QString LookupFields = QStringLiteral("nextPageToken,incompleteSearch,files(id,name)");
const QString ListFields = QStringLiteral("nextPageToken,incompleteSearch,files(id,name,modifiedTime,appProperties)");
// Serves both as the limit code handed to the HTTP client and as the error text of downloadById,
// so a body stopped in transit and one refused afterwards read the same.
const QString ExceedsBound = QStringLiteral("Drive download exceeds bound");

// HalvyraError carries its own QString message; any other exception has only what(), which is read
// as UTF-8.
QString describe(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const HalvyraError*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

// The catch blocks log this type name instead of the failure's text, so the debug log does not
// receive what the message says.
const char* typeOf(const std::exception& failure)
{
    if (const auto* error = dynamic_cast<const HalvyraError*>(&failure))
        return error->typeName();
    return "std::exception";
}

void log(const QString& line)
{
    HV_DEBUG("[GoogleDrive] ", line);
}

// The body as text in the charset the content type names (Latin-1 when it names none).
QString bodyText(const RegistryHttpResponse& response)
{
    // Lowercasing the header makes the search case-blind: a value such as application/json;
    // charset="UTF-8" yields "utf-8" once the quotes are gone. A charset other than UTF-8 falls
    // through to Latin-1, just like a missing one.
    const QByteArray type = response.header("content-type").toLower();
    const qsizetype at = type.indexOf("charset=");
    if (at >= 0) {
        QByteArray charset = type.mid(at + 8).trimmed();
        if (const qsizetype end = charset.indexOf(';'); end >= 0)
            charset.truncate(end);
        charset.replace('"', "");
        if (charset == "utf-8" || charset == "utf8")
            return QString::fromUtf8(response.body);
    }
    return QString::fromLatin1(response.body);
}

// Turns an answer into a JSON object or throws FormatError; the malformed text names the calling
// operation. The callers test the HTTP status first, so error bodies do not come through here.
JsonObject jsonBody(const RegistryHttpResponse& response, const QString& malformed)
{
    // An answer cut short (the connection closed before the declared length) is never read.
    const QByteArray declared = response.header("content-length");
    // Without a Content-Length header there is nothing to compare and the check is skipped. A
    // header that is not a number converts to 0 and so fails for any body that is not empty.
    if (!declared.isEmpty() && declared.toLongLong() != response.body.size())
        throw FormatError(QStringLiteral("Truncated Drive response"));
    // JsonReader takes bytes, so the text decoded from the declared charset is encoded again as
    // UTF-8 first.
    const JsonReader::Result parsed = JsonReader::read(bodyText(response).toUtf8());
    if (!parsed.ok() || !parsed.value.isObject())
        throw FormatError(malformed);
    return parsed.value.toObject();
}

// Strict test for a warning flag: only an absent key or a real false counts as "not set". For
// incompleteSearch, true, null and the string "false" all return true here, so an odd value stops
// the listing instead of passing as a finished search.
bool presentAndNotFalse(const JsonObject& object, const QString& key)
{
    const JsonValue* value = object.find(key);
    return value && !(value->isBool() && !value->toBool());
}

// Drive's q expressions put values between apostrophes, so one inside a value needs a backslash:
// a'b becomes a\'b. Unescaped, it would end the value early and change the query.
QString escape(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return escaped;
}
}  // namespace

GoogleDriveBackupService::GoogleDriveBackupService(ClinicalTransportAuthorization& lease, GoogleDriveAccessProvider& access,
                                                   const Clock& clock, DriveBackoffWaiter& waiter, Options options)
    : _lease(lease), _access(access), _clock(clock), _waiter(waiter), _options(std::move(options))
{
    // The request paths begin with a slash, so trailing slashes are cut from the origin; otherwise
    // the joined URL would hold a double one.
    _origin = TextUtils::trim(_options.apiOrigin);
    while (_origin.endsWith(QLatin1Char('/')))
        _origin.chop(1);
}

GoogleDriveBackupService::~GoogleDriveBackupService()
{
    // The client is moved out under the lock and closed after it is released, so close() never
    // runs while _mutex is held. cancelAuthorizedRequests and clientFor follow the same pattern.
    std::shared_ptr<RegistryHttpClient> client;
    {
        std::lock_guard lock(_mutex);
        client = std::move(_client);
    }
    if (client)
        client->close();
}

// --- state -------------------------------------------------------------------------------

std::optional<QString> GoogleDriveBackupService::lastBackoffReason() const
{
    // These getters return copies taken under the lock, because withBackoff writes the fields from
    // whichever thread is sending.
    std::lock_guard lock(_mutex);
    return _lastBackoffReason;
}

std::optional<Instant> GoogleDriveBackupService::lastBackoffAt() const
{
    std::lock_guard lock(_mutex);
    return _lastBackoffAt;
}

std::optional<QString> GoogleDriveBackupService::lastError() const
{
    std::lock_guard lock(_mutex);
    return _lastError;
}

void GoogleDriveBackupService::setLastError(std::optional<QString> text)
{
    std::lock_guard lock(_mutex);
    _lastError = std::move(text);
}

void GoogleDriveBackupService::clearLastError()
{
    setLastError(std::nullopt);
}

// Drops the token and its expiry together, as tokenValidLocked needs both. The access provider is
// not told; the next authenticate simply asks it for a credential again.
void GoogleDriveBackupService::clearCachedToken()
{
    std::lock_guard lock(_mutex);
    if (_token)
        _token->fill(QChar(0));
    _token.reset();
    _tokenExpiry.reset();
}

// Stops running requests and drops the client and the token. Requests that start later read the
// new generation and build a fresh client, so the service stays usable afterwards.
void GoogleDriveBackupService::cancelAuthorizedRequests()
{
    // Has to come before close(): a send that fails because its client was closed runs checks() in
    // its catch block, sees the new generation and throws. With the old generation still in place
    // it would count as a stalled send and be retried.
    _requestGeneration.fetch_add(1);
    std::shared_ptr<RegistryHttpClient> client;
    {
        // Taking the lock between the increment and notify_all also protects the waiters. A thread
        // that tested the old generation holds _mutex until it sleeps, so the notification cannot
        // slip in between its test and its sleep.
        std::lock_guard lock(_mutex);
        client = std::move(_client);
        _clientLease.reset();
    }
    _refreshEnded.notify_all();  // requests waiting for a refresh see the cancellation
    clearCachedToken();
    if (client)
        client->close();
}

// The caller must hold _mutex. The comparison is strict, so a token that expires exactly now is
// already invalid, as is one without a known expiry.
bool GoogleDriveBackupService::tokenValidLocked() const
{
    return _token && _tokenExpiry && _clock.now() < *_tokenExpiry;
}

bool GoogleDriveBackupService::hasValidToken() const
{
    std::lock_guard lock(_mutex);
    return tokenValidLocked();
}

// Needs no lock, since the generation is atomic. A request reads the number once at its start and
// passes it here after each step that may have taken time.
void GoogleDriveBackupService::ensureRequestsCurrent(std::uint64_t requestGeneration) const
{
    if (_requestGeneration.load() != requestGeneration)
        throw StateError(QStringLiteral("Google Drive requests were cancelled"));
}

// Held by the one request that fetches or refreshes the token; its end wakes the others.
class GoogleDriveBackupService::RefreshRole {
public:
    // Build this only after awaitRefreshTurn returned refresh or refreshNested, and directly after
    // it. From that return until the constructor has run, nothing else would reset _refreshing, so
    // an exception in the gap would leave the other requests waiting.
    RefreshRole(GoogleDriveBackupService& owner, std::uint64_t requestGeneration, RefreshTurn turn)
        : _owner(owner), _generation(requestGeneration), _nested(turn == RefreshTurn::refreshNested)
    {
    }
    // Runs on each way out of the scope, exceptions and early returns included. A refresh that
    // never called succeeded() is therefore recorded as failed, and the waiting requests are woken
    // in either case.
    ~RefreshRole()
    {
        if (!_nested)
            _owner.endRefresh(_succeeded, _generation);
    }
    RefreshRole(const RefreshRole&) = delete;
    RefreshRole& operator=(const RefreshRole&) = delete;
    void succeeded() { _succeeded = true; }

private:
    GoogleDriveBackupService& _owner;
    std::uint64_t _generation;
    bool _nested;  // a request made by the refresh itself, on its thread: the outer one ends it
    bool _succeeded = false;
};

GoogleDriveBackupService::RefreshTurn GoogleDriveBackupService::awaitRefreshTurn(std::uint64_t requestGeneration,
                                                                                 const std::optional<QString>& used,
                                                                                 std::uint64_t refreshesBeforeSend)
{
    // Decides what a request without a usable token does next. The caller passes the token it
    // sent, if any, and the value of _refreshesEnded from before its send; the two tell a refresh
    // that concerns this request from an older one.
    std::unique_lock lock(_mutex);
    if (_refreshing && _refresher == std::this_thread::get_id())
        return RefreshTurn::refreshNested;  // the refresh made a request itself: never wait for oneself
    if (_refreshing) {
        // The line is logged without the lock. A refresh may end in that moment, but nothing is
        // missed, because wait() tests the condition under the lock before it sleeps.
        lock.unlock();
        log(QStringLiteral("Waiting for the token refresh in flight."));
        lock.lock();
        _refreshEnded.wait(lock, [&] { return !_refreshing || _requestGeneration.load() != requestGeneration; });
    }
    if (_requestGeneration.load() != requestGeneration)
        throw StateError(QStringLiteral("Google Drive requests were cancelled"));
    // Being valid by the clock is not enough after a 401, because the rejected token may look
    // unexpired; it must also differ from the one that was sent. authenticate passes no token, so
    // there any valid one will do.
    if (tokenValidLocked() && _token != used)
        return RefreshTurn::tokenInstalled;  // another request installed a token meanwhile
    // Say the count was 3 at the send and is 4 now, with the last refresh failed: this request
    // gives up too instead of repeating the attempt. If the count is still 3, the failure is older
    // than the send and a new refresh is tried.
    if (_refreshesEnded != refreshesBeforeSend && _lastRefreshFailed)
        return RefreshTurn::refreshFailed;  // and one that began after this send could not
    // Set under the same lock as the tests above, so two threads cannot both take the refresh.
    _refreshing = true;
    _refresher = std::this_thread::get_id();
    return RefreshTurn::refresh;
}

void GoogleDriveBackupService::endRefresh(bool succeeded, std::uint64_t requestGeneration)
{
    {
        std::lock_guard lock(_mutex);
        // The result and the count change together with _refreshing under one lock, so a woken
        // request never sees a finished refresh with the previous outcome.
        _refreshing = false;
        _refresher = {};
        ++_refreshesEnded;
        // One stopped by a cancellation failed nobody who starts afterwards.
        _lastRefreshFailed = !succeeded && _requestGeneration.load() == requestGeneration;
    }
    _refreshEnded.notify_all();
}

// Makes sure a valid token is cached, or throws. It returns at once if there is one; otherwise it
// waits for a running refresh or fetches the credential itself. Calling it again is cheap, so
// downloadById does so even after downloadFile already has.
void GoogleDriveBackupService::authenticate(std::uint64_t lease)
{
    _lease.ensureCurrent(lease);
    const std::uint64_t generation = _requestGeneration.load();
    std::uint64_t refreshesBefore = 0;
    {
        std::lock_guard lock(_mutex);
        if (tokenValidLocked())
            return;
        // Read under the same lock as the validity test, so a refresh that ends after that test is
        // counted as a later one.
        refreshesBefore = _refreshesEnded;
    }
    const RefreshTurn turn = awaitRefreshTurn(generation, std::nullopt, refreshesBefore);
    if (turn == RefreshTurn::tokenInstalled) {
        // Waiting may have taken long, and the lease can have changed meanwhile; the token of
        // another request must not carry an outdated lease further.
        _lease.ensureCurrent(lease);
        return;
    }
    if (turn == RefreshTurn::refreshFailed)
        throw StateError(_access.lastError().value_or(QStringLiteral("Google Drive backup is not connected")));
    // From here on, leaving by an exception marks the refresh as failed; only the call after
    // fetchCredential turns it into a success.
    RefreshRole role(*this, generation, turn);
    fetchCredential(lease);
    role.succeeded();
}

// Copies the provider's current credential into the cache. It expects the caller to hold a
// RefreshRole, which keeps two threads from fetching at the same time.
void GoogleDriveBackupService::fetchCredential(std::uint64_t lease)
{
    _lease.ensureCurrent(lease);
    const std::uint64_t generation = _requestGeneration.load();
    // Called without _mutex, since the provider may take its time or send a request through this
    // service on the same thread; awaitRefreshTurn recognises that case by the thread ID.
    std::optional<GoogleDriveAccessProvider::Credential> credential = _access.currentAccessCredential();
    // Cancellation and lease are tested again because both can change during the provider call. If
    // either test throws, nothing has been stored.
    ensureRequestsCurrent(generation);
    _lease.ensureCurrent(lease);
    // An empty token counts as no credential. The provider's own explanation is preferred over the
    // general text.
    if (!credential || credential->accessToken.isEmpty())
        throw StateError(_access.lastError().value_or(QStringLiteral("Google Drive backup is not connected")));
    std::lock_guard lock(_mutex);
    if (_token)
        _token->fill(QChar(0));
    _token = credential->accessToken;
    _tokenExpiry = credential->expiresAtUtc;
    credential->accessToken.fill(QChar(0));
}

// Keeps one client per lease number: the same lease gets the existing client, a new lease replaces
// it. The shared_ptr keeps the client object alive for a send that still uses it after _client was
// replaced. The public operations call this first and ignore the result, so the client of an
// earlier lease is closed before they authenticate.
std::shared_ptr<RegistryHttpClient> GoogleDriveBackupService::clientFor(std::uint64_t lease)
{
    _lease.ensureCurrent(lease);
    std::shared_ptr<RegistryHttpClient> old;
    std::shared_ptr<RegistryHttpClient> current;
    {
        std::lock_guard lock(_mutex);
        if (_client && _clientLease == lease)
            return _client;
        old = std::move(_client);
        RegistryHttpClient::Options options;
        // A 64 MiB object on a slow line may take long; what ends a stalled send is the idle limit.
        options.budget = std::chrono::hours(2);
        options.idleTimeout = _options.idleTimeout;
        options.caCertificates = _options.caCertificates;
        options.extraCaCertificates = _options.extraCaCertificates;
        _client = std::make_shared<RegistryHttpClient>(options);
        _clientLease = lease;
        current = _client;
    }
    // Closed only after the new client is in place and the lock is free, so other threads can
    // fetch the new one meanwhile.
    if (old)
        old->close();
    return current;
}

// --- sending -------------------------------------------------------------------------------

RegistryHttpResponse GoogleDriveBackupService::sendOnce(std::uint64_t lease, const Request& request,
                                                        const std::optional<QString>& token)
{
    // Makes exactly one send and leaves judging the answer to withBackoff. The client is looked up
    // for each send, because a cancellation or a new lease between two attempts may have removed
    // the former one.
    const std::shared_ptr<RegistryHttpClient> client = clientFor(lease);
    RegistryHttpRequest http;
    http.method = request.method;
    QUrl url(_origin + request.path);
    if (!request.query.isEmpty()) {
        QUrlQuery query;
        // Keys and values are percent-encoded before QUrlQuery sees them, because it leaves a plus
        // sign as it is and servers commonly read that as a space. A value a+b thus travels as
        // a%2Bb.
        for (const auto& [key, value] : request.query)
            query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(key)),
                               QString::fromLatin1(QUrl::toPercentEncoding(value)));
        url.setQuery(query.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    http.url = url;
    // The token can be missing if another thread cleared the cache after authenticate. The request
    // still goes out with an empty credential, and a 401 answer then leads to the refresh in
    // withBackoff.
    QByteArray bearer = "Bearer " + (token ? token->toUtf8() : QByteArray());
    // Must remain the first header, since the wipe calls below reach it through headers.first().
    // The request's own headers are appended after it.
    http.headers.append({"Authorization", bearer});
    http.headers.append(request.headers);
    http.body = request.body;
    http.maxResponseBytes = request.maxBytes;
    http.limitCode = ExceedsBound.toUtf8();
    try {
        RegistryHttpResponse response = client->send(http);
        SecureBuffer::wipe(bearer);
        SecureBuffer::wipe(http.headers.first().second);
        return response;
    } catch (...) {
        SecureBuffer::wipe(bearer);
        SecureBuffer::wipe(http.headers.first().second);
        throw;
    }
}

// Status 429 is always a rate limit. Drive also reports limits as 403, which is ambiguous, so
// there the body decides: one listed reason such as userRateLimitExceeded is enough for true. A
// 403 with other reasons or an unreadable body gives false and is treated as a refusal.
bool GoogleDriveBackupService::isRetryableRateLimit(const RegistryHttpResponse& response)
{
    if (response.status == 429)
        return true;
    if (response.status != 403)
        return false;
    for (const QString& reason : googleErrorReasons(response.body))
        if (reason == QLatin1String("rateLimitExceeded") || reason == QLatin1String("userRateLimitExceeded")
            || reason == QLatin1String("sharingRateLimitExceeded"))
            return true;
    return false;
}

// Sends until there is an answer worth returning, and returns the last response even if it is an
// error, so callers must test the status. It throws on cancellation, on a lost lease, or when the
// last attempt ends in a timeout or transport failure.
RegistryHttpResponse GoogleDriveBackupService::withBackoff(std::uint64_t lease, const Request& request)
{
    const std::uint64_t generation = _requestGeneration.load();
    // Run before each send and after its end, whether with an answer or a caught failure, so a
    // request whose lease has ended neither goes out again nor hands its answer on.
    auto checks = [&] {
        ensureRequestsCurrent(generation);
        _lease.ensureCurrent(lease);
    };
    // Token refreshes, rate limits and server errors share this one counter. Two 401 answers
    // followed by server errors therefore leave four sends, not a fresh allowance.
    for (int attempt = 0;; ++attempt) {
        checks();
        std::optional<QString> used;
        std::uint64_t refreshesBeforeSend = 0;
        {
            // Token and refresh count are read under one lock so that they describe the same
            // moment; after a 401, awaitRefreshTurn compares both with the state at that time.
            std::lock_guard lock(_mutex);
            used = _token;
            refreshesBeforeSend = _refreshesEnded;
        }
        RegistryHttpResponse response;
        try {
            response = sendOnce(lease, request, used);
        } catch (const RegistryCallTimeout&) {
            // Comes before the retry decision, because a send that broke off due to a cancellation
            // should end as cancelled and not be repeated.
            checks();
            if (attempt >= MaxRetries)
                throw;
            response.status = 0;  // a stalled send counts as a server error
        } catch (const RegistryTransportFailure&) {
            checks();
            if (attempt >= MaxRetries)
                throw;
            response.status = 0;
        }
        checks();
        const int status = response.status;
        if (status >= 200 && status <= 299)
            return response;
        if (status == 401) {
            if (attempt >= MaxRetries)
                return response;
            // A refresh in flight is awaited, never repeated: its token is sent again at once.
            const RefreshTurn turn = awaitRefreshTurn(generation, used, refreshesBeforeSend);
            // Another request has already replaced the token, so this one is sent again without a
            // pause. It still uses up one attempt.
            if (turn == RefreshTurn::tokenInstalled)
                continue;
            if (turn == RefreshTurn::refreshFailed) {
                setLastError(_access.lastError().value_or(QStringLiteral("Google Drive token refresh failed")));
                return response;
            }
            RefreshRole role(*this, generation, turn);
            log(QStringLiteral("401 — refreshing access token"));
            // The server refused this token although it may be unexpired by the clock. Left in the
            // cache, it would pass tokenValidLocked and be used again.
            clearCachedToken();
            try {
                // The provider gets the exact token that was refused; with no token sent there is
                // nothing to report.
                if (used)
                    _access.clearInvalidAccessToken(*used);
                if (!_access.ensureAccessToken(false, true)) {
                    setLastError(_access.lastError().value_or(QStringLiteral("Google Drive token refresh failed")));
                    // Returning without role.succeeded() marks the refresh as failed, so requests
                    // that waited for it stop as well. The caller gets the original 401 answer.
                    return response;
                }
                fetchCredential(lease);
            } catch (const std::exception& failure) {
                // Exceptions from the provider or from fetchCredential end here: the caller sees
                // the 401 answer instead, and the reason is kept in lastError.
                setLastError(QStringLiteral("Google Drive token refresh failed: ") + describe(failure));
                log(QStringLiteral("Token refresh failed (%1).").arg(QLatin1String(typeOf(failure))));
                return response;
            }
            role.succeeded();
            // Leaving the block destroys the role, which wakes the waiting requests before this
            // one sends again with the new token.
            continue;
        }
        if (isRetryableRateLimit(response)) {
            if (attempt >= MaxRetries)
                return response;
            // An injected jitter is held to 0 to 999 ms, so it adds less than a second to the
            // wait. Random extra time keeps clients that were limited together from returning
            // together.
            const int jitter = _options.jitter ? std::clamp(_options.jitter(), 0, 999) : int(SecureRandom::uniform(1000));
            // The wait doubles with each attempt: attempt 0 gives 1000 ms plus jitter, attempt 3
            // with a jitter of 250 gives 8000 + 250 = 8250 ms. The shift is done in 64 bits.
            const std::int64_t delay = std::min<std::int64_t>((std::int64_t(1000) << attempt) + jitter, 64'000);
            {
                std::lock_guard lock(_mutex);
                // Recorded before the wait starts, so lastBackoffReason and lastBackoffAt already
                // describe a pause that is still running.
                _lastBackoffReason = QStringLiteral("HTTP %1").arg(status);
                _lastBackoffAt = _clock.now();
            }
            _backingOff.store(true);
            log(QStringLiteral("%1 — backing off %2ms (attempt %3)").arg(status).arg(delay).arg(attempt));
            _waiter.wait(std::chrono::milliseconds(delay));
            _backingOff.store(false);
            _lease.ensureCurrent(lease);
            // The token may have expired during the wait; renewing it here saves a send that would
            // only bring a 401.
            authenticate(lease);
            continue;
        }
        // A 403 that is no rate limit is a refusal, which repeating would not change, so it goes
        // back at once.
        if (status == 403) {
            setLastError(QStringLiteral("HTTP 403: Drive request rejected"));
            log(QStringLiteral("Non-retryable API error: 403."));
            return response;
        }
        if (status >= 500 || status == 0) {
            if (attempt >= MaxRetries)
                return response;
            // Attempts 0 to 4 wait 1, 2, 4, 8 and 16 seconds, 31 in all, without jitter. Timeouts
            // and transport failures arrive here as status 0.
            const std::int64_t delay = std::min<std::int64_t>(std::int64_t(1000) << attempt, 32'000);
            log(QStringLiteral("%1 server error — retry in %2ms").arg(status).arg(delay));
            _waiter.wait(std::chrono::milliseconds(delay));
            _lease.ensureCurrent(lease);
            continue;
        }
        // What remains, such as 400 or 404, is final on the first answer; the caller decides what
        // it means.
        return response;
    }
}

// --- error bodies ----------------------------------------------------------------------------

QStringList GoogleDriveBackupService::googleErrorReasons(const QByteArray& body)
{
    // Returns an empty list for a body that is not a JSON object or has no error object, so
    // isRetryableRateLimit then sees no reason to retry.
    const JsonReader::Result parsed = JsonReader::read(body);
    if (!parsed.ok() || !parsed.value.isObject())
        return {};
    const JsonObject* error = parsed.value.toObject().value(QStringLiteral("error")).objectPtr();
    if (!error)
        return {};
    QStringList reasons;
    // If there is an errors array, only its reasons count, even when it yields none. The status
    // text is a fallback for error objects without that array.
    if (const JsonArray* errors = error->value(QStringLiteral("errors")).arrayPtr()) {
        for (const JsonValue& item : *errors) {
            const QString reason = item.toObject().value(QStringLiteral("reason")).toString();
            if (item.isObject() && !reason.isEmpty())
                reasons.append(reason);
        }
        return reasons;
    }
    const QString status = error->value(QStringLiteral("status")).toString();
    if (!status.isEmpty())
        reasons.append(status);
    return reasons;
}

QString GoogleDriveBackupService::googleErrorText(const QByteArray& body)
{
    // Builds a short text for people. An error with message "Not Found", status "NOT_FOUND" and
    // first reason "notFound" becomes "Not Found / NOT_FOUND / notFound"; missing parts are left
    // out.
    const JsonReader::Result parsed = JsonReader::read(body);
    if (parsed.ok() && parsed.value.isObject()) {
        if (const JsonObject* error = parsed.value.toObject().value(QStringLiteral("error")).objectPtr()) {
            QStringList parts;
            const QString message = error->value(QStringLiteral("message")).toString();
            const QString status = error->value(QStringLiteral("status")).toString();
            if (!message.isEmpty())
                parts.append(message);
            if (!status.isEmpty())
                parts.append(status);
            if (const JsonArray* errors = error->value(QStringLiteral("errors")).arrayPtr();
                errors && !errors->isEmpty() && errors->at(0).isObject()) {
                const QString reason = errors->at(0).toObject().value(QStringLiteral("reason")).toString();
                if (!reason.isEmpty())
                    parts.append(reason);
            }
            return parts.join(QStringLiteral(" / "));
        }
    }
    // For bodies without a JSON error object, such as an HTML page: runs of whitespace become one
    // space, and the text is cut to 220 characters plus three dots so that lastError stays short.
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const QString text = QString::fromUtf8(body).replace(whitespace, QStringLiteral(" ")).trimmed();
    if (text.isEmpty())
        return QStringLiteral("Google Drive request failed");
    if (text.size() > 220)
        return text.left(220) + QStringLiteral("...");
    return text;
}

QString GoogleDriveBackupService::httpErrorText(const RegistryHttpResponse& response)
{
    return QStringLiteral("HTTP %1: ").arg(response.status) + googleErrorText(response.body);
}

QString GoogleDriveBackupService::escapeQuery(const QString& text)
{
    return escape(text);
}

// --- lookups -------------------------------------------------------------------------------

std::optional<QString> GoogleDriveBackupService::findFileId(std::uint64_t lease, const QString& driveName)
{
    // Looks for the first file with this name that is not in the trash. nullopt means Drive
    // finished the search without a match; everything doubtful throws, because uploadFile takes
    // nullopt as permission to create a new file. The set holds the page tokens already followed.
    QSet<QString> seen;
    QString pageToken;
    // Drive may return an empty page together with a token for the next one, so an empty list
    // alone does not end the search.
    for (;;) {
        Request request;
        request.path = FilesPath;
        request.query = {{QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
                         {QStringLiteral("fields"), LookupFields},
                         {QStringLiteral("pageSize"), QStringLiteral("1")},
                         {QStringLiteral("q"), QStringLiteral("name = '") + escapeQuery(driveName) + QStringLiteral("' and trashed = false")}};
        if (!pageToken.isEmpty())
            request.query.append({QStringLiteral("pageToken"), pageToken});
        const RegistryHttpResponse response = withBackoff(lease, request);
        if (response.status != 200) {
            setLastError(httpErrorText(response));
            throw StateError(QStringLiteral("Drive file lookup failed (HTTP %1)").arg(response.status));
        }
        const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive lookup response"));
        if (presentAndNotFalse(body, QStringLiteral("incompleteSearch")))
            throw FormatError(QStringLiteral("Incomplete Drive file lookup"));
        const JsonArray* files = body.value(QStringLiteral("files")).arrayPtr();
        if (files && !files->isEmpty()) {
            const QString* id = files->at(0).toObject().value(QStringLiteral("id")).stringPtr();
            // The ID becomes part of a URL path in later requests, so a blank one or one with
            // surrounding spaces is refused instead of trimmed.
            if (!id || TextUtils::trim(*id).isEmpty() || TextUtils::trim(*id) != *id)
                throw FormatError(QStringLiteral("Drive file lookup returned an invalid ID"));
            return *id;
        }
        const JsonValue* next = body.find(QStringLiteral("nextPageToken"));
        if (next && !next->isString())
            throw FormatError(QStringLiteral("Malformed Drive lookup page token"));
        const QString token = next ? next->toString() : QString();
        if (token.isEmpty())
            return std::nullopt;
        // A token seen before would lead through the same pages again without end.
        if (seen.contains(token))
            throw FormatError(QStringLiteral("Repeated Drive lookup page token"));
        seen.insert(token);
        pageToken = token;
    }
}

QStringList GoogleDriveBackupService::findAllExactFileIds(std::uint64_t lease, const QString& driveName)
{
    // Collects the ID of each file that bears this name, since Drive allows several files with one
    // name. Unlike findFileId it does not filter out trashed files, and it reads every page before
    // returning, so nothing is deleted on the basis of a partial list.
    QStringList ids;
    QSet<QString> seen;
    QString pageToken;
    for (;;) {
        Request request;
        request.path = FilesPath;
        request.query = {{QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
                         {QStringLiteral("fields"), LookupFields},
                         {QStringLiteral("pageSize"), QStringLiteral("1000")},
                         {QStringLiteral("q"), QStringLiteral("name = '") + escapeQuery(driveName) + QStringLiteral("'")}};
        if (!pageToken.isEmpty())
            request.query.append({QStringLiteral("pageToken"), pageToken});
        const RegistryHttpResponse response = withBackoff(lease, request);
        // Carries the outcome instead of a text: the delete methods catch DeleteFailure and return
        // the outcome it holds.
        if (response.status != 200)
            throw DeleteFailure{deleteOutcomeFor(response)};
        const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive list response"));
        if (presentAndNotFalse(body, QStringLiteral("incompleteSearch")))
            throw FormatError(QStringLiteral("Incomplete Drive deletion lookup"));
        const JsonValue& files = body.value(QStringLiteral("files"));
        // An absent list is an error here and not an empty result, as an empty result would make
        // the delete methods report the file as gone.
        if (!files.isArray())
            throw FormatError(QStringLiteral("Malformed Drive file list"));
        for (const JsonValue& row : files.toArray()) {
            if (!row.isObject())
                throw FormatError(QStringLiteral("Malformed Drive file row"));
            const QString* id = row.toObject().value(QStringLiteral("id")).stringPtr();
            const QString* name = row.toObject().value(QStringLiteral("name")).stringPtr();
            // Drive was already asked for the exact name, but the IDs are going to be deleted. The
            // name is therefore compared again, with case, and one foreign row stops the whole
            // lookup.
            if (!id || TextUtils::trim(*id).isEmpty() || !name || *name != driveName)
                throw FormatError(QStringLiteral("Untrusted Drive file row"));
            if (!ids.contains(*id))
                ids.append(*id);
        }
        const JsonValue* next = body.find(QStringLiteral("nextPageToken"));
        // Only an absent token ends the list. An empty, repeated or non-text token is an error,
        // because further copies might remain unread.
        if (!next)
            return ids;
        if (!next->isString() || next->toString().isEmpty() || seen.contains(next->toString()))
            throw FormatError(QStringLiteral("Malformed Drive page token"));
        seen.insert(next->toString());
        pageToken = next->toString();
    }
}

// --- upload ----------------------------------------------------------------------------------

bool GoogleDriveBackupService::uploadFile(const QString& logicalName, const QByteArray& bytes, const Properties& appProperties)
{
    // Writes the bytes under the logical name, replacing the content of a file that already
    // exists. Failures are reported as false with the reason in lastError; std::exception types do
    // not leave the method.
    clearLastError();
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        const QString driveName = DriveObjectNames::driveNameForLogical(logicalName);
        const std::optional<QString> existing = findFileId(lease, driveName);
        const Properties properties = DriveObjectNames::safeAppProperties(logicalName, appProperties);
        JsonObject propertyObject;
        for (const auto& [key, value] : properties)
            propertyObject.insert(key, value);
        JsonObject metadata{{QStringLiteral("name"), driveName}};
        // The parent folder may only be given when a file is created; Drive does not accept the
        // parents field in the body of an update.
        if (!existing)
            metadata.insert(QStringLiteral("parents"), JsonArray{QStringLiteral("appDataFolder")});
        metadata.insert(QStringLiteral("appProperties"), propertyObject);
        const QByteArray boundary = "tovel_" + QByteArray::number(_clock.now().micros()) + "_" + QByteArray::number(bytes.size());
        Request request;
        // With a known ID the existing file is updated in place and keeps its ID; otherwise a new
        // one is created.
        request.method = existing ? "PATCH" : "POST";
        request.path = existing ? QStringLiteral("/upload/drive/v3/files/") + *existing : QStringLiteral("/upload/drive/v3/files");
        request.query = {{QStringLiteral("uploadType"), QStringLiteral("multipart")}, {QStringLiteral("fields"), QStringLiteral("id,name")}};
        request.headers.append({"Content-Type", "multipart/related; boundary=" + boundary});
        const QByteArray json = JsonWriter::write(metadata);
        QByteArray& body = request.body;
        // Reserves once to avoid copying a large body while it grows. The boundary occurs three
        // times, and the fixed text around it takes 107 bytes, which fits in the 160.
        body.reserve(bytes.size() + json.size() + 3 * boundary.size() + 160);
        // The multipart format fixes these line ends: the empty line separates a part's headers
        // from its content, and the CRLF before a boundary belongs to the boundary. The payload
        // bytes thus arrive without additions.
        body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
        body += json;
        body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += bytes;
        body += "\r\n--" + boundary + "--";
        request.maxBytes = ErrorBodyBound;
        const RegistryHttpResponse response = withBackoff(lease, request);
        if (response.status >= 200 && response.status <= 299) {
            log(QStringLiteral("Uploaded %1 bytes.").arg(bytes.size()));
            return true;
        }
        setLastError(httpErrorText(response));
        log(QStringLiteral("Upload failed: %1.").arg(response.status));
        return false;
    } catch (const std::exception& failure) {
        setLastError(describe(failure));
        log(QStringLiteral("Upload failed (%1").arg(QLatin1String(typeOf(failure))));
        return false;
    }
}

// --- download --------------------------------------------------------------------------------

std::optional<QByteArray> GoogleDriveBackupService::downloadById(std::uint64_t lease, const QString& rawId,
                                                                 std::optional<std::int64_t> maximumBytes, bool throwOnFailure)
{
    // Checked before anything is sent: a bound must lie between 1 and MaxDownloadBound, and having
    // none is allowed.
    if (maximumBytes && (*maximumBytes < 1 || *maximumBytes > MaxDownloadBound))
        throw FormatError(QStringLiteral("Invalid Drive download bound"));
    authenticate(lease);
    const QString id = TextUtils::trim(rawId);
    // A blank ID would turn the path into that of the file collection, so it counts as not found.
    if (id.isEmpty())
        return std::nullopt;
    Request request;
    request.path = FilesPath + QLatin1Char('/') + id;
    request.query = {{QStringLiteral("alt"), QStringLiteral("media")}};
    // Without a bound the object is still held to the largest a download may be.
    request.maxBytes = std::max(maximumBytes.value_or(MaxDownloadBound), ErrorBodyBound);
    RegistryHttpResponse response;
    try {
        response = withBackoff(lease, request);
    } catch (const BoundedByteStreamException&) {
        throw FormatError(ExceedsBound);
    }
    _lease.ensureCurrent(lease);
    if (response.status == 200) {
        // The HTTP client's limit is never below 65,536 bytes, so small bounds are enforced here.
        // With a bound of 100, a body of 300 bytes passes the client and is refused at this point.
        if (maximumBytes && response.body.size() > *maximumBytes) {
            SecureBuffer::wipe(response.body);
            throw FormatError(ExceedsBound);
        }
        const QByteArray declared = response.header("content-length");
        // A connection that closed early can leave a 200 answer with too few bytes; this keeps a
        // shortened backup from being returned as whole.
        if (!declared.isEmpty() && declared.toLongLong() != response.body.size()) {
            SecureBuffer::wipe(response.body);
            throw FormatError(QStringLiteral("Truncated Drive download"));
        }
        log(QStringLiteral("Recovery download succeeded."));
        return std::move(response.body);
    }
    setLastError(httpErrorText(response));
    log(QStringLiteral("Download failed: %1").arg(response.status));
    // A 404 is an answer and not a failure, so it gives nullopt even for callers that ask for
    // exceptions.
    if (throwOnFailure && response.status != 404)
        throw StateError(QStringLiteral("Drive media download failed (HTTP %1)").arg(response.status));
    return std::nullopt;
}

// Finds the file by name and loads it. Without throwOnFailure, nullopt stands for both "not there"
// and "failed"; with it, nullopt means that the file is missing and failures are thrown.
std::optional<QByteArray> GoogleDriveBackupService::downloadFile(const QString& logicalName,
                                                                 std::optional<std::int64_t> maximumBytes, bool throwOnFailure)
{
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        const std::optional<QString> id = findFileId(lease, DriveObjectNames::driveNameForLogical(logicalName));
        if (!id)
            return std::nullopt;
        return downloadById(lease, *id, maximumBytes, throwOnFailure);
    } catch (const std::exception& failure) {
        log(QStringLiteral("Download failed (%1").arg(QLatin1String(typeOf(failure))));
        if (throwOnFailure)
            throw;
        return std::nullopt;
    }
}

// Skips the lookup by name. It never asks for exceptions, so a missing file and a failed download
// both give nullopt.
std::optional<QByteArray> GoogleDriveBackupService::downloadFileById(const QString& id, std::optional<std::int64_t> maximumBytes)
{
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        return downloadById(lease, id, maximumBytes, false);
    } catch (const std::exception& failure) {
        setLastError(describe(failure));
        log(QStringLiteral("Download failed (%1").arg(QLatin1String(typeOf(failure))));
        return std::nullopt;
    }
}

// --- listing ---------------------------------------------------------------------------------

QList<GoogleDriveAppDataFile> GoogleDriveBackupService::listFiles(
    const Properties& filter, int pageSize, bool includeTrashed,
    const std::function<void(const QList<GoogleDriveAppDataFile>&)>* visitor)
{
    // Shared by listAppDataFiles, which collects the files, and visitAppDataFiles, which handles
    // them page by page. Failures are noted in lastError and thrown on, so a partial list is never
    // returned.
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        QStringList clauses;
        if (!includeTrashed)
            clauses.append(QStringLiteral("trashed = false"));
        // Each filter pair adds a condition that must hold as well. With kind = x and no trashed
        // files, q reads: trashed = false and appProperties has { key='kind' and value='x' }.
        for (const auto& [key, value] : filter)
            clauses.append(QStringLiteral("appProperties has { key='") + escapeQuery(key) + QStringLiteral("' and value='")
                           + escapeQuery(value) + QStringLiteral("' }"));
        const QString q = clauses.join(QStringLiteral(" and "));
        // Drive accepts page sizes from 1 to 1000, so a request for 0 becomes 1 and one for 5000
        // becomes 1000.
        const QString size = QString::number(std::clamp(pageSize, 1, 1000));
        QList<GoogleDriveAppDataFile> result;
        QSet<QString> seen;
        QString pageToken;
        for (;;) {
            Request request;
            request.path = FilesPath;
            request.query = {{QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
                             {QStringLiteral("fields"), ListFields},
                             {QStringLiteral("pageSize"), size},
                             {QStringLiteral("q"), q}};
            if (!pageToken.isEmpty())
                request.query.append({QStringLiteral("pageToken"), pageToken});
            const RegistryHttpResponse response = withBackoff(lease, request);
            if (response.status != 200) {
                setLastError(httpErrorText(response));
                throw StateError(QStringLiteral("Drive listing failed (HTTP %1)").arg(response.status));
            }
            const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive list response"));
            if (presentAndNotFalse(body, QStringLiteral("incompleteSearch")))
                throw FormatError(QStringLiteral("Incomplete Drive listing"));
            QList<GoogleDriveAppDataFile> page;
            for (const JsonValue& row : body.value(QStringLiteral("files")).toArray()) {
                if (!row.isObject())
                    throw FormatError(QStringLiteral("Malformed Drive file row"));
                page.append(GoogleDriveAppDataFile::fromJson(row.toObject()));
            }
            const JsonValue* next = body.find(QStringLiteral("nextPageToken"));
            if (next && !next->isString())
                throw FormatError(QStringLiteral("Malformed Drive page token"));
            const QString token = next ? next->toString() : QString();
            // Tested before the page is handed over, so a visitor does not receive a page whose
            // follow-up token leads in a circle.
            if (!token.isEmpty() && seen.contains(token))
                throw FormatError(QStringLiteral("Repeated Drive page token"));
            if (visitor) {
                // The visitor is foreign code that may run long. The lease is tested before it, so
                // no page is delivered under an outdated lease, and after it, before the next page
                // is requested. Pages delivered before a failure stay delivered.
                _lease.ensureCurrent(lease);
                (*visitor)(page);
                _lease.ensureCurrent(lease);
            } else {
                // Only filled without a visitor; with one, the returned list stays empty and large
                // listings are not held in memory.
                result.append(page);
            }
            if (token.isEmpty())
                return result;
            seen.insert(token);
            pageToken = token;
        }
    } catch (const std::exception& failure) {
        setLastError(describe(failure));
        log(QStringLiteral("List failed (%1").arg(QLatin1String(typeOf(failure))));
        throw;
    }
}

QList<GoogleDriveAppDataFile> GoogleDriveBackupService::listAppDataFiles(const Properties& filter, int pageSize)
{
    return listFiles(filter, pageSize, false, nullptr);
}

// Includes trashed files, unlike listAppDataFiles. The list returned by listFiles is empty in this
// mode and ignored; its exceptions reach the caller.
void GoogleDriveBackupService::visitAppDataFiles(const Properties& filter,
                                                 const std::function<void(const QList<GoogleDriveAppDataFile>&)>& visitor)
{
    listFiles(filter, 100, true, &visitor);
}

GoogleDriveMediaLocatorListResult GoogleDriveBackupService::listMediaBackupLocators()
{
    // Lists the logical names of stored media. No q is sent: the names are decoded and selected
    // here, and names that do not decode are passed over as files of another kind.
    try {
        const std::uint64_t lease = _lease.requireCurrent();
        clientFor(lease);
        authenticate(lease);
        GoogleDriveMediaLocatorListResult result;
        QSet<QString> names;
        QSet<QString> seen;
        QString pageToken;
        for (;;) {
            Request request;
            request.path = FilesPath;
            request.query = {{QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
                             {QStringLiteral("fields"), QStringLiteral("nextPageToken,incompleteSearch,files(name,trashed)")},
                             {QStringLiteral("pageSize"), QStringLiteral("1000")}};
            if (!pageToken.isEmpty())
                request.query.append({QStringLiteral("pageToken"), pageToken});
            const RegistryHttpResponse response = withBackoff(lease, request);
            if (response.status != 200)
                throw StateError(QStringLiteral("Drive media listing failed (HTTP %1)").arg(response.status));
            const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive media listing"));
            const JsonValue* files = body.find(QStringLiteral("files"));
            if (!files || !files->isArray())
                throw FormatError(QStringLiteral("Malformed Drive media listing"));
            if (presentAndNotFalse(body, QStringLiteral("incompleteSearch")))
                throw FormatError(QStringLiteral("Incomplete Drive media listing"));
            for (const JsonValue& row : files->toArray()) {
                const QString* name = row.isObject() ? row.toObject().value(QStringLiteral("name")).stringPtr() : nullptr;
                if (!name)
                    throw FormatError(QStringLiteral("Malformed Drive media row"));
                const std::optional<QString> logical = logicalNameFromDriveName(*name);
                if (!logical)
                    continue;
                // A name stored once more under the Drive naming is tested by its inner name.
                const QString tested = logicalNameFromDriveName(*logical).value_or(*logical);
                // The prefix is tested on the inner name if there are two layers, but the name
                // recorded is the outer logical one, because that is the name the file is stored
                // under. The set keeps several files with one name from producing duplicates.
                if (tested.startsWith(QLatin1String("encrypted_media/")) && !names.contains(*logical)) {
                    names.insert(*logical);
                    result.names.append(*logical);
                }
            }
            const JsonValue* next = body.find(QStringLiteral("nextPageToken"));
            // The only place where complete is set, so names from an unfinished run cannot pass
            // for the full set. A null token ends the list here as well as an absent one.
            if (!next || next->isNull()) {
                result.complete = true;
                return result;
            }
            if (!next->isString() || next->toString().isEmpty() || seen.contains(next->toString()))
                throw FormatError(QStringLiteral("Malformed Drive media page token"));
            seen.insert(next->toString());
            pageToken = next->toString();
        }
    } catch (const std::exception& failure) {
        setLastError(QStringLiteral("Google Drive media listing failed"));
        log(QStringLiteral("Media listing failed (%1)").arg(QLatin1String(typeOf(failure))));
        // Names collected before the failure are dropped and a fresh result is returned.
        return GoogleDriveMediaLocatorListResult{};
    }
}

// --- changes ---------------------------------------------------------------------------------

QList<QPair<QString, QString>> GoogleDriveBackupService::changesQueryParameters(const QString& pageToken)
{
    // listChanges calls this once per page with that page's token. includeRemoved makes Drive
    // report removals too; listChanges passes over those rows.
    return {{QStringLiteral("spaces"), QStringLiteral("appDataFolder")},
            {QStringLiteral("fields"),
             QStringLiteral("nextPageToken,newStartPageToken,changes(fileId,removed,file(id,name,modifiedTime,appProperties,trashed))")},
            {QStringLiteral("pageSize"), QStringLiteral("100")},
            {QStringLiteral("pageToken"), pageToken},
            {QStringLiteral("includeRemoved"), QStringLiteral("true")}};
}

// Reads the changes since startToken up to the end of the feed. A caller may store
// newStartPageToken for its next run only from a result that reached the end; after a failure the
// field keeps its default.
GoogleDriveChangesResult GoogleDriveBackupService::listChanges(const Properties& filter, const QString& startToken)
{
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        GoogleDriveChangesResult result;
        // The start token counts as seen, so a feed that points back to its beginning is refused
        // too.
        QSet<QString> seen{startToken};
        QString token = startToken;
        for (;;) {
            Request request;
            request.path = QStringLiteral("/drive/v3/changes");
            request.query = changesQueryParameters(token);
            const RegistryHttpResponse response = withBackoff(lease, request);
            if (response.status != 200) {
                setLastError(httpErrorText(response));
                log(QStringLiteral("listChanges failed: %1").arg(response.status));
                // With these statuses the saved token is treated as no longer usable, and the
                // result says so instead of returning the files read so far; continuing from that
                // token would fail again.
                if (response.status == 404 || response.status == 410) {
                    GoogleDriveChangesResult invalid;
                    invalid.pageTokenInvalid = true;
                    return invalid;
                }
                // For other errors the files found so far are returned, but neither the media
                // lists nor a new start token.
                GoogleDriveChangesResult partial;
                partial.files = result.files;
                return partial;
            }
            const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive changes response"));
            const JsonValue& changes = body.value(QStringLiteral("changes"));
            if (!changes.isArray())
                throw FormatError(QStringLiteral("Malformed Drive changes response"));
            for (const JsonValue& change : changes.toArray()) {
                if (!change.isObject())
                    throw FormatError(QStringLiteral("Malformed Drive change row"));
                const JsonObject& row = change.toObject();
                const JsonObject* file = row.value(QStringLiteral("file")).objectPtr();
                // A removed file has no metadata to match against, so the row is skipped.
                if (row.value(QStringLiteral("deleted")).toBool() || row.value(QStringLiteral("removed")).toBool() || !file)
                    continue;
                const GoogleDriveAppDataFile entry = GoogleDriveAppDataFile::fromJson(*file);
                // The two media lists are filled before the trash and filter tests below, so they
                // also contain trashed files and files that the filter excludes.
                if (entry.property(QStringLiteral("kind")) == QLatin1String("drive_media_descriptor_v1"))
                    result.mediaDescriptorFiles.append(entry);
                if (const std::optional<QString> logical = DriveObjectNames::logicalNameFromDriveName(entry.name)) {
                    const std::optional<QString> inner = DriveObjectNames::logicalNameFromDriveName(*logical);
                    if (logical->startsWith(QLatin1String("encrypted_media/"))
                        || (inner && inner->startsWith(QLatin1String("encrypted_media/"))))
                        result.mediaNames.append(*logical);
                }
                // Every filter pair has to match; an empty filter accepts each file that is not in
                // the trash.
                bool matches = !file->value(QStringLiteral("trashed")).toBool();
                for (const auto& [key, value] : filter)
                    matches = matches && entry.property(key) == value;
                if (matches)
                    result.files.append(entry);
            }
            const JsonValue* next = body.find(QStringLiteral("nextPageToken"));
            // An absent nextPageToken marks the last page, which must then bring the token for the
            // next run. Without it the changes could not be followed further, so the whole call
            // fails.
            if (!next) {
                const QString* fresh = body.value(QStringLiteral("newStartPageToken")).stringPtr();
                if (!fresh || fresh->isEmpty())
                    throw FormatError(QStringLiteral("Missing Drive terminal page token"));
                result.newStartPageToken = *fresh;
                return result;
            }
            if (!next->isString() || next->toString().isEmpty() || seen.contains(next->toString()))
                throw FormatError(QStringLiteral("Malformed Drive changes page token"));
            seen.insert(next->toString());
            token = next->toString();
        }
    } catch (const std::exception& failure) {
        setLastError(describe(failure));
        log(QStringLiteral("listChanges failed (%1").arg(QLatin1String(typeOf(failure))));
        // Unlike the HTTP error path above, an exception drops the files already read.
        return GoogleDriveChangesResult{};
    }
}

// Fetches the token from which listChanges can begin. An answer without the field gives nullopt.
std::optional<QString> GoogleDriveBackupService::getStartPageToken()
{
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        Request request;
        request.path = QStringLiteral("/drive/v3/changes/startPageToken");
        const RegistryHttpResponse response = withBackoff(lease, request);
        if (response.status != 200) {
            setLastError(httpErrorText(response));
            log(QStringLiteral("getStartPageToken failed: %1").arg(response.status));
            return std::nullopt;
        }
        const JsonObject body = jsonBody(response, QStringLiteral("Malformed Drive start page token"));
        const JsonValue* token = body.find(QStringLiteral("startPageToken"));
        if (!token)
            return std::nullopt;
        // Accepts a number as well as text, so 123 and "123" both become the text 123.
        return token->isString() ? token->toString() : QString::number(token->toInteger());
    } catch (const std::exception& failure) {
        setLastError(describe(failure));
        log(QStringLiteral("getStartPageToken failed (%1").arg(QLatin1String(typeOf(failure))));
        return std::nullopt;
    }
}

// --- delete ----------------------------------------------------------------------------------

QString GoogleDriveBackupService::deleteOutcomeText(GoogleDriveDeleteOutcome outcome)
{
    // The empty text for deletedOrAbsent has a purpose: recordDeleteFailure turns it into a
    // cleared lastError.
    switch (outcome) {
    case GoogleDriveDeleteOutcome::deletedOrAbsent: return QString();
    case GoogleDriveDeleteOutcome::authorityUnavailable: return QStringLiteral("Google Drive authority unavailable");
    case GoogleDriveDeleteOutcome::accountMismatch: return QStringLiteral("Google Drive account binding mismatch");
    case GoogleDriveDeleteOutcome::retryableFailure: return QStringLiteral("Google Drive deletion should be retried");
    case GoogleDriveDeleteOutcome::rejected: return QStringLiteral("Google Drive deletion rejected");
    }
    return QString();
}

// Sorts an unsuccessful answer by what the caller can do. 401 needs a new sign-in; timeouts, rate
// limits, server errors and codes below 400 may pass with time; the rest, such as 400, is a
// refusal. A 404 on a delete request does not get here, as the callers count it as done.
GoogleDriveDeleteOutcome GoogleDriveBackupService::deleteOutcomeFor(const RegistryHttpResponse& response)
{
    const int status = response.status;
    if (status == 401)
        return GoogleDriveDeleteOutcome::authorityUnavailable;
    if (status == 403)
        return isRetryableRateLimit(response) ? GoogleDriveDeleteOutcome::retryableFailure : GoogleDriveDeleteOutcome::rejected;
    if (status == 408 || status == 429 || status >= 500 || status < 400)
        return GoogleDriveDeleteOutcome::retryableFailure;
    return GoogleDriveDeleteOutcome::rejected;
}

GoogleDriveDeleteOutcome GoogleDriveBackupService::recordDeleteFailure(GoogleDriveDeleteOutcome outcome)
{
    const QString text = deleteOutcomeText(outcome);
    setLastError(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
    return outcome;
}

// Deletes every file that bears the name, trashed copies included. deletedOrAbsent also covers the
// case where there was none. A blank name is refused before any request.
GoogleDriveDeleteOutcome GoogleDriveBackupService::deleteFile(const QString& logicalName)
{
    clearLastError();
    if (TextUtils::trim(logicalName).isEmpty())
        return GoogleDriveDeleteOutcome::rejected;
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        const QStringList ids = findAllExactFileIds(lease, DriveObjectNames::driveNameForLogical(logicalName));
        for (const QString& id : ids) {
            Request request;
            request.method = "DELETE";
            request.path = FilesPath + QLatin1Char('/') + id;
            request.maxBytes = ErrorBodyBound;
            const RegistryHttpResponse response = withBackoff(lease, request);
            // A 404 means the file is already gone, for example because a repeated request follows
            // one whose answer was lost.
            if ((response.status >= 200 && response.status <= 299) || response.status == 404)
                continue;
            // Stops at the first failure. Files deleted before it stay deleted, and another call
            // finds only those that are left.
            return recordDeleteFailure(deleteOutcomeFor(response));
        }
        return GoogleDriveDeleteOutcome::deletedOrAbsent;
    } catch (const DeleteFailure& failure) {
        return recordDeleteFailure(failure.outcome);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        return recordDeleteFailure(GoogleDriveDeleteOutcome::authorityUnavailable);
    } catch (const StateError&) {
        return recordDeleteFailure(GoogleDriveDeleteOutcome::authorityUnavailable);
    } catch (const std::exception&) {
        return recordDeleteFailure(GoogleDriveDeleteOutcome::retryableFailure);
    }
}

GoogleDriveDeleteOutcome GoogleDriveBackupService::deleteMediaForEntry(const QString& mediaPath, const QString& locator,
                                                                       const ClinicalDriveBindingIdentity& binding,
                                                                       const QStringList& moreNames)
{
    // Deletes the stored copies of one media entry, but only while Drive is bound to the account
    // given in binding. All tests of path, locator and extra names come before the first request,
    // so a rejected call has deleted nothing.
    clearLastError();
    // The path is taken only in its one stored form, and only as a media path of ours.
    QString canonical = mediaPath;
    canonical.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Compares the path with its normal form instead of repairing it: a\b differs from a/b and is
    // refused, and so is a path with surrounding spaces.
    if (mediaPath.isEmpty() || canonical.trimmed() != mediaPath)
        return GoogleDriveDeleteOutcome::rejected;
    if (!StoragePathManager::isPathSafe(mediaPath) || StoragePathManager::isProtectedApplicationPath(mediaPath) ||
        StoragePathManager::isTextPayloadSentinel(mediaPath))
        return GoogleDriveDeleteOutcome::rejected;
    // Two kinds of path qualify: managed media and old profile photos. The difference matters
    // below, since only managed paths may use the legacy form of the locator.
    const bool managed = StoragePathManager::storageKeyFromManagedMediaPath(mediaPath).has_value();
    if (!managed && !StoragePathManager::patientIdFromLegacyProfilePhotoPath(mediaPath))
        return GoogleDriveDeleteOutcome::rejected;
    // Locator and path must belong together; otherwise a wrong pair could delete the copy of
    // another entry.
    if (MediaBackupLocator::relativePathFromLocator(locator) != mediaPath)
        return GoogleDriveDeleteOutcome::rejected;
    const bool current = MediaBackupLocator::isValidCurrentForPath(locator, mediaPath);
    if (!current && !(managed && locator == MediaBackupLocator::legacy(mediaPath)))
        return GoogleDriveDeleteOutcome::rejected;
    // A single unsuitable extra name rejects the whole call. Each must have the sealed shape or
    // lead to a managed media path.
    for (const QString& name : moreNames) {
        const std::optional<QString> named = MediaBackupLocator::relativePathFromLocator(name);
        if (!MediaBackupLocator::isSealedShape(name)
            && !(named && StoragePathManager::storageKeyFromManagedMediaPath(*named).has_value()))
            return GoogleDriveDeleteOutcome::rejected;
    }

    // Asks the lease anew at each call, because the account binding may change while requests are
    // running. Holding no binding counts as not bound.
    const auto bound = [&] {
        const std::optional<ClinicalDriveBindingIdentity> held = _lease.driveBindingIdentity();
        return held && held->matches(binding);
    };
    // A local type outside the std::exception family, so the general handler below cannot take it
    // for a retryable failure.
    struct Mismatch {};
    const auto requireBound = [&] {
        if (!bound())
            throw Mismatch{};
    };
    // Returns instead of throwing, because the try block that catches Mismatch has not begun yet.
    if (!bound())
        return GoogleDriveDeleteOutcome::accountMismatch;
    try {
        const std::uint64_t lease = _lease.currentGeneration();
        clientFor(lease);
        authenticate(lease);
        requireBound();
        QStringList candidates{locator};
        // A managed entry may also have a copy under its legacy name, so that name is searched
        // too. With a current locator and one new extra name this makes three candidates; names
        // already listed are not added twice.
        if (managed && current)
            candidates.append(MediaBackupLocator::legacy(mediaPath));
        for (const QString& name : moreNames)
            if (!candidates.contains(name))
                candidates.append(name);
        // All names are looked up before the first deletion, so a failed lookup leaves every file
        // in place. An ID found more than once is deleted once.
        QStringList ids;
        for (const QString& candidate : candidates) {
            requireBound();
            for (const QString& id : findAllExactFileIds(lease, DriveObjectNames::driveNameForLogical(candidate)))
                if (!ids.contains(id))
                    ids.append(id);
        }
        for (const QString& id : ids) {
            // Tested again before each deletion: a file ID belongs to one account, and the earlier
            // deletions may have taken long enough for the binding to change.
            requireBound();
            Request request;
            request.method = "DELETE";
            request.path = FilesPath + QLatin1Char('/') + id;
            request.maxBytes = ErrorBodyBound;
            const RegistryHttpResponse response = withBackoff(lease, request);
            if ((response.status >= 200 && response.status <= 299) || response.status == 404)
                continue;
            return recordDeleteFailure(deleteOutcomeFor(response));
        }
        // Success is reported only if the binding still holds at the end; otherwise the caller
        // could record the deletion for the wrong account.
        return bound() ? GoogleDriveDeleteOutcome::deletedOrAbsent : GoogleDriveDeleteOutcome::accountMismatch;
    } catch (const Mismatch&) {
        return GoogleDriveDeleteOutcome::accountMismatch;
    } catch (const DeleteFailure& failure) {
        return recordDeleteFailure(failure.outcome);
    } catch (const ClinicalTransportAuthorizationRequired&) {
        const GoogleDriveDeleteOutcome outcome = recordDeleteFailure(GoogleDriveDeleteOutcome::authorityUnavailable);
        // Losing the authority and changing the account can look the same from a request. If a
        // binding is held and it is a different one, accountMismatch is returned; with none held
        // it stays authorityUnavailable. The StateError handler below decides in the same way.
        return _lease.driveBindingIdentity() && !bound() ? GoogleDriveDeleteOutcome::accountMismatch : outcome;
    } catch (const StateError&) {
        const GoogleDriveDeleteOutcome outcome = recordDeleteFailure(GoogleDriveDeleteOutcome::authorityUnavailable);
        return _lease.driveBindingIdentity() && !bound() ? GoogleDriveDeleteOutcome::accountMismatch : outcome;
    } catch (const std::exception&) {
        return recordDeleteFailure(GoogleDriveDeleteOutcome::retryableFailure);
    }
}
