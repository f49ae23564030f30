#include "support/fake_registry_server.h"

#include "runtime/byte_codecs.h"
#include "runtime/clock.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "runtime/json_writer.h"
#include "services/registry/device_enrollment_codec.h"
#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/registry/registered_presence_key.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/protocol_v2_spki.h"
#include "support/test_certificate_authority.h"
#include "utils/identifier_validators.h"

#include <stdexcept>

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

void FakeRegistryServer::setClock(const Clock* clock)
{
    std::lock_guard lock(_mutex);
    _clock = clock;
}

Instant FakeRegistryServer::now() const
{
    return _clock ? _clock->now() : _serverTime;
}

void FakeRegistryServer::setSigner(TestJwtSigner signer)
{
    std::lock_guard lock(_mutex);
    _signer = std::move(signer);
}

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
                                 {QStringLiteral("email"), it.value().email}});
    return JsonObject{{QStringLiteral("users"), users}, {QStringLiteral("refresh_tokens"), tokens}};
}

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
                                       t.value(QStringLiteral("email")).toString()});
    }
}

void FakeRegistryServer::onAuthStateChanged(std::function<void()> observer)
{
    std::lock_guard lock(_mutex);
    _authObserver = std::move(observer);
}

FakeRegistryServer::~FakeRegistryServer() = default;

void FakeRegistryServer::onRpc(const QString& name, RpcHandler handler)
{
    std::lock_guard lock(_mutex);
    _handlers.insert(name, std::move(handler));
}

void FakeRegistryServer::failAll(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAll = std::move(response);
}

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

std::optional<FakeRegistryServer::RpcCall> FakeRegistryServer::lastCall(const QString& name) const
{
    std::lock_guard lock(_mutex);
    if (!_lastCalls.contains(name))
        return std::nullopt;
    return _lastCalls.value(name);
}

void FakeRegistryServer::setLinkedGoogleSubject(std::optional<QString> subject)
{
    std::lock_guard lock(_mutex);
    _linkedSubject = std::move(subject);
}

void FakeRegistryServer::failAuth(std::optional<LocalHttpsResponse> response)
{
    std::lock_guard lock(_mutex);
    _failAuth = std::move(response);
}

int FakeRegistryServer::authCount(const QString& grant) const
{
    std::lock_guard lock(_mutex);
    return _authCounts.value(grant);
}

void FakeRegistryServer::forgetRefreshTokens()
{
    std::lock_guard lock(_mutex);
    _refreshTokens.clear();
}

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::session(const AuthUser& user)
{
    const std::int64_t iat = now().seconds();
    const QString linked = _linkedSubject.value_or(user.subject);
    const QString access = _signer.sign(JsonObject{{QStringLiteral("sub"), user.id},
                                                   {QStringLiteral("session_id"), SecureRandom::uuidV4()},
                                                   {QStringLiteral("iat"), iat},
                                                   {QStringLiteral("exp"), iat + 300},
                                                   {QStringLiteral("role"), "authenticated"},
                                                   {QStringLiteral("email"), user.email}});
    const QString refresh = ByteCodecs::base64UrlEncode(SecureRandom::bytes(16), ByteCodecs::Padding::Unpadded);
    _refreshTokens.insert(refresh, user);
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

// Called with the lock held.
LocalHttpsResponse FakeRegistryServer::auth(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    const QByteArray query = request.target.mid(path.size());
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
        const QStringList parts = body.value(QStringLiteral("id_token")).toString().split(QLatin1Char('.'));
        const std::optional<QByteArray> payload =
            parts.size() == 3 ? ByteCodecs::base64UrlDecode(parts[1], ByteCodecs::Padding::Unpadded) : std::nullopt;
        const JsonObject claims = payload ? JsonReader::read(*payload).value.toObject() : JsonObject();
        const QString subject = claims.value(QStringLiteral("sub")).toString();
        if (body.value(QStringLiteral("provider")).toString() != QLatin1String("google") || subject.isEmpty())
            return LocalHttpsResponse::json(400, R"({"error":"invalid_request"})");
        if (!_userIds.contains(subject))
            _userIds.insert(subject, SecureRandom::uuidV4());
        return session(AuthUser{_userIds.value(subject), subject, claims.value(QStringLiteral("email")).toString()});
    }
    if (query == "?grant_type=refresh_token") {
        ++_authCounts[QStringLiteral("refresh_token")];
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

void FakeRegistryServer::onPublicHolidays(std::function<LocalHttpsResponse(int year)> handler)
{
    std::lock_guard lock(_mutex);
    _holidayHandler = std::move(handler);
}

int FakeRegistryServer::publicHolidaysCount() const
{
    std::lock_guard lock(_mutex);
    return _holidayCount;
}

JsonArray FakeRegistryServer::indiaPublicHolidays(int year)
{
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

LocalHttpsResponse FakeRegistryServer::envelope(const JsonObject& members)
{
    return LocalHttpsResponse::json(200, JsonWriter::write(members));
}

LocalHttpsResponse FakeRegistryServer::result(const JsonObject& result) const
{
    Instant time;
    {
        std::lock_guard lock(_mutex);
        time = now();
    }
    return envelope(JsonObject{{QStringLiteral("protocol_version"), 2},
                               {QStringLiteral("server_time"), Instant::fromMillis(time.millis()).toIsoString()},
                               {QStringLiteral("result"), result}});
}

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

LocalHttpsResponse FakeRegistryServer::answer(const LocalHttpsRequest& request)
{
    const QByteArray path = request.path();
    RpcHandler handler;
    RpcCall call;
    {
        std::unique_lock lock(_mutex);
        if (path == "/auth/v1/.well-known/jwks.json" && request.method == "GET") {
            ++_jwksCount;
            if (_failAll)
                return *_failAll;
            return LocalHttpsResponse::json(200, _signer.jwks());
        }
        if (path.startsWith("/auth/v1/") && path != "/auth/v1/.well-known/jwks.json" && request.method == "POST") {
            LocalHttpsResponse response = auth(request);
            const std::function<void()> observer = _authObserver;
            lock.unlock();
            if (observer)
                observer();
            return response;
        }
        static const QByteArray holidaysPrefix = "/api/v3/PublicHolidays/";
        if (path.startsWith(holidaysPrefix) && request.method == "GET") {
            ++_holidayCount;
            const QList<QByteArray> parts = path.mid(holidaysPrefix.size()).split('/');
            bool yearOk = false;
            const int year = parts.value(0).toInt(&yearOk);
            if (parts.size() != 2 || parts[0].size() != 4 || !yearOk || parts[1] != "IN")
                return LocalHttpsResponse::json(404, "{}");
            if (_failAll)
                return *_failAll;
            if (_holidayHandler) {
                std::function<LocalHttpsResponse(int)> handler = _holidayHandler;
                lock.unlock();
                return handler(year);
            }
            if (!_holidays.contains(year))
                return LocalHttpsResponse::json(404, "{}");
            return LocalHttpsResponse::json(200, JsonWriter::write(_holidays.value(year)));
        }
        static const QByteArray rpcPrefix = "/rest/v1/rpc/";
        if (!path.startsWith(rpcPrefix) || request.method != "POST")
            return LocalHttpsResponse::json(404, "{}");
        const QString name = QString::fromUtf8(path.mid(rpcPrefix.size()));
        ++_counts[name];
        const QByteArray authorization = request.header("authorization");
        if (request.header("apikey") != _anonKey.toUtf8() || !authorization.startsWith("Bearer "))
            return LocalHttpsResponse::json(401, "{\"message\":\"unauthorized\"}");
        const JsonReader::Result parsed = JsonReader::read(request.body);
        call.body = parsed.value.toObject();
        call.bearer = authorization.mid(7);
        _lastCalls.insert(name, call);
        if (_failAll)
            return *_failAll;
        handler = _handlers.value(name);
        if (!handler)
            return LocalHttpsResponse::json(404, "{}");
    }
    return handler(call);
}

// ---------------------------------------------------------------------------------------------
// Device enrollment, kept as the registry keeps it.

namespace {
const char* const kBegin = "registry_v2_begin_enrollment";
const char* const kChallenge = "registry_v2_issue_enrollment_challenge";
const char* const kProof = "registry_v2_submit_enrollment_proof";
const char* const kBootstrap = "registry_v2_bootstrap_first_administrator";
const char* const kSession = "registry_v2_get_session";
const char* const kRecovery = "registry_v2_prepare_emergency_recovery";

QString b64(QByteArrayView bytes) { return ProtocolV2Framing::base64UrlNoPadding(bytes); }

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
}  // namespace

struct FakeRegistryServer::Enrollment {
    struct Clinic {
        EnrollmentClinic settings;
        QByteArray recoverySpki;
        bool bootstrapSpent = false;
    };
    struct Device {
        EnrolledDevice view;
        QByteArray requestDigest;
        QByteArray secretDigest;
        JsonObject bundle;
    };
    struct Challenge {
        DeviceEnrollmentCodec::Challenge challenge;
        bool spent = false;
    };
    struct Recovery {
        QString requestId;
        Instant expiresAt;
    };

    PointyCastleProtocolV2Crypto crypto;
    DeviceEnrollmentCodec codec{crypto};
    QHash<QString, Clinic> clinics;           // join code -> clinic
    QHash<QString, Device> devices;           // device id -> device
    QHash<QString, QString> byInstallation;   // idempotency key -> device id
    QHash<QString, Challenge> challenges;     // challenge id -> challenge
    QHash<QString, Recovery> recoveries;      // idempotency key -> request
    std::int64_t challengeSeconds = 60;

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
        const auto it = devices.find(text(request, "device_id"));
        if (it == devices.end())
            return nullptr;
        const QByteArray secret = text(request, "device_secret").toLatin1();
        if (!SecureRegistryCredentialStore::isDeviceSecret(secret)
            || !constantTimeBytesEqual(crypto.sha256(secret), it->secretDigest))
            return nullptr;
        return &it.value();
    }

    QByteArray bundleDigest(const Device& device) const
    {
        return codec.digest(DeviceEnrollmentCodec::kBundleDomain, device.bundle);
    }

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
            if (*algorithm == UserPresenceAlgorithm::rs256)
                (void)ProtocolV2Spki::parseRsa2048(*presence);
            else
                (void)ProtocolV2Spki::parseP256(*presence);
        } catch (...) {
            return false;
        }
        return text(request, "signing_key_id") == keyIdForSpki(*signing, crypto)
               && text(request, "agreement_key_id") == keyIdForSpki(*agreement, crypto)
               && text(request, "user_presence_key_id") == keyIdForSpki(*presence, crypto);
    }

    JsonObject sessionOf(const Device& device, const Clinic& clinic, Instant now) const
    {
        std::int64_t authorized = 0;
        std::int64_t pending = 0;
        for (const Device& d : devices) {
            if (d.view.clinicId != clinic.settings.clinicId)
                continue;
            authorized += d.view.status == QLatin1String("authorized");
            pending += d.view.status == QLatin1String("pending");
        }
        return JsonObject{{QStringLiteral("clinic_id"), clinic.settings.clinicId},
                          {QStringLiteral("license_id"), clinic.settings.tenantId},
                          {QStringLiteral("device_id"), device.view.deviceId},
                          {QStringLiteral("status"), device.view.status},
                          {QStringLiteral("is_admin"), device.view.isAdmin},
                          {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(device.view.revision))},
                          {QStringLiteral("key_epoch"), 1},
                          {QStringLiteral("authorized_device_count"), JsonValue(static_cast<long long>(authorized))},
                          {QStringLiteral("pending_device_count"), JsonValue(static_cast<long long>(pending))},
                          {QStringLiteral("google_subject"), clinic.settings.googleSubject},
                          {QStringLiteral("google_display_email"), clinic.settings.googleEmail},
                          {QStringLiteral("google_binding_generation"), 1},
                          {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(now)},
                          {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(now.plusSeconds(48 * 3600))}};
    }
};

void FakeRegistryServer::addEnrollmentClinic(const EnrollmentClinic& clinic)
{
    {
        std::lock_guard lock(_mutex);
        if (!_enrollment)
            _enrollment = std::make_unique<Enrollment>();
        QByteArray scalar = SecureRandom::bytes(32);
        scalar[0] = 0x11;  // below the group order
        Enrollment::Clinic entry{clinic, P256PublicKey::forScalar(scalar).spki(), false};
        _enrollment->clinics.insert(clinic.joinCode, entry);
    }
    for (const char* name : {kBegin, kChallenge, kProof, kBootstrap, kSession, kRecovery}) {
        const QString rpc = QString::fromLatin1(name);
        onRpc(rpc, [this, rpc](const RpcCall& call) { return enrollmentRoute(rpc, call); });
    }
}

std::optional<FakeRegistryServer::EnrolledDevice> FakeRegistryServer::enrolledDevice(const QString& deviceId) const
{
    std::lock_guard lock(_mutex);
    if (!_enrollment || !_enrollment->devices.contains(deviceId))
        return std::nullopt;
    return _enrollment->devices.value(deviceId).view;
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

void FakeRegistryServer::setEnrolledDeviceStatus(const QString& deviceId, const QString& status, bool isAdmin)
{
    std::lock_guard lock(_mutex);
    if (!_enrollment || !_enrollment->devices.contains(deviceId))
        return;
    EnrolledDevice& view = _enrollment->devices[deviceId].view;
    view.status = status;
    view.isAdmin = isAdmin;
    ++view.revision;
}

void FakeRegistryServer::setChallengeLifetimeSeconds(std::int64_t seconds)
{
    std::lock_guard lock(_mutex);
    if (!_enrollment)
        _enrollment = std::make_unique<Enrollment>();
    _enrollment->challengeSeconds = seconds;
}

namespace {
[[noreturn]] void malformedEnrollment(const char* what)
{
    throw std::runtime_error(std::string("enrollment state: ") + what);
}

QByteArray bytesOf(const JsonObject& object, const char* member)
{
    const std::optional<QByteArray> bytes = unb64(object.value(QLatin1String(member)));
    if (!bytes)
        malformedEnrollment(member);
    return *bytes;
}
}  // namespace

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
                                      {QStringLiteral("bootstrap_spent"), it->bootstrapSpent}});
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
                                      {QStringLiteral("bundle"), d.bundle}});
        for (auto it = _enrollment->recoveries.cbegin(); it != _enrollment->recoveries.cend(); ++it)
            recoveries.append(JsonObject{{QStringLiteral("idempotency_key"), it.key()},
                                         {QStringLiteral("request_id"), it->requestId},
                                         {QStringLiteral("expires_at_ms"), JsonValue(static_cast<long long>(it->expiresAt.millis()))}});
    }
    return JsonObject{{QStringLiteral("clinics"), clinics}, {QStringLiteral("devices"), devices},
                      {QStringLiteral("recoveries"), recoveries}};
}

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
        clinic->recoverySpki = bytesOf(c, "recovery_spki");
        clinic->bootstrapSpent = c.value(QStringLiteral("bootstrap_spent")).toBool();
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
        if (!SecureRandom::isCanonicalUuid(device.view.deviceId) || !SecureRandom::isCanonicalUuid(device.view.installationId)
            || device.view.status.isEmpty() || device.bundle.isEmpty())
            malformedEnrollment("device");
        if (!e.clinicById(device.view.clinicId))
            continue;
        e.byInstallation.insert(device.view.installationId, device.view.deviceId);
        e.devices.insert(device.view.deviceId, device);
    }
    for (const JsonValue& entry : state.value(QStringLiteral("recoveries")).toArray()) {
        const JsonObject r = entry.toObject();
        e.recoveries.insert(text(r, "idempotency_key"),
                            Enrollment::Recovery{text(r, "request_id"),
                                                 Instant::fromMillis(r.value(QStringLiteral("expires_at_ms")).toInteger())});
    }
}

void FakeRegistryServer::onEnrollmentStateChanged(std::function<void()> observer)
{
    std::lock_guard lock(_mutex);
    _enrollmentObserver = std::move(observer);
}

LocalHttpsResponse FakeRegistryServer::enrollmentRoute(const QString& name, const RpcCall& call)
{
    std::optional<JsonObject> answer;
    QString refusal = QStringLiteral("registry_invalid_request");
    std::function<void()> observer;
    {
        std::lock_guard lock(_mutex);
        Enrollment& e = *_enrollment;
        const Instant now = Instant::fromMillis(this->now().millis());
        const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
        const bool wellFormed = call.body.size() == 1 && call.body.value(QStringLiteral("p_request")).isObject();

        if (!wellFormed) {
            // refused below
        } else if (name == QLatin1String(kBegin)) {
            const auto clinic = e.clinics.find(text(request, "license_code"));
            const QString installation = text(request, "idempotency_key");
            const std::optional<QByteArray> digest = unb64(request.value(QStringLiteral("request_digest")));
            const bool valid = exactly(request, DeviceEnrollmentCodec::requestMembers()) && clinic != e.clinics.end()
                               && SecureRandom::isCanonicalUuid(installation)
                               && DeviceEnrollmentCodec::isDeviceName(text(request, "device_name"))
                               && text(request, "platform") == QLatin1String("windows")
                               && SecureRegistryCredentialStore::isDeviceSecret(text(request, "device_proof").toLatin1())
                               && e.validBundle(request) && digest
                               && constantTimeBytesEqual(*digest, e.codec.requestDigest(request));
            if (valid) {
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
                        device.secretDigest = e.crypto.sha256(text(request, "device_proof").toLatin1());
                        for (const char* member : {"signing_key_id", "signing_spki", "agreement_key_id", "agreement_spki",
                                                   "user_presence_key_id", "user_presence_spki", "user_presence_algorithm",
                                                   "key_generation"})
                            device.bundle.insert(QLatin1String(member), request.value(QLatin1String(member)));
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
            if (!exactly(request, {QStringLiteral("device_id"), QStringLiteral("device_secret")}) || !device
                || device->view.status == QLatin1String("denied") || device->view.status == QLatin1String("revoked")) {
                refusal = QStringLiteral("registry_device_denied");
            } else {
                DeviceEnrollmentCodec::Challenge challenge{SecureRandom::uuidV4(), device->view.clinicId,
                                                           device->view.deviceId, SecureRandom::bytes(32), now,
                                                           now.plusSeconds(e.challengeSeconds)};
                e.challenges.insert(challenge.challengeId, Enrollment::Challenge{challenge, false});
                answer = DeviceEnrollmentCodec::encodeChallenge(challenge);
            }
        } else if (name == QLatin1String(kProof)) {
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
                const RegisteredPresenceKey presence(algorithm.value_or(UserPresenceAlgorithm::rs256),
                                                     text(device->bundle, "user_presence_key_id"),
                                                     unb64(device->bundle.value(QStringLiteral("user_presence_spki"))).value_or(QByteArray()));
                const PointyCastleDeviceSignatureVerifier& verifier = PointyCastleDeviceSignatureVerifier::instance();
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
                    answer = JsonObject{{QStringLiteral("challenge_id"), challenge->challenge.challengeId},
                                        {QStringLiteral("clinic_id"), device->view.clinicId},
                                        {QStringLiteral("device_id"), device->view.deviceId},
                                        {QStringLiteral("proof_digest"), b64(*proofDigest)},
                                        {QStringLiteral("status"), device->view.status}};
                }
            }
        } else if (name == QLatin1String(kBootstrap)) {
            refusal = QStringLiteral("registry_bootstrap_denied");
            Enrollment::Device* device = e.authenticate(request);
            Enrollment::Clinic* clinic = device ? e.clinicById(device->view.clinicId) : nullptr;
            const QStringList members{QStringLiteral("device_id"),     QStringLiteral("device_secret"),
                                      QStringLiteral("clinic_id"),     QStringLiteral("bootstrap_code_digest"),
                                      QStringLiteral("bundle_digest"), QStringLiteral("bootstrap_signature")};
            bool firstDevice = true;
            for (const Enrollment::Device& other : e.devices)
                firstDevice = firstDevice && !(other.view.clinicId == text(request, "clinic_id") && other.view.isAdmin);
            const std::optional<QByteArray> codeDigest = unb64(request.value(QStringLiteral("bootstrap_code_digest")));
            const std::optional<QByteArray> sentBundle = unb64(request.value(QStringLiteral("bundle_digest")));
            const std::optional<QByteArray> signature = unb64(request.value(QStringLiteral("bootstrap_signature")));
            if (exactly(request, members) && device && clinic && clinic->settings.clinicId == text(request, "clinic_id")
                && !clinic->settings.bootstrapCode.isEmpty() && !clinic->bootstrapSpent && firstDevice
                && device->view.status == QLatin1String("pending") && codeDigest && sentBundle && signature
                && constantTimeBytesEqual(*codeDigest, e.codec.bootstrapCodeDigest(clinic->settings.bootstrapCode))
                && constantTimeBytesEqual(*sentBundle, e.bundleDigest(*device))
                && PointyCastleDeviceSignatureVerifier::instance().verifyDeviceMessage(
                    e.codec.bootstrapInput(clinic->settings.clinicId, device->view.deviceId, *codeDigest, *sentBundle),
                    *signature, unb64(device->bundle.value(QStringLiteral("signing_spki"))).value_or(QByteArray()))) {
                clinic->bootstrapSpent = true;
                device->view.status = QStringLiteral("authorized");
                device->view.isAdmin = true;
                ++device->view.revision;
                answer = JsonObject{{QStringLiteral("clinic_id"), clinic->settings.clinicId},
                                    {QStringLiteral("device_id"), device->view.deviceId},
                                    {QStringLiteral("status"), device->view.status},
                                    {QStringLiteral("is_admin"), true}};
            }
        } else if (name == QLatin1String(kSession)) {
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
            if (clinic && !clinic->settings.emergencyCode.isEmpty())
                code = ProtocolV2Framing::requireBase64UrlNoPadding(clinic->settings.emergencyCode);
            if (!exactly(request, members) || !device) {
                refusal = QStringLiteral("registry_device_denied");
            } else if (SecureRandom::isCanonicalUuid(key) && code && digest
                       && constantTimeBytesEqual(*digest, DefaultRegistryEmergencyRecoveryRpc::codeDigest(e.crypto, *code))) {
                if (!e.recoveries.contains(key))
                    e.recoveries.insert(key, Enrollment::Recovery{SecureRandom::uuidV4(), now.plusSeconds(24 * 3600)});
                const Enrollment::Recovery& recovery = e.recoveries[key];
                answer = JsonObject{{QStringLiteral("request_id"), recovery.requestId},
                                    {QStringLiteral("expires_at"), RegistryUtcTime::format(recovery.expiresAt)}};
            }
        }
        // Every answered call but the session and the challenge (which is not kept) changes what is kept.
        if (answer && name != QLatin1String(kSession) && name != QLatin1String(kChallenge))
            observer = _enrollmentObserver;
    }
    if (observer) {
        try {
            observer();
        } catch (...) {
            return error(QStringLiteral("registry_internal"));
        }
    }
    return answer ? result(*answer) : error(refusal);
}
