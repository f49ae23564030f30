#include "registry_standin_clinic.h"

#include "runtime/byte_codecs.h"
#include "runtime/json_reader.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_utc_time.h"
#include "services/security/crypto_primitives.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"

#include <algorithm>
#include <stdexcept>

namespace {
const QString kBegin = QStringLiteral("registry_v2_begin_enrollment");
const QString kBootstrap = QStringLiteral("registry_v2_bootstrap_first_administrator");
const QString kSession = QStringLiteral("registry_v2_get_session");

QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

// Four groups of four from an alphabet without look-alikes (no 0/O, 1/I/L).
QString newJoinCode()
{
    static const char alphabet[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    QString code;
    for (int i = 0; i < 16; ++i) {
        if (i > 0 && i % 4 == 0)
            code += QLatin1Char('-');
        code += QLatin1Char(alphabet[SecureRandom::uniform(sizeof(alphabet) - 1)]);
    }
    return code;
}

// Three unpadded base64url parts joined by dots, 208 characters like the hosted
// registry's anonymous key.
QString newAnonKey()
{
    return unpadded(SecureRandom::bytes(27)) + QLatin1Char('.') + unpadded(SecureRandom::bytes(66)) + QLatin1Char('.')
           + unpadded(SecureRandom::bytes(61));
}

QString member(const JsonObject& o, const char* name)
{
    const QString* value = o.value(QLatin1String(name)).stringPtr();
    return value ? *value : QString();
}

[[noreturn]] void malformed(const char* what)
{
    throw std::runtime_error(std::string("registry stand-in: state: ") + what);
}

QString required(const JsonObject& o, const char* name)
{
    const QString value = member(o, name);
    if (value.isEmpty())
        malformed(name);
    return value;
}

// The device secret: 32 bytes as 43 unpadded base64url characters.
std::optional<QByteArray> secretDigest(const QString& secret)
{
    std::optional<QByteArray> bytes = ByteCodecs::base64UrlDecode(secret, ByteCodecs::Padding::Unpadded);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    const QByteArray digest = CryptoPrimitives::sha256(*bytes);
    SecureBuffer::wipe(*bytes);
    return digest;
}
}  // namespace

RegistryStandinClinic::RegistryStandinClinic(RegistryStandinClinic&& other) noexcept
{
    std::lock_guard lock(other._mutex);
    _clinicId = std::move(other._clinicId);
    _licenseId = std::move(other._licenseId);
    _joinCode = std::move(other._joinCode);
    _bootstrapCode = std::move(other._bootstrapCode);
    _anonKey = std::move(other._anonKey);
    _signingKeyId = std::move(other._signingKeyId);
    _signingKey = std::move(other._signingKey);
    _authorizationRevision = other._authorizationRevision;
    _devices = std::move(other._devices);
    _auth = std::move(other._auth);
}

RegistryStandinClinic RegistryStandinClinic::create()
{
    RegistryStandinClinic clinic;
    clinic._clinicId = SecureRandom::uuidV4();
    clinic._licenseId = SecureRandom::uuidV4();
    clinic._joinCode = newJoinCode();
    clinic._bootstrapCode = unpadded(SecureRandom::bytes(32));
    clinic._anonKey = newAnonKey();
    clinic._signingKeyId = QStringLiteral("standin-") + unpadded(SecureRandom::bytes(6));
    const TestJwtSigner made(clinic._signingKeyId, [] {
        for (;;) {
            SecureBuffer scalar = SecureRandom::secretBytes(32);
            try {
                P256PublicKey::forScalar(scalar.view());
                return scalar;
            } catch (...) {
                // outside 1..N-1: draw again
            }
        }
    }());
    clinic._signingKey = made.firstKeyScalar();
    return clinic;
}

RegistryStandinClinic RegistryStandinClinic::fromJson(const JsonObject& state)
{
    if (state.value(QStringLiteral("format")).toInteger() != 1)
        malformed("format");
    RegistryStandinClinic clinic;
    clinic._clinicId = required(state, "clinic_id");
    clinic._licenseId = required(state, "license_id");
    clinic._joinCode = required(state, "join_code");
    clinic._bootstrapCode = member(state, "bootstrap_code");
    clinic._anonKey = required(state, "anon_key");
    clinic._authorizationRevision = std::max<qint64>(1, state.value(QStringLiteral("authorization_revision")).toInteger());
    const JsonObject key = state.value(QStringLiteral("signing_key")).toObject();
    clinic._signingKeyId = required(key, "kid");
    std::optional<QByteArray> scalar = ByteCodecs::base64UrlDecode(required(key, "d"), ByteCodecs::Padding::Unpadded);
    if (!scalar || scalar->size() != 32)
        malformed("signing_key");
    clinic._signingKey = SecureBuffer::takeFrom(*scalar);
    for (const JsonValue& entry : state.value(QStringLiteral("devices")).toArray()) {
        const JsonObject d = entry.toObject();
        Device device;
        device.id = required(d, "device_id");
        device.installationId = required(d, "installation_id");
        device.name = required(d, "device_name");
        device.platform = required(d, "platform");
        const std::optional<QByteArray> digest = ByteCodecs::hexDecode(required(d, "secret_sha256"));
        if (!digest || digest->size() != 32)
            malformed("secret_sha256");
        device.secretDigest = *digest;
        device.status = required(d, "status");
        device.isAdmin = d.value(QStringLiteral("is_admin")).toBool();
        device.googleSubject = member(d, "google_subject");
        device.googleEmail = member(d, "google_email");
        clinic._devices.append(device);
    }
    clinic._auth = state.value(QStringLiteral("auth")).toObject();
    return clinic;
}

JsonObject RegistryStandinClinic::toJson() const
{
    std::lock_guard lock(_mutex);
    return toJsonLocked();
}

JsonObject RegistryStandinClinic::toJsonLocked() const
{
    JsonArray devices;
    for (const Device& d : _devices)
        devices.append(JsonObject{{QStringLiteral("device_id"), d.id},
                                  {QStringLiteral("installation_id"), d.installationId},
                                  {QStringLiteral("device_name"), d.name},
                                  {QStringLiteral("platform"), d.platform},
                                  {QStringLiteral("secret_sha256"), ByteCodecs::hexEncode(d.secretDigest)},
                                  {QStringLiteral("status"), d.status},
                                  {QStringLiteral("is_admin"), d.isAdmin},
                                  {QStringLiteral("google_subject"), d.googleSubject},
                                  {QStringLiteral("google_email"), d.googleEmail}});
    return JsonObject{{QStringLiteral("format"), 1},
                      {QStringLiteral("clinic_id"), _clinicId},
                      {QStringLiteral("license_id"), _licenseId},
                      {QStringLiteral("join_code"), _joinCode},
                      {QStringLiteral("bootstrap_code"), _bootstrapCode},
                      {QStringLiteral("anon_key"), _anonKey},
                      {QStringLiteral("authorization_revision"), _authorizationRevision},
                      {QStringLiteral("signing_key"), JsonObject{{QStringLiteral("kid"), _signingKeyId},
                                                                 {QStringLiteral("d"), unpadded(_signingKey.view())}}},
                      {QStringLiteral("devices"), devices},
                      {QStringLiteral("auth"), _auth}};
}

QString RegistryStandinClinic::bootstrapCode() const
{
    std::lock_guard lock(_mutex);
    return _bootstrapCode;
}

TestJwtSigner RegistryStandinClinic::signer() const
{
    std::lock_guard lock(_mutex);
    return TestJwtSigner(_signingKeyId, _signingKey.clone());
}

QList<RegistryStandinClinic::Device> RegistryStandinClinic::devices() const
{
    std::lock_guard lock(_mutex);
    return _devices;
}

JsonObject RegistryStandinClinic::authState() const
{
    std::lock_guard lock(_mutex);
    return _auth;
}

void RegistryStandinClinic::setAuthState(JsonObject state)
{
    std::lock_guard lock(_mutex);
    _auth = std::move(state);
    commit();
}

void RegistryStandinClinic::serve(FakeRegistryServer& server, const Clock& clock, std::function<void(const JsonObject&)> save)
{
    {
        std::lock_guard lock(_mutex);
        _clock = &clock;
        _save = std::move(save);
    }
    server.onRpc(kBegin, [this, &server](const FakeRegistryServer::RpcCall& call) { return beginEnrollment(server, call); });
    server.onRpc(kBootstrap, [this, &server](const FakeRegistryServer::RpcCall& call) { return bootstrap(server, call); });
    server.onRpc(kSession, [this, &server](const FakeRegistryServer::RpcCall& call) { return session(server, call); });
}

// With the lock held.
bool RegistryStandinClinic::commit()
{
    if (!_save)
        return true;
    try {
        _save(toJsonLocked());
        return true;
    } catch (...) {
        return false;
    }
}

LocalHttpsResponse RegistryStandinClinic::beginEnrollment(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call)
{
    const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
    const QString installation = member(request, "idempotency_key");
    const QString name = member(request, "device_name");
    const QString platform = member(request, "platform");
    const std::optional<QByteArray> digest = secretDigest(member(request, "device_proof"));
    if (!SecureRandom::isCanonicalUuid(installation) || name.isEmpty() || name.size() > 128 || name.trimmed() != name
        || platform.isEmpty() || !digest)
        return server.error(QStringLiteral("registry_invalid_request"));
    std::lock_guard lock(_mutex);
    if (member(request, "license_code") != _joinCode)
        return server.error(QStringLiteral("registry_device_denied"));
    Device* device = nullptr;
    for (Device& d : _devices)
        if (d.installationId == installation)
            device = &d;
    if (device) {
        if (device->name != name || device->platform != platform
            || !SecureBuffer(device->secretDigest).constantTimeEquals(*digest))
            return server.error(QStringLiteral("registry_idempotency_conflict"));
    } else {
        _devices.append(Device{SecureRandom::uuidV4(), installation, name, platform, *digest, QStringLiteral("pending"),
                               false, QString(), QString()});
        if (!commit()) {
            _devices.removeLast();
            return server.error(QStringLiteral("registry_internal"));
        }
        device = &_devices.last();
    }
    return server.result(JsonObject{{QStringLiteral("clinic_id"), _clinicId},
                                    {QStringLiteral("device_id"), device->id},
                                    {QStringLiteral("status"), device->status},
                                    {QStringLiteral("is_admin"), device->isAdmin}});
}

RegistryStandinClinic::Device* RegistryStandinClinic::authenticate(const JsonObject& request)
{
    const QString id = member(request, "device_id");
    const std::optional<QByteArray> digest = secretDigest(member(request, "device_secret"));
    for (Device& d : _devices)
        if (d.id == id)
            return digest && SecureBuffer(d.secretDigest).constantTimeEquals(*digest) ? &d : nullptr;
    return nullptr;
}

namespace {
// The signed-in registry user of a call: the subject of its access token, when the
// stand-in's own key signed it and it has not expired.
struct Bearer {
    QString user;
    QString email;
};

std::optional<Bearer> bearerUser(const QByteArray& bearer, const TestJwtSigner& signer, Instant now)
{
    const QList<QByteArray> parts = bearer.split('.');
    if (parts.size() != 3)
        return std::nullopt;
    const JsonObject jwks = JsonReader::read(signer.jwks()).value.toObject();
    const JsonArray& keys = jwks.value(QStringLiteral("keys")).toArray();
    if (keys.isEmpty())
        return std::nullopt;
    const JsonObject key = keys.at(0).toObject();
    const std::optional<QByteArray> x = ByteCodecs::base64UrlDecode(member(key, "x"), ByteCodecs::Padding::Unpadded);
    const std::optional<QByteArray> y = ByteCodecs::base64UrlDecode(member(key, "y"), ByteCodecs::Padding::Unpadded);
    const std::optional<QByteArray> signature =
        ByteCodecs::base64UrlDecode(QString::fromLatin1(parts[2]), ByteCodecs::Padding::Unpadded);
    const std::optional<QByteArray> payload =
        ByteCodecs::base64UrlDecode(QString::fromLatin1(parts[1]), ByteCodecs::Padding::Unpadded);
    if (!x || !y || !signature || !payload)
        return std::nullopt;
    try {
        const std::optional<P256PublicKey> publicKey = P256PublicKey::fromCoordinates(*x, *y);
        if (!publicKey || !P256Ecdsa::verify(*publicKey, parts[0] + '.' + parts[1], *signature))
            return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    const JsonObject claims = JsonReader::read(*payload).value.toObject();
    if (claims.value(QStringLiteral("exp")).toInteger() <= now.seconds())
        return std::nullopt;
    const QString subject = member(claims, "sub");
    if (subject.isEmpty())
        return std::nullopt;
    return Bearer{subject, member(claims, "email")};
}
}  // namespace

LocalHttpsResponse RegistryStandinClinic::bootstrap(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call)
{
    const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
    const JsonObject auth = server.authState();
    std::lock_guard lock(_mutex);
    const std::optional<Bearer> user = bearerUser(call.bearer, TestJwtSigner(_signingKeyId, _signingKey.clone()), _clock->now());
    if (!user)
        return server.error(QStringLiteral("registry_google_identity_required"));
    Device* device = authenticate(request);
    if (!device)
        return server.error(QStringLiteral("registry_device_denied"));
    const QString code = member(request, "bootstrap_code");
    if (_bootstrapCode.isEmpty() || device->status != QLatin1String("pending")
        || !SecureBuffer(_bootstrapCode.toLatin1()).constantTimeEquals(code.toLatin1()))
        return server.error(QStringLiteral("registry_bootstrap_denied"));
    QString subject;
    for (const JsonValue& entry : auth.value(QStringLiteral("users")).toArray())
        if (member(entry.toObject(), "id") == user->user)
            subject = member(entry.toObject(), "subject");
    if (subject.isEmpty())
        return server.error(QStringLiteral("registry_google_identity_required"));
    const Device before = *device;
    const QString usedCode = _bootstrapCode;
    device->status = QStringLiteral("authorized");
    device->isAdmin = true;
    device->googleSubject = subject;
    device->googleEmail = user->email;
    _bootstrapCode.clear();  // single use
    ++_authorizationRevision;
    if (!commit()) {
        *device = before;
        _bootstrapCode = usedCode;
        --_authorizationRevision;
        return server.error(QStringLiteral("registry_internal"));
    }
    return server.result(JsonObject{{QStringLiteral("clinic_id"), _clinicId},
                                    {QStringLiteral("device_id"), device->id},
                                    {QStringLiteral("status"), device->status},
                                    {QStringLiteral("is_admin"), true}});
}

LocalHttpsResponse RegistryStandinClinic::session(FakeRegistryServer& server, const FakeRegistryServer::RpcCall& call)
{
    const JsonObject request = call.body.value(QStringLiteral("p_request")).toObject();
    const JsonObject auth = server.authState();
    std::lock_guard lock(_mutex);
    const Instant now = _clock->now();
    const std::optional<Bearer> user = bearerUser(call.bearer, TestJwtSigner(_signingKeyId, _signingKey.clone()), now);
    if (!user)
        return server.error(QStringLiteral("registry_google_identity_required"));
    const Device* device = authenticate(request);
    if (!device)
        return server.error(QStringLiteral("registry_device_denied"));
    QString subject;
    for (const JsonValue& entry : auth.value(QStringLiteral("users")).toArray())
        if (member(entry.toObject(), "id") == user->user)
            subject = member(entry.toObject(), "subject");
    if (!device->googleSubject.isEmpty() && subject != device->googleSubject)
        return server.error(QStringLiteral("registry_google_binding_mismatch"));
    qint64 authorized = 0;
    qint64 pending = 0;
    for (const Device& d : _devices)
        (d.status == QLatin1String("authorized") ? authorized : pending) += 1;
    const Instant leaseStart = Instant::fromMillis(now.millis());
    return server.result(JsonObject{
        {QStringLiteral("clinic_id"), _clinicId},
        {QStringLiteral("license_id"), _licenseId},
        {QStringLiteral("device_id"), device->id},
        {QStringLiteral("status"), device->status},
        {QStringLiteral("is_admin"), device->isAdmin},
        {QStringLiteral("authorization_revision"), _authorizationRevision},
        {QStringLiteral("key_epoch"), 1},
        {QStringLiteral("authorized_device_count"), authorized},
        {QStringLiteral("pending_device_count"), pending},
        {QStringLiteral("google_subject"), device->googleSubject.isEmpty() ? subject : device->googleSubject},
        {QStringLiteral("google_display_email"), device->googleEmail.isEmpty() ? user->email : device->googleEmail},
        {QStringLiteral("google_binding_generation"), 1},
        {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(leaseStart)},
        {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(leaseStart.plusSeconds(LeaseSeconds))}});
}
