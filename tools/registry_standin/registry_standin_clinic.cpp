/*
 * Holds one clinic's identity, codes, signing key and server state, and turns them into a single
 * JSON document and back. A clinic comes from create() or fromJson(), and serve() then hands it to
 * the registry fake. After that, a change reported by the server replaces the auth or enrollment
 * part in memory, and commit() passes the whole document to the save callback. The mutex guards
 * the changing parts and stays held while saving, so documents are written one at a time and in
 * order.
 */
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
QString unpadded(QByteArrayView bytes)
{
    return ByteCodecs::base64UrlEncode(bytes, ByteCodecs::Padding::Unpadded);
}

// Four groups of four from an alphabet without look-alikes (no 0/O, 1/I/L).
QString newJoinCode()
{
    // 31 characters; the size below is reduced by one to leave out the string's closing null.
    // Dashes fall before characters 4, 8 and 12, counted from 0, which gives 19 characters in all.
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
    // Unpadded base64url turns 27, 66 and 61 bytes into 36, 88 and 82 characters; with the two
    // dots that makes 208.
    return unpadded(SecureRandom::bytes(27)) + QLatin1Char('.') + unpadded(SecureRandom::bytes(66)) + QLatin1Char('.')
           + unpadded(SecureRandom::bytes(61));
}

// A missing member and one that is not a string both read as empty. Optional codes are loaded this
// way, while required() turns the empty result into an error that names the member.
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

}  // namespace

// For a clinic that is not served yet: the save callback is not carried over, and serve() gives
// the server a callback holding this object's address. The mutex cannot be moved, so the new
// clinic has its own and locks only the source's.
RegistryStandinClinic::RegistryStandinClinic(RegistryStandinClinic&& other) noexcept
{
    std::lock_guard lock(other._mutex);
    _clinicId = std::move(other._clinicId);
    _licenseId = std::move(other._licenseId);
    _joinCode = std::move(other._joinCode);
    _bootstrapCode = std::move(other._bootstrapCode);
    _emergencyCode = std::move(other._emergencyCode);
    _anonKey = std::move(other._anonKey);
    _signingKeyId = std::move(other._signingKeyId);
    _signingKey = std::move(other._signingKey);
    _auth = std::move(other._auth);
    _enrollment = std::move(other._enrollment);
}

// Nothing is written here; the caller has to save the new clinic, or its codes and key are lost
// with the process.
RegistryStandinClinic RegistryStandinClinic::create()
{
    RegistryStandinClinic clinic;
    clinic._clinicId = SecureRandom::uuidV4();
    clinic._licenseId = SecureRandom::uuidV4();
    clinic._joinCode = newJoinCode();
    clinic._bootstrapCode = unpadded(SecureRandom::bytes(32));
    clinic._emergencyCode = unpadded(SecureRandom::bytes(32));
    clinic._anonKey = newAnonKey();
    clinic._signingKeyId = QStringLiteral("standin-") + unpadded(SecureRandom::bytes(6));
    const TestJwtSigner made(clinic._signingKeyId, [] {
        // A P-256 private scalar must lie in 1..N-1, and forScalar serves as the test by throwing
        // for others. N is so close to 2^256 that about one draw in 2^32 is repeated.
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
    // Only the key id and this scalar are kept; signer() builds its signers from the two.
    clinic._signingKey = made.firstKeyScalar();
    return clinic;
}

RegistryStandinClinic RegistryStandinClinic::fromJson(const JsonObject& state)
{
    // Format 1 kept devices of an earlier enrollment form; they cannot prove their keys
    // and are not read.
    const long long format = state.value(QStringLiteral("format")).toInteger();
    // A state without a known format number is refused whole, rather than read in part.
    if (format != 1 && format != 2)
        malformed("format");
    RegistryStandinClinic clinic;
    clinic._clinicId = required(state, "clinic_id");
    clinic._licenseId = required(state, "license_id");
    clinic._joinCode = required(state, "join_code");
    // These two may be missing without making the state invalid; they then load as empty.
    clinic._bootstrapCode = member(state, "bootstrap_code");
    clinic._emergencyCode = member(state, "emergency_code");
    clinic._anonKey = required(state, "anon_key");
    const JsonObject key = state.value(QStringLiteral("signing_key")).toObject();
    clinic._signingKeyId = required(key, "kid");
    std::optional<QByteArray> scalar = ByteCodecs::base64UrlDecode(required(key, "d"), ByteCodecs::Padding::Unpadded);
    // The scalar must be exactly 32 bytes, which is 43 characters in the file.
    if (!scalar || scalar->size() != 32)
        malformed("signing_key");
    clinic._signingKey = SecureBuffer::takeFrom(*scalar);
    clinic._auth = state.value(QStringLiteral("auth")).toObject();
    // A format 1 state keeps its ids, codes, keys and sign-ins but starts with no enrollment, and
    // the next save writes it as format 2.
    if (format == 2)
        clinic._enrollment = state.value(QStringLiteral("enrollment")).toObject();
    return clinic;
}

JsonObject RegistryStandinClinic::toJson() const
{
    std::lock_guard lock(_mutex);
    return toJsonLocked();
}

// Takes no lock itself: commit() runs with the mutex already held, and locking it twice on one
// thread is undefined for std::mutex. What is written here must match the names and encodings
// fromJson() reads, including the signing scalar as unpadded base64url.
JsonObject RegistryStandinClinic::toJsonLocked() const
{
    return JsonObject{{QStringLiteral("format"), 2},
                      {QStringLiteral("clinic_id"), _clinicId},
                      {QStringLiteral("license_id"), _licenseId},
                      {QStringLiteral("join_code"), _joinCode},
                      {QStringLiteral("bootstrap_code"), _bootstrapCode},
                      {QStringLiteral("emergency_code"), _emergencyCode},
                      {QStringLiteral("anon_key"), _anonKey},
                      {QStringLiteral("signing_key"), JsonObject{{QStringLiteral("kid"), _signingKeyId},
                                                                 {QStringLiteral("d"), unpadded(_signingKey.view())}}},
                      {QStringLiteral("auth"), _auth},
                      {QStringLiteral("enrollment"), _enrollment}};
}

// Whether the code is used is decided by the server's enrollment state, not by a field of the
// clinic. The code itself stays in the document after use; only this getter hides it, once the
// entry with this clinic's id has "bootstrap_spent" true.
QString RegistryStandinClinic::bootstrapCode() const
{
    std::lock_guard lock(_mutex);
    for (const JsonValue& entry : _enrollment.value(QStringLiteral("clinics")).toArray()) {
        const JsonObject clinic = entry.toObject();
        if (member(clinic, "clinic_id") == _clinicId && clinic.value(QStringLiteral("bootstrap_spent")).toBool())
            return QString();
    }
    return _bootstrapCode;
}

TestJwtSigner RegistryStandinClinic::signer() const
{
    std::lock_guard lock(_mutex);
    // The signer gets a clone, so the clinic keeps its scalar for the next save and for further
    // signers.
    return TestJwtSigner(_signingKeyId, _signingKey.clone());
}

JsonObject RegistryStandinClinic::authState() const
{
    std::lock_guard lock(_mutex);
    return _auth;
}

void RegistryStandinClinic::setAuthState(JsonObject state)
{
    std::lock_guard lock(_mutex);
    // Replaced before the save is tried, so after a failed write the new sign-ins are still part
    // of the next document.
    _auth = std::move(state);
    try {
        commit();
    } catch (...) {
        // The sign-in goes on; it is saved with the next change that can be written.
    }
}

// Copies the clinic out under the lock, calls the server without it, and takes the lock again to
// store the result. The change callback is registered last, so adding and restoring cannot trigger
// it; the resulting state is fetched explicitly instead.
void RegistryStandinClinic::serve(FakeRegistryServer& server, const QString& googleSubject, const QString& googleEmail,
                                  std::function<void(const JsonObject&)> save)
{
    FakeRegistryServer::EnrollmentClinic settings;
    JsonObject kept;
    {
        std::lock_guard lock(_mutex);
        settings.clinicId = _clinicId;
        settings.tenantId = _licenseId;
        settings.joinCode = _joinCode;
        settings.bootstrapCode = _bootstrapCode;
        settings.emergencyCode = _emergencyCode;
        settings.googleSubject = googleSubject;
        settings.googleEmail = googleEmail;
        kept = _enrollment;
    }
    server.addEnrollmentClinic(settings);
    server.restoreEnrollmentState(kept);
    {
        std::lock_guard lock(_mutex);
        _save = std::move(save);
        _enrollment = server.enrollmentState();  // the recovery key of a first start
        commit();
    }
    // Unlike setAuthState(), this lets a failed save throw into the server, which is how a change
    // is refused.
    server.onEnrollmentStateChanged([this, &server] {
        std::lock_guard lock(_mutex);
        _enrollment = server.enrollmentState();
        commit();
    });
}

// With the lock held; throws when the state cannot be saved.
void RegistryStandinClinic::commit()
{
    // Until serve() has set the callback, a change stays in memory only. The callback runs under
    // the mutex, so calling toJson(), signer() or bootstrapCode() from it would lock the mutex a
    // second time.
    if (_save)
        _save(toJsonLocked());
}
