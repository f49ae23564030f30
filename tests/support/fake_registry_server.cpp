#include "support/fake_registry_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/json_writer.h"
#include "services/registry/device_enrollment_codec.h"
#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/registry/registered_presence_key.h"
#include "services/registry/registry_device_release.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"
#include "services/registry/registry_authority_claim.h"
#include "services/security/active_epoch_key.h"
#include "services/security/aead_box.h"
#include "services/security/ephemeral_agreement.h"
#include "services/security/drive_archive_key_transfer.h"
#include "services/security/epoch_recipient.h"
#include "services/security/key_envelope_context.h"
#include "services/security/p256_public_key.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"
#include "platform/secure_storage.h"
#include "support/test_certificate_authority.h"
#include "utils/identifier_validators.h"
#include "services/registry/verified_enrollment_proof.h"
#include "services/security/default_action_intent_crypto.h"
#include "services/security/default_registry_action_binding_factory.h"
#include "services/security/key_envelope_header.h"
#include "services/security/key_envelope_v2.h"
#include "services/security/key_envelope_v2_codec.h"
#include "services/security/prepared_action_intent.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/registry_action_binding.h"

#include <QRegularExpression>
#include <algorithm>

#include <stdexcept>

// The request callback captures this, so the object has to stay at one address for as long as its
// server runs. Every request goes through answer.
FakeRegistryServer::FakeRegistryServer(QString anonKey)
    : _anonKey(std::move(anonKey)),
      _server(TestCertificateAuthority::shared(), [this](const LocalHttpsRequest& request) { return answer(request); })
{
}

FakeRegistryServer::FakeRegistryServer(QString anonKey, const TestCertificateAuthority& authority, quint16 port)
    : _anonKey(std::move(anonKey)),
      _server(authority, [this](const LocalHttpsRequest& request) { return answer(request); }, port)
{
}

// Only the pointer is kept, so the clock has to outlive its use here. A null pointer makes now
// fall back to the fixed _serverTime.
void FakeRegistryServer::setClock(const Clock* clock)
{
    std::lock_guard lock(_mutex);
    _clock = clock;
}

// Takes no lock itself: each caller in this file already holds _mutex while it reads the time. A
// new caller has to do the same, because _clock and _serverTime are changed under that lock.
Instant FakeRegistryServer::now() const
{
    return _clock ? _clock->now() : _serverTime;
}

// From here on both the published key set and newly issued tokens come from the new signer. Tokens
// signed earlier keep their old signature, so a client that fetches the key set again will no
// longer find their key there unless the new signer publishes it too.
void FakeRegistryServer::setSigner(TestJwtSigner signer)
{
    std::lock_guard lock(_mutex);
    _signer = std::move(signer);
}

// Writes the users and the refresh tokens, but not the access tokens. After a restart
// bearerSubject therefore has to recognise an older access token by the user id inside it, which
// works only because the subject-to-id map is kept here.
JsonObject FakeRegistryServer::authState() const
{
    std::lock_guard lock(_mutex);
    JsonArray users;
    for (auto it = _userIds.cbegin(); it != _userIds.cend(); ++it)
        users.append(JsonObject{{QStringLiteral("subject"), it.key()}, {QStringLiteral("id"), it.value()}});
    JsonArray tokens;
    for (auto it = _refreshTokens.cbegin(); it != _refreshTokens.cend(); ++it)
        tokens.append(JsonObject{{QStringLiteral("token"), it.key()},
                                 {QStringLiteral("id"), it.value().id},
                                 {QStringLiteral("subject"), it.value().subject},
                                 {QStringLiteral("email"), it.value().email},
                                 {QStringLiteral("session"), it.value().session}});
    return JsonObject{{QStringLiteral("users"), users}, {QStringLiteral("refresh_tokens"), tokens}};
}

// Replaces the users and refresh tokens rather than merging them, and leaves access tokens issued
// by this process alone. The observer is not told, since what was just read is already what is
// kept.
void FakeRegistryServer::restoreAuthState(const JsonObject& state)
{
    std::lock_guard lock(_mutex);
    _userIds.clear();
    _refreshTokens.clear();
    for (const JsonValue& user : state.value(QStringLiteral("users")).toArray()) {
        const JsonObject u = user.toObject();
        _userIds.insert(u.value(QStringLiteral("subject")).toString(), u.value(QStringLiteral("id")).toString());
    }
    for (const JsonValue& token : state.value(QStringLiteral("refresh_tokens")).toArray()) {
        const JsonObject t = token.toObject();
        _refreshTokens.insert(t.value(QStringLiteral("token")).toString(),
                              AuthUser{t.value(QStringLiteral("id")).toString(), t.value(QStringLiteral("subject")).toString(),
                                       t.value(QStringLiteral("email")).toString(),
                                       t.value(QStringLiteral("session")).toString()});
    }
}

// Replaces the earlier observer. It is called after every POST under the auth path, refused ones
// included, so it should compare or simply rewrite the state rather than assume that something
// changed.
void FakeRegistryServer::onAuthStateChanged(std::function<void()> observer)
{
    std::lock_guard lock(_mutex);
    _authObserver = std::move(observer);
}

FakeRegistryServer::~FakeRegistryServer() = default;

// A second handler under the same name replaces the first, which lets a test override a built-in
// route; serveRoute puts the built-in one back. Handlers run with _mutex released, so they may
// call the public methods of this class.
void FakeRegistryServer::onRpc(const QString& name, RpcHandler handler)
{
    std::lock_guard lock(_mutex);
    _handlers.insert(name, std::move(handler));
}

// Covers the key set, holidays and RPC calls; sign-in has its own switch in failAuth. Requests are
// still counted before the failure is returned, and an RPC without a proper key or bearer still
// gets its 401 first. std::nullopt ends the failure.
void FakeRegistryServer::failAll(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAll = std::move(response);
}

// Counts every POST to the RPC's path, including those refused with 401, failed by failAll or
// without a handler. A name that was not called gives 0.
int FakeRegistryServer::rpcCount(const QString& name) const
{
    std::lock_guard lock(_mutex);
    return _counts.value(name);
}

int FakeRegistryServer::jwksCount() const
{
    std::lock_guard lock(_mutex);
    return _jwksCount;
}

// Holds only calls that passed the key and bearer check. It is recorded before failAll and the
// handler lookup, so a test can inspect a call that was answered with a failure.
std::optional<FakeRegistryServer::RpcCall> FakeRegistryServer::lastCall(const QString& name) const
{
    std::lock_guard lock(_mutex);
    if (!_lastCalls.contains(name))
        return std::nullopt;
    return _lastCalls.value(name);
}

// While set, new sessions report this Google subject as the linked identity in place of the one in
// the ID token. The refresh token still remembers the original subject, so after clearing this the
// next refresh goes back to it.
void FakeRegistryServer::setLinkedGoogleSubject(std::optional<QString> subject)
{
    std::lock_guard lock(_mutex);
    _linkedSubject = std::move(subject);
}

// Applies to logout, sign-in and refresh alike, after the call has been counted. A failed refresh
// does not use up its refresh token, so the client can repeat it with the same token once the
// failure is lifted.
void FakeRegistryServer::failAuth(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAuth = std::move(response);
}

// The names counted are "logout", "id_token" and "refresh_token". A refresh that was held counts
// once, when it first arrives, not again when it is finally answered.
int FakeRegistryServer::authCount(const QString& grant) const
{
    std::lock_guard lock(_mutex);
    return _authCounts.value(grant);
}

// Each call holds one further request: called twice, the next two are held. Only the refresh
// branch of auth looks at this list, so "refresh_token" is the name that has an effect.
void FakeRegistryServer::holdNextAuth(const QString& grant)
{
    std::lock_guard lock(_mutex);
    _heldGrants.append(grant);
}

// Calls the server without taking _mutex, because answering a held request leads back into answer,
// which takes that lock itself.
void FakeRegistryServer::answerHeldAuth()
{
    _server.answerDeferred();
}

// Every refresh with an earlier token now gets "invalid_grant" until the user signs in again.
// Access tokens already issued stay known to bearerSubject.
void FakeRegistryServer::forgetRefreshTokens()
{
    std::lock_guard lock(_mutex);
    _refreshTokens.clear();
}

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::auth(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    // The query keeps its question mark and is compared as a whole below, so a request with a
    // further parameter matches neither grant and ends in 404.
    const QByteArray query = request.target.mid(path.size());
    // The key is checked before any counter is raised, so a request without it does not show up in
    // authCount.
    if (request.header("apikey") != _anonKey.toUtf8())
        return LocalHttpsResponse::json(401, R"({"message":"No API key found in request"})");
    if (path == "/auth/v1/logout") {
        ++_authCounts[QStringLiteral("logout")];
        if (_failAuth)
            return *_failAuth;
        LocalHttpsResponse done;
        done.status = 204;
        return done;
    }
    const JsonObject body = JsonReader::read(request.body).value.toObject();
    if (query == "?grant_type=id_token") {
        ++_authCounts[QStringLiteral("id_token")];
        if (_failAuth)
            return *_failAuth;
        // An ID token is three base64url parts joined by dots, and the claims are in the middle
        // one. Any other number of parts, or a middle part that does not decode, leaves the claims
        // empty, so the subject is empty too and the request is refused with 400.
        const QStringList parts = body.value(QStringLiteral("id_token")).toString().split(QLatin1Char('.'));
        const std::optional<QByteArray> payload =
            parts.size() == 3 ? ByteCodecs::base64UrlDecode(parts[1], ByteCodecs::Padding::Unpadded) : std::nullopt;
        const JsonObject claims = payload ? JsonReader::read(*payload).value.toObject() : JsonObject();
        const QString subject = claims.value(QStringLiteral("sub")).toString();
        if (body.value(QStringLiteral("provider")).toString() != QLatin1String("google") || subject.isEmpty())
            return LocalHttpsResponse::json(400, R"({"error":"invalid_request"})");
        // The user id is made once per Google subject and reused at later sign-ins. bearerSubject
        // depends on this mapping to lead from a user id back to the Google account.
        if (!_userIds.contains(subject))
            _userIds.insert(subject, SecureRandom::uuidV4());
        // The empty session id asks session for a new one; a refresh passes the existing id on
        // instead.
        return session(AuthUser{_userIds.value(subject), subject, claims.value(QStringLiteral("email")).toString(), QString()});
    }
    if (query == "?grant_type=refresh_token") {
        // A held request passes through here twice. On the first pass it is counted and, if a hold
        // is waiting, parked with a deferred delivery. On the second pass, with deferred set, it
        // skips this block, so it is neither counted twice nor held again.
        if (!request.deferred) {
            ++_authCounts[QStringLiteral("refresh_token")];
            if (_heldGrants.removeOne(QStringLiteral("refresh_token"))) {
                LocalHttpsResponse held;
                held.delivery = LocalHttpsResponse::Delivery::Deferred;
                return held;
            }
        }
        // Stands before the token is taken out of the map, so that a simulated failure leaves the
        // refresh token usable.
        if (_failAuth)
            return *_failAuth;
        const QString token = body.value(QStringLiteral("refresh_token")).toString();
        if (!_refreshTokens.contains(token))
            return LocalHttpsResponse::json(400, R"({"error":"invalid_grant"})");
        const AuthUser user = _refreshTokens.take(token);  // rotated: one use each
        return session(user);
    }
    return LocalHttpsResponse::json(404, "{}");
}

void FakeRegistryServer::setPublicHolidays(int year, const JsonArray& holidays)
{
    std::lock_guard lock(_mutex);
    _holidays.insert(year, holidays);
}

// While set, the handler answers in place of the lists given to setPublicHolidays, although
// failAll still comes first. It runs with _mutex released, and an empty function returns to the
// lists.
void FakeRegistryServer::onPublicHolidays(std::function<LocalHttpsResponse(int year)> handler)
{
    std::lock_guard lock(_mutex);
    _holidayHandler = std::move(handler);
}

// Counts each GET under the holiday path, including those refused for a malformed year or another
// country.
int FakeRegistryServer::publicHolidaysCount() const
{
    std::lock_guard lock(_mutex);
    return _holidayCount;
}

// Builds the same four fixed-date holidays for any year, in date order and in the member layout
// the holiday endpoint answers with. The result is meant to be handed to setPublicHolidays for
// that same year.
JsonArray FakeRegistryServer::indiaPublicHolidays(int year)
{
    // Pads to four digits so the dates keep the ISO form: 2025 gives "2025-01-26", while 987 gives
    // "0987-01-26".
    const QString y = QString::number(year).rightJustified(4, QLatin1Char('0'));
    auto holiday = [&](const char* monthDay, const char* name) {
        return JsonObject{{QStringLiteral("date"), y + QLatin1Char('-') + QLatin1String(monthDay)},
                          {QStringLiteral("localName"), name},
                          {QStringLiteral("name"), name},
                          {QStringLiteral("countryCode"), "IN"},
                          {QStringLiteral("fixed"), true},
                          {QStringLiteral("global"), true},
                          {QStringLiteral("counties"), nullptr},
                          {QStringLiteral("launchYear"), nullptr},
                          {QStringLiteral("types"), JsonArray{"Public"}}};
    };
    return JsonArray{holiday("01-26", "Republic Day"), holiday("08-15", "Independence Day"),
                     holiday("10-02", "Gandhi Jayanti"), holiday("12-25", "Christmas Day")};
}

// Also drops the clock; otherwise now would go on reading it and the time set here would have no
// effect.
void FakeRegistryServer::setServerTime(Instant time)
{
    std::lock_guard lock(_mutex);
    _serverTime = time;
    _clock = nullptr;
}

void FakeRegistryServer::followSystemClock()
{
    std::lock_guard lock(_mutex);
    _clock = &Clock::system();
}

// Refusals are sent with HTTP status 200 as well. Whether a call succeeded is told by the member
// "result" or "error" in the body, so a client must not go by the status alone.
LocalHttpsResponse FakeRegistryServer::envelope(const JsonObject& members)
{
    return LocalHttpsResponse::json(200, JsonWriter::write(members));
}

// Takes _mutex for a moment to read the time, so it must be called with the lock free. This is why
// the routes collect their answer inside the locked block and call result only after it.
LocalHttpsResponse FakeRegistryServer::result(const JsonObject& result) const
{
    Instant time;
    {
        std::lock_guard lock(_mutex);
        time = now();
    }
    // The time is cut to whole milliseconds before it is written, which keeps finer digits of the
    // system clock out of the answer.
    return envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), Instant::fromMillis(time.millis()).toIsoString()},
                               {QStringLiteral("result"), result}});
}

// The counterpart of result for a refusal, with the same rule about the lock. The code is a short
// registry error name, such as "registry_device_denied", not text for a user.
LocalHttpsResponse FakeRegistryServer::error(const QString& code) const
{
    Instant time;
    {
        std::lock_guard lock(_mutex);
        time = now();
    }
    return envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), Instant::fromMillis(time.millis()).toIsoString()},
                               {QStringLiteral("error"), JsonObject{{QStringLiteral("code"), code}}}});
}

namespace {
// One per thread, so that calls answered at the same time on different threads do not overwrite
// each other's name.
thread_local QString tAnswering;

// Names the call a handler answers on this thread for as long as it runs.
class AnsweringScope {
public:
    explicit AnsweringScope(const QString& name) { tAnswering = name; }
    // Clears the name when the handler throws, too. It does not put an earlier name back, so
    // scopes on one thread must not be nested.
    ~AnsweringScope() { tAnswering.clear(); }
    // A copy's destructor would clear the name while the first scope is still running, so copying
    // is ruled out.
    AnsweringScope(const AnsweringScope&) = delete;
    AnsweringScope& operator=(const AnsweringScope&) = delete;
};
}  // namespace

// Gives the RPC's name only on the thread that runs its handler. Elsewhere, and during sign-in,
// key set and holiday requests, it is empty.
QString FakeRegistryServer::rpcBeingAnswered() { return tAnswering; }

// Tries the routes in order: key set, sign-in, holidays, then RPCs; what fits none gets 404. The
// first three are finished within the locked block, apart from observers and the holiday handler.
// For an RPC the block only checks, records and looks up, and the handler runs after it.
LocalHttpsResponse FakeRegistryServer::answer(const LocalHttpsRequest& request)
{
    QString name;
    const QByteArray path = request.path();
    RpcHandler handler;
    RpcCall call;
    {
        // A unique_lock rather than a lock_guard, because the sign-in and holiday branches let go
        // of it before they call out.
        std::unique_lock lock(_mutex);
        if (path == "/auth/v1/.well-known/jwks.json" && request.method == "GET") {
            ++_jwksCount;
            if (_failAll)
                return *_failAll;
            return LocalHttpsResponse::json(200, _signer.jwks());
        }
        // The key set path is excluded so that a POST to it falls through to 404 and is not
        // handled as a sign-in.
        if (path.startsWith("/auth/v1/") && path != "/auth/v1/.well-known/jwks.json" && request.method == "POST") {
            LocalHttpsResponse response = auth(request);
            // Copied under the lock, since another thread may replace the observer, and called
            // after unlocking, since an observer that saves the state calls authState, which locks
            // again.
            const std::function<void()> observer = _authObserver;
            lock.unlock();
            if (observer)
                observer();
            return response;
        }
        static const QByteArray holidaysPrefix = "/api/v3/PublicHolidays/";
        if (path.startsWith(holidaysPrefix) && request.method == "GET") {
            ++_holidayCount;
            // "2025/IN" splits into two parts and is accepted. "25/IN" fails the four-character
            // check, "2025/IN/" has three parts, and both get 404. The size test comes first,
            // which keeps the read of the second part in range.
            const QList<QByteArray> parts = path.mid(holidaysPrefix.size()).split('/');
            bool yearOk = false;
            const int year = parts.value(0).toInt(&yearOk);
            if (parts.size() != 2 || parts[0].size() != 4 || !yearOk || parts[1] != "IN")
                return LocalHttpsResponse::json(404, "{}");
            if (_failAll)
                return *_failAll;
            if (_holidayHandler) {
                // The copy outlives the lock, so onPublicHolidays may replace the handler while
                // this call is still running.
                std::function<LocalHttpsResponse(int)> handler = _holidayHandler;
                lock.unlock();
                return handler(year);
            }
            // A year without a list is reported as not found. To serve a year that has no
            // holidays, a test has to set an empty list for it.
            if (!_holidays.contains(year))
                return LocalHttpsResponse::json(404, "{}");
            return LocalHttpsResponse::json(200, JsonWriter::write(_holidays.value(year)));
        }
        static const QByteArray rpcPrefix = "/rest/v1/rpc/";
        if (!path.startsWith(rpcPrefix) || request.method != "POST")
            return LocalHttpsResponse::json(404, "{}");
        name = QString::fromUtf8(path.mid(rpcPrefix.size()));
        ++_counts[name];
        const QByteArray authorization = request.header("authorization");
        // Only the presence of a bearer is checked here. Whose it is gets decided later, by the
        // routes that call bearerSubject.
        if (request.header("apikey") != _anonKey.toUtf8() || !authorization.startsWith("Bearer "))
            return LocalHttpsResponse::json(401, "{\"message\":\"unauthorized\"}");
        const JsonReader::Result parsed = JsonReader::read(request.body);
        call.body = parsed.value.toObject();
        // Drops the seven characters of "Bearer " and keeps the token as sent.
        call.bearer = authorization.mid(7);
        // Stored ahead of the failure switch and the handler lookup, so that lastCall also shows
        // calls which went unanswered.
        _lastCalls.insert(name, call);
        if (_failAll)
            return *_failAll;
        handler = _handlers.value(name);
        if (!handler)
            return LocalHttpsResponse::json(404, "{}");
    }
    // The lock ended with the block above. The enrollment and administration routes take _mutex
    // themselves, so calling a handler while still holding it would block them.
    const AnsweringScope answering(name);
    return handler(call);
}

// ---------------------------------------------------------------------------------------------
// Device enrollment, kept as the registry keeps it.

namespace {
// These names serve both to register the handlers and to pick the branch inside enrollmentRoute.
// Each must match the path segment a client posts to.
const char* const kBegin = "registry_v2_begin_enrollment";
const char* const kChallenge = "registry_v2_issue_enrollment_challenge";
const char* const kProof = "registry_v2_submit_enrollment_proof";
const char* const kBootstrap = "registry_v2_bootstrap_first_administrator";
const char* const kSession = "registry_v2_get_session";
const char* const kRecovery = "registry_v2_prepare_emergency_recovery";

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

// Turns the decoder's exception, and any value that is not a string, into std::nullopt. Request
// checks can then test all members first and read them afterwards, and a bad member ends in a
// refusal rather than an exception.
std::optional<QByteArray> unb64(const JsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    try {
        return ProtocolV2Framing::requireBase64UrlNoPadding(value.toString());
    } catch (...) {
        return std::nullopt;
    }
}

// True only when the object has these members and no others. Comparing the sizes first means that
// finding each listed name is enough: with the list {a, b}, the object {a, b, c} fails on size and
// {a, c} fails on b. The list must not repeat a name.
bool exactly(const JsonObject& object, const QStringList& members)
{
    if (object.size() != members.size())
        return false;
    for (const QString& member : members) {
        if (!object.contains(member))
            return false;
    }
    return true;
}

QString text(const JsonObject& object, const char* member) { return object.value(QLatin1String(member)).toString(); }

// The offline recovery coordinator's key store, held by the registry's operator (in memory; its
// entries go to the kept state).
class KitStorage final : public SecureStorage {
public:
    // Works on its own copy of the entries. Keys that a gateway creates in it reach a clinic only
    // when entries is read back afterwards, as addEnrollmentClinic does.
    explicit KitStorage(std::map<QString, QByteArray> entries = {}) : _entries(std::move(entries)) {}
    std::optional<SecureBuffer> read(const QString& key) override
    {
        const auto it = _entries.find(key);
        return it == _entries.end() ? std::nullopt : std::optional<SecureBuffer>(SecureBuffer(it->second));
    }
    void write(const QString& key, QByteArrayView value) override { _entries[key] = value.toByteArray(); }
    void remove(const QString& key) override { _entries.erase(key); }
    bool contains(const QString& key) override { return _entries.count(key) > 0; }
    std::map<QString, SecureBuffer> readAll() override
    {
        std::map<QString, SecureBuffer> all;
        for (const auto& [key, value] : _entries)
            all.emplace(key, SecureBuffer(value));
        return all;
    }
    const std::map<QString, QByteArray>& entries() const { return _entries; }

private:
    std::map<QString, QByteArray> _entries;
};
}  // namespace

// The whole enrollment and administration state, used only with _mutex held. Clinics are keyed by
// join code and devices by device id, and a device names its clinic by clinic id. Several methods
// hand out pointers into these hashes; inserting into the same hash can make them invalid, so look
// them up again afterwards.
struct FakeRegistryServer::Enrollment {
    // addEnrollmentClinic fills this as an aggregate from its first three members, so settings,
    // recoverySpki and bootstrapSpent have to stay first and in this order.
    struct Clinic {
        EnrollmentClinic settings;
        // The public half of the recovery kit's agreement key. Its key id, derived with
        // keyIdForSpki, serves as both recipient id and recipient key id of the recovery
        // envelopes.
        QByteArray recoverySpki;
        // Set by the first successful bootstrap, after which the clinic's bootstrap code is
        // refused.
        bool bootstrapSpent = false;
        // The offline recovery kit: the key store of the recovery coordinator (its signing key and
        // the agreement key of `recoverySpki`), and the recovery envelope of every epoch.
        std::map<QString, QByteArray> recoveryKeys;
        // Encoded envelopes by epoch. Recovery opens every epoch from 1 to keyEpoch, so one
        // missing entry is enough to make it impossible.
        QHash<std::int64_t, QByteArray> recoveryEnvelopes;
        // Raised by every committed administrator action and status change.
        std::int64_t revision = 0;
        // 0 until the first administrator activates epoch 1.
        std::int64_t keyEpoch = 0;
        // The commitment to the current epoch's key; empty before the first epoch. An envelope
        // published later is accepted only if its header carries this same value.
        QByteArray commitment;
        QString epochPendingId;
        // The pending first epoch or rotation (idempotency key, pending id, revision at prepare).
        QString rotationKey;
        // Keeps its value after activation; it is the cleared rotationKey that says no rotation is
        // waiting.
        QString rotationPendingId;
        // A prepared rotation holds only while the clinic's revision is still this one. If the
        // preparation left revision 8 and a promotion then makes it 9, activation is refused and
        // the rotation has to be prepared again.
        std::int64_t rotationRevision = 0;
        // The epoch that was current at the preparation; activation makes this value plus one the
        // new epoch.
        std::int64_t rotationPrior = 0;
        // Raised by every move of the clinic to another Google account.
        std::int64_t googleBindingGeneration = 1;
        // The prepared move (pending id, the new account's e-mail, its end) and the Google
        // subject that claimed it (empty while unclaimed).
        QString rebindPendingId;
        QString rebindEmail;
        Instant rebindExpiresAt;
        QString rebindClaimedSubject;
    };
    struct Device {
        EnrolledDevice view;
        // The digest of the enrollment request that created this device. The same installation
        // coming back with the same digest gets the same device, and with another digest a
        // conflict.
        QByteArray requestDigest;
        // Only the SHA-256 digest of the device secret is kept. authenticate hashes what a caller
        // sends and compares the digests.
        QByteArray secretDigest;
        // The eight public key members exactly as sent at enrollment. Signatures and digests are
        // computed over them, so they must not be rewritten or normalised.
        JsonObject bundle;
        // The spent challenge and the proof, for an administrator to re-verify.
        JsonObject evidence;
        // The envelope kept for this device at `envelopeEpoch`, wrapped by `envelopeCoordinator`.
        QByteArray envelope;
        // 0 while there is no envelope. An envelope is handed out only while this equals the
        // clinic's keyEpoch.
        std::int64_t envelopeEpoch = 0;
        QString envelopeCoordinator;
        // The local event-source id the device recorded (signed with its key), or empty.
        QString localDeviceId;
        // Released by the device itself (forgotten): its installation enrols anew.
        bool released = false;
        // The Google account the device reported using for Drive (empty: none).
        QString driveAccountEmail;
        // With an envelope of the offline recovery coordinator: the older epochs' keys, sealed.
        QStringList archiveTransfers;
    };
    // An administrator's permission for one action, in three stages: prepared with the purpose and
    // the digest of its arguments, sealed with the device and presence signatures, then spent by
    // the matching call. Intents are not part of enrollmentState, so after a restart an unfinished
    // action has to be prepared again.
    struct Intent {
        QString intentId;
        QString clinicId;
        QString deviceId;
        QString idempotencyKey;
        QByteArray commitment;
        // Revision and epoch as they were when the intent was prepared. If either has moved by the
        // time it is spent, the intent is refused, so a permission cannot outlive the situation it
        // was given for.
        std::int64_t revision = 0;
        std::int64_t epoch = 0;
        QString purpose;
        QByteArray argumentDigest;
        QByteArray nonce;
        Instant issuedAt;
        Instant deadline;
        QByteArray intentDigest;
        // Empty until sealed, then the full answer of the seal call, so that repeating the call
        // with the same signatures can return it unchanged.
        std::optional<JsonObject> sealed;
        bool spent = false;
    };
    QHash<QString, Intent> intents;          // intent id -> intent
    QHash<QString, QString> intentKeys;      // ceremony idempotency key -> intent id
    QHash<QString, JsonObject> answers;      // operation id -> {request digest, answer}

    // The offline recovery coordinator's signer entry, as envelopes it issued name it.
    JsonObject kitSigner(const Clinic& clinic)
    {
        // Opens the kit through a temporary copy of the clinic's kept keys. The device id built
        // from the signing key id has to equal the coordinator id that completeEmergencyRecovery
        // writes into the envelopes.
        const DevicePublicKeyBundle keys =
            SoftwareDeviceKeyGateway(crypto, SerializedSecureStorage(std::make_shared<KitStorage>(clinic.recoveryKeys))).ensureKeyBundle();
        return JsonObject{{QStringLiteral("device_id"), QStringLiteral("offline_recovery:") + keys.signingKeyId()},
                          {QStringLiteral("signing_key_id"), keys.signingKeyId()},
                          {QStringLiteral("signing_spki"), ProtocolV2Framing::base64UrlNoPadding(keys.signingSpki())}};
    }

    // The clinic's authorized devices in the registry's order (by id).
    QList<Device*> authorizedOf(const QString& clinicId)
    {
        QList<Device*> list;
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if (it->view.clinicId == clinicId && it->view.status == QLatin1String("authorized"))
                list.append(&it.value());
        // QHash has no fixed iteration order. Sorting by id gives the roster a repeatable digest
        // and gives rotation its order: envelopes are matched to recipients by position.
        std::sort(list.begin(), list.end(), [](const Device* a, const Device* b) { return a->view.deviceId < b->view.deviceId; });
        return list;
    }
    // The clinic's authorized devices as a roster lists them (by id, with their signing keys and
    // the local ids they recorded), and the roster's digest.
    JsonArray rosterRows(const QString& clinicId)
    {
        JsonArray rows;
        for (const Device* d : authorizedOf(clinicId)) {
            // The signing keys are part of each row, so the roster digest changes when a device's
            // key, role or recorded local id changes, and not only when a device joins or leaves.
            JsonObject row{{QStringLiteral("device_id"), d->view.deviceId},
                           {QStringLiteral("is_admin"), d->view.isAdmin},
                           {QStringLiteral("key_generation"), d->bundle.value(QStringLiteral("key_generation"))},
                           {QStringLiteral("signing_key_id"), d->bundle.value(QStringLiteral("signing_key_id"))},
                           {QStringLiteral("signing_key"), d->bundle.value(QStringLiteral("signing_spki"))}};
            if (!d->localDeviceId.isEmpty())
                row.insert(QStringLiteral("local_device_id"), JsonValue(d->localDeviceId));
            rows.append(row);
        }
        return rows;
    }
    QString rosterDigest(const JsonArray& rows)
    {
        // Hashes the JSON text of the rows, so the order of the rows counts. Pass the output of
        // rosterRows as it is.
        return ProtocolV2Framing::hexLower(crypto.sha256(JsonWriter::write(JsonValue(rows))));
    }
    // A challenge stays in the map after use with spent set, so a second proof against it is found
    // and refused. Challenges are not written to enrollmentState.
    struct Challenge {
        DeviceEnrollmentCodec::Challenge challenge;
        bool spent = false;
    };
    struct Recovery {
        QString requestId;
        Instant expiresAt;
        QString deviceId;  // the waiting device that asked
    };

    PointyCastleProtocolV2Crypto crypto;
    DeviceEnrollmentCodec codec{crypto};
    QHash<QString, Clinic> clinics;           // join code -> clinic
    QHash<QString, Device> devices;           // device id -> device
    QHash<QString, QString> byInstallation;   // idempotency key -> device id
    QHash<QString, Challenge> challenges;     // challenge id -> challenge
    QHash<QString, Recovery> recoveries;      // idempotency key -> request
    // The lifetime of newly issued challenges; setChallengeLifetimeSeconds changes it for later
    // ones only.
    std::int64_t challengeSeconds = 60;

    // A linear search, because the clinics are keyed by join code and devices know only the clinic
    // id. Returns null for an unknown id. The pointer refers into the hash, so changes made
    // through it are kept.
    Clinic* clinicById(const QString& clinicId)
    {
        for (auto it = clinics.begin(); it != clinics.end(); ++it) {
            if (it->settings.clinicId == clinicId)
                return &it.value();
        }
        return nullptr;
    }

    // The device a call is signed for: its id and its secret, checked against the digest kept.
    Device* authenticate(const JsonObject& request)
    {
        // Answers null both for an unknown device and for a wrong secret. It does not look at the
        // device's status: a revoked device still authenticates, which lets it read its own status
        // through the session call. Each route has to check the status it needs.
        const auto it = devices.find(text(request, "device_id"));
        if (it == devices.end())
            return nullptr;
        const QByteArray secret = text(request, "device_secret").toLatin1();
        // The form of the secret is checked before it is hashed, and the digests are compared in
        // constant time so that the time taken does not tell how much of them agrees.
        if (!SecureRegistryCredentialStore::isDeviceSecret(secret)
            || !constantTimeBytesEqual(crypto.sha256(secret), it->secretDigest))
            return nullptr;
        return &it.value();
    }

    QByteArray bundleDigest(const Device& device) const
    {
        // Hashes the bundle under its own domain, so this digest cannot be mistaken for that of a
        // challenge or a request with the same content.
        return codec.digest(DeviceEnrollmentCodec::kBundleDomain, device.bundle);
    }

    // Checks the keys of an enrollment request before a device is created from them: each must
    // decode and parse as the expected kind, and each key id must be the one derived from its key.
    // Later code relies on this when it reads keys back from the bundle.
    bool validBundle(const JsonObject& request) const
    {
        const std::optional<UserPresenceAlgorithm> algorithm =
            userPresenceAlgorithmFromWireName(request.value(QStringLiteral("user_presence_algorithm")));
        const std::optional<QByteArray> signing = unb64(request.value(QStringLiteral("signing_spki")));
        const std::optional<QByteArray> agreement = unb64(request.value(QStringLiteral("agreement_spki")));
        const std::optional<QByteArray> presence = unb64(request.value(QStringLiteral("user_presence_spki")));
        const JsonValue& generation = request.value(QStringLiteral("key_generation"));
        if (!algorithm || !signing || !agreement || !presence || !generation.isInteger() || generation.toInteger() < 1)
            return false;
        try {
            (void)ProtocolV2Spki::parseP256(*signing);
            (void)ProtocolV2Spki::parseP256(*agreement);
            // The presence key may be RSA with 2048 bits or P-256, depending on the declared
            // algorithm; the signing and agreement keys are P-256 in both cases.
            if (*algorithm == UserPresenceAlgorithm::rs256)
                (void)ProtocolV2Spki::parseRsa2048(*presence);
            else
                (void)ProtocolV2Spki::parseP256(*presence);
        } catch (...) {
            return false;
        }
        // The ids are recomputed from the keys, so a device cannot enrol a key under the id of
        // another one.
        return text(request, "signing_key_id") == keyIdForSpki(*signing, crypto)
               && text(request, "agreement_key_id") == keyIdForSpki(*agreement, crypto)
               && text(request, "user_presence_key_id") == keyIdForSpki(*presence, crypto);
    }

    // The view of a clinic that one device gets. It reads the clinic as it is now, so routes that
    // change something raise the revision first and call this afterwards.
    JsonObject sessionOf(const Device& device, const Clinic& clinic, Instant now) const
    {
        std::int64_t authorized = 0;
        std::int64_t pending = 0;
        for (const Device& d : devices) {
            if (d.view.clinicId != clinic.settings.clinicId)
                continue;
            // A comparison adds 0 or 1. Devices waiting for approval and devices approved but
            // still without an envelope both count as pending; denied and revoked ones count in
            // neither total.
            authorized += d.view.status == QLatin1String("authorized");
            pending += d.view.status == QLatin1String("pending") || d.view.status == QLatin1String("envelopePending");
        }
        return JsonObject{{QStringLiteral("clinic_id"), clinic.settings.clinicId},
                          {QStringLiteral("license_id"), clinic.settings.tenantId},
                          {QStringLiteral("device_id"), device.view.deviceId},
                          {QStringLiteral("status"), device.view.status},
                          {QStringLiteral("is_admin"), device.view.isAdmin},
                          {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(clinic.revision))},
                          {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(clinic.keyEpoch))},
                          {QStringLiteral("authorized_device_count"), JsonValue(static_cast<long long>(authorized))},
                          {QStringLiteral("pending_device_count"), JsonValue(static_cast<long long>(pending))},
                          {QStringLiteral("google_subject"), clinic.settings.googleSubject},
                          {QStringLiteral("google_display_email"), clinic.settings.googleEmail},
                          {QStringLiteral("google_binding_generation"),
                           JsonValue(static_cast<long long>(clinic.googleBindingGeneration))},
                          {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(now)},
                          {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(now.plusSeconds(48 * 3600))}};
    }
};

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::session(const AuthUser& user)
{
    // Issue times are in milliseconds while token times are in whole seconds. At 1000.750 s, iat
    // is 1000 and exp is 1300; the authority claim then says issued 1000.750 and valid until
    // 1300.000, which is exactly the token's end.
    const Instant issued = Instant::fromMillis(now().millis());
    const std::int64_t iat = issued.seconds();
    // The subject the account is linked under: the test's override if there is one, otherwise the
    // one from the ID token. It decides which clinic's authority goes into the token.
    const QString linked = _linkedSubject.value_or(user.subject);
    // A refresh brings the session id of the sign-in it continues. A new sign-in has none and gets
    // a fresh one.
    const QString session = user.session.isEmpty() ? SecureRandom::uuidV4() : user.session;
    JsonObject payload{{QStringLiteral("sub"), user.id},
                       {QStringLiteral("session_id"), session},
                       {QStringLiteral("iat"), iat},
                       {QStringLiteral("exp"), iat + 300},
                       {QStringLiteral("role"), "authenticated"},
                       {QStringLiteral("email"), user.email}};
    // The registry's authority over the clinic this Google account holds (once it has a key
    // epoch), as the access token hook adds it: the token's own subject and session, the
    // clinic's revision, epoch and roster, valid no longer than the token.
    Enrollment::Clinic* held = nullptr;
    if (_enrollment) {
        for (auto it = _enrollment->clinics.begin(); it != _enrollment->clinics.end(); ++it)
            if (it->settings.googleSubject == linked && it->keyEpoch >= 1)
                held = &it.value();
    }
    if (held) {
        const JsonArray rows = _enrollment->rosterRows(held->settings.clinicId);
        // The claim carries at least revision 1, even for a clinic whose counter is still 0. The
        // snapshot and liveness calls apply the same floor, so the three agree.
        const std::int64_t revision = std::max<std::int64_t>(1, held->revision);
        payload.insert(QStringLiteral("hv_registry_authority_v1"),
                       JsonObject{{QStringLiteral("tenant_id"), held->settings.clinicId},
                                  {QStringLiteral("registry_tenant_id"), held->settings.tenantId},
                                  {QStringLiteral("authority_certificate_id"),
                                   QStringLiteral("registry.") + held->settings.tenantId},
                                  {QStringLiteral("server_revision"), JsonValue(static_cast<long long>(revision))},
                                  {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(held->keyEpoch))},
                                  {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(revision))},
                                  {QStringLiteral("roster_sha256"), _enrollment->rosterDigest(rows)},
                                  {QStringLiteral("issued_at"), RegistryUtcTime::format(issued)},
                                  {QStringLiteral("valid_until"), RegistryUtcTime::format(Instant::fromMillis((iat + 300) * 1000))},
                                  {QStringLiteral("subject"), user.id},
                                  {QStringLiteral("session"), session},
                                  {QStringLiteral("devices"), rows}});
    }
    const QString access = _signer.sign(payload);
    const QString refresh = ByteCodecs::base64UrlEncode(SecureRandom::bytes(16), ByteCodecs::Padding::Unpadded);
    // The refresh token remembers the original Google subject while the access token below is
    // filed under the linked one. That way a changed override takes effect at the next refresh.
    _refreshTokens.insert(refresh, AuthUser{user.id, user.subject, user.email, session});
    _accessTokens.insert(access, AuthUser{user.id, linked, user.email, session});
    const JsonObject identity{{QStringLiteral("identity_id"), SecureRandom::uuidV4()},
                              {QStringLiteral("id"), linked},
                              {QStringLiteral("user_id"), user.id},
                              {QStringLiteral("provider"), "google"},
                              {QStringLiteral("identity_data"),
                               JsonObject{{QStringLiteral("sub"), linked}, {QStringLiteral("email"), user.email}}}};
    const JsonObject body{{QStringLiteral("access_token"), access},
                          {QStringLiteral("token_type"), "bearer"},
                          {QStringLiteral("expires_in"), 300},
                          {QStringLiteral("expires_at"), iat + 300},
                          {QStringLiteral("refresh_token"), refresh},
                          {QStringLiteral("user"), JsonObject{{QStringLiteral("id"), user.id},
                                                              {QStringLiteral("aud"), "authenticated"},
                                                              {QStringLiteral("role"), "authenticated"},
                                                              {QStringLiteral("email"), user.email},
                                                              {QStringLiteral("is_anonymous"), false},
                                                              {QStringLiteral("identities"), JsonArray{identity}}}}};
    return LocalHttpsResponse::json(200, JsonWriter::write(body));
}

// Registers a clinic under its join code together with a fresh recovery kit, then installs the
// built-in handlers. A clinic under the same code is replaced, and so is any handler a test had
// set for one of these RPC names, so install overrides after adding clinics.
void FakeRegistryServer::addEnrollmentClinic(const EnrollmentClinic& clinic)
{
    {
        std::lock_guard lock(_mutex);
        if (!_enrollment)
            _enrollment = std::make_unique<Enrollment>();
        // The offline recovery kit: a signing key (the recovery coordinator's) and the agreement
        // key every epoch is also wrapped for.
        auto kit = std::make_shared<KitStorage>();
        // Creating the key bundle writes the new keys into kit, which this function also holds.
        // The entries are copied out below, so that line has to come after this one.
        const DevicePublicKeyBundle keys = SoftwareDeviceKeyGateway(_enrollment->crypto, SerializedSecureStorage(kit)).ensureKeyBundle();
        Enrollment::Clinic entry{clinic, keys.agreementSpki(), false};
        entry.recoveryKeys = kit->entries();
        _enrollment->clinics.insert(clinic.joinCode, entry);
    }
    // Done after the lock has ended, because onRpc takes _mutex itself. Each handler keeps its own
    // copy of the name, which is what selects its branch.
    for (const char* name : {kBegin, kChallenge, kProof, kBootstrap, kSession, kRecovery}) {
        const QString rpc = QString::fromLatin1(name);
        onRpc(rpc, [this, rpc](const RpcCall& call) { return enrollmentRoute(rpc, call); });
    }
    for (const QString& rpc : administrationRoutes())
        onRpc(rpc, [this, rpc](const RpcCall& call) { return administrationRoute(rpc, call); });
}

// Returns a copy, with the clinic's current revision put in place of the device's own.
// std::nullopt means the device id is unknown.
std::optional<FakeRegistryServer::EnrolledDevice> FakeRegistryServer::enrolledDevice(const QString& deviceId) const
{
    std::lock_guard lock(_mutex);
    if (!_enrollment || !_enrollment->devices.contains(deviceId))
        return std::nullopt;
    EnrolledDevice view = _enrollment->devices.value(deviceId).view;
    if (const auto* clinic = _enrollment->clinicById(view.clinicId))
        view.revision = clinic->revision;
    return view;
}

// An empty string stands both for an unknown device and for one that has reported no account.
QString FakeRegistryServer::deviceDriveAccount(const QString& deviceId) const
{
    std::lock_guard lock(_mutex);
    if (!_enrollment || !_enrollment->devices.contains(deviceId))
        return QString();
    return _enrollment->devices.value(deviceId).driveAccountEmail;
}

QList<FakeRegistryServer::EnrolledDevice> FakeRegistryServer::enrolledDevices() const
{
    std::lock_guard lock(_mutex);
    QList<EnrolledDevice> list;
    if (_enrollment) {
        for (const Enrollment::Device& device : _enrollment->devices)
            list.append(device.view);
    }
    return list;
}

// Changes a device directly, without an intent, and does nothing for an unknown id. Raising the
// revision has the same consequences as a real action: intents prepared before it are refused and
// a waiting rotation cannot be activated. The enrollment observer is not called.
void FakeRegistryServer::setEnrolledDeviceStatus(const QString& deviceId, const QString& status, bool isAdmin)
{
    std::lock_guard lock(_mutex);
    if (!_enrollment || !_enrollment->devices.contains(deviceId))
        return;
    EnrolledDevice& view = _enrollment->devices[deviceId].view;
    view.status = status;
    view.isAdmin = isAdmin;
    if (Enrollment::Clinic* clinic = _enrollment->clinicById(view.clinicId))
        ++clinic->revision;
}

// Creates the state if needed, so it may be called before the first clinic is added. With 0
// seconds each new challenge has already expired when it is issued, because a proof has to arrive
// strictly before the end.
void FakeRegistryServer::setChallengeLifetimeSeconds(std::int64_t seconds)
{
    std::lock_guard lock(_mutex);
    if (!_enrollment)
        _enrollment = std::make_unique<Enrollment>();
    _enrollment->challengeSeconds = seconds;
}

namespace {
// Stops a restore whose data cannot be used, naming the member or entry at fault.
[[noreturn]] void malformedEnrollment(const char* what)
{
    throw std::runtime_error(std::string("enrollment state: ") + what);
}

// For members that must be present and decodable. Where a member may be absent from older state,
// the restore uses unb64 with an empty fallback instead.
QByteArray bytesOf(const JsonObject& object, const char* member)
{
    const std::optional<QByteArray> bytes = unb64(object.value(QLatin1String(member)));
    if (!bytes)
        malformedEnrollment(member);
    return *bytes;
}
}  // namespace

// Writes clinics, devices, recovery requests and kept answers. Challenges and intents are left
// out, so a proof or an action in progress starts over after a restart. Of a clinic's settings
// only the id and the Google account are written; join code and one-time codes come from
// addEnrollmentClinic again.
JsonObject FakeRegistryServer::enrollmentState() const
{
    std::lock_guard lock(_mutex);
    JsonArray clinics;
    JsonArray devices;
    JsonArray recoveries;
    if (_enrollment) {
        for (auto it = _enrollment->clinics.cbegin(); it != _enrollment->clinics.cend(); ++it)
            clinics.append(JsonObject{{QStringLiteral("clinic_id"), it->settings.clinicId},
                                      {QStringLiteral("recovery_spki"), b64(it->recoverySpki)},
                                      {QStringLiteral("bootstrap_spent"), it->bootstrapSpent},
                                      {QStringLiteral("revision"), JsonValue(static_cast<long long>(it->revision))},
                                      {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(it->keyEpoch))},
                                      {QStringLiteral("commitment"), b64(it->commitment)},
                                      {QStringLiteral("epoch_pending_id"), it->epochPendingId},
                                      {QStringLiteral("rotation_key"), it->rotationKey},
                                      {QStringLiteral("rotation_pending_id"), it->rotationPendingId},
                                      {QStringLiteral("rotation_revision"), JsonValue(static_cast<long long>(it->rotationRevision))},
                                      {QStringLiteral("rotation_prior"), JsonValue(static_cast<long long>(it->rotationPrior))},
                                      {QStringLiteral("google_subject"), it->settings.googleSubject},
                                      {QStringLiteral("google_email"), it->settings.googleEmail},
                                      {QStringLiteral("google_binding_generation"),
                                       JsonValue(static_cast<long long>(it->googleBindingGeneration))},
                                      {QStringLiteral("rebind_pending_id"), it->rebindPendingId},
                                      {QStringLiteral("rebind_email"), it->rebindEmail},
                                      {QStringLiteral("rebind_expires_at_ms"),
                                       JsonValue(static_cast<long long>(it->rebindExpiresAt.millis()))},
                                      {QStringLiteral("rebind_claimed_subject"), it->rebindClaimedSubject},
                                      {QStringLiteral("recovery_keys"), [&] {
                                           // Carries the recovery kit's own keys, without which
                                           // the recovery envelopes kept beside them could not be
                                           // opened after a restart.
                                           JsonObject kit;
                                           for (const auto& [key, value] : it->recoveryKeys)
                                               kit.insert(key, b64(value));
                                           return kit;
                                       }()},
                                      {QStringLiteral("recovery_envelopes"), [&] {
                                           JsonArray kept;
                                           for (auto r = it->recoveryEnvelopes.cbegin(); r != it->recoveryEnvelopes.cend(); ++r)
                                               kept.append(JsonObject{{QStringLiteral("epoch"), JsonValue(static_cast<long long>(r.key()))},
                                                                      {QStringLiteral("envelope"), b64(r.value())}});
                                           return kept;
                                       }()}});
        for (const Enrollment::Device& d : _enrollment->devices)
            devices.append(JsonObject{{QStringLiteral("device_id"), d.view.deviceId},
                                      {QStringLiteral("clinic_id"), d.view.clinicId},
                                      {QStringLiteral("installation_id"), d.view.installationId},
                                      {QStringLiteral("device_name"), d.view.name},
                                      {QStringLiteral("status"), d.view.status},
                                      {QStringLiteral("is_admin"), d.view.isAdmin},
                                      {QStringLiteral("proof_verified"), d.view.proofVerified},
                                      {QStringLiteral("revision"), JsonValue(static_cast<long long>(d.view.revision))},
                                      {QStringLiteral("request_digest"), b64(d.requestDigest)},
                                      {QStringLiteral("secret_digest"), b64(d.secretDigest)},
                                      {QStringLiteral("bundle"), d.bundle},
                                      {QStringLiteral("evidence"), d.evidence},
                                      {QStringLiteral("envelope"), b64(d.envelope)},
                                      {QStringLiteral("envelope_epoch"), JsonValue(static_cast<long long>(d.envelopeEpoch))},
                                      {QStringLiteral("envelope_coordinator"), d.envelopeCoordinator},
                                      {QStringLiteral("local_device_id"), d.localDeviceId},
                                      {QStringLiteral("released"), d.released},
                                      {QStringLiteral("google_drive_account_email"), d.driveAccountEmail},
                                      {QStringLiteral("archive_key_transfers"), [&] {
                                           JsonArray kept;
                                           for (const QString& t : d.archiveTransfers)
                                               kept.append(t);
                                           return kept;
                                       }()}});
        for (auto it = _enrollment->recoveries.cbegin(); it != _enrollment->recoveries.cend(); ++it)
            recoveries.append(JsonObject{{QStringLiteral("idempotency_key"), it.key()},
                                         {QStringLiteral("request_id"), it->requestId},
                                         {QStringLiteral("expires_at_ms"), JsonValue(static_cast<long long>(it->expiresAt.millis()))},
                                         {QStringLiteral("device_id"), it->deviceId}});
    }
    JsonArray answers;
    if (_enrollment) {
        for (auto it = _enrollment->answers.cbegin(); it != _enrollment->answers.cend(); ++it) {
            // The operation id is the hash key and not part of the value, so it is added to a copy
            // here and taken out again by the restore.
            JsonObject kept = it.value();
            kept.insert(QStringLiteral("operation_id"), it.key());
            answers.append(kept);
        }
    }
    return JsonObject{{QStringLiteral("clinics"), clinics}, {QStringLiteral("devices"), devices},
                      {QStringLiteral("recoveries"), recoveries}, {QStringLiteral("answers"), answers}};
}

// Call this after addEnrollmentClinic: entries for clinics not present are passed over, along with
// their devices. Devices, answers and recovery requests are added to what is there, with the
// restored entry winning under the same key. Data that cannot be used throws std::runtime_error.
void FakeRegistryServer::restoreEnrollmentState(const JsonObject& state)
{
    std::lock_guard lock(_mutex);
    if (!_enrollment)
        _enrollment = std::make_unique<Enrollment>();
    Enrollment& e = *_enrollment;
    for (const JsonValue& entry : state.value(QStringLiteral("clinics")).toArray()) {
        const JsonObject c = entry.toObject();
        Enrollment::Clinic* clinic = e.clinicById(text(c, "clinic_id"));
        if (!clinic)
            continue;
        // Replaces the recovery key that addEnrollmentClinic has just generated. The kit's keys
        // are replaced further down for the same reason: the kept envelopes were made for the old
        // kit, and the public key, the kit and the envelopes only work together.
        clinic->recoverySpki = bytesOf(c, "recovery_spki");
        clinic->bootstrapSpent = c.value(QStringLiteral("bootstrap_spent")).toBool();
        clinic->revision = c.value(QStringLiteral("revision")).toInteger();
        clinic->keyEpoch = c.value(QStringLiteral("key_epoch")).toInteger();
        clinic->commitment = unb64(c.value(QStringLiteral("commitment"))).value_or(QByteArray());
        clinic->epochPendingId = text(c, "epoch_pending_id");
        clinic->rotationKey = text(c, "rotation_key");
        clinic->rotationPendingId = text(c, "rotation_pending_id");
        clinic->rotationRevision = c.value(QStringLiteral("rotation_revision")).toInteger();
        clinic->rotationPrior = c.value(QStringLiteral("rotation_prior")).toInteger();
        // A state kept before the recovery kit was has none: its recovery cannot be completed.
        clinic->recoveryKeys.clear();
        const JsonObject kit = c.value(QStringLiteral("recovery_keys")).toObject();
        for (const QString& key : kit.keys())
            clinic->recoveryKeys[key] = unb64(kit.value(key)).value_or(QByteArray());
        clinic->recoveryEnvelopes.clear();
        for (const JsonValue& r : c.value(QStringLiteral("recovery_envelopes")).toArray())
            clinic->recoveryEnvelopes.insert(r.toObject().value(QStringLiteral("epoch")).toInteger(),
                                             unb64(r.toObject().value(QStringLiteral("envelope"))).value_or(QByteArray()));
        // A state written before the clinic's Google account could move keeps the configured one.
        if (c.contains(QStringLiteral("google_binding_generation"))) {
            clinic->settings.googleSubject = text(c, "google_subject");
            clinic->settings.googleEmail = text(c, "google_email");
            clinic->googleBindingGeneration = c.value(QStringLiteral("google_binding_generation")).toInteger();
            clinic->rebindPendingId = text(c, "rebind_pending_id");
            clinic->rebindEmail = text(c, "rebind_email");
            clinic->rebindExpiresAt = Instant::fromMillis(c.value(QStringLiteral("rebind_expires_at_ms")).toInteger());
            clinic->rebindClaimedSubject = text(c, "rebind_claimed_subject");
            // Generations start at 1 and a clinic is bound to some Google account at every moment,
            // so anything less means the entry is damaged.
            if (clinic->googleBindingGeneration < 1 || clinic->settings.googleSubject.isEmpty())
                malformedEnrollment("clinic");
        }
    }
    for (const JsonValue& entry : state.value(QStringLiteral("answers")).toArray()) {
        JsonObject kept = entry.toObject();
        const QString operation = text(kept, "operation_id");
        // Restores the value to the form administrationRoute stores, with only the request digest
        // and the answer.
        kept.remove(QStringLiteral("operation_id"));
        e.answers.insert(operation, kept);
    }
    for (const JsonValue& entry : state.value(QStringLiteral("devices")).toArray()) {
        const JsonObject d = entry.toObject();
        Enrollment::Device device;
        device.view.deviceId = text(d, "device_id");
        device.view.clinicId = text(d, "clinic_id");
        device.view.installationId = text(d, "installation_id");
        device.view.name = text(d, "device_name");
        device.view.status = text(d, "status");
        device.view.isAdmin = d.value(QStringLiteral("is_admin")).toBool();
        device.view.proofVerified = d.value(QStringLiteral("proof_verified")).toBool();
        device.view.revision = d.value(QStringLiteral("revision")).toInteger();
        device.requestDigest = bytesOf(d, "request_digest");
        device.secretDigest = bytesOf(d, "secret_digest");
        device.bundle = d.value(QStringLiteral("bundle")).toObject();
        device.evidence = d.value(QStringLiteral("evidence")).toObject();
        device.envelope = unb64(d.value(QStringLiteral("envelope"))).value_or(QByteArray());
        device.envelopeEpoch = d.value(QStringLiteral("envelope_epoch")).toInteger();
        device.envelopeCoordinator = text(d, "envelope_coordinator");
        device.localDeviceId = text(d, "local_device_id");
        device.released = d.value(QStringLiteral("released")).toBool();
        device.driveAccountEmail = text(d, "google_drive_account_email");
        for (const JsonValue& t : d.value(QStringLiteral("archive_key_transfers")).toArray())
            device.archiveTransfers.append(t.toString());
        // A device without proper ids, status or keys could be neither found nor verified later,
        // so it stops the restore. This is checked before the clinic is looked up, so it applies
        // to devices of absent clinics too.
        if (!SecureRandom::isCanonicalUuid(device.view.deviceId) || !SecureRandom::isCanonicalUuid(device.view.installationId)
            || device.view.status.isEmpty() || device.bundle.isEmpty())
            malformedEnrollment("device");
        if (!e.clinicById(device.view.clinicId))
            continue;
        // A released device stays on record but is not tied to its installation again, so that
        // installation enrols as a new device, just as it would have before the restart.
        if (!device.released)
            e.byInstallation.insert(device.view.installationId, device.view.deviceId);
        e.devices.insert(device.view.deviceId, device);
    }
    for (const JsonValue& entry : state.value(QStringLiteral("recoveries")).toArray()) {
        const JsonObject r = entry.toObject();
        e.recoveries.insert(text(r, "idempotency_key"),
                            Enrollment::Recovery{text(r, "request_id"),
                                                 Instant::fromMillis(r.value(QStringLiteral("expires_at_ms")).toInteger()),
                                                 text(r, "device_id")});
    }
}

// Called with _mutex free after calls that change what enrollmentState returns, so it may call
// that method. Replaces the earlier observer.
void FakeRegistryServer::onEnrollmentStateChanged(std::function<void()> observer)
{
    std::lock_guard lock(_mutex);
    _enrollmentObserver = std::move(observer);
}

// Serves the six enrollment calls. A branch either fills answer or leaves the refusal that fits;
// if it does neither, the call ends as "registry_invalid_request". The Enrollment record must
// exist by now, which addEnrollmentClinic sees to.
LocalHttpsResponse FakeRegistryServer::enrollmentRoute(const QString& name, const RpcCall& call)
{
    std::optional<JsonObject> answer;
    QString refusal = QStringLiteral("registry_invalid_request");
    std::function<void()> observer;
    {
        std::lock_guard lock(_mutex);
        Enrollment& e = *_enrollment;
        // Whole milliseconds, the precision in which expiry times are kept, so a comparison gives
        // the same result before and after a restart.
        const Instant now = Instant::fromMillis(this->now().millis());
        const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
        // The body must be one object under "p_request" and nothing beside it, the way a function
        // with a single named argument is called.
        const bool wellFormed = call.body.size() == 1 && call.body.value(QStringLiteral("p_request")).isObject();
        // The clinic a call is for (by its join code or its device), refused when the call's
        // registry sign-in is of another Google account than the clinic's.
        const Enrollment::Clinic* callClinic = nullptr;
        // A device that is just beginning has no credential yet, so its clinic is found by join
        // code. The other calls find it through the authenticated device.
        if (wellFormed && name == QLatin1String(kBegin)) {
            const auto found = e.clinics.constFind(text(request, "license_code"));
            callClinic = found == e.clinics.cend() ? nullptr : &found.value();
        } else if (wellFormed) {
            if (const Enrollment::Device* device = e.authenticate(request))
                callClinic = e.clinicById(device->view.clinicId);
        }
        const std::optional<QString> account = bearerSubject(call.bearer);

        if (!wellFormed) {
            // refused below
        } else if (callClinic && account && *account != callClinic->settings.googleSubject) {
            // Decided before any branch runs, so a call under another clinic account's sign-in
            // changes nothing and does not use up a challenge.
            refusal = QStringLiteral("registry_google_binding_mismatch");
        } else if (name == QLatin1String(kBegin)) {
            const auto clinic = e.clinics.find(text(request, "license_code"));
            const QString installation = text(request, "idempotency_key");
            const std::optional<QByteArray> digest = unb64(request.value(QStringLiteral("request_digest")));
            // All conditions end in the same refusal, so the answer does not tell a wrong join
            // code from a malformed key. The digest is recomputed from the request and compared
            // with the one sent, which ties it to the content that is about to be stored.
            const bool valid = exactly(request, DeviceEnrollmentCodec::requestMembers()) && clinic != e.clinics.end()
                               && SecureRandom::isCanonicalUuid(installation)
                               && DeviceEnrollmentCodec::isDeviceName(text(request, "device_name"))
                               && text(request, "platform") == QLatin1String("windows")
                               && SecureRegistryCredentialStore::isDeviceSecret(text(request, "device_proof").toLatin1())
                               && e.validBundle(request) && digest
                               && constantTimeBytesEqual(*digest, e.codec.requestDigest(request));
            if (valid) {
                // The installation id makes the call repeatable. The same request again creates
                // nothing and reports the device with its present status, so a device approved in
                // the meantime learns of it here. The same id with other content is a conflict.
                const QString known = e.byInstallation.value(installation);
                if (!known.isEmpty() && !constantTimeBytesEqual(e.devices.value(known).requestDigest, *digest)) {
                    refusal = QStringLiteral("registry_idempotency_conflict");
                } else {
                    if (known.isEmpty()) {
                        Enrollment::Device device;
                        device.view.deviceId = SecureRandom::uuidV4();
                        device.view.clinicId = clinic->settings.clinicId;
                        device.view.installationId = installation;
                        device.view.name = text(request, "device_name");
                        device.view.status = QStringLiteral("pending");
                        device.requestDigest = *digest;
                        // The secret itself is not stored. It is hashed as Latin-1 bytes, the same
                        // way authenticate hashes it.
                        device.secretDigest = e.crypto.sha256(text(request, "device_proof").toLatin1());
                        for (const char* member : {"signing_key_id", "signing_spki", "agreement_key_id", "agreement_spki",
                                                   "user_presence_key_id", "user_presence_spki", "user_presence_algorithm",
                                                   "key_generation"})
                            device.bundle.insert(QLatin1String(member), request.value(QLatin1String(member)));
                        // Both maps are filled together: the first leads a repeated request back
                        // to the device, the second holds the device itself.
                        e.byInstallation.insert(installation, device.view.deviceId);
                        e.devices.insert(device.view.deviceId, device);
                    }
                    const Enrollment::Device& device = e.devices[e.byInstallation.value(installation)];
                    RegistryEnrollmentResult result;
                    result.clinicId = device.view.clinicId;
                    result.deviceId = device.view.deviceId;
                    result.status = device.view.status;
                    result.isAdmin = device.view.isAdmin;
                    result.recoveryPublicKey = clinic->recoverySpki;
                    result.recoveryKeyId = keyIdForSpki(clinic->recoverySpki, e.crypto);
                    answer = DeviceEnrollmentCodec::encodeResult(result);
                }
            }
        } else if (name == QLatin1String(kChallenge)) {
            Enrollment::Device* device = e.authenticate(request);
            // A device that is pending, waiting for its envelope or authorized may ask for a
            // challenge; a denied or revoked one may not.
            if (!exactly(request, {QStringLiteral("device_id"), QStringLiteral("device_secret")}) || !device
                || device->view.status == QLatin1String("denied") || device->view.status == QLatin1String("revoked")) {
                refusal = QStringLiteral("registry_device_denied");
            } else {
                // 32 random bytes bound to this clinic and device, valid for challengeSeconds.
                // With the default, one issued at 12:00:00 still works at 12:00:59.999 and is
                // refused at 12:01:00.
                DeviceEnrollmentCodec::Challenge challenge{SecureRandom::uuidV4(), device->view.clinicId,
                                                           device->view.deviceId, SecureRandom::bytes(32), now,
                                                           now.plusSeconds(e.challengeSeconds)};
                e.challenges.insert(challenge.challengeId, Enrollment::Challenge{challenge, false});
                answer = DeviceEnrollmentCodec::encodeChallenge(challenge);
            }
        } else if (name == QLatin1String(kProof)) {
            // The proof shows that the device holds its signing key and that a user was present:
            // both keys sign the same input, made of the challenge and the digest of the enrolled
            // keys.
            Enrollment::Device* device = e.authenticate(request);
            const auto challenge = e.challenges.find(text(request, "challenge_id"));
            const QStringList members{QStringLiteral("device_id"),      QStringLiteral("device_secret"),
                                      QStringLiteral("challenge_id"),   QStringLiteral("bundle_digest"),
                                      QStringLiteral("device_signature"), QStringLiteral("user_presence_key_id"),
                                      QStringLiteral("user_presence_signature"), QStringLiteral("proof_digest")};
            if (!exactly(request, members) || !device) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (challenge == e.challenges.end() || challenge->spent
                       || challenge->challenge.deviceId != device->view.deviceId || !(now < challenge->challenge.expiresAt)) {
                refusal = QStringLiteral("registry_enrollment_challenge_invalid");
            } else {
                // Marked before anything is verified, so a failed proof uses up the challenge as
                // well and the device has to ask for a new one.
                challenge->spent = true;  // one attempt per challenge
                const QByteArray bundleDigest = e.bundleDigest(*device);
                const std::optional<QByteArray> sentBundle = unb64(request.value(QStringLiteral("bundle_digest")));
                const std::optional<QByteArray> deviceSignature = unb64(request.value(QStringLiteral("device_signature")));
                const std::optional<QByteArray> presenceSignature =
                    unb64(request.value(QStringLiteral("user_presence_signature")));
                const std::optional<QByteArray> proofDigest = unb64(request.value(QStringLiteral("proof_digest")));
                const QByteArray input = e.codec.proofInput(challenge->challenge, bundleDigest);
                const std::optional<UserPresenceAlgorithm> algorithm =
                    userPresenceAlgorithmFromWireName(device->bundle.value(QStringLiteral("user_presence_algorithm")));
                // The presence key is taken from the enrolled bundle, not from the request; the
                // request only names its id. If a member could not be read, the empty key given in
                // its place has nothing to match.
                const RegisteredPresenceKey presence(algorithm.value_or(UserPresenceAlgorithm::rs256),
                                                     text(device->bundle, "user_presence_key_id"),
                                                     unb64(device->bundle.value(QStringLiteral("user_presence_spki"))).value_or(QByteArray()));
                const PointyCastleDeviceSignatureVerifier& verifier = PointyCastleDeviceSignatureVerifier::instance();
                // The optionals are tested first because the later terms read them. The digest
                // over the challenge id, the bundle digest and both signatures comes last and ties
                // them into one proof, the one an administrator's approval names.
                const bool proven =
                    sentBundle && deviceSignature && presenceSignature && proofDigest
                    && constantTimeBytesEqual(*sentBundle, bundleDigest)
                    && text(request, "user_presence_key_id") == presence.keyId()
                    && verifier.verifyDeviceMessage(
                        input, *deviceSignature, unb64(device->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray()))
                    && verifier.verifyUserPresence(presence, *presenceSignature, input)
                    && constantTimeBytesEqual(*proofDigest, e.codec.proofDigest(challenge->challenge.challengeId, bundleDigest,
                                                                                 *deviceSignature, *presenceSignature));
                if (!proven) {
                    refusal = QStringLiteral("registry_proof_invalid");
                } else {
                    device->view.proofVerified = true;
                    // Everything an administrator needs to check the proof again. Approval later
                    // compares the digests it is given with what is stored here.
                    device->evidence = JsonObject{
                        {QStringLiteral("challenge"), DeviceEnrollmentCodec::encodeChallenge(challenge->challenge)},
                        {QStringLiteral("device_signature"), b64(*deviceSignature)},
                        {QStringLiteral("user_presence_signature"), b64(*presenceSignature)},
                        {QStringLiteral("proof_digest"), b64(*proofDigest)}};
                    answer = JsonObject{{QStringLiteral("challenge_id"), challenge->challenge.challengeId},
                                        {QStringLiteral("clinic_id"), device->view.clinicId},
                                        {QStringLiteral("device_id"), device->view.deviceId},
                                        {QStringLiteral("proof_digest"), b64(*proofDigest)},
                                        {QStringLiteral("status"), device->view.status}};
                }
            }
        } else if (name == QLatin1String(kBootstrap)) {
            // One refusal for every failure, so a caller does not learn whether the code was
            // wrong, already used or not configured.
            refusal = QStringLiteral("registry_bootstrap_denied");
            Enrollment::Device* device = e.authenticate(request);
            Enrollment::Clinic* clinic = device ? e.clinicById(device->view.clinicId) : nullptr;
            const QStringList members{QStringLiteral("device_id"),     QStringLiteral("device_secret"),
                                      QStringLiteral("clinic_id"),     QStringLiteral("bootstrap_code_digest"),
                                      QStringLiteral("bundle_digest"), QStringLiteral("bootstrap_signature")};
            // Despite its name this asks whether the clinic has no administrator yet. Other
            // devices that are merely waiting do not stand in the way.
            bool firstDevice = true;
            for (const Enrollment::Device& other : e.devices)
                firstDevice = firstDevice && !(other.view.clinicId == text(request, "clinic_id") && other.view.isAdmin);
            const std::optional<QByteArray> codeDigest = unb64(request.value(QStringLiteral("bootstrap_code_digest")));
            const std::optional<QByteArray> sentBundle = unb64(request.value(QStringLiteral("bundle_digest")));
            const std::optional<QByteArray> signature = unb64(request.value(QStringLiteral("bootstrap_signature")));
            // Bootstrap is for a pending device of a clinic with an unused code and no
            // administrator. The code's digest and the key bundle's digest are both covered by the
            // device's signature, so a request captured from one device does not work for another.
            if (exactly(request, members) && device && clinic && clinic->settings.clinicId == text(request, "clinic_id")
                && !clinic->settings.bootstrapCode.isEmpty() && !clinic->bootstrapSpent && firstDevice
                && device->view.status == QLatin1String("pending") && codeDigest && sentBundle && signature
                && constantTimeBytesEqual(*codeDigest, e.codec.bootstrapCodeDigest(clinic->settings.bootstrapCode))
                && constantTimeBytesEqual(*sentBundle, e.bundleDigest(*device))
                && PointyCastleDeviceSignatureVerifier::instance().verifyDeviceMessage(
                    e.codec.bootstrapInput(clinic->settings.clinicId, device->view.deviceId, *codeDigest, *sentBundle),
                    *signature, unb64(device->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray()))) {
                // Code, status, role and revision change together. The device is now an
                // administrator but the clinic still has key epoch 0; preparing and activating the
                // first epoch comes next, and actions with intents are possible only after that.
                clinic->bootstrapSpent = true;
                device->view.status = QStringLiteral("authorized");
                device->view.isAdmin = true;
                ++clinic->revision;
                answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                    {QStringLiteral("device_id"), device->view.deviceId},
                                    {QStringLiteral("status"), device->view.status},
                                    {QStringLiteral("is_admin"), true}};
            }
        } else if (name == QLatin1String(kSession)) {
            // Answered for any status, so a waiting or revoked device can find out where it
            // stands.
            Enrollment::Device* device = e.authenticate(request);
            Enrollment::Clinic* clinic = device ? e.clinicById(device->view.clinicId) : nullptr;
            if (!exactly(request, {QStringLiteral("device_id"), QStringLiteral("device_secret")}) || !device || !clinic)
                refusal = QStringLiteral("registry_device_denied");
            else
                answer = e.sessionOf(*device, *clinic, now);
        } else if (name == QLatin1String(kRecovery)) {
            Enrollment::Device* device = e.authenticate(request);
            Enrollment::Clinic* clinic = device ? e.clinicById(device->view.clinicId) : nullptr;
            const QString key = text(request, "idempotency_key");
            const std::optional<QByteArray> digest = unb64(request.value(QStringLiteral("recovery_code_digest")));
            const QStringList members{QStringLiteral("device_id"), QStringLiteral("device_secret"),
                                      QStringLiteral("idempotency_key"), QStringLiteral("recovery_code_digest")};
            std::optional<QByteArray> code;
            // The configured code is base64url text and the digest is computed over its decoded
            // bytes. Without a configured code no request can match, and the call is refused.
            if (clinic && !clinic->settings.emergencyCode.isEmpty())
                code = ProtocolV2Framing::requireBase64UrlNoPadding(clinic->settings.emergencyCode);
            if (!exactly(request, members) || !device) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (SecureRandom::isCanonicalUuid(key) && code && digest
                       && constantTimeBytesEqual(*digest, DefaultRegistryEmergencyRecoveryRpc::codeDigest(e.crypto, *code))) {
                // The idempotency key fixes the request: asking again returns the same id and the
                // same end, 24 hours after the first time, and does not extend it. Nothing else
                // changes until completeEmergencyRecovery is called with that id.
                if (!e.recoveries.contains(key))
                    e.recoveries.insert(key, Enrollment::Recovery{SecureRandom::uuidV4(), now.plusSeconds(24 * 3600),
                                                                  device->view.deviceId});
                const Enrollment::Recovery& recovery = e.recoveries[key];
                answer = JsonObject{{QStringLiteral("request_id"), recovery.requestId},
                                    {QStringLiteral("expires_at"), RegistryUtcTime::format(recovery.expiresAt)}};
            }
        }
        // Every answered call but the session and the challenge (which is not kept) changes what is kept.
        if (answer && name != QLatin1String(kSession) && name != QLatin1String(kChallenge))
            observer = _enrollmentObserver;
    }
    // Runs with _mutex free, because an observer that saves the state calls enrollmentState. If it
    // throws, the client hears "registry_internal" instead of a success that was not kept; the
    // change in memory is not undone.
    if (observer) {
        try {
            observer();
        } catch (...) {
            return error(QStringLiteral("registry_internal"));
        }
    }
    // Outside the locked block, because result and error take _mutex to read the time.
    return answer ? result(*answer) : error(refusal);
}

// ---------------------------------------------------------------------------------------------
// Administration: the action ceremony (prepare, seal), the sealed purpose calls, the clinic's
// epoch keys and envelopes, the roster.

namespace {
// The names of the administration calls, each used to register its handler and to choose its
// branch. A new one also has to be listed in administrationRoutes.
const char* const kPrepareAction = "registry_v2_prepare_action";
const char* const kSealAction = "registry_v2_seal_action";
const char* const kEvidence = "registry_v2_get_enrollment_evidence";
const char* const kApprove = "registry_v2_approve_enrollment";
const char* const kSetAdmin = "registry_v2_set_admin";
const char* const kRevoke = "registry_v2_begin_normal_revocation";
const char* const kPublishEnvelope = "registry_v2_publish_device_envelope";
const char* const kGetEnvelope = "registry_v2_get_device_envelope";
const char* const kListDevices = "registry_v2_list_devices";
const char* const kPrepareFirstEpoch = "registry_v2_prepare_first_epoch";
const char* const kActivateFirstEpoch = "registry_v2_activate_first_epoch";
const char* const kPrepareRotation = "registry_v2_prepare_epoch_rotation";
const char* const kActivateRotation = "registry_v2_activate_epoch_rotation";
const char* const kWatermark = SupabaseRegistrySnapshotWatermarkRpc::Rpc;
const char* const kDentalLiveness = "registry_v2_get_dental_authority_liveness";
const char* const kPrepareRebind = "registry_v2_prepare_drive_rebind";
const char* const kClaimRebind = "registry_v2_claim_drive_rebind";
const char* const kReleaseDevice = RegistryDeviceRelease::Rpc;
const char* const kDriveAccount = "registry_v2_set_device_drive_account";
// How long a prepared move of the clinic's Google account can be claimed.
constexpr std::int64_t kRebindSeconds = 24 * 3600;

// Stricter than a general UUID check: lower case only, a 4 at the start of the third group and 8,
// 9, a or b at the start of the fourth. "11111111-1111-4111-8111-111111111111" passes; the same
// text with "1111" as its third group does not.
bool isVersion4Uuid(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// std::int64_t is long on some platforms and long long on others. The cast picks one JsonValue
// constructor on all of them.
JsonValue integer(std::int64_t n) { return JsonValue(static_cast<long long>(n)); }

// Each administration request carries the caller's id and secret. Adding them here keeps the
// member lists given to exactly down to what is particular to the call; for a call without
// arguments the list is just these two.
QStringList withCredential(QStringList members)
{
    members << QStringLiteral("device_id") << QStringLiteral("device_secret");
    return members;
}
}  // namespace

// Decides two things: which handlers addEnrollmentClinic installs, and which of the two route
// functions serveRoute chooses. A name missing here would be sent to enrollmentRoute, which has no
// branch for it and refuses it.
const QStringList& FakeRegistryServer::administrationRoutes()
{
    static const QStringList names{QLatin1String(kPrepareAction),  QLatin1String(kSealAction),
                                   QLatin1String(kEvidence),       QLatin1String(kApprove),
                                   QLatin1String(kSetAdmin),       QLatin1String(kRevoke),
                                   QLatin1String(kPublishEnvelope), QLatin1String(kGetEnvelope),
                                   QLatin1String(kListDevices),    QLatin1String(kPrepareFirstEpoch),
                                   QLatin1String(kActivateFirstEpoch), QLatin1String(kPrepareRotation),
                                   QLatin1String(kActivateRotation), QLatin1String(kWatermark),
                                   QLatin1String(kPrepareRebind),  QLatin1String(kClaimRebind),
                                   QLatin1String(kReleaseDevice),  QLatin1String(kDriveAccount),
                                   QLatin1String(kDentalLiveness)};
    return names;
}

// Puts a built-in handler back after a test has replaced it with onRpc. The name must be one that
// the two route functions know.
void FakeRegistryServer::serveRoute(const QString& name)
{
    if (administrationRoutes().contains(name))
        onRpc(name, [this, name](const RpcCall& call) { return administrationRoute(name, call); });
    else
        onRpc(name, [this, name](const RpcCall& call) { return enrollmentRoute(name, call); });
}

// Plays the registry operator's part of an emergency recovery: opens every epoch key with the
// recovery kit, makes a new epoch for the device that asked and revokes the others. Returns false
// for an unknown or expired request, a clinic without an epoch or a kit, or a missing recovery
// envelope. The state is changed only after all cryptographic work has succeeded, so an exception
// from it leaves the clinic as it was.
bool FakeRegistryServer::completeEmergencyRecovery(const QString& requestId)
{
    std::function<void()> observer;
    {
        std::lock_guard lock(_mutex);
        if (!_enrollment)
            return false;
        Enrollment& e = *_enrollment;
        const Instant now = this->now();
        // Requests are keyed by idempotency key, while the operator knows the request id, hence
        // the search.
        auto request = e.recoveries.end();
        for (auto it = e.recoveries.begin(); it != e.recoveries.end(); ++it) {
            if (it->requestId == requestId)
                request = it;
        }
        // A request is over at the very millisecond of its end, the same rule as for challenges
        // and intents.
        if (request == e.recoveries.end() || request->expiresAt.millis() <= now.millis())
            return false;
        const auto device = e.devices.find(request->deviceId);
        Enrollment::Clinic* clinic = device == e.devices.end() ? nullptr : e.clinicById(device->view.clinicId);
        if (!clinic || clinic->keyEpoch < 1 || clinic->recoveryKeys.empty())
            return false;
        // Works with the kit's keys through a temporary copy, so nothing done here alters the kept
        // ones.
        SoftwareDeviceKeyGateway coordinator(e.crypto, SerializedSecureStorage(std::make_shared<KitStorage>(clinic->recoveryKeys)));
        const DevicePublicKeyBundle kitKeys = coordinator.ensureKeyBundle();
        const KeyEnvelopeV2Codec codec(e.crypto);
        // The prefix marks an envelope made by the kit and not by a device. The envelope call
        // recognises it and then supplies the kit's signing key and the older epoch keys.
        const QString coordinatorId = QStringLiteral("offline_recovery:") + kitKeys.signingKeyId();
        const QString recoveryId = keyIdForSpki(clinic->recoverySpki, e.crypto);

        // Every epoch's key, opened from its recovery envelope.
        std::vector<ActiveEpochKey> history;
        // With keyEpoch 3, the envelopes of epochs 1, 2 and 3 are all needed. A gap ends the
        // recovery, since the device would otherwise be unable to read data from that epoch.
        for (std::int64_t epoch = 1; epoch <= clinic->keyEpoch; ++epoch) {
            const auto kept = clinic->recoveryEnvelopes.constFind(epoch);
            if (kept == clinic->recoveryEnvelopes.cend())
                return false;
            const KeyEnvelopeV2 envelope = codec.decodeEnvelope(*kept);
            const KeyEnvelopeHeader header = codec.decodeHeader(envelope.canonicalHeader());
            // The context is rebuilt from the envelope's own header, because the salt and info of
            // the key derivation must be the same as when the key was wrapped.
            const KeyEnvelopeContext context(header.clinicId, header.pendingId, header.epoch, header.coordinatorId,
                                             header.coordinatorSigningKeyId, header.keyCommitment);
            const EpochRecipient recipient(KeyEnvelopeRecipientType::offlineRecovery, header.recipientId, header.recipientKeyId,
                                           clinic->recoverySpki);
            // The kit's static key and the sender's ephemeral key give the shared secret, HKDF
            // turns that into a 32-byte wrapping key, and AES-GCM then opens the epoch key. A
            // changed header, ciphertext or tag makes the decryption fail.
            const SecureBuffer shared = coordinator.deriveStaticSharedSecret(header.ephemeralSpki);
            const SecureBuffer wrapping =
                e.crypto.hkdfSha256(shared.view(), codec.info(context, recipient), 32, codec.salt(context));
            const SecureBuffer key = e.crypto.aes256GcmDecrypt(wrapping.view(), header.nonce, envelope.canonicalHeader(),
                                                              envelope.ciphertext(), envelope.tag());
            history.emplace_back(clinic->settings.clinicId, epoch, key.view(), header.keyCommitment);
        }

        // The recovered clinic's next epoch, wrapped by the coordinator for the device and the kit.
        const std::int64_t next = clinic->keyEpoch + 1;
        // The new key is random and not derived from an earlier one, so devices that held the old
        // keys do not come to know it.
        const SecureBuffer key(SecureRandom::bytes(32));
        const QByteArray commitment = epochKeyCommitment(key.view(), e.crypto);
        const QString pendingId = SecureRandom::uuidV4();
        // Both envelopes below share this context, so they name the same pending id, epoch and key
        // commitment.
        const KeyEnvelopeContext context(clinic->settings.clinicId, pendingId, next, coordinatorId, kitKeys.signingKeyId(),
                                         commitment);
        // Wraps the new key for one recipient. Each call makes its own ephemeral key and nonce, so
        // the device's and the kit's envelopes have different wrapping keys although they contain
        // the same epoch key.
        const auto wrapFor = [&](const EpochRecipient& recipient) {
            const EphemeralAgreement agreement = coordinator.deriveEphemeralSharedSecret(recipient.agreementSpki());
            const QByteArray nonce = SecureRandom::bytes(12);
            const QByteArray header = codec.encodeHeader(context, agreement.ephemeralSpki, nonce, recipient);
            const SecureBuffer wrapping =
                e.crypto.hkdfSha256(agreement.sharedSecret.view(), codec.info(context, recipient), 32, codec.salt(context));
            const AeadBox box = e.crypto.aes256GcmEncrypt(wrapping.view(), nonce, header, key.view());
            // The signature input is computed from an envelope object, which already has to hold a
            // signature. A provisional envelope is therefore built with a 64-byte filler, and the
            // final one is built with the real signature over the same header, ciphertext and tag.
            QByteArray placeholder(64, '\0');
            placeholder[31] = 1;
            placeholder[63] = 2;
            const KeyEnvelopeV2 provisional(header, box.ciphertext(), box.tag(), placeholder);
            return codec.encodeEnvelope(KeyEnvelopeV2(header, box.ciphertext(), box.tag(),
                                                      coordinator.signDeviceMessage(codec.signatureInput(provisional))));
        };
        const QByteArray deviceEnvelope =
            wrapFor(EpochRecipient(KeyEnvelopeRecipientType::device, device->view.deviceId, text(device->bundle, "agreement_key_id"),
                                   unb64(device->bundle.value(QStringLiteral("agreement_spki"))).value_or(QByteArray())));
        const QByteArray kitEnvelope =
            wrapFor(EpochRecipient(KeyEnvelopeRecipientType::offlineRecovery, recoveryId, recoveryId, clinic->recoverySpki));
        // The new epoch's key seals the older ones, so the recovered device can read earlier
        // archives once it has opened its own envelope. After a recovery from epoch 3, the
        // transfer holds the keys of 1 to 3 under epoch 4.
        const ActiveEpochKey active(clinic->settings.clinicId, next, key.view(), commitment);
        const QString transfer = b64(DriveArchiveKeyTransfer().seal(active, history));

        // The other devices are revoked; the one that asked becomes the clinic's administrator.
        for (Enrollment::Device& d : e.devices) {
            if (d.view.clinicId != clinic->settings.clinicId || d.view.deviceId == device->view.deviceId)
                continue;
            // Devices that could still gain or use access are revoked, pending ones included.
            // Denied and already revoked devices keep their status.
            if (d.view.status == QLatin1String("authorized") || d.view.status == QLatin1String("envelopePending")
                || d.view.status == QLatin1String("pending")) {
                d.view.status = QStringLiteral("revoked");
                d.view.isAdmin = false;
            }
        }
        // The asking device gets status, role and envelope in one step, whatever its status was
        // before, so it needs neither an approval nor a published envelope.
        device->view.status = QStringLiteral("authorized");
        device->view.isAdmin = true;
        device->envelope = deviceEnvelope;
        device->envelopeEpoch = next;
        device->envelopeCoordinator = coordinatorId;
        device->archiveTransfers = QStringList{transfer};
        clinic->keyEpoch = next;
        clinic->commitment = commitment;
        clinic->epochPendingId = pendingId;
        // Abandons a rotation that was being prepared; its pending id can no longer be activated.
        clinic->rotationKey.clear();
        // Kept like the envelopes of the other epochs, so that a later recovery can open this one
        // as well.
        clinic->recoveryEnvelopes.insert(next, kitEnvelope);
        ++clinic->revision;
        // A request can be completed once; a second call with its id returns false.
        e.recoveries.erase(request);
        observer = _enrollmentObserver;
    }
    // Outside the lock, and without a guard: an exception from the observer reaches the caller
    // here, whereas the routes turn it into a refusal.
    if (observer)
        observer();
    return true;
}

// 0 means that the clinic is unknown or that its first epoch has not been activated.
std::int64_t FakeRegistryServer::clinicKeyEpoch(const QString& clinicId) const
{
    std::lock_guard lock(_mutex);
    const auto* clinic = _enrollment ? _enrollment->clinicById(clinicId) : nullptr;
    return clinic ? clinic->keyEpoch : 0;
}

QByteArray FakeRegistryServer::clinicCommitment(const QString& clinicId) const
{
    std::lock_guard lock(_mutex);
    const auto* clinic = _enrollment ? _enrollment->clinicById(clinicId) : nullptr;
    return clinic ? clinic->commitment : QByteArray();
}

std::int64_t FakeRegistryServer::clinicRevision(const QString& clinicId) const
{
    std::lock_guard lock(_mutex);
    const auto* clinic = _enrollment ? _enrollment->clinicById(clinicId) : nullptr;
    return clinic ? clinic->revision : 0;
}

// These are the live settings: after a move to another Google account they show the new account,
// not the one given to addEnrollmentClinic. An unknown clinic gives default values.
FakeRegistryServer::EnrollmentClinic FakeRegistryServer::clinicSettings(const QString& clinicId) const
{
    std::lock_guard lock(_mutex);
    const auto* clinic = _enrollment ? _enrollment->clinicById(clinicId) : nullptr;
    return clinic ? clinic->settings : EnrollmentClinic{};
}

// Starts at 1 and rises by one with each claimed move, so 0 can only mean an unknown clinic.
std::int64_t FakeRegistryServer::clinicGoogleBindingGeneration(const QString& clinicId) const
{
    std::lock_guard lock(_mutex);
    const auto* clinic = _enrollment ? _enrollment->clinicById(clinicId) : nullptr;
    return clinic ? clinic->googleBindingGeneration : 0;
}

// Signs a user in without a browser or an ID token, through the same session method the sign-in
// route uses. Each call starts a new session and also files a refresh token. The token is
// recorded, so bearerSubject and the claim of a move accept it.
QString FakeRegistryServer::googleAccessToken(const QString& subject, const QString& email)
{
    std::lock_guard lock(_mutex);
    if (!_userIds.contains(subject))
        _userIds.insert(subject, SecureRandom::uuidV4());
    const LocalHttpsResponse answer = session(AuthUser{_userIds.value(subject), subject, email, QString()});
    return JsonReader::read(answer.body).value.toObject().value(QStringLiteral("access_token")).toString();
}

// Gives the Google subject behind a bearer, or std::nullopt if it belongs to nobody known. Takes
// no lock: both routes call it while they hold _mutex.
std::optional<QString> FakeRegistryServer::bearerSubject(const QByteArray& bearer) const
{
    if (const auto issued = _accessTokens.constFind(QString::fromLatin1(bearer)); issued != _accessTokens.cend())
        return issued->subject;
    // A token this auth service issued before a restart names its registry user.
    const QList<QByteArray> parts = bearer.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const std::optional<QByteArray> payload =
        ByteCodecs::base64UrlDecode(QString::fromLatin1(parts[1]), ByteCodecs::Padding::Unpadded);
    if (!payload)
        return std::nullopt;
    // The token names the registry user, not the Google account, so the user map is searched
    // backwards. An empty id ends the loop before it starts.
    const QString user = JsonReader::read(*payload).value.toObject().value(QStringLiteral("sub")).toString();
    for (auto it = _userIds.cbegin(); !user.isEmpty() && it != _userIds.cend(); ++it) {
        if (it.value() == user)
            return it.key();
    }
    return std::nullopt;
}

// Serves the administration calls in one chain of branches, which share the caller, its clinic and
// a few helpers. As in enrollmentRoute, a branch sets answer or refusal, and the default is
// "registry_invalid_request". Calls that alter authority first have a sealed intent checked by
// spendIntent; afterwards the answer may be stored for repeats and the observer called.
LocalHttpsResponse FakeRegistryServer::administrationRoute(const QString& name, const RpcCall& call)
{
    std::optional<JsonObject> answer;
    QString refusal = QStringLiteral("registry_invalid_request");
    std::function<void()> observer;
    // Set by branches that change kept state, and at the end for every answered call that counts
    // as a change. It decides whether the observer runs.
    bool changed = false;
    {
        std::lock_guard lock(_mutex);
        Enrollment& e = *_enrollment;
        const Instant now = Instant::fromMillis(this->now().millis());
        const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
        // Null both for a malformed body and for a failed credential. The helpers below that use
        // clinic or caller must not be called before the first branch has ruled this out.
        Enrollment::Device* caller =
            call.body.size() == 1 && call.body.value(QStringLiteral("p_request")).isObject() ? e.authenticate(request) : nullptr;
        Enrollment::Clinic* clinic = caller ? e.clinicById(caller->view.clinicId) : nullptr;
        // Holding a valid credential is not enough here: most calls require the authorized status,
        // and administrator calls the role as well, so a revoked administrator fails both.
        const bool authorized = caller && clinic && caller->view.status == QLatin1String("authorized");
        const bool admin = authorized && caller->view.isAdmin;
        const PointyCastleDeviceSignatureVerifier& verifier = PointyCastleDeviceSignatureVerifier::instance();
        const ProtocolV2CanonicalJson& json = ProtocolV2CanonicalJson::instance();
        const KeyEnvelopeV2Codec envelopes(e.crypto);

        // The clinic's authorized devices as a roster lists them (by id, with their signing keys
        // and the local ids they recorded), and the roster's digest.
        const auto rosterRows = [&] { return e.rosterRows(clinic->settings.clinicId); };
        const auto rosterDigest = [&](const JsonArray& devices) { return e.rosterDigest(devices); };
        // The public identity of a device that wrapped an envelope. The recipient needs it to
        // check the envelope's signature.
        const auto signerOf = [&](const Enrollment::Device& d) {
            return JsonObject{{QStringLiteral("device_id"), d.view.deviceId},
                              {QStringLiteral("signing_key_id"), d.bundle.value(QStringLiteral("signing_key_id"))},
                              {QStringLiteral("signing_spki"), d.bundle.value(QStringLiteral("signing_spki"))}};
        };
        // The wire form of an intent, used for the first answer, for its repeats and as the base
        // of the sealed record, so that the three do not drift apart.
        const auto preparedJson = [&](const Enrollment::Intent& i) {
            return JsonObject{{QStringLiteral("intent_id"), i.intentId},
                              {QStringLiteral("clinic_id"), i.clinicId},
                              {QStringLiteral("device_id"), i.deviceId},
                              {QStringLiteral("commitment"), b64(i.commitment)},
                              {QStringLiteral("authorization_revision"), integer(i.revision)},
                              {QStringLiteral("key_epoch"), integer(i.epoch)},
                              {QStringLiteral("registry_action_purpose"), i.purpose},
                              {QStringLiteral("server_argument_digest"), b64(i.argumentDigest)},
                              {QStringLiteral("server_nonce"), b64(i.nonce)},
                              {QStringLiteral("issued_at"), RegistryUtcTime::format(i.issuedAt)},
                              {QStringLiteral("seal_deadline"), RegistryUtcTime::format(i.deadline)},
                              {QStringLiteral("intent_digest"), b64(i.intentDigest)}};
        };
        // The one sealed intent a purpose call spends: of this caller, for this call, at the
        // clinic's current revision and epoch, bound to exactly these arguments.
        const auto spendIntent = [&](const RegistryActionBinding& binding) -> Enrollment::Intent* {
            // Only checks the intent and returns it; the branch sets spent itself once its
            // remaining checks have passed. A rotation whose envelopes turn out to be wrong
            // therefore leaves its intent usable. On null, the refusal has already been set.
            const auto it = e.intents.find(text(request, "intent_id"));
            if (it == e.intents.end() || !it->sealed || it->deviceId != caller->view.deviceId
                || it->purpose != registryActionPurposeWireText(binding.purpose())) {
                refusal = QStringLiteral("registry_intent_conflict");
                return nullptr;
            }
            if (it->spent) {
                refusal = QStringLiteral("registry_intent_conflict");
                return nullptr;
            }
            // Every committed action raises the revision, so of two intents prepared at revision 5
            // only one can be spent; the other finds revision 6 and has to be prepared again.
            if (it->revision != clinic->revision || it->epoch != clinic->keyEpoch) {
                refusal = QStringLiteral("registry_authority_changed");
                return nullptr;
            }
            // 7,776,000 seconds are 90 days, counted from when the intent was issued.
            if (!(now < it->issuedAt.plusSeconds(7'776'000))) {
                refusal = QStringLiteral("registry_intent_expired");
                return nullptr;
            }
            // The binding is built anew from the arguments of this request, so the digests agree
            // only if the caller asks for exactly what was signed: the same purpose and, for
            // example, the same target device.
            if (!constantTimeBytesEqual(it->argumentDigest, binding.serverArgumentDigest())) {
                refusal = QStringLiteral("registry_intent_conflict");
                return nullptr;
            }
            return &it.value();
        };
        // A purpose call answered before answers the same again (same operation id and request).
        const QString operation = text(request, "idempotency_key");
        // Taken over the canonical JSON, so a repeat with its members in another order still
        // counts as the same request. The credential is part of it, so another device cannot fetch
        // the answer.
        const QByteArray requestDigest = e.crypto.sha256(json.encode(JsonValue(request)));
        std::optional<JsonObject> replayed;
        if (e.answers.contains(operation)) {
            const JsonObject kept = e.answers.value(operation);
            // If the digest differs, replayed stays empty and the request goes through the normal
            // checks, where an already spent intent is refused.
            if (kept.value(QStringLiteral("request_digest")).toString() == b64(requestDigest))
                replayed = kept.value(QStringLiteral("answer")).toObject();
        }
        const DefaultRegistryActionBindingFactory bindings(e.crypto, json);

        const std::optional<QString> account = bearerSubject(call.bearer);
        if (!caller || !clinic) {
            refusal = QStringLiteral("registry_device_denied");
        } else if (name != QLatin1String(kClaimRebind) && account && *account != clinic->settings.googleSubject) {
            // Under the registry sign-in of another Google account than the clinic's (the one
            // it moved away from): only the claim of a move is made under the new account.
            refusal = QStringLiteral("registry_google_binding_mismatch");
        } else if (name == QLatin1String(kReleaseDevice)) {
            const std::optional<QByteArray> signature = unb64(request.value(QStringLiteral("release_signature")));
            const QString releaseId = text(request, "release_id");
            // Looks for an administrator other than the caller among the authorized devices, so a
            // revoked one does not count.
            bool otherAdministrator = false;
            for (const Enrollment::Device* d : e.authorizedOf(clinic->settings.clinicId))
                otherAdministrator = otherAdministrator || (d != caller && d->view.isAdmin);
            if (!exactly(request, withCredential({QStringLiteral("release_id"), QStringLiteral("release_signature")}))
                || !isVersion4Uuid(releaseId) || !signature) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (!verifier.verifyDeviceMessage(
                           RegistryDeviceRelease::signatureInput(caller->view.deviceId, releaseId), *signature,
                           unb64(caller->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray()))) {
                refusal = QStringLiteral("registry_proof_invalid");
            } else if (admin && !otherAdministrator) {
                // The clinic would be left without anyone to approve a device.
                refusal = QStringLiteral("registry_last_administrator_required");
            } else {
                // The record stays and can still authenticate, so a repeated release gets the same
                // answer, but it changes nothing and does not raise the revision again.
                if (!caller->released) {
                    caller->released = true;
                    caller->view.status = QStringLiteral("revoked");
                    caller->view.isAdmin = false;
                    caller->envelope.clear();
                    caller->envelopeEpoch = 0;
                    // Without this entry the installation's next enrollment creates a new device
                    // instead of returning the released one.
                    e.byInstallation.remove(caller->view.installationId);
                    ++clinic->revision;
                }
                answer = JsonObject{{QStringLiteral("device_id"), caller->view.deviceId},
                                    {QStringLiteral("status"), QStringLiteral("revoked")}};
            }
        } else if (name == QLatin1String(kDriveAccount)) {
            const QString email = text(request, "google_drive_account_email");
            // Accepts exactly one at sign with text on both sides and no whitespace. Together with
            // the length limit and the lower-case test below this is a check of form only; an
            // empty value is accepted too and clears the entry.
            static const QRegularExpression address(QStringLiteral("^[^@\\s]+@[^@\\s]+$"));
            if (!authorized) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (exactly(request, withCredential({QStringLiteral("google_drive_account_email")}))
                       && request.value(QStringLiteral("google_drive_account_email")).isString()
                       && (email.isEmpty() || (email.size() <= 254 && email == email.toLower() && address.match(email).hasMatch()))) {
                // The revision stays as it is, because the reported account is not part of the
                // roster or of anything an intent is bound to.
                caller->driveAccountEmail = email;
                answer = JsonObject{{QStringLiteral("device_id"), caller->view.deviceId},
                                    {QStringLiteral("google_drive_account_email"), email}};
            }
        } else if (name == QLatin1String(kPrepareAction)) {
            const QStringList members = withCredential({QStringLiteral("commitment"), QStringLiteral("idempotency_key"),
                                                        QStringLiteral("registry_action_purpose"),
                                                        QStringLiteral("server_argument_digest")});
            const std::optional<QByteArray> commitment = unb64(request.value(QStringLiteral("commitment")));
            const std::optional<QByteArray> digest = unb64(request.value(QStringLiteral("server_argument_digest")));
            const QString key = text(request, "idempotency_key");
            // Intents need an administrator and a first epoch. This is why bootstrap and the first
            // epoch's calls do without one.
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (exactly(request, members) && commitment && commitment->size() == 32 && digest && digest->size() == 32
                       && isVersion4Uuid(key) && registryActionPurposeFromWireText(text(request, "registry_action_purpose"))
                       && clinic->keyEpoch >= 1) {
                if (e.intentKeys.contains(key)) {
                    // The same key with the same content returns the intent already made, with its
                    // original deadline, so repeating does not buy more time. Any difference in
                    // commitment, arguments or purpose is a conflict.
                    const Enrollment::Intent& known = e.intents[e.intentKeys.value(key)];
                    if (known.commitment == *commitment && known.argumentDigest == *digest
                        && known.purpose == text(request, "registry_action_purpose"))
                        answer = preparedJson(known);
                    else
                        refusal = QStringLiteral("registry_idempotency_conflict");
                } else {
                    Enrollment::Intent intent;
                    intent.intentId = SecureRandom::uuidV4();
                    intent.clinicId = clinic->settings.clinicId;
                    intent.deviceId = caller->view.deviceId;
                    intent.idempotencyKey = key;
                    intent.commitment = *commitment;
                    // A snapshot of the clinic as it is now; spendIntent compares it with the
                    // clinic as it is later.
                    intent.revision = clinic->revision;
                    intent.epoch = clinic->keyEpoch;
                    intent.purpose = text(request, "registry_action_purpose");
                    intent.argumentDigest = *digest;
                    intent.nonce = SecureRandom::bytes(32);
                    intent.issuedAt = now;
                    // The signatures have to arrive within 60 seconds. The sealed intent itself
                    // may be spent for much longer.
                    intent.deadline = now.plusSeconds(60);
                    // The digest is computed from this object, which has a place for the digest
                    // too, so 32 filler bytes stand there. The seal call computes the same hash
                    // with the real digest in that place and expects an equal result, so
                    // signatureInput must not cover that field.
                    const PreparedActionIntent p(intent.intentId, intent.clinicId, intent.deviceId, intent.commitment,
                                                 intent.revision, intent.epoch, intent.nonce, intent.issuedAt, intent.deadline,
                                                 registryActionPurposeFromWireText(intent.purpose), intent.argumentDigest,
                                                 QByteArray(32, '\0'));
                    intent.intentDigest = e.crypto.sha256(DefaultActionIntentCrypto::signatureInput(json, p));
                    e.intentKeys.insert(key, intent.intentId);
                    e.intents.insert(intent.intentId, intent);
                    answer = preparedJson(intent);
                }
            }
        } else if (name == QLatin1String(kSealAction)) {
            const QStringList members = withCredential(
                {QStringLiteral("commitment"), QStringLiteral("device_key_id"), QStringLiteral("device_signature"),
                 QStringLiteral("intent_digest"), QStringLiteral("intent_id"), QStringLiteral("user_presence_algorithm"),
                 QStringLiteral("user_presence_key_id"), QStringLiteral("user_presence_signature")});
            const auto it = e.intents.find(text(request, "intent_id"));
            const std::optional<QByteArray> commitment = unb64(request.value(QStringLiteral("commitment")));
            const std::optional<QByteArray> digest = unb64(request.value(QStringLiteral("intent_digest")));
            const std::optional<QByteArray> deviceSignature = unb64(request.value(QStringLiteral("device_signature")));
            const std::optional<QByteArray> presenceSignature = unb64(request.value(QStringLiteral("user_presence_signature")));
            // An intent of another device is refused like an unknown one, so a caller cannot find
            // out which intent ids exist.
            if (!exactly(request, members) || it == e.intents.end() || it->deviceId != caller->view.deviceId) {
                refusal = QStringLiteral("registry_intent_conflict");
            } else if (it->sealed) {
                // The same evidence again gets the same seal; other evidence is refused.
                if (it->sealed->value(QStringLiteral("device_signature")).toString() == text(request, "device_signature")
                    && it->sealed->value(QStringLiteral("user_presence_signature")).toString()
                           == text(request, "user_presence_signature"))
                    answer = *it->sealed;
                else
                    refusal = QStringLiteral("registry_intent_conflict");
            } else if (!(now < it->deadline)) {
                refusal = QStringLiteral("registry_intent_expired");
            } else {
                const PreparedActionIntent p(it->intentId, it->clinicId, it->deviceId, it->commitment, it->revision, it->epoch,
                                             it->nonce, it->issuedAt, it->deadline,
                                             registryActionPurposeFromWireText(it->purpose), it->argumentDigest,
                                             it->intentDigest);
                // Rebuilt from the stored intent, not from the request, so the signatures are
                // checked against what the registry prepared.
                const QByteArray input = DefaultActionIntentCrypto::signatureInput(json, p);
                const std::optional<UserPresenceAlgorithm> algorithm =
                    userPresenceAlgorithmFromWireName(caller->bundle.value(QStringLiteral("user_presence_algorithm")));
                const RegisteredPresenceKey presence(
                    algorithm.value_or(UserPresenceAlgorithm::rs256), text(caller->bundle, "user_presence_key_id"),
                    unb64(caller->bundle.value(QStringLiteral("user_presence_spki"))).value_or(QByteArray()));
                // Both the device's signing key and the user's presence key must have signed the
                // same input, and the ids and the algorithm named must be the enrolled ones. The
                // four optionals come first because the comparisons read them.
                const bool proven =
                    commitment && digest && deviceSignature && presenceSignature
                    && constantTimeBytesEqual(*commitment, it->commitment) && constantTimeBytesEqual(*digest, it->intentDigest)
                    && constantTimeBytesEqual(e.crypto.sha256(input), it->intentDigest)
                    && text(request, "device_key_id") == text(caller->bundle, "signing_key_id")
                    && request.value(QStringLiteral("user_presence_algorithm")) == caller->bundle.value(QStringLiteral("user_presence_algorithm"))
                    && text(request, "user_presence_key_id") == presence.keyId()
                    && verifier.verifyDeviceMessage(input, *deviceSignature,
                                                    unb64(caller->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray()))
                    && verifier.verifyUserPresence(presence, *presenceSignature, input);
                if (!proven) {
                    refusal = QStringLiteral("registry_proof_invalid");
                } else {
                    // The prepared fields plus the evidence. This record is stored as a whole and
                    // returned again when the same signatures are sent.
                    JsonObject sealed = preparedJson(*it);
                    sealed.insert(QStringLiteral("device_key_id"), text(request, "device_key_id"));
                    sealed.insert(QStringLiteral("user_presence_key_id"), text(request, "user_presence_key_id"));
                    sealed.insert(QStringLiteral("user_presence_algorithm"), request.value(QStringLiteral("user_presence_algorithm")));
                    sealed.insert(QStringLiteral("device_signature"), text(request, "device_signature"));
                    sealed.insert(QStringLiteral("user_presence_signature"), text(request, "user_presence_signature"));
                    sealed.insert(QStringLiteral("sealed_at"), RegistryUtcTime::format(now));
                    // Counted from the seal, while spendIntent counts its 90 days from the issue,
                    // so the stated end can lie up to a minute beyond the one that is applied to
                    // spending.
                    sealed.insert(QStringLiteral("incremental_valid_until"), RegistryUtcTime::format(now.plusSeconds(7'776'000)));
                    it->sealed = sealed;
                    answer = sealed;
                }
            }
        } else if (name == QLatin1String(kEvidence)) {
            const auto target = e.devices.find(text(request, "target_device_id"));
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (exactly(request, withCredential({QStringLiteral("target_device_id")})) && target != e.devices.end()
                       && target->view.clinicId == clinic->settings.clinicId && !target->evidence.isEmpty()) {
                JsonObject evidence = target->evidence;
                evidence.insert(QStringLiteral("target_device_id"), target->view.deviceId);
                evidence.insert(QStringLiteral("clinic_id"), target->view.clinicId);
                evidence.insert(QStringLiteral("status"), target->view.status);
                // The keys go with the signatures, so the administrator's program can verify the
                // proof itself before it approves.
                evidence.insert(QStringLiteral("bundle"), target->bundle);
                answer = evidence;
            }
        } else if (replayed && (name == QLatin1String(kApprove) || name == QLatin1String(kSetAdmin) || name == QLatin1String(kRevoke)
                                || name == QLatin1String(kPrepareRotation) || name == QLatin1String(kActivateRotation)
                                || name == QLatin1String(kPrepareRebind))) {
            // Placed ahead of the branches that spend intents, since by now the intent is spent
            // and the revision has moved, so a repeat would be refused there. The answer is the
            // one given at the time and may describe an older revision.
            answer = replayed;
        } else if (name == QLatin1String(kPrepareRotation)) {
            const JsonValue& prior = request.value(QStringLiteral("prior_epoch"));
            const QStringList members = withCredential({QStringLiteral("intent_id"), QStringLiteral("idempotency_key"),
                                                        QStringLiteral("prior_epoch"), QStringLiteral("reason")});
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (exactly(request, members) && isVersion4Uuid(operation) && prior.isInteger()
                       && prior.toInteger() == clinic->keyEpoch && clinic->keyEpoch >= 1) {
                std::optional<RegistryActionBinding> binding;
                try {
                    // The factory throws for arguments it does not accept, such as an unsuitable
                    // reason. The binding then stays empty and the request is refused as invalid.
                    binding = bindings.prepareEpochRotation(prior.toInteger(), text(request, "reason"));
                } catch (...) {
                }
                if (!binding) {
                    refusal = QStringLiteral("registry_invalid_request");
                } else if (Enrollment::Intent* intent = spendIntent(*binding)) {
                    intent->spent = true;
                    clinic->rotationKey = operation;
                    clinic->rotationPendingId = SecureRandom::uuidV4();
                    clinic->rotationPrior = clinic->keyEpoch;
                    // Raised first and recorded afterwards. An intent prepared at revision 7
                    // brings the clinic to 8, and 8 is what activation must still find; the
                    // activation's own intent therefore has to be prepared after this call.
                    ++clinic->revision;
                    clinic->rotationRevision = clinic->revision;
                    JsonArray recipients;
                    QStringList ids;
                    // Listed in the order of authorizedOf, by device id. The coordinator has to
                    // return the envelopes in this same order.
                    for (const Enrollment::Device* d : e.authorizedOf(clinic->settings.clinicId)) {
                        recipients.append(JsonObject{{QStringLiteral("recipient_id"), d->view.deviceId},
                                                     {QStringLiteral("recipient_key_id"), d->bundle.value(QStringLiteral("agreement_key_id"))},
                                                     {QStringLiteral("agreement_spki"), d->bundle.value(QStringLiteral("agreement_spki"))}});
                        ids.append(d->view.deviceId);
                    }
                    const QString recoveryId = keyIdForSpki(clinic->recoverySpki, e.crypto);
                    answer = JsonObject{
                        {QStringLiteral("pending_id"), clinic->rotationPendingId},
                        {QStringLiteral("prior_epoch"), integer(clinic->keyEpoch)},
                        {QStringLiteral("next_epoch"), integer(clinic->keyEpoch + 1)},
                        {QStringLiteral("coordinator"), caller->bundle},
                        {QStringLiteral("device_recipients"), recipients},
                        {QStringLiteral("recovery_recipient"),
                         JsonObject{{QStringLiteral("recipient_id"), recoveryId},
                                    {QStringLiteral("recipient_key_id"), recoveryId},
                                    {QStringLiteral("agreement_spki"), b64(clinic->recoverySpki)}}},
                        {QStringLiteral("roster_digest"), b64(e.crypto.sha256(ids.join(QLatin1Char(',')).toUtf8()))},
                        {QStringLiteral("authorization_revision"), integer(clinic->revision)}};
                }
            }
        } else if (name == QLatin1String(kActivateRotation)) {
            const std::optional<QByteArray> commitment = unb64(request.value(QStringLiteral("commitment")));
            const JsonArray deviceEnvelopes = request.value(QStringLiteral("device_envelopes")).toArray();
            const std::optional<QByteArray> recovery = unb64(request.value(QStringLiteral("recovery_envelope")));
            const QStringList members = withCredential({QStringLiteral("intent_id"), QStringLiteral("idempotency_key"),
                                                        QStringLiteral("pending_id"), QStringLiteral("commitment"),
                                                        QStringLiteral("device_envelopes"), QStringLiteral("recovery_envelope")});
            // Read anew and not taken from the preparation. Together with the unchanged revision
            // this makes sure that the envelopes cover the devices authorized now.
            const QList<Enrollment::Device*> recipients = e.authorizedOf(clinic->settings.clinicId);
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (!exactly(request, members) || !isVersion4Uuid(operation) || !commitment || commitment->size() != 32
                       || !recovery) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (text(request, "pending_id") != clinic->rotationPendingId || clinic->rotationKey.isEmpty()) {
                refusal = QStringLiteral("registry_epoch_conflict");
            } else if (clinic->revision != clinic->rotationRevision || deviceEnvelopes.size() != recipients.size()) {
                // A device joined, left or changed standing since the preparation.
                refusal = QStringLiteral("registry_epoch_roster_changed");
            } else if (Enrollment::Intent* intent =
                           spendIntent(bindings.activateEpochRotation(*commitment, clinic->rotationPendingId))) {
                const std::int64_t next = clinic->rotationPrior + 1;
                bool verified = true;
                QList<QByteArray> kept;
                try {
                    // Envelope i must be for recipient i: with devices A and B, the list for B and
                    // then A is refused even though both envelopes are good in themselves. Each
                    // header must also name this clinic, the next epoch, this preparation, the
                    // caller as coordinator and the same key commitment.
                    for (qsizetype i = 0; i < recipients.size() && verified; ++i) {
                        const QByteArray bytes = unb64(deviceEnvelopes.at(i)).value_or(QByteArray());
                        const KeyEnvelopeHeader header = envelopes.decodeHeader(envelopes.decodeEnvelope(bytes).canonicalHeader());
                        verified = header.clinicId == clinic->settings.clinicId && header.epoch == next
                                   && header.pendingId == clinic->rotationPendingId
                                   && header.recipientId == recipients[i]->view.deviceId
                                   && header.recipientKeyId == text(recipients[i]->bundle, "agreement_key_id")
                                   && header.coordinatorId == caller->view.deviceId
                                   && header.coordinatorSigningKeyId == text(caller->bundle, "signing_key_id")
                                   && constantTimeBytesEqual(header.keyCommitment, *commitment);
                        kept.append(bytes);
                    }
                    const KeyEnvelopeHeader recoveryHeader =
                        envelopes.decodeHeader(envelopes.decodeEnvelope(*recovery).canonicalHeader());
                    verified = verified && recoveryHeader.recipientType == KeyEnvelopeRecipientType::offlineRecovery
                               && constantTimeBytesEqual(recoveryHeader.keyCommitment, *commitment);
                } catch (...) {
                    // An envelope that cannot be decoded counts as a mismatch, so it ends in the
                    // same refusal.
                    verified = false;
                }
                if (!verified) {
                    refusal = QStringLiteral("registry_epoch_conflict");
                } else {
                    // Reached only after every envelope has passed, so the rotation takes effect
                    // for all devices at once or not at all.
                    intent->spent = true;
                    clinic->keyEpoch = next;
                    clinic->commitment = *commitment;
                    clinic->epochPendingId = clinic->rotationPendingId;
                    clinic->rotationKey.clear();
                    // Adds the new epoch beside the earlier ones, which recovery still needs.
                    clinic->recoveryEnvelopes.insert(next, *recovery);
                    for (qsizetype i = 0; i < recipients.size(); ++i) {
                        recipients[i]->envelope = kept[i];
                        recipients[i]->envelopeEpoch = next;
                        recipients[i]->envelopeCoordinator = caller->view.deviceId;
                    }
                    ++clinic->revision;
                    answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                        {QStringLiteral("key_epoch"), integer(next)},
                                        {QStringLiteral("commitment"), b64(*commitment)}};
                }
            }
        } else if (name == QLatin1String(kApprove)) {
            const auto target = e.devices.find(text(request, "target_device_id"));
            const QStringList members = withCredential({QStringLiteral("intent_id"), QStringLiteral("idempotency_key"),
                                                        QStringLiteral("target_device_id"), QStringLiteral("bundle_digest"),
                                                        QStringLiteral("challenge_digest"), QStringLiteral("proof_digest")});
            const std::optional<QByteArray> bundleDigest = unb64(request.value(QStringLiteral("bundle_digest")));
            const std::optional<QByteArray> challengeDigest = unb64(request.value(QStringLiteral("challenge_digest")));
            const std::optional<QByteArray> proofDigest = unb64(request.value(QStringLiteral("proof_digest")));
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (exactly(request, members) && isVersion4Uuid(operation) && target != e.devices.end()
                       && target->view.clinicId == clinic->settings.clinicId && target->view.status == QLatin1String("pending")
                       && !target->evidence.isEmpty() && bundleDigest && challengeDigest && proofDigest
                       && bundleDigest->size() == 32 && challengeDigest->size() == 32 && proofDigest->size() == 32) {
                // Computed from the stored evidence, so the administrator approves the challenge
                // this device really answered.
                const QByteArray expectedChallenge = e.codec.digest(
                    DeviceEnrollmentCodec::kChallengeDomain, target->evidence.value(QStringLiteral("challenge")).toObject());
                // All three digests have to agree with what is stored. If the device has submitted
                // a newer proof since the administrator looked, the approval is refused.
                const bool same = constantTimeBytesEqual(*bundleDigest, e.bundleDigest(*target))
                                  && constantTimeBytesEqual(*challengeDigest, expectedChallenge)
                                  && b64(*proofDigest) == text(target->evidence, "proof_digest");
                const RegistryActionBinding binding = bindings.approveEnrollment(
                    VerifiedEnrollmentProof{target->view.deviceId, *bundleDigest, *challengeDigest, *proofDigest});
                if (!same) {
                    refusal = QStringLiteral("registry_proof_invalid");
                } else if (Enrollment::Intent* intent = spendIntent(binding)) {
                    intent->spent = true;
                    // Approval alone gives no access yet: the device becomes authorized when an
                    // administrator publishes the epoch key wrapped for it.
                    target->view.status = QStringLiteral("envelopePending");
                    ++clinic->revision;
                    answer = e.sessionOf(*caller, *clinic, now);
                }
            }
        } else if (name == QLatin1String(kSetAdmin) || name == QLatin1String(kRevoke)) {
            // Promotion and revocation share target checks and bookkeeping, and differ in the
            // extra member, the binding and the field they set.
            const bool promote = name == QLatin1String(kSetAdmin);
            const auto target = e.devices.find(text(request, "target_device_id"));
            QStringList members = withCredential({QStringLiteral("intent_id"), QStringLiteral("idempotency_key"),
                                                  QStringLiteral("target_device_id")});
            if (promote)
                members << QStringLiteral("is_admin");
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (!promote && target != e.devices.end() && target->view.deviceId == caller->view.deviceId) {
                refusal = QStringLiteral("registry_self_revocation_forbidden");
            } else if (exactly(request, members) && isVersion4Uuid(operation) && target != e.devices.end()
                       && target->view.clinicId == clinic->settings.clinicId
                       && target->view.status == QLatin1String("authorized")
                       && (!promote || request.value(QStringLiteral("is_admin")) == JsonValue(true))) {
                const RegistryActionBinding binding = promote ? bindings.setAdmin(true, target->view.deviceId)
                                                              : bindings.beginNormalRevocation(target->view.deviceId);
                if (Enrollment::Intent* intent = spendIntent(binding)) {
                    intent->spent = true;
                    if (promote)
                        target->view.isAdmin = true;
                    else
                        target->view.status = QStringLiteral("revoked");
                    ++clinic->revision;
                    answer = e.sessionOf(*caller, *clinic, now);
                }
            }
        } else if (name == QLatin1String(kPublishEnvelope)) {
            const auto target = e.devices.find(text(request, "target_device_id"));
            const std::optional<QByteArray> bytes = unb64(request.value(QStringLiteral("envelope")));
            const JsonValue& epoch = request.value(QStringLiteral("key_epoch"));
            // Needs an administrator but no intent, because it only delivers the current key to a
            // device that was approved before.
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (exactly(request, withCredential({QStringLiteral("target_device_id"), QStringLiteral("key_epoch"),
                                                        QStringLiteral("envelope")}))
                       && target != e.devices.end() && target->view.clinicId == clinic->settings.clinicId
                       && (target->view.status == QLatin1String("envelopePending")
                           || target->view.status == QLatin1String("authorized"))
                       && bytes && epoch.isInteger()) {
                try {
                    const KeyEnvelopeV2 envelope = envelopes.decodeEnvelope(*bytes);
                    const KeyEnvelopeHeader header = envelopes.decodeHeader(envelope.canonicalHeader());
                    // The header must name the current epoch and its commitment, this clinic, the
                    // target with its enrolled agreement key, and the caller as coordinator. An
                    // envelope made just before a rotation is thus refused.
                    const bool verified =
                        clinic->keyEpoch >= 1 && epoch.toInteger() == clinic->keyEpoch && header.epoch == clinic->keyEpoch
                        && header.clinicId == clinic->settings.clinicId
                        && header.recipientType == KeyEnvelopeRecipientType::device
                        && header.recipientId == target->view.deviceId
                        && header.recipientKeyId == text(target->bundle, "agreement_key_id")
                        && header.coordinatorId == caller->view.deviceId
                        && header.coordinatorSigningKeyId == text(caller->bundle, "signing_key_id")
                        && constantTimeBytesEqual(header.keyCommitment, clinic->commitment);
                    if (!verified) {
                        refusal = QStringLiteral("registry_epoch_conflict");
                    } else {
                        target->envelope = *bytes;
                        target->envelopeEpoch = clinic->keyEpoch;
                        target->envelopeCoordinator = caller->view.deviceId;
                        // The first envelope completes the enrollment and raises the revision,
                        // since the roster grows. A new envelope for a device that is already
                        // authorized changes no roster and leaves the revision alone.
                        if (target->view.status != QLatin1String("authorized")) {
                            target->view.status = QStringLiteral("authorized");
                            ++clinic->revision;
                        }
                        changed = true;
                        answer = JsonObject{{QStringLiteral("target_device_id"), target->view.deviceId},
                                            {QStringLiteral("key_epoch"), integer(clinic->keyEpoch)},
                                            {QStringLiteral("status"), target->view.status}};
                    }
                } catch (...) {
                    refusal = QStringLiteral("registry_invalid_request");
                }
            }
        } else if (name == QLatin1String(kGetEnvelope)) {
            // The coordinator is looked up among the devices, because its signing key has to go
            // with the envelope. After a recovery the id names the kit and no device is found,
            // which is allowed only with the kit's prefix.
            const auto coordinator = e.devices.find(caller->envelopeCoordinator);
            const bool fromKit = caller->envelopeCoordinator.startsWith(QLatin1String("offline_recovery:"));
            if (!exactly(request, withCredential({}))) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (caller->view.status != QLatin1String("authorized") || caller->envelope.isEmpty()
                       || caller->envelopeEpoch != clinic->keyEpoch || (coordinator == e.devices.end() && !fromKit)) {
                refusal = caller->view.status == QLatin1String("authorized") || caller->view.status == QLatin1String("envelopePending")
                              ? QStringLiteral("registry_device_envelope_required")
                              : QStringLiteral("registry_device_denied");
            } else {
                answer = JsonObject{{QStringLiteral("device_id"), caller->view.deviceId},
                                    {QStringLiteral("key_epoch"), integer(caller->envelopeEpoch)},
                                    {QStringLiteral("envelope"), b64(caller->envelope)},
                                    {QStringLiteral("signers"), JsonArray{fromKit ? e.kitSigner(*clinic) : signerOf(*coordinator)}}};
                if (fromKit) {
                    // After a recovery: the older epochs' keys come with it.
                    JsonArray transfers;
                    for (const QString& t : caller->archiveTransfers)
                        transfers.append(t);
                    // The digest covers the canonical JSON of the list, so the device can tell
                    // whether the transfers arrived complete and in order.
                    answer->insert(QStringLiteral("archive_key_transfers_digest"),
                                   b64(e.crypto.sha256(ProtocolV2CanonicalJson::instance().encode(JsonValue(transfers)))));
                    answer->insert(QStringLiteral("archive_key_transfers"), transfers);
                }
            }
        } else if (name == QLatin1String(kDentalLiveness)) {
            // The liveness of the clinic's registry authority for one authorized device: the same
            // revision, epoch and roster digest its snapshot token would carry now.
            if (!authorized || !exactly(request, withCredential({}))) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (clinic->keyEpoch < 1) {
                refusal = QStringLiteral("registry_invalid_request");
            } else {
                // The same floor and the same roster digest as in the snapshot token, so a device
                // can compare the two without fetching the roster again.
                const std::int64_t revision = std::max<std::int64_t>(1, clinic->revision);
                answer = JsonObject{{QStringLiteral("actor_device_id"), caller->view.deviceId},
                                    {QStringLiteral("authority_certificate_id"),
                                     QStringLiteral("registry.") + clinic->settings.tenantId},
                                    {QStringLiteral("authorization_revision"), integer(revision)},
                                    {QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                    {QStringLiteral("key_epoch"), integer(clinic->keyEpoch)},
                                    {QStringLiteral("license_id"), clinic->settings.tenantId},
                                    {QStringLiteral("roster_sha256"), rosterDigest(rosterRows())},
                                    {QStringLiteral("server_revision"), integer(revision)}};
            }
        } else if (name == QLatin1String(kWatermark)) {
            // The roster snapshot: the clinic's authorized devices with their signing keys (and
            // the local ids they recorded), in a token signed for the caller, 300 s of life. A
            // local id is recorded only under the caller's enrolled signing key, and never one
            // another device of the clinic holds.
            const QStringList withLocal = withCredential({QStringLiteral("local_device_id"), QStringLiteral("local_device_signature")});
            // Two shapes are accepted: the credential alone, to read the roster, or with a signed
            // local id, to record it as well. Anything in between is refused.
            const bool bare = exactly(request, withCredential({}));
            if (!authorized || !(bare || exactly(request, withLocal))) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (clinic->keyEpoch < 1) {
                refusal = QStringLiteral("registry_invalid_request");
            } else {
                // Stays true for the bare form, which has nothing to check.
                bool acceptable = true;
                if (!bare) {
                    const QString local = text(request, "local_device_id");
                    const std::optional<QByteArray> signature = unb64(request.value(QStringLiteral("local_device_signature")));
                    const QByteArray spki = unb64(caller->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray());
                    // The signed input holds the registry's device id and the local id, so a
                    // signature made for one device cannot record the id for another.
                    acceptable = RegistryAuthorityClaim::isLocalDeviceId(local) && signature
                                 && verifier.verifyDeviceMessage(
                                     SupabaseRegistrySnapshotWatermarkRpc::localDeviceIdSigningInput(caller->view.deviceId, local),
                                     *signature, spki);
                    // Compared with all other devices of the clinic, whatever their status, so a
                    // revoked device's local id is not given to a new one.
                    for (const Enrollment::Device& d : e.devices)
                        if (acceptable && d.view.clinicId == clinic->settings.clinicId && d.view.deviceId != caller->view.deviceId
                            && d.localDeviceId == local)
                            acceptable = false;
                    if (acceptable && caller->localDeviceId != local) {
                        // A changed roster is a new revision: a floor never takes another
                        // roster under a revision it has seen.
                        caller->localDeviceId = local;
                        ++clinic->revision;
                        // This call is left out of the general rule at the end, so it reports a
                        // recorded id itself.
                        changed = true;
                    }
                }
                if (!acceptable) {
                    refusal = QStringLiteral("registry_invalid_request");
                } else {
                    // Read after the local id has been recorded, so the token already shows the
                    // new roster under its new revision.
                    const JsonArray devices = rosterRows();
                    const std::int64_t revision = std::max<std::int64_t>(1, clinic->revision);
                    // The token and the claim inside it carry the same session and subject, which
                    // binds the claim to this token.
                    const QString session = SecureRandom::uuidV4();
                    const JsonObject claim{
                        {QStringLiteral("tenant_id"), clinic->settings.clinicId},
                        {QStringLiteral("registry_tenant_id"), clinic->settings.tenantId},
                        {QStringLiteral("authority_certificate_id"), QStringLiteral("registry.") + clinic->settings.tenantId},
                        {QStringLiteral("server_revision"), integer(revision)},
                        {QStringLiteral("key_epoch"), integer(clinic->keyEpoch)},
                        {QStringLiteral("authorization_revision"), integer(revision)},
                        {QStringLiteral("roster_sha256"), rosterDigest(devices)},
                        {QStringLiteral("issued_at"), RegistryUtcTime::format(now)},
                        {QStringLiteral("valid_until"), RegistryUtcTime::format(now.plusSeconds(300))},
                        {QStringLiteral("subject"), caller->view.deviceId},
                        {QStringLiteral("session"), session},
                        {QStringLiteral("devices"), devices}};
                    const std::int64_t iat = now.seconds();
                    answer = JsonObject{{QStringLiteral("snapshot_token"),
                                         _signer.sign(JsonObject{{QStringLiteral("sub"), caller->view.deviceId},
                                                                 {QStringLiteral("session_id"), session},
                                                                 {QStringLiteral("iat"), integer(iat)},
                                                                 {QStringLiteral("exp"), integer(iat + 300)},
                                                                 {QStringLiteral("hv_registry_authority_v1"), claim}})}};
                }
            }
        } else if (name == QLatin1String(kListDevices)) {
            if (!authorized || !exactly(request, withCredential({}))) {
                refusal = QStringLiteral("registry_device_denied");
            } else {
                JsonArray list;
                std::int64_t authorizedCount = 0;
                std::int64_t pendingCount = 0;
                // Includes devices of every status, so the list also shows denied and revoked
                // ones, which neither count covers. Sorted by id, because the hash has no fixed
                // order.
                QList<const Enrollment::Device*> members;
                for (const Enrollment::Device& d : e.devices)
                    if (d.view.clinicId == clinic->settings.clinicId)
                        members.append(&d);
                std::sort(members.begin(), members.end(),
                          [](const Enrollment::Device* a, const Enrollment::Device* b) { return a->view.deviceId < b->view.deviceId; });
                for (const Enrollment::Device* d : members) {
                    authorizedCount += d->view.status == QLatin1String("authorized");
                    pendingCount += d->view.status == QLatin1String("pending") || d->view.status == QLatin1String("envelopePending");
                    list.append(JsonObject{{QStringLiteral("id"), d->view.deviceId},
                                           {QStringLiteral("name"), d->view.name},
                                           {QStringLiteral("platform"), "windows"},
                                           {QStringLiteral("status"), d->view.status},
                                           {QStringLiteral("is_admin"), d->view.isAdmin}});
                }
                answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                    {QStringLiteral("authorized_device_count"), integer(authorizedCount)},
                                    {QStringLiteral("pending_device_count"), integer(pendingCount)},
                                    {QStringLiteral("devices"), list}};
            }
        } else if (name == QLatin1String(kPrepareRebind)) {
            const QString email = text(request, "expected_email");
            const QStringList members =
                withCredential({QStringLiteral("intent_id"), QStringLiteral("idempotency_key"), QStringLiteral("expected_email")});
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (!exactly(request, members) || !isVersion4Uuid(operation)
                       || !DefaultRegistryActionBindingFactory::isRebindEmail(email)) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (email == clinic->settings.googleEmail.toLower()) {
                // The clinic is on that account already.
                refusal = QStringLiteral("registry_rebind_conflict");
            } else if (Enrollment::Intent* intent = spendIntent(bindings.prepareDriveRebind(email))) {
                // A new preparation replaces an unclaimed one.
                intent->spent = true;
                // Only records the intended move; the clinic stays on its present account until
                // the claim. The new pending id makes an earlier preparation unclaimable.
                clinic->rebindPendingId = SecureRandom::uuidV4();
                clinic->rebindEmail = email;
                clinic->rebindExpiresAt = now.plusSeconds(kRebindSeconds);
                clinic->rebindClaimedSubject.clear();
                // Raised before sessionOf is called below, so the session in the answer shows the
                // new revision.
                ++clinic->revision;
                answer = JsonObject{{QStringLiteral("pending_id"), clinic->rebindPendingId},
                                    {QStringLiteral("expected_email"), email},
                                    {QStringLiteral("expires_at"), RegistryUtcTime::format(clinic->rebindExpiresAt)},
                                    {QStringLiteral("session"), e.sessionOf(*caller, *clinic, now)}};
            }
        } else if (name == QLatin1String(kClaimRebind)) {
            // Signed with the device credential, under the registry sign-in of the new account.
            const auto user = _accessTokens.constFind(QString::fromLatin1(call.bearer));
            // The claim needs a bearer found among the access tokens issued since the start,
            // because only that record holds the user's e-mail. The subject alone, which
            // bearerSubject can still find for older tokens, would not be enough.
            const QString pending = text(request, "pending_id");
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (!exactly(request, withCredential({QStringLiteral("pending_id")}))
                       || !SecureRandom::isCanonicalUuid(pending)) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (user == _accessTokens.cend()) {
                refusal = QStringLiteral("registry_google_identity_required");
            } else if (pending != clinic->rebindPendingId || clinic->rebindPendingId.isEmpty()) {
                refusal = QStringLiteral("registry_rebind_conflict");
            } else if (!clinic->rebindClaimedSubject.isEmpty()) {
                // Claimed already: the same account asking again gets the same answer.
                if (clinic->rebindClaimedSubject == user->subject)
                    answer = e.sessionOf(*caller, *clinic, now);
                else
                    refusal = QStringLiteral("registry_rebind_conflict");
            } else if (!(now < clinic->rebindExpiresAt)) {
                refusal = QStringLiteral("registry_rebind_conflict");
            } else if (user->email.toLower() != clinic->rebindEmail) {
                refusal = QStringLiteral("registry_rebind_email_mismatch");
            } else {
                // Subject and e-mail move together. From the next call on, the account check at
                // the top accepts the new account and refuses sign-ins of the old one.
                clinic->settings.googleSubject = user->subject;
                clinic->settings.googleEmail = user->email.toLower();
                // Remembered so that a repeated claim can be recognised; the generation then rises
                // only once, from 1 to 2 for the first move.
                clinic->rebindClaimedSubject = user->subject;
                ++clinic->googleBindingGeneration;
                ++clinic->revision;
                changed = true;
                answer = e.sessionOf(*caller, *clinic, now);
            }
        } else if (name == QLatin1String(kPrepareFirstEpoch)) {
            const QString key = text(request, "idempotency_key");
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (clinic->keyEpoch != 0) {
                refusal = QStringLiteral("registry_epoch_conflict");
            } else if (exactly(request, withCredential({QStringLiteral("idempotency_key")})) && SecureRandom::isCanonicalUuid(key)) {
                // The same key returns the same pending id. Another key replaces the preparation,
                // and envelopes made for the earlier id can no longer be activated.
                if (clinic->rotationKey != key) {
                    clinic->rotationKey = key;
                    clinic->rotationPendingId = SecureRandom::uuidV4();
                    clinic->rotationRevision = clinic->revision;
                    clinic->rotationPrior = 0;
                }
                const JsonObject& b = caller->bundle;
                const QString recoveryId = keyIdForSpki(clinic->recoverySpki, e.crypto);
                // Has the form of a rotation from epoch 0 to 1 with the caller as the only device
                // recipient. The roster digest follows the same rule too: ids joined by commas,
                // which for a single device is just its id.
                answer = JsonObject{
                    {QStringLiteral("pending_id"), clinic->rotationPendingId},
                    {QStringLiteral("prior_epoch"), 0},
                    {QStringLiteral("next_epoch"), 1},
                    {QStringLiteral("coordinator"), b},
                    {QStringLiteral("device_recipients"),
                     JsonArray{JsonObject{{QStringLiteral("recipient_id"), caller->view.deviceId},
                                          {QStringLiteral("recipient_key_id"), b.value(QStringLiteral("agreement_key_id"))},
                                          {QStringLiteral("agreement_spki"), b.value(QStringLiteral("agreement_spki"))}}}},
                    {QStringLiteral("recovery_recipient"),
                     JsonObject{{QStringLiteral("recipient_id"), recoveryId},
                                {QStringLiteral("recipient_key_id"), recoveryId},
                                {QStringLiteral("agreement_spki"), b64(clinic->recoverySpki)}}},
                    {QStringLiteral("roster_digest"), b64(e.crypto.sha256(caller->view.deviceId.toUtf8()))}};
            }
        } else if (name == QLatin1String(kActivateFirstEpoch)) {
            // Activates epoch 1 with one envelope for the caller and one for the recovery kit. No
            // intent is involved, because intents can be prepared only from epoch 1 on.
            const std::optional<QByteArray> commitment = unb64(request.value(QStringLiteral("commitment")));
            const JsonArray deviceEnvelopes = request.value(QStringLiteral("device_envelopes")).toArray();
            const std::optional<QByteArray> recovery = unb64(request.value(QStringLiteral("recovery_envelope")));
            const QStringList members = withCredential({QStringLiteral("pending_id"), QStringLiteral("commitment"),
                                                        QStringLiteral("device_envelopes"), QStringLiteral("recovery_envelope")});
            if (!admin) {
                refusal = QStringLiteral("registry_admin_required");
            } else if (!exactly(request, members) || !commitment || commitment->size() != 32 || !recovery
                       || deviceEnvelopes.size() != 1) {
                refusal = QStringLiteral("registry_invalid_request");
            } else if (clinic->keyEpoch == 1 && text(request, "pending_id") == clinic->epochPendingId) {
                // Asked again after it took effect: the epoch as it was activated.
                answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                    {QStringLiteral("key_epoch"), 1},
                                    {QStringLiteral("commitment"), b64(clinic->commitment)}};
            } else if (clinic->keyEpoch != 0 || text(request, "pending_id") != clinic->rotationPendingId) {
                refusal = QStringLiteral("registry_epoch_conflict");
            } else {
                try {
                    const QByteArray own = unb64(deviceEnvelopes.at(0)).value_or(QByteArray());
                    const KeyEnvelopeHeader header = envelopes.decodeHeader(envelopes.decodeEnvelope(own).canonicalHeader());
                    const KeyEnvelopeHeader recoveryHeader =
                        envelopes.decodeHeader(envelopes.decodeEnvelope(*recovery).canonicalHeader());
                    // Both headers must carry the commitment sent, and the recovery envelope must
                    // be for this clinic's kit; otherwise a later recovery could not open the
                    // first epoch.
                    const bool verified =
                        header.clinicId == clinic->settings.clinicId && header.epoch == 1
                        && header.pendingId == clinic->rotationPendingId && header.recipientId == caller->view.deviceId
                        && header.recipientKeyId == text(caller->bundle, "agreement_key_id")
                        && header.coordinatorId == caller->view.deviceId
                        && header.coordinatorSigningKeyId == text(caller->bundle, "signing_key_id")
                        && constantTimeBytesEqual(header.keyCommitment, *commitment)
                        && recoveryHeader.recipientType == KeyEnvelopeRecipientType::offlineRecovery
                        && recoveryHeader.recipientKeyId == keyIdForSpki(clinic->recoverySpki, e.crypto)
                        && constantTimeBytesEqual(recoveryHeader.keyCommitment, *commitment);
                    if (!verified) {
                        refusal = QStringLiteral("registry_epoch_conflict");
                    } else {
                        // Every check and decoding step is done by now, so the epoch, the kept
                        // envelopes and the caller's own envelope change together.
                        clinic->keyEpoch = 1;
                        clinic->commitment = *commitment;
                        clinic->epochPendingId = clinic->rotationPendingId;
                        clinic->rotationKey.clear();
                        clinic->recoveryEnvelopes.insert(1, *recovery);
                        ++clinic->revision;
                        caller->envelope = own;
                        caller->envelopeEpoch = 1;
                        caller->envelopeCoordinator = caller->view.deviceId;
                        answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                            {QStringLiteral("key_epoch"), 1},
                                            {QStringLiteral("commitment"), b64(*commitment)}};
                    }
                } catch (...) {
                    refusal = QStringLiteral("registry_invalid_request");
                }
            }
        }
        // Calls that only read do not wake the observer. The snapshot call is among them because
        // it usually just reads; when it records a local id it has set changed itself.
        const bool keeps = name != QLatin1String(kGetEnvelope) && name != QLatin1String(kListDevices)
                           && name != QLatin1String(kEvidence) && name != QLatin1String(kWatermark);
        if (answer && keeps && !replayed) {
            changed = true;
            // These are the calls that spend an intent, and the same names are listed in the
            // branch that replays answers. The two lists must stay equal: a call only stored here
            // would not be replayed, and one only listed there would find nothing to replay.
            if (name == QLatin1String(kApprove) || name == QLatin1String(kSetAdmin) || name == QLatin1String(kRevoke)
                || name == QLatin1String(kPrepareRotation) || name == QLatin1String(kActivateRotation)
                || name == QLatin1String(kPrepareRebind))
                e.answers.insert(operation, JsonObject{{QStringLiteral("request_digest"), b64(requestDigest)},
                                                      {QStringLiteral("answer"), *answer}});
        }
        if (changed)
            observer = _enrollmentObserver;
    }
    // Runs after the lock has ended, as in enrollmentRoute, and turns an exception into
    // "registry_internal", so the client does not take an unsaved change for a kept one.
    if (observer) {
        try {
            observer();
        } catch (...) {
            return error(QStringLiteral("registry_internal"));
        }
    }
    return answer ? result(*answer) : error(refusal);
}
