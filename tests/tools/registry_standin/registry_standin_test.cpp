#include "registry_standin.h"

#include "app/authorization_aware_clinical_runtime.h"
#include "app/clinical_transports.h"
#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "runtime/byte_codecs.h"
#include "runtime/halvyra_error.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/drive/drive_backoff_waiter.h"
#include "services/drive/google_drive_access_provider.h"
#include "services/drive/google_drive_backup_service.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_http_request.h"
#include "services/security/crypto_primitives.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/secure_gotrue_async_storage.h"
#include "services/registry/secure_supabase_local_storage.h"
#include "services/registry/supabase_auth_client.h"
#include "services/registry/supabase_config.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "services/transport/clinical_transport_authorization.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_jwt_signer.h"
#include "support/thrown_message.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrlQuery>
#include <mutex>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>

#include "services/security/device_public_key_bundle.h"
#include "services/security/protocol_v2_key_functions.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {
// A fixed start time makes expiry predictable: the clock moves only when a test sets it, so a test
// can end an access token without waiting.
const Instant kNow = Instant::fromUtc(2026, 12, 15, 10, 0, 0);

struct Folder {
    QTemporaryDir dir;
    SettableClock clock{kNow};
    RegistryStandin::Options options() { return RegistryStandin::Options{dir.path() + QStringLiteral("/standin"), 0, &clock}; }
};

// A free pair of ports (the registry's and Google's, one above it) below the system's range of
// outgoing ports, so that no connection of another process takes them between two starts.
quint16 freePortPair()
{
    // bounded(12000) excludes its upper end, so port lies in 20000 to 31999 and the highest port
    // tried is 32001, still below 32768, where Linux's outgoing range starts by default.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        QTcpServer registry, google, drive;
        // The third port, two above the registry's, is for the Drive origin: a result of 20000
        // means that 20000, 20001 and 20002 were all free.
        if (registry.listen(QHostAddress::LocalHost, port) && google.listen(QHostAddress::LocalHost, port + 1)
            && drive.listen(QHostAddress::LocalHost, port + 2))
            return port;
    }
    throw std::runtime_error("no free port pair");
}

// Lets the clinical runtime be built in full while no Drive or LAN transport starts: the calls
// reach these empty bodies and change nothing.
class NoTransports final : public ClinicalTransports {
public:
    void initializeDrive() override {}
    void initializeLan() override {}
    void stopLan() override {}
    void stopDrive() override {}
};

// Device keys as a Windows installation holds them: the software holder's P-256 signing and
// agreement keys, and an RS256 presence key (the registry takes only RS256 presence from Windows).
class WindowsLikeDeviceKeys final : public DeviceKeyGateway {
public:
    // The RSA key is generated here and not written to the storage, so it lasts only as long as
    // this object. A test that re-wires an installation must keep the same object, or the presence
    // key id would no longer be the enrolled one. The crypto object is held by reference and must
    // outlive this one.
    WindowsLikeDeviceKeys(const ProtocolV2Crypto& crypto, SerializedSecureStorage storage)
        : _crypto(crypto), _software(crypto, std::move(storage)), _rsa(EVP_RSA_gen(2048))
    {
    }
    ~WindowsLikeDeviceKeys() override { EVP_PKEY_free(_rsa); }

    DeviceCryptoCapabilities capabilities() override
    {
        // Everything but the presence algorithm is passed on from the software holder. The
        // algorithm named here must agree with the one in the key bundle and in the presence
        // signatures below.
        DeviceCryptoCapabilities caps = _software.capabilities();
        caps.userPresenceAlgorithm = UserPresenceAlgorithm::rs256;
        return caps;
    }
    DevicePublicKeyBundle ensureKeyBundle() override
    {
        // Two sources are joined: signing and agreement keys come from the software holder, the
        // presence key from the RSA pair. The presence key id is computed from the encoded public
        // key, the same way as in signWithUserPresence, so a signature names the key that was
        // enrolled.
        const DevicePublicKeyBundle soft = _software.ensureKeyBundle();
        const QByteArray presence = presenceSpki();
        return DevicePublicKeyBundle(soft.signingSpki(), soft.agreementSpki(), presence, soft.signingKeyId(),
                                     soft.agreementKeyId(), keyIdForSpki(presence, _crypto), UserPresenceAlgorithm::rs256, 1);
    }
    QByteArray signDeviceMessage(QByteArrayView message) override { return _software.signDeviceMessage(message); }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString&, std::chrono::microseconds) override
    {
        // The reason text and the time limit are ignored, since nobody is prompted. SHA-256 with
        // an RSA key and OpenSSL's default PKCS#1 v1.5 padding is what RS256 means.
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _rsa);
        // The first call has no output buffer and only reports the greatest signature length, 256
        // bytes for a 2048-bit key. The second call signs and sets len to the bytes it wrote,
        // which is why the result is cut to len at the end.
        std::size_t len = 0;
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        QByteArray signature(qsizetype(len), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        return UserPresenceSignature(UserPresenceAlgorithm::rs256, keyIdForSpki(presenceSpki(), _crypto),
                                     signature.left(qsizetype(len)));
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView spki) override
    {
        return _software.deriveEphemeralSharedSecret(spki);
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView spki) override { return _software.deriveStaticSharedSecret(spki); }

private:
    QByteArray presenceSpki() const
    {
        // With a null out pointer OpenSSL allocates the buffer itself. QByteArray copies the
        // bytes, so the buffer has to be released here with OPENSSL_free.
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(_rsa, &out);
        QByteArray der(reinterpret_cast<const char*>(out), n);
        OPENSSL_free(out);
        return der;
    }

    const ProtocolV2Crypto& _crypto;
    SoftwareDeviceKeyGateway _software;
    EVP_PKEY* _rsa;
};

// One installation of the program, wired to a stand-in as the program wires itself: its own
// secure store (kept across re-wirings, as the keyring keeps it across restarts), software
// device keys, and the registry calls signed with the Google registry session of the
// wiring's auth client.
struct Installation {
    // The order of the members matters: they are built from top to bottom and destroyed in
    // reverse. The runtime refers to transports and authorization, and keys needs crypto and
    // storage, so those come first.
    PointyCastleProtocolV2Crypto crypto;
    std::shared_ptr<SerializedSecureStorage> storage =
        std::make_shared<SerializedSecureStorage>(std::make_shared<InMemorySecureStorage>());
    const Clock& clock;
    ClinicalTransportAuthorization authorization{clock};
    NoTransports transports;
    AuthorizationAwareClinicalRuntime inner{transports, authorization, nullptr};
    RegistryRuntimeHolders holders;
    std::shared_ptr<WindowsLikeDeviceKeys> keys = std::make_shared<WindowsLikeDeviceKeys>(crypto, *storage);

    explicit Installation(const Clock& c) : clock(c) {}
    // The wiring was given raw pointers to crypto, clock, inner and authorization, so the wired
    // services are taken down while those members still exist.
    ~Installation() { holders.disposeAndClear(); }

    void wire(RegistryStandin& standin)
    {
        RegistryRuntimeWiring::Context c;
        c.client.origin = RegistryOrigin::parse(standin.registryOrigin());
        c.client.anonKey = standin.clinic().anonKey();
        c.client.extraCaCertificates = standin.authority().caCertificates();
        c.client.sessionStorage = std::make_shared<SecureSupabaseLocalStorage>(storage, c.client.origin.sessionKey());
        c.client.verifierStorage = std::make_shared<SecureGotrueAsyncStorage>(storage);
        c.client.sessionStorage->initialize();
        c.storage = storage;
        c.crypto = &crypto;
        c.clock = &clock;
        c.authorizedClinicalRuntime = &inner;
        c.transportAuthorization = &authorization;
        c.deviceKeys = keys;
        RegistryRuntimeWiring::configureRegistryRuntime(c, holders);
    }
    // Signs in to the registry with a Google ID token of this subject (the auth service reads its claims).
    void signIn(const QString& subject)
    {
        // Needs wire() first, because the auth client belongs to the wired runtime. The token
        // carries just the two claims given here, and the session that results is kept in the
        // installation's storage, so a later wiring to the same origin needs no new sign-in.
        const QString idToken = TestJwtSigner().sign(JsonObject{{QStringLiteral("sub"), subject},
                                                                {QStringLiteral("email"), RegistryStandin::GoogleEmail}});
        (void)holders.runtime()->services().authClient->signInWithIdToken(idToken, QString(), QString());
    }
    // Valid only after wire(). It is looked up on each call, so after a re-wiring the caller gets
    // the coordinator that the holders have then.
    RegistrySetupCoordinator& setup() { return *holders.setup(); }
};

// A file that cannot be opened gives an empty array, the same as a file without content; callers
// that need to tell them apart must check for themselves.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}  // namespace

// The first device enrols with the join code, proves its keys, becomes the first administrator
// with the bootstrap code, and after a restart of the stand-in its session is
// still authorized, with the sign-in kept from before (refreshed once its access token ends).
TEST(RegistryStandin, AnEnrolledFirstAdministratorStaysAuthorizedAcrossARestart)
{
    Folder folder;
    Installation device(folder.clock);
    QString clinicId;
    QString deviceId;
    QByteArray caPem;
    QString joinCode;
    // The restart must answer on the origin the sign-in was saved for.
    const quint16 port = freePortPair();
    {
        RegistryStandin::Options first = folder.options();
        first.port = port;
        RegistryStandin standin(first);
        standin.start();
        EXPECT_EQ(standin.clinic().anonKey().size(), SupabaseConfig::AnonKeyLength);
        // 43 characters is the length of 32 bytes in unpadded base64url: 256 bits at 6 bits a
        // character is 42.7, rounded up. The wrong codes tried further down have this same shape.
        EXPECT_EQ(standin.clinic().bootstrapCode().size(), 43);
        EXPECT_EQ(standin.clinic().emergencyCode().size(), 43);
        clinicId = standin.clinic().clinicId();
        joinCode = standin.clinic().joinCode();
        caPem = fileBytes(standin.caCertificatePath());
        device.wire(standin);
        // Without a Google registry session no registry call is made.
        EXPECT_THROW(device.setup().beginEnrollment(QStringLiteral("Reception"), joinCode), HalvyraError);
        EXPECT_EQ(standin.clinic().toJson().value(QStringLiteral("enrollment")).toObject()
                      .value(QStringLiteral("devices")).toArray().size(), 0);
        device.signIn(RegistryStandin::GoogleSubject);
        const RegistryEnrollmentResult pending = device.setup().beginEnrollment(QStringLiteral("Reception"), joinCode);
        ASSERT_EQ(pending.status, QStringLiteral("pending"));
        EXPECT_EQ(pending.clinicId, clinicId);
        device.setup().submitEnrollmentProof();
        // The order is fixed: the enrolment has to be pending and its proof submitted before the
        // bootstrap code can turn this device into the administrator.
        const RegistrySetupAttempt attempt = device.setup().authorizeEnrollment(pending, standin.clinic().bootstrapCode());
        ASSERT_TRUE(attempt.session);
        EXPECT_TRUE(attempt.session->isAuthorized() && attempt.session->isAdmin);
        EXPECT_EQ(attempt.session->googleSubject, RegistryStandin::GoogleSubject);
        deviceId = pending.deviceId;
        EXPECT_TRUE(standin.clinic().bootstrapCode().isEmpty());
        EXPECT_EQ(QUrl(standin.registryOrigin()).port(), port);
    }

    folder.clock.set(kNow.plusSeconds(600));  // the access token of the first sign-in has ended
    RegistryStandin::Options options = folder.options();
    options.port = port;
    RegistryStandin again(options);
    again.start();
    EXPECT_EQ(again.clinic().joinCode(), joinCode);
    EXPECT_EQ(again.clinic().clinicId(), clinicId);
    EXPECT_TRUE(again.clinic().bootstrapCode().isEmpty());
    // The same certificate has to come back from the folder. With a new authority, a client that
    // trusts the old one could no longer connect.
    EXPECT_EQ(fileBytes(again.caCertificatePath()), caPem);
    device.wire(again);
    // There is no signIn after the restart, so this succeeds only with the session that was saved
    // in the installation's storage.
    const RegistrySession session = device.setup().refreshAuthorizedSession();
    EXPECT_TRUE(session.isAuthorized() && session.isAdmin);
    EXPECT_EQ(session.clinicId, clinicId);
    EXPECT_EQ(session.deviceId, deviceId);

    // A second installation cannot use the spent bootstrap code: it waits for an administrator.
    Installation second(folder.clock);
    second.wire(again);
    second.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult other = second.setup().beginEnrollment(QStringLiteral("Surgery"), joinCode);
    EXPECT_EQ(other.status, QStringLiteral("pending"));
    EXPECT_NE(other.deviceId, deviceId);
    // The code is random but well formed, 32 bytes in base64url, so the refusal is about its value
    // and not about its shape.
    EXPECT_EQ(thrownMessage<RegistryAuthorizationDenied>(
                  [&] { second.setup().authorizeEnrollment(other, ByteCodecs::base64UrlEncode(SecureRandom::bytes(32), ByteCodecs::Padding::Unpadded)); }),
              QStringLiteral("registry_bootstrap_denied"));
}

TEST(RegistryStandin, KeepsItsSecretsPrivateAndRefusesADamagedState)
{
    Folder folder;
    QString dataFolder;
    {
        // Never started: the constructor alone has to create the folder, the state and the server
        // key with the right permissions.
        RegistryStandin standin(folder.options());
        dataFolder = folder.options().dataFolder;
    }
    // Qt also reports flags for the current user, beside those for owner, group and others. The
    // mask drops them, so what is compared is the plain mode: 0700 for the folder and 0600 for the
    // two files.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(dataFolder) & (others | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char* name : {"state.json", "server-key.pem"})
        EXPECT_EQ(QFile::permissions(dataFolder + QLatin1Char('/') + QLatin1String(name))
                      & (others | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner),
                  QFile::ReadOwner | QFile::WriteOwner)
            << name;

    // Leaves JSON that breaks off after a key, as an interrupted write might.
    QFile state(dataFolder + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
    state.write("{\"format\":1,\"clinic_id\":");
    state.close();
    EXPECT_NE(thrownWhat<std::runtime_error>([&] { RegistryStandin damaged(folder.options()); }), "");
    // The constructor must refuse without writing. If it replaced the damaged file with a fresh
    // state, the clinic's identity and codes would be lost for good.
    EXPECT_EQ(fileBytes(state.fileName()), QByteArray("{\"format\":1,\"clinic_id\":"));  // left for the user to look at
}

// A build against the stand-in trusts its authority besides the system's; a server
// under another authority is still refused.
TEST(RegistryStandin, TheExtraTrustedAuthorityReachesTheStandinOnly)
{
    Folder folder;
    RegistryStandin standin(folder.options());
    standin.start();
    FakeRegistryServer stranger;  // the tests' own authority
    RegistryHttpClient::Options options;
    options.extraCaCertificates = standin.authority().caCertificates();
    RegistryHttpClient client(options);
    RegistryHttpClient systemOnly;
    auto jwks = [](const QString& origin) {
        RegistryHttpRequest request;
        request.method = "GET";
        request.url = QUrl(origin + QStringLiteral("/auth/v1/.well-known/jwks.json"));
        return request;
    };
    EXPECT_EQ(client.send(jwks(standin.registryOrigin())).status, 200);
    EXPECT_EQ(thrownMessage<RegistryTransportFailure>([&] { client.send(jwks(stranger.origin())); }),
              QStringLiteral("tls_failed"));
    EXPECT_EQ(thrownMessage<RegistryTransportFailure>([&] { systemOnly.send(jwks(standin.registryOrigin())); }),
              QStringLiteral("tls_failed"));
}

#include "services/registry/registry_emergency_recovery_unavailable.h"
#include "services/registry/supabase_registry_account_deletion.h"

// A second device that waits for approval can prepare an emergency recovery request with the
// clinic's code, and its signed-in account can ask for deletion: once per account, however
// often it asks.
TEST(RegistryStandin, AWaitingDeviceCanAskForRecoveryAndItsAccountForDeletion)
{
    Folder folder;
    RegistryStandin standin(folder.options());
    standin.start();
    Installation first(folder.clock);
    first.wire(standin);
    first.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult admin = first.setup().beginEnrollment(QStringLiteral("Reception"), standin.clinic().joinCode());
    first.setup().submitEnrollmentProof();
    // The first device uses up the bootstrap code, so the second one can only wait. Without an
    // administrator in place the test would not show a device that is really waiting for approval.
    ASSERT_TRUE(first.setup().authorizeEnrollment(admin, standin.clinic().bootstrapCode()).session);

    Installation second(folder.clock);
    second.wire(standin);
    second.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult waiting = second.setup().beginEnrollment(QStringLiteral("Surgery"), standin.clinic().joinCode());
    ASSERT_EQ(waiting.status, QStringLiteral("pending"));
    ASSERT_TRUE(second.setup().isEmergencyRecoveryWired());
    const RegistryEmergencyRecoveryPreparation prepared = second.setup().prepareEmergencyRecovery(standin.clinic().emergencyCode());
    EXPECT_TRUE(SecureRandom::isCanonicalUuid(prepared.requestId));
    // The clock stands still at kNow in this test, so any lifetime above zero satisfies this.
    EXPECT_GT(prepared.expiresAt, kNow);
    // A code of the right form but the wrong value must not yield a request, even though this
    // device has just prepared one with the right code.
    EXPECT_THROW(second.setup().prepareEmergencyRecovery(
                     ByteCodecs::base64UrlEncode(SecureRandom::bytes(32), ByteCodecs::Padding::Unpadded)),
                 RegistryEmergencyRecoveryUnavailable);

    const RegistryRuntime::Services& services = second.holders.runtime()->services();
    // Built from the second installation's own auth client and invoker, so the request is made
    // under the account signed in there.
    const SupabaseRegistryAccountDeletion deletion(services.authClient, services.invoker);
    const std::optional<RegistryDeletionAccount> account = deletion.currentAccount();
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(account->email, RegistryStandin::GoogleEmail);
    const QString caseId = deletion.submit(account->id).caseId;
    EXPECT_TRUE(SecureRandom::isCanonicalUuid(caseId));
    // The second request has to return the case already opened; a new id here would mean that a
    // repeated click opens a second case.
    EXPECT_EQ(deletion.submit(account->id).caseId, caseId);
}

namespace {
// Google's desktop sign-in against the stand-in, played without a browser: the authorization
// is fetched with curl (its redirect carries the code), the code exchanged over HTTPS.
JsonObject desktopSignIn(RegistryStandin& standin, RegistryHttpClient& http)
{
    // This is PKCE: the authorization request carries only the hash of the verifier, and the token
    // request later shows the verifier itself, so the server can hash it and compare. The hash is
    // taken over the 43 ASCII characters, not over the 32 random bytes.
    const QByteArray verifier = ByteCodecs::base64UrlEncode(SecureRandom::bytes(32), ByteCodecs::Padding::Unpadded).toLatin1();
    const QString challenge = ByteCodecs::base64UrlEncode(CryptoPrimitives::sha256(verifier), ByteCodecs::Padding::Unpadded);
    // Nothing has to listen here, because curl is not told to follow redirects. The same text must
    // go into both requests, as the token endpoint of OAuth compares it with the one the code was
    // issued for.
    const QString redirect = QStringLiteral("http://127.0.0.1:1/oauth2cb");
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), RegistryStandin::desktopClientId());
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code"));
    query.addQueryItem(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    query.addQueryItem(QStringLiteral("code_challenge"), challenge);
    query.addQueryItem(QStringLiteral("state"), QStringLiteral("s1"));
    // Offline access is what makes Google's sign-in return a refresh token beside the access
    // token; the restart half of the Drive test depends on it.
    query.addQueryItem(QStringLiteral("access_type"), QStringLiteral("offline"));
    query.addQueryItem(QStringLiteral("scope"), QString::fromLatin1(FakeDriveServer::AppDataScope));
    query.addQueryItem(QStringLiteral("redirect_uri"), redirect);
    QUrl authorize(standin.googleOrigin() + QStringLiteral("/o/oauth2/v2/auth"));
    authorize.setQuery(query);
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                                         QStringLiteral("%{redirect_url}"), QStringLiteral("--cacert"), standin.caCertificatePath(),
                                         QString::fromLatin1(authorize.toEncoded())});
    EXPECT_TRUE(curl.waitForFinished(30'000));
    const QUrlQuery back(QUrl(QString::fromUtf8(curl.readAllStandardOutput())));
    RegistryHttpRequest token;
    token.url = QUrl(standin.googleOrigin() + QStringLiteral("/token"));
    token.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("authorization_code"));
    form.addQueryItem(QStringLiteral("client_id"), RegistryStandin::desktopClientId());
    form.addQueryItem(QStringLiteral("client_secret"), standin.desktopClientSecret());
    // Decoded in full here and encoded again when the form is built; taking it over in encoded
    // form could encode it twice.
    form.addQueryItem(QStringLiteral("code"), back.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded));
    form.addQueryItem(QStringLiteral("code_verifier"), QString::fromLatin1(verifier));
    form.addQueryItem(QStringLiteral("redirect_uri"), redirect);
    token.body = form.query(QUrl::FullyEncoded).toUtf8();
    const RegistryHttpResponse answer = http.send(token);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failure the caller goes on with whatever the body held and has to check the fields
    // it needs.
    EXPECT_EQ(answer.status, 200) << answer.body.constData();
    return JsonReader::read(answer.body).value.toObject();
}

// Hands the Drive client whatever token the test has put in the field. The expiry in 2100 keeps
// the token from looking stale, and ensureAccessToken always reports false, so after a refusal no
// other token comes in and the test sees the refusal itself.
class TokenAccess final : public GoogleDriveAccessProvider {
public:
    std::optional<Credential> currentAccessCredential() override
    {
        return Credential{token, Instant::fromUtc(2100, 1, 1)};
    }
    void clearInvalidAccessToken(const QString&) override {}
    bool ensureAccessToken(bool, bool) override { return false; }
    std::optional<QString> lastError() const override { return std::nullopt; }
    QString token;
};

// Returns at once, so retries inside the Drive client cost no time.
class NoWaits final : public DriveBackoffWaiter {
public:
    void wait(std::chrono::milliseconds) override {}
};
}  // namespace

TEST(RegistryStandin, DriveTakesGoogleDesktopTokensAndKeepsFilesAndRefreshTokensAcrossARestart)
{
    Folder folder;
    RegistryStandin::Options options = folder.options();
    options.googleExpiresIn = 120;
    QStringList grants;
    std::mutex grantsMutex;
    options.log = [&](const QString& line) {
        std::lock_guard lock(grantsMutex);
        grants.append(line);
    };
    // The lease, the Drive clients and their clock run on system time, not on the folder's
    // settable clock. The lease is activated for 300 seconds before the first client is made and
    // has to cover both halves of the test.
    ClinicalTransportAuthorization lease(Clock::system());
    lease.activateStrict(std::chrono::seconds(300), 1, {});
    NoWaits waits;
    TokenAccess access;
    QString refreshToken;
    QString driveOrigin;
    {
        RegistryStandin standin(options);
        standin.start();
        RegistryHttpClient http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, standin.authority().caCertificates()});
        const JsonObject signedIn = desktopSignIn(standin, http);
        access.token = signedIn.value(QStringLiteral("access_token")).toString();
        refreshToken = signedIn.value(QStringLiteral("refresh_token")).toString();
        // 120 is the lifetime set in the options, so this shows that the setting reaches the token
        // reply.
        EXPECT_EQ(signedIn.value(QStringLiteral("expires_in")).toInteger(), 120);
        ASSERT_FALSE(refreshToken.isEmpty());

        GoogleDriveBackupService::Options driveOptions;
        driveOptions.apiOrigin = standin.driveOrigin();
        driveOptions.caCertificates = standin.authority().caCertificates();
        GoogleDriveBackupService client(lease, access, Clock::system(), waits, driveOptions);
        // The message dereferences lastError(), but gtest evaluates it only when the upload has
        // failed.
        ASSERT_TRUE(client.uploadFile(QStringLiteral("kh/c/2/a.json"), "sealed")) << client.lastError()->toStdString();

        // A token the stand-in never issued is refused.
        access.token = QStringLiteral("ya29.not-issued");
        // The client may still hold the token of the upload that succeeded. Dropping it makes the
        // next call ask the provider again and send the unknown one.
        client.clearCachedToken();
        EXPECT_FALSE(client.uploadFile(QStringLiteral("kh/c/2/b.json"), "x"));
        // The message names the lookup: the client looks for the file before it uploads, and that
        // first request is already answered with 401.
        EXPECT_EQ(client.lastError(), QStringLiteral("Drive file lookup failed (HTTP 401)"));
    }
    {
        RegistryStandin standin(options);
        standin.start();
        RegistryHttpClient http(RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, standin.authority().caCertificates()});
        RegistryHttpRequest refresh;
        refresh.url = QUrl(standin.googleOrigin() + QStringLiteral("/token"));
        refresh.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("grant_type"), QStringLiteral("refresh_token"));
        form.addQueryItem(QStringLiteral("client_id"), RegistryStandin::desktopClientId());
        form.addQueryItem(QStringLiteral("client_secret"), standin.desktopClientSecret());
        form.addQueryItem(QStringLiteral("refresh_token"), refreshToken);
        refresh.body = form.query(QUrl::FullyEncoded).toUtf8();
        const RegistryHttpResponse refreshed = http.send(refresh);
        ASSERT_EQ(refreshed.status, 200);
        access.token = JsonReader::read(refreshed.body).value.toObject().value(QStringLiteral("access_token")).toString();

        GoogleDriveBackupService::Options driveOptions;
        driveOptions.apiOrigin = standin.driveOrigin();
        driveOptions.caCertificates = standin.authority().caCertificates();
        GoogleDriveBackupService client(lease, access, Clock::system(), waits, driveOptions);
        EXPECT_EQ(client.downloadFile(QStringLiteral("kh/c/2/a.json")), QByteArray("sealed"));

        // A refresh token it never issued (or one revoked) is "invalid_grant".
        standin.google()->revokeRefreshTokens();
        // The very request that was answered with 200 above is sent again, so the revocation is
        // the only thing that changed in between.
        EXPECT_EQ(http.send(refresh).status, 400);
    }
    std::lock_guard lock(grantsMutex);
    EXPECT_TRUE(grants.contains(QStringLiteral("Google token grant refresh_token")));
    EXPECT_TRUE(grants.contains(QStringLiteral("Google token grant refresh_token refused: invalid_grant")));
    // The kept files are the owner's alone.
    const QFileInfo index(QDir(folder.dir.path() + QStringLiteral("/standin/drive")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot).value(0).filePath()
                          + QStringLiteral("/index.json"));
    ASSERT_TRUE(index.exists());
    EXPECT_EQ(index.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
}

#include "services/registry/registry_administration_services.h"
#include "services/registry/default_registry_enrollment_approval_coordinator.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_session.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"

namespace {
// The stand-in program on `port` over `folder`, serving once it has printed the join code.
std::unique_ptr<QProcess> startStandinProgram(const QString& folder, quint16 port, const QStringList& extra = {})
{
    // Returns null when the program cannot be started or ends before it serves; callers must check
    // that before they use it. Both output channels are merged, so an error message is in the text
    // that is searched and reported.
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra-registry-standin"),
                   QStringList{QStringLiteral("--data-dir"), folder, QStringLiteral("--port"), QString::number(port)} + extra);
    if (!process->waitForStarted(-1))
        return nullptr;
    QByteArray output;
    // Output can arrive in pieces, so it is collected and the whole text is searched each time.
    // The loop also ends when the program stops, and the check after it tells the two cases apart.
    while (process->state() == QProcess::Running && !output.contains("clinic join code:")) {
        process->waitForReadyRead(-1);
        output += process->readAll();
    }
    if (!output.contains("clinic join code:")) {
        ADD_FAILURE() << output.toStdString();
        return nullptr;
    }
    // The setup screen's "Clinic code" is printed with the codes: the clinic's registry id.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("registry stand-in: clinic code: [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"))
                    .match(QString::fromUtf8(output))
                    .hasMatch())
        << output.toStdString();
    return process;
}

// The clinic's authorization revision as the stand-in's state holds it.
std::int64_t stateRevision(const QString& folder)
{
    // Read from disk and not asked over the network, so it also works while the program is dead. A
    // state without clinics gives -1, which no real revision in the test can be mistaken for,
    // since it expects more than 0.
    const JsonReader::Result state = JsonReader::read(fileBytes(folder + QStringLiteral("/state.json")));
    const JsonArray clinics =
        state.value.toObject().value(QStringLiteral("enrollment")).toObject().value(QStringLiteral("clinics")).toArray();
    return clinics.isEmpty() ? -1 : clinics.at(0).toObject().value(QStringLiteral("revision")).toInteger();
}

// Gives an empty object for an unknown device; its status then reads as empty, and a comparison
// with an expected status fails instead of crashing.
JsonObject stateDevice(const QString& folder, const QString& deviceId)
{
    const JsonReader::Result state = JsonReader::read(fileBytes(folder + QStringLiteral("/state.json")));
    for (const JsonValue& d : state.value.toObject().value(QStringLiteral("enrollment")).toObject()
                                  .value(QStringLiteral("devices")).toArray()) {
        if (d.toObject().value(QStringLiteral("device_id")).toString() == deviceId)
            return d.toObject();
    }
    return {};
}
}  // namespace

// The stand-in program killed (SIGKILL) after it wrote an approval to its state and before the
// reply left: the administrator sees a failure; the stand-in started again over the same folder
// answers the same request (the same operation id) with the same answer, applies nothing twice,
// and the device waits for its key until "Deliver clinic key" delivers it.
TEST(RegistryStandin, KilledBetweenItsStateWriteAndItsReplyItAnswersTheRetryAlike)
{
    Folder folder;
    const QString data = folder.options().dataFolder;
    const quint16 port = freePortPair();
    RegistryStandin::Options options = folder.options();
    options.port = port;
    // The program is a process of its own and cannot see a clock set in this test, so the view and
    // both installations use system time too.
    options.clock = &Clock::system();
    // The client side's view of the folder the program serves (made here, never started).
    RegistryStandin view(options);
    // The codes are read before the program starts. Making the view has already put the clinic
    // into the folder, so the program loads that clinic and accepts these codes. Later changes are
    // read from state.json.
    const QString joinCode = view.clinic().joinCode();
    const QString bootstrap = view.clinic().bootstrapCode();

    // The stop is tied to the approval call alone, so the enrolment of both devices runs normally
    // up to that point.
    std::unique_ptr<QProcess> program =
        startStandinProgram(data, port, {QStringLiteral("--stop-after-writing"), QStringLiteral("registry_v2_approve_enrollment")});
    ASSERT_TRUE(program);
    Installation a(Clock::system());
    a.wire(view);
    a.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult first = a.setup().beginEnrollment(QStringLiteral("Reception"), joinCode);
    a.setup().submitEnrollmentProof();
    ASSERT_TRUE(a.setup().authorizeEnrollment(first, bootstrap).session);
    Installation b(Clock::system());
    b.wire(view);
    b.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult pending = b.setup().beginEnrollment(QStringLiteral("Surgery"), joinCode);
    b.setup().submitEnrollmentProof();
    EXPECT_EQ(stateDevice(data, pending.deviceId).value(QStringLiteral("status")).toString(), QStringLiteral("pending"));

    const std::shared_ptr<RegistryAdministrationServices> admin = a.holders.administration();
    ASSERT_TRUE(admin);
    // The reply never leaves the program, so from here the client cannot tell whether the approval
    // took effect.
    EXPECT_ANY_THROW(admin->approval->approvePendingDevice(pending.deviceId));
    // Waits for the end of the process before reading its output and its files, which nobody
    // writes any more after that.
    program->waitForFinished(-1);
    const QByteArray said = program->readAll();
    // Qt reports CrashExit for a process ended by a signal; a program that exited by itself with
    // an error would be NormalExit and fail here.
    ASSERT_EQ(program->exitStatus(), QProcess::CrashExit) << said.toStdString();
    EXPECT_TRUE(said.contains("stopped after writing the state of registry_v2_approve_enrollment")) << said.toStdString();
    // The approval reached the state before the stop.
    EXPECT_EQ(stateDevice(data, pending.deviceId).value(QStringLiteral("status")).toString(), QStringLiteral("envelopePending"));
    // The program leaves the body of the call it stopped in. The retry below sends that body
    // unchanged, with its idempotency key, since that key is what marks it as the same operation.
    const JsonReader::Result stopped = JsonReader::read(fileBytes(data + QStringLiteral("/stopped-call.json")));
    ASSERT_TRUE(stopped.ok() && stopped.value.isObject());
    const JsonObject sent = stopped.value.toObject();
    EXPECT_FALSE(sent.value(QStringLiteral("p_request")).toObject().value(QStringLiteral("idempotency_key")).toString().isEmpty());
    const std::int64_t revisionAfterStop = stateRevision(data);
    EXPECT_GT(revisionAfterStop, 0);

    // Back over the same folder: the same request twice gets the kept answer, nothing applied again.
    program = startStandinProgram(data, port);
    ASSERT_TRUE(program);
    const std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = a.holders.runtime()->services().invoker;
    // Sends the recorded request each time it is called, so the two uses below are two separate
    // retries. It goes through the invoker and not the approval service so that exactly the
    // recorded body is sent.
    const auto session = [&] {
        return RegistryRpcReply::decode(invoker->invoke(QStringLiteral("registry_v2_approve_enrollment"), sent),
                                        RegistrySession::wireMembers())
            .result;
    };
    const JsonObject again = session();
    EXPECT_EQ(session(), again);
    const RegistrySession replayed = RegistrySession::fromResult(again);
    // The reply describes the administrator's session, not the approved device. The count of 1 is
    // the second device, which still waits for its key.
    EXPECT_EQ(replayed.deviceId, first.deviceId);
    EXPECT_EQ(replayed.pendingDeviceCount, 1);
    EXPECT_EQ(stateDevice(data, pending.deviceId).value(QStringLiteral("status")).toString(), QStringLiteral("envelopePending"));
    // The reply and the file must both show the revision from before the restart. Had a retry been
    // applied again, the revision would have moved on.
    EXPECT_EQ(replayed.authorizationRevision, revisionAfterStop);
    EXPECT_EQ(stateRevision(data), revisionAfterStop);

    // "Deliver clinic key": B is authorized with A's clinic key.
    admin->approval->publishDeviceEnvelope(pending.deviceId);
    EXPECT_EQ(stateDevice(data, pending.deviceId).value(QStringLiteral("status")).toString(), QStringLiteral("authorized"));
    EXPECT_TRUE(b.setup().refreshAuthorizedSession().isAuthorized());
    program->terminate();
    program->waitForFinished(-1);
}

#include "services/security/epoch_key_store.h"
#include "services/security/registry_envelope_adoption.h"

namespace {
// The -1 marks a run that did not end normally. A refusal is 1, so a crash cannot pass for a
// refusal.
struct OperatorRun {
    int exitCode = -1;
    QString said;
};
// The operator's command line at the stand-in serving `folder`, as a person types it.
OperatorRun runOperator(const QString& folder, const QStringList& words)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(HALVYRA_BINARY_DIR "/bin/halvyra-registry-standin"),
                  QStringList{QStringLiteral("--data-dir"), folder, QStringLiteral("--operator")} + words);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit)
        return {};
    // The output is trimmed so that the emergency code can be compared, and used, without the line
    // break after it.
    return {process.exitCode(), QString::fromUtf8(process.readAll()).trimmed()};
}
}  // namespace

// The registry's operator completes a waiting device's emergency recovery request from the
// command line, with the clinic's offline kit: only a live request of this clinic, once. The
// device that asked is then the clinic's administrator with the clinic key and the older key,
// the clinic's other device is revoked, and the stand-in keeps it all across a restart.
TEST(RegistryStandin, TheOperatorCompletesALiveRecoveryRequestOnceFromTheCommandLine)
{
    Folder folder;
    const QString data = folder.options().dataFolder;
    // The folder object has only made the path so far, so the operator must fail here and not
    // create a clinic of its own.
    EXPECT_EQ(runOperator(data, {QStringLiteral("recover"), SecureRandom::uuidV4()}).exitCode, 1)
        << "no stand-in data there yet";
    const quint16 port = freePortPair();
    RegistryStandin::Options options = folder.options();
    options.port = port;
    // Held by pointer so that the test can end it at a chosen point and start another on the same
    // port.
    auto standin = std::make_unique<RegistryStandin>(options);
    standin->start();
    const QString clinicId = standin->clinic().clinicId();
    Installation lost(folder.clock);
    lost.wire(*standin);
    lost.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult first = lost.setup().beginEnrollment(QStringLiteral("Reception"), standin->clinic().joinCode());
    lost.setup().submitEnrollmentProof();
    ASSERT_TRUE(lost.setup().authorizeEnrollment(first, standin->clinic().bootstrapCode()).session);
    // Remembers the first clinic key by its commitment. After the recovery the new key must differ
    // from it, and the retained older key must equal it.
    const QByteArray firstCommitment = lost.holders.administration()->adoption->requireActive(clinicId, 1).commitment();

    Installation replacement(folder.clock);
    replacement.wire(*standin);
    replacement.signIn(RegistryStandin::GoogleSubject);
    const RegistryEnrollmentResult waiting =
        replacement.setup().beginEnrollment(QStringLiteral("New reception PC"), standin->clinic().joinCode());
    ASSERT_EQ(waiting.status, QStringLiteral("pending"));
    // The clinic's emergency code, as the operator reads it out of the kit.
    const OperatorRun code = runOperator(data, {QStringLiteral("emergency-code")});
    ASSERT_EQ(code.exitCode, 0) << code.said.toStdString();
    EXPECT_EQ(code.said, standin->clinic().emergencyCode());
    const RegistryEmergencyRecoveryPreparation prepared = replacement.setup().prepareEmergencyRecovery(code.said);

    // Refused, with nothing changed: an id no device asked for, and words the operator mistyped.
    for (const QStringList& words : {QStringList{QStringLiteral("recover"), SecureRandom::uuidV4()},
                                     QStringList{QStringLiteral("recover")}, QStringList{QStringLiteral("recovr"), prepared.requestId}}) {
        SCOPED_TRACE(words.join(u' ').toStdString());
        const OperatorRun refused = runOperator(data, words);
        EXPECT_EQ(refused.exitCode, 1) << refused.said.toStdString();
    }
    EXPECT_EQ(replacement.setup().refreshAuthorizedSession().status, QStringLiteral("pending"));
    EXPECT_TRUE(lost.setup().refreshAuthorizedSession().isAuthorized());

    const OperatorRun recovered = runOperator(data, {QStringLiteral("recover"), prepared.requestId});
    ASSERT_EQ(recovered.exitCode, 0) << recovered.said.toStdString();
    EXPECT_TRUE(recovered.said.startsWith(QLatin1String("recovered:"))) << recovered.said.toStdString();
    const OperatorRun again = runOperator(data, {QStringLiteral("recover"), prepared.requestId});
    EXPECT_EQ(again.exitCode, 1) << "a request is completed once: " << again.said.toStdString();

    const auto checkRecovered = [&](RegistryStandin& serving) {
        replacement.wire(serving);
        const RegistrySession session = replacement.setup().refreshAuthorizedSession();
        EXPECT_TRUE(session.isAuthorized() && session.isAdmin);
        EXPECT_EQ(session.clinicId, clinicId);
        // The recovery moves the clinic from key epoch 1 to 2. The replacement holds epoch 2 as
        // its active key and epoch 1 as a retained one, which the two commitments below confirm.
        EXPECT_EQ(session.keyEpoch, 2);
        const RegistryRuntime::Services& services = replacement.holders.runtime()->services();
        EXPECT_NE(replacement.holders.administration()->adoption->requireActive(clinicId, 2).commitment(), firstCommitment);
        EXPECT_EQ(services.epochKeys->requireRetainedForArchive(clinicId, [] {}, 1).commitment(), firstCommitment)
            << "the older key came with the recovery";
        lost.wire(serving);
        EXPECT_EQ(lost.setup().refreshAuthorizedSession().status, QStringLiteral("revoked"));
    };
    checkRecovered(*standin);
    standin.reset();
    RegistryStandin restarted(options);
    restarted.start();
    checkRecovered(restarted);
}
