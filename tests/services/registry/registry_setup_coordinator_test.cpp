/*
 * Takes devices through registry setup, from enrollment to release, using the actual coordinator,
 * RPC classes and HTTP client against a fake registry server. Registry holds the server, clock and
 * invoker; each Installation adds its own store and keys and wires them into a
 * RegistrySetupCoordinator. begin() registers the device and leaves a binding and a presence key
 * record, which authorizing, proving keys and releasing then build on, so it normally comes first.
 * Failures are told apart by exception type and message. Call counts on the server separate what
 * was refused on the device from what the registry refused.
 */
#include "runtime/json_writer.h"
#include "runtime/secure_random.h"
#include "services/registry/default_device_enrollment_crypto.h"
#include "services/registry/default_registry_bootstrap_rpc.h"
#include "services/registry/default_registry_device_enrollment_rpc.h"
#include "services/registry/default_registry_emergency_recovery_rpc.h"
#include "services/registry/default_registry_enrollment_rpc.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/enrollment_challenge_expired.h"
#include "services/registry/enrollment_challenge_invalid.h"
#include "services/registry/enrollment_key_mismatch.h"
#include "services/registry/enrollment_signature_mismatch.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_unavailable.h"
#include "services/registry/registry_bootstrap_invalid.h"
#include "services/registry/registry_credential_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/registry_device_enrollment_invalid.h"
#include "services/registry/registry_emergency_recovery_unavailable.h"
#include "services/registry/registry_enrollment_invalid.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/registry_setup_unavailable.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "services/security/device_crypto_unavailable.h"
#include "services/security/device_key_gateway.h"
#include "services/security/device_user_presence_refused.h"
#include "services/security/p256_ecdsa.h"
#include "services/security/p256_public_key.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/secure_device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/serialized_secure_storage.h"
#include "support/fake_registry_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace {

// The clock starts here and moves only when a test sets it, so time limits can be met to the exact
// second.
const Instant kNow = Instant::fromUtc(2026, 1, 1);
const QString kClinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
const QString kTenant = QStringLiteral("22222222-2222-4222-8222-222222222222");
const QString kJoinCode = QStringLiteral("CLINIC-401-JOIN");
// This code and the next are both 43 characters long and differ, so each can be offered in place
// of the other as a well-formed but wrong code. The recovery test shortens one to 42 and extends
// it to 44 to break the form.
const QString kBootstrap = QStringLiteral("Ym9vdHN0cmFwLWNvZGUtb2YtY2xpbmljLTQwMS0xMjM");
const QString kEmergency = QStringLiteral("ZW1lcmdlbmN5LWNvZGUtb2YtY2xpbmljLTQwMS0xMjM");

// An RSA-2048 key of OpenSSL's making with its SPKI and an RS256 signer.
class RsaKey {
public:
    RsaKey() : _key(EVP_RSA_gen(2048)) {}
    ~RsaKey() { EVP_PKEY_free(_key); }
    // The object owns the key and frees it in the destructor. A copy would free the same key
    // twice.
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    QByteArray spki() const
    {
        // Given a null pointer, i2d_PUBKEY allocates the buffer itself and returns its length. The
        // bytes are copied into the QByteArray, after which the buffer must go back through
        // OPENSSL_free.
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(_key, &out);
        QByteArray der(reinterpret_cast<const char*>(out), n);
        OPENSSL_free(out);
        return der;
    }
    QByteArray sign(QByteArrayView message) const
    {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // SHA-256 with OpenSSL's default RSA padding, PKCS#1 v1.5, is the combination that RS256
        // names.
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _key);
        std::size_t len = 0;
        // Without an output buffer the call only reports the largest size a signature can have.
        // The second call signs and sets len to the size used.
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        QByteArray sig(qsizetype(len), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return sig.left(qsizetype(len));
    }

private:
    EVP_PKEY* _key;
};

// Two RSA keys are made once for the whole run (generation is slow).
const RsaKey& rsaKey(int which)
{
    // Both keys are made on the first call, whichever one is asked for. Index 0 gives the first
    // and any other value gives the second.
    static const RsaKey first;
    static const RsaKey second;
    return which == 0 ? first : second;
}

const PointyCastleProtocolV2Crypto& crypto()
{
    // Static, so the reference stays valid for the stores and RPC objects that receive it.
    static const PointyCastleProtocolV2Crypto instance;
    return instance;
}

// Builds a 32-byte private scalar: 0x11, thirty zero bytes, then n. A small n thus gives a fixed
// key of its own, for example 1 for signing and 2 for agreement. The leading 0x11 keeps the value
// above zero even for n = 0, and below the order of P-256, which begins with 0xFF.
QByteArray scalar(int n)
{
    QByteArray s(32, '\0');
    s[0] = 0x11;
    s[31] = char(n);
    return s;
}

// A hardware-backed key holder: P-256 signing and agreement keys (fixed scalars) and an RS256
// presence key; its confirmation prompt can be refused, can run a hook, or can sign garbage.
class TestDevice final : public DeviceKeyGateway {
public:
    // Last byte of the signing scalar. The agreement key uses 2 and the ES256 presence key uses 3,
    // so tests that change the signing key take other numbers.
    int signingScalar = 1;
    // Index of the RSA key to use. Changing it after begin() gives a device whose presence key is
    // no longer the one it enrolled.
    int presenceKey = 0;
    // Switches the presence key, the reported algorithm and the signature together, so the device
    // stays consistent with itself.
    bool es256Presence = false;
    std::optional<DeviceUserPresenceOutcome> refuse;
    bool badPresenceSignature = false;
    // Runs while the confirmation is open, when the challenge has been received but nothing is
    // signed yet. Tests use it to move a clock at just that point.
    std::function<void()> duringPrompt;
    // Counts prompts shown, including those that end in a refusal.
    int prompts = 0;

    DeviceCryptoCapabilities capabilities() override
    {
        DeviceCryptoCapabilities caps;
        caps.supported = true;
        caps.hardwareBacked = true;
        caps.userPresenceAlgorithm = es256Presence ? UserPresenceAlgorithm::es256 : UserPresenceAlgorithm::rs256;
        return caps;
    }
    QByteArray presenceSpki() const
    {
        return es256Presence ? P256PublicKey::forScalar(scalar(3)).spki() : rsaKey(presenceKey).spki();
    }
    DevicePublicKeyBundle ensureKeyBundle() override
    {
        // The bundle is built again on each call from the current fields, so setting signingScalar
        // or presenceKey is enough to change the device's keys. The key ids are computed from the
        // same bytes and change with them.
        const QByteArray signing = P256PublicKey::forScalar(scalar(signingScalar)).spki();
        const QByteArray agreement = P256PublicKey::forScalar(scalar(2)).spki();
        const QByteArray presence = presenceSpki();
        return DevicePublicKeyBundle(signing, agreement, presence, keyIdForSpki(signing, crypto()),
                                     keyIdForSpki(agreement, crypto()), keyIdForSpki(presence, crypto()),
                                     es256Presence ? UserPresenceAlgorithm::es256 : UserPresenceAlgorithm::rs256, 1);
    }
    QByteArray signDeviceMessage(QByteArrayView message) override
    {
        // Deterministic ECDSA gives the same signature for the same key and message, so runs are
        // repeatable.
        return P256Ecdsa::signDeterministic(scalar(signingScalar), message);
    }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString&, std::chrono::microseconds) override
    {
        // The order counts: the prompt is recorded, the hook runs, and only then may the refusal
        // be thrown. A refused prompt is therefore still counted, and no signature is made for it.
        ++prompts;
        if (duringPrompt)
            duringPrompt();
        if (refuse)
            throw DeviceUserPresenceRefused(*refuse);
        // The bad signature is a well-formed one by the right key, but over other bytes. Only
        // verifying it against the actual input can reveal it.
        const QByteArray signed_ = badPresenceSignature ? QByteArray("another input") : input.toByteArray();
        const QByteArray signature = es256Presence ? P256Ecdsa::signDeterministic(scalar(3), signed_)
                                                   : rsaKey(presenceKey).sign(signed_);
        return UserPresenceSignature(es256Presence ? UserPresenceAlgorithm::es256 : UserPresenceAlgorithm::rs256,
                                     keyIdForSpki(presenceSpki(), crypto()), signature);
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView) override
    {
        // These tests do not use key agreement, so a call fails instead of returning an invented
        // secret.
        throw DeviceCryptoUnavailable(QStringLiteral("not used"));
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView) override { throw DeviceCryptoUnavailable(QStringLiteral("not used")); }
};

// The registry stand-in with one clinic, shared by every installation of a test.
struct Registry {
    // Members are built in the order written. The invoker's initializer reads the client and the
    // server, so both have to stay above it.
    FakeRegistryServer server;
    SettableClock clock{kNow};
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(server.origin()), server.anonKey(), [] { return QStringLiteral("access-token"); });

    Registry()
    {
        // The clinic is registered before any installation can send its join code.
        server.addEnrollmentClinic({kClinic, kTenant, kJoinCode, kBootstrap, kEmergency});
    }
};

// One installation of the program: its own secure store, keys, credential and coordinator,
// wired as the registry wiring does.
struct Installation {
    // Held by reference, since several installations may share one registry, which must outlive
    // them.
    Registry& registry;
    // Kept beside its serialized wrapper so that a test can make the underlying store unavailable.
    std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SerializedSecureStorage> storage = std::make_shared<SerializedSecureStorage>(store);
    // The initializer dereferences storage, so storage has to be declared first.
    std::shared_ptr<SecureDeviceInstallationIdentity> identity =
        std::make_shared<SecureDeviceInstallationIdentity>(*storage, crypto());
    std::shared_ptr<SecureDeviceProofStore> proof = std::make_shared<SecureDeviceProofStore>(*storage, crypto());
    std::shared_ptr<SecureRegistryDeviceBindingStore> bindings = std::make_shared<SecureRegistryDeviceBindingStore>(storage);
    // Draws on identity, binding and proof together, so there is a credential to read only once
    // the installation is bound.
    std::shared_ptr<SecureRegistryCredentialStore> credentials =
        std::make_shared<SecureRegistryCredentialStore>(identity, bindings, proof);
    std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys =
        std::make_shared<SecureRegistryEnrolledPresenceKeyStore>(storage);
    std::shared_ptr<TestDevice> device = std::make_shared<TestDevice>();
    // Filled in by the constructor, because it needs the session callback and the stop callbacks
    // made there.
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    RegistrySetupCoordinator setup;
    // This counter and the next are raised by callbacks given out in the constructor. They let a
    // test see that releasing the device also revoked transport authorization and cleared the
    // custody choice.
    int revocations = 0;
    int custodyCleared = 0;

    explicit Installation(Registry& r, bool withRecovery = true) : registry(r)
    {
        // The credential is read each time the callback runs, not once here, because no binding
        // exists until begin() has succeeded. The callback captures this, so the installation must
        // stay in place while the lifecycle may still fetch.
        auto session = std::make_shared<DefaultRegistrySessionRpc>(registry.invoker, [this] {
            const RegistryDeviceCredential held = credentials->read();
            return DefaultRegistrySessionRpc::Credential{held.deviceId, held.deviceSecretText()};
        });
        DefaultRegistryLifecycleCoordinator::StopCallbacks stop;
        stop.revokeTransportAuthorization = [this] { ++revocations; };
        lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>([session] { return session->fetch(); }, stop,
                                                                          QStringLiteral("https://accounts.google.com"),
                                                                          registry.clock);
        // The clock is a plain member of Registry. The empty deleter lets it be passed as a
        // shared_ptr that never tries to free it.
        const std::shared_ptr<const Clock> clock(&registry.clock, [](const Clock*) {});
        RegistrySetupCoordinator::Dependencies d;
        d.bindings = bindings;
        d.presenceKeys = presenceKeys;
        d.lifecycle = lifecycle;
        d.clock = clock;
        d.clearKeyCustodyChoice = [this] { ++custodyCleared; };
        d.enrollment = std::make_shared<DefaultRegistryEnrollmentRpc>(crypto(), bindings, device, proof, identity,
                                                                      registry.invoker, presenceKeys);
        d.deviceEnrollment = std::make_shared<DefaultRegistryDeviceEnrollmentRpc>(credentials, registry.invoker);
        // Uses the same clock as the rest of the setup, so moving registry.clock also moves the
        // device's check of challenge expiry.
        d.enrollmentCrypto = std::make_shared<DefaultDeviceEnrollmentCrypto>(
            device, crypto(), PointyCastleDeviceSignatureVerifier::instance(), clock);
        d.bootstrap = std::make_shared<DefaultRegistryBootstrapRpc>(crypto(), bindings, device, credentials, identity,
                                                                    registry.invoker);
        // Otherwise the dependency stays null. The coordinator then counts as configured but
        // reports that recovery is not wired.
        if (withRecovery)
            d.emergencyRecovery = std::make_shared<DefaultRegistryEmergencyRecoveryRpc>(registry.invoker, credentials,
                                                                                        crypto(), clock);
        setup.configure(std::move(d));
    }

    // The default name makes a second plain call an exact repeat of the first. Another name turns
    // it into a conflicting request.
    RegistryEnrollmentResult begin(const QString& name = QStringLiteral("Reception desk"))
    {
        return setup.beginEnrollment(name, kJoinCode);
    }
};

// For refusals made by the registry. Input, platform and binding checks made on the device throw
// other types, so using this helper also asserts which side refused.
template <typename F>
QString denial(F&& call)
{
    return thrownMessage<RegistryAuthorizationDenied>(std::forward<F>(call));
}

}  // namespace

// Shows both ways to become authorized: the first device spends the bootstrap code, and the second
// waits until its status is changed on the server, as an administrator's approval would do.
TEST(RegistrySetupCoordinator, TheFirstDeviceBootstrapsAsAdministratorAndLaterDevicesWaitForApproval)
{
    Registry registry;
    Installation first(registry);

    const RegistryEnrollmentResult pending = first.begin();
    EXPECT_EQ(pending.status, QStringLiteral("pending"));
    EXPECT_EQ(pending.clinicId, kClinic);
    EXPECT_FALSE(pending.isAdmin);
    // Computing the id again from the public key shows that the two fields of the result belong
    // together.
    EXPECT_EQ(pending.recoveryKeyId, keyIdForSpki(pending.recoveryPublicKey, crypto()));
    ASSERT_TRUE(first.bindings->read());
    EXPECT_EQ(first.bindings->read()->deviceId, pending.deviceId);
    EXPECT_EQ(first.bindings->read()->installationId, first.identity->getOrCreate().installationId);
    // The registry holds the request as sent: the secret only as its digest, the keys bound by the digest.
    const JsonObject sent = registry.server.lastCall(QStringLiteral("registry_v2_begin_enrollment"))
                                ->body.value(QStringLiteral("p_request")).toObject();
    EXPECT_EQ(sent.value(QStringLiteral("license_code")).toString(), kJoinCode);
    // The installation id doubles as the idempotency key. That is why a later begin() from the
    // same installation meets its earlier registration.
    EXPECT_EQ(sent.value(QStringLiteral("idempotency_key")).toString(), first.identity->getOrCreate().installationId);
    EXPECT_EQ(sent.value(QStringLiteral("user_presence_algorithm")).toString(), QStringLiteral("RS256"));

    // A pending enrollment without a bootstrap code waits.
    EXPECT_FALSE(first.setup.authorizeEnrollment(pending, QStringLiteral("  ")).session);

    const RegistrySetupAttempt attempt = first.setup.authorizeEnrollment(pending, kBootstrap);
    ASSERT_TRUE(attempt.session);
    EXPECT_TRUE(attempt.session->isAuthorized());
    EXPECT_TRUE(attempt.session->isAdmin);
    EXPECT_EQ(attempt.session->deviceId, pending.deviceId);
    EXPECT_EQ(attempt.session->tenantId, kTenant);
    // The attempt carries the new status. The earlier result is a separate value and still says
    // pending.
    EXPECT_EQ(attempt.enrollment.status, QStringLiteral("authorized"));
    // No code is needed any more: the session is fetched with the credential the device holds. The
    // fetch also leaves a lease in the lifecycle.
    const RegistrySession refreshed = first.setup.refreshAuthorizedSession();
    EXPECT_TRUE(refreshed.isAuthorized() && refreshed.isAdmin);
    EXPECT_TRUE(first.lifecycle->currentLease());
    EXPECT_TRUE(registry.server.enrolledDevice(pending.deviceId)->isAdmin);
    // An unreachable registry cannot confirm the device.
    registry.server.failAll(LocalHttpsResponse::json(503, "{}"));
    EXPECT_EQ(thrownMessage<RegistryAuthorizationUnavailable>([&] { first.setup.refreshAuthorizedSession(); }),
              QStringLiteral("http_status_503"));
    // Ends the forced failures; the second device below needs a registry that answers.
    registry.server.failAll(std::nullopt);

    // A second device of the clinic: the bootstrap code is spent, so it waits for an administrator.
    Installation second(registry);
    // Gives the second device signing and presence keys of its own, so it cannot pass with those
    // the first one enrolled.
    second.device->presenceKey = 1;
    second.device->signingScalar = 7;
    const RegistryEnrollmentResult other = second.begin(QStringLiteral("Dental chair 2"));
    EXPECT_NE(other.deviceId, pending.deviceId);
    EXPECT_EQ(other.status, QStringLiteral("pending"));
    EXPECT_EQ(denial([&] { second.setup.authorizeEnrollment(other, kBootstrap); }), QStringLiteral("registry_bootstrap_denied"));
    EXPECT_FALSE(second.setup.authorizeEnrollment(other).session);

    // It proves its keys with a confirmed presence signature; the registry checks them.
    second.setup.submitEnrollmentProof();
    EXPECT_EQ(second.device->prompts, 1);
    EXPECT_TRUE(registry.server.enrolledDevice(other.deviceId)->proofVerified);
    // Zero says that the registry's time and the device's clock agree.
    EXPECT_EQ(second.setup.registryClockOffset(), std::chrono::microseconds(0));

    // Plays the administrator's approval. The false keeps this device from becoming an
    // administrator itself.
    registry.server.setEnrolledDeviceStatus(other.deviceId, QStringLiteral("authorized"), false);
    // Name, code and keys are unchanged, so this is a repeat: it returns the device already
    // registered, now with its new status.
    const RegistryEnrollmentResult approved = second.begin(QStringLiteral("Dental chair 2"));
    EXPECT_EQ(approved.deviceId, other.deviceId);
    EXPECT_EQ(approved.status, QStringLiteral("authorized"));
    const RegistrySetupAttempt joined = second.setup.authorizeEnrollment(approved);
    ASSERT_TRUE(joined.session);
    EXPECT_FALSE(joined.session->isAdmin);
    // Counts the administrator's device and this one.
    EXPECT_EQ(joined.session->authorizedDeviceCount, 2);
}

TEST(RegistrySetupCoordinator, ARepeatIsTheSameRegistrationAndOtherDetailsConflict)
{
    Registry registry;
    Installation device(registry);
    const RegistryEnrollmentResult first = device.begin();
    const RegistryEnrollmentResult again = device.begin();
    EXPECT_EQ(again, first);
    EXPECT_EQ(registry.server.enrolledDevices().size(), 1);

    // The request still carries the same installation id, but its name differs from the one
    // registered under that id, so the registry refuses instead of renaming the device.
    EXPECT_EQ(denial([&] { device.begin(QStringLiteral("Another name")); }), QStringLiteral("registry_idempotency_conflict"));
    device.device->signingScalar = 9;  // other keys for the same installation
    EXPECT_EQ(denial([&] { device.begin(); }), QStringLiteral("registry_idempotency_conflict"));
    // Neither refused request touched the stored binding.
    EXPECT_EQ(device.bindings->read()->deviceId, first.deviceId);
}

TEST(RegistrySetupCoordinator, AnInstallationBoundToAnotherRegistrationIsRefused)
{
    Registry registry;
    Installation device(registry);
    // Planted before begin() under the installation's real id, so only the device id can disagree
    // with the registry's answer.
    device.bindings->bind({device.identity->getOrCreate().installationId, QStringLiteral("44444444-4444-4444-8444-444444444444")});
    EXPECT_EQ(thrownMessage<RegistryDeviceBindingUnavailable>([&] { device.begin(); }), QStringLiteral("device_replaced"));
    EXPECT_EQ(device.bindings->read()->deviceId, QStringLiteral("44444444-4444-4444-8444-444444444444"));
    // The refused enrollment recorded no presence key, so nothing of it is left beside the old
    // binding.
    EXPECT_FALSE(device.presenceKeys->read());
}

TEST(RegistrySetupCoordinator, EnrollmentInputIsCheckedBeforeAnythingIsSent)
{
    Registry registry;
    Installation device(registry);
    struct Case {
        QString name;
        QString code;
    };
    // The first five rows break the name: empty, a blank at either end, one character too long,
    // and a tab inside. The last three break the join code: too short, a blank inside, and empty.
    const Case cases[] = {
        {QString(), kJoinCode},
        {QStringLiteral(" Reception"), kJoinCode},
        {QStringLiteral("Reception "), kJoinCode},
        {QString(129, QLatin1Char('a')), kJoinCode},
        {QStringLiteral("Front\tdesk"), kJoinCode},
        {QStringLiteral("Reception"), QStringLiteral("abc")},
        {QStringLiteral("Reception"), QStringLiteral("CLINIC 401")},
        {QStringLiteral("Reception"), QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrownMessage<RegistryEnrollmentInvalid>([&] { device.setup.beginEnrollment(c.name, c.code); }),
                  QStringLiteral("input"))
            << c.name.toStdString() << " / " << c.code.toStdString();
    }
    // 128 characters is the longest name accepted, one less than the refused row of 129.
    EXPECT_EQ(device.setup.beginEnrollment(QString(128, QLatin1Char('a')), kJoinCode).status, QStringLiteral("pending"));

    Installation software(registry);
    software.device->es256Presence = true;  // not the platform's presence key
    EXPECT_EQ(thrownMessage<RegistryEnrollmentInvalid>([&] { software.begin(); }), QStringLiteral("platform"));
    // The one call comes from the 128-character name. Neither the refused inputs nor the device
    // with the ES256 key got as far as sending.
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_begin_enrollment")), 1);

    // An unknown join code is the registry's refusal.
    EXPECT_EQ(denial([&] { Installation(registry).setup.beginEnrollment(QStringLiteral("Reception"), QStringLiteral("OTHER-CLINIC")); }),
              QStringLiteral("registry_invalid_request"));
}

TEST(RegistrySetupCoordinator, ChallengesMustBeThisDevicesAndFresh)
{
    struct Case {
        const char* name;
        // Runs after begin() and before the proof, so a case disturbs the challenge step and not
        // the enrollment.
        std::function<void(Registry&, Installation&)> arrange;
        QString expected;
    };
    const QString other = QStringLiteral("55555555-5555-4555-8555-555555555555");
    // The first two rows lie outside the allowed lifetime: 61 s is too long and 0 s is over at
    // once. In the next two, time passes during the prompt. When the device clock reaches 60 s the
    // device itself stops; when only the server's time moves, to 61 s, the refusal comes from the
    // registry, hence the different messages.
    const Case cases[] = {
        {"lives longer than 60 s", [](Registry& r, Installation&) { r.server.setChallengeLifetimeSeconds(61); },
         QStringLiteral("EnrollmentChallengeExpired")},
        {"already expired", [](Registry& r, Installation&) { r.server.setChallengeLifetimeSeconds(0); },
         QStringLiteral("EnrollmentChallengeExpired")},
        {"the prompt outlived it",
         [](Registry& r, Installation& i) { i.device->duringPrompt = [&r] { r.clock.set(kNow.plusSeconds(60)); }; },
         QStringLiteral("EnrollmentChallengeExpired")},
        {"the registry saw it expire",
         [](Registry& r, Installation& i) { i.device->duringPrompt = [&r] { r.server.setServerTime(kNow.plusSeconds(61)); }; },
         QStringLiteral("registry_enrollment_challenge_invalid")},
        {"issued for another device",
         [other](Registry& r, Installation&) {
             r.server.onRpc(QStringLiteral("registry_v2_issue_enrollment_challenge"), [&r, other](const FakeRegistryServer::RpcCall&) {
                 // Well formed, for the right clinic and with the full 60 seconds left, so the
                 // device id is the only thing wrong with it.
                 DeviceEnrollmentCodec::Challenge c{QStringLiteral("66666666-6666-4666-8666-666666666666"), kClinic, other,
                                                    QByteArray(32, 'n'), kNow, kNow.plusSeconds(60)};
                 return r.server.result(DeviceEnrollmentCodec::encodeChallenge(c));
             });
         },
         QStringLiteral("EnrollmentChallengeInvalid")},
        {"out of shape",
         [](Registry& r, Installation&) {
             r.server.onRpc(QStringLiteral("registry_v2_issue_enrollment_challenge"), [&r](const FakeRegistryServer::RpcCall&) {
                 // The 31 bytes are one short of the 32 in the case above. The device id is not
                 // this device's either, but the message is "challenge" and not
                 // "EnrollmentChallengeInvalid", so the shape is checked before the owner.
                 JsonObject c = DeviceEnrollmentCodec::encodeChallenge(
                     {QStringLiteral("66666666-6666-4666-8666-666666666666"), kClinic, kClinic, QByteArray(31, 'n'), kNow,
                      kNow.plusSeconds(60)});
                 return r.server.result(c);
             });
         },
         QStringLiteral("challenge")},
    };
    for (const Case& c : cases) {
        // Each case starts afresh, so that moved clocks, replaced handlers and changed lifetimes
        // do not reach the next one.
        Registry registry;
        Installation device(registry);
        device.begin();
        c.arrange(registry, device);
        // Remains when nothing is thrown, so a challenge accepted by mistake shows up under this
        // text.
        QString outcome = QStringLiteral("<proved>");
        try {
            device.setup.submitEnrollmentProof();
        } catch (const RegistryAuthorizationDenied& e) {
            outcome = e.message();
        } catch (const HalvyraError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        // Whichever side refused, the registry must not have marked the device as proved.
        EXPECT_FALSE(registry.server.enrolledDevices().front().proofVerified) << c.name;
    }
}

TEST(RegistrySetupCoordinator, AProofMustComeFromTheEnrolledKeys)
{
    struct Case {
        const char* name;
        std::function<void(Installation&)> arrange;
        QString expected;
        // Tells whether the proof should reach the registry. With false, the device has to notice
        // the problem before it sends anything.
        bool sent;
    };
    const Case cases[] = {
        {"a presence signature over something else", [](Installation& i) { i.device->badPresenceSignature = true; },
         QStringLiteral("EnrollmentSignatureMismatch"), false},
        {"another presence key than the enrolled one", [](Installation& i) { i.device->presenceKey = 1; },
         QStringLiteral("EnrollmentKeyMismatch"), false},
        {"the confirmation was cancelled",
         [](Installation& i) { i.device->refuse = DeviceUserPresenceOutcome::cancelled; },
         QStringLiteral("DeviceUserPresenceRefused(cancelled)"), false},
        // The device's own record passes, but the registry holds other keys for it.
        {"another signing key than the enrolled one", [](Installation& i) { i.device->signingScalar = 8; },
         QStringLiteral("registry_proof_invalid"), true},
        {"the enrolled presence key record lost and the key changed",
         [](Installation& i) {
             // Without the local record the device has nothing to compare its presence key with,
             // so the change is only noticed by the registry, which kept the enrolled key.
             i.presenceKeys->clear();
             i.device->presenceKey = 1;
         },
         QStringLiteral("registry_proof_invalid"), true},
    };
    for (const Case& c : cases) {
        Registry registry;
        Installation device(registry);
        device.begin();
        c.arrange(device);
        QString outcome = QStringLiteral("<proved>");
        try {
            device.setup.submitEnrollmentProof();
        } catch (const HalvyraError& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        // One proof call if the registry was meant to decide, none if the device was.
        EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_submit_enrollment_proof")), c.sent ? 1 : 0) << c.name;
        EXPECT_FALSE(registry.server.enrolledDevices().front().proofVerified) << c.name;
    }

    // A receipt for another proof is not accepted.
    Registry registry;
    Installation device(registry);
    device.begin();
    // Replaces the registry's answer to the proof. The challenge and device ids are copied from
    // the request and the clinic is the right one, but the digest is made from 32 fixed bytes, so
    // the receipt belongs to a different proof.
    registry.server.onRpc(QStringLiteral("registry_v2_submit_enrollment_proof"), [&](const FakeRegistryServer::RpcCall& call) {
        const JsonObject p = call.body.value(QStringLiteral("p_request")).toObject();
        return registry.server.result(JsonObject{{QStringLiteral("challenge_id"), p.value(QStringLiteral("challenge_id"))},
                                                 {QStringLiteral("clinic_id"), kClinic},
                                                 {QStringLiteral("device_id"), p.value(QStringLiteral("device_id"))},
                                                 {QStringLiteral("proof_digest"), ProtocolV2Framing::base64UrlNoPadding(QByteArray(32, 'x'))},
                                                 {QStringLiteral("status"), QStringLiteral("pending")}});
    });
    EXPECT_EQ(thrownMessage<RegistryDeviceEnrollmentInvalid>([&] { device.setup.submitEnrollmentProof(); }),
              QStringLiteral("receipt"));
}

TEST(RegistrySetupCoordinator, BootstrapIsCheckedOnTheDeviceAndSpentOnce)
{
    Registry registry;
    Installation device(registry);
    const RegistryEnrollmentResult pending = device.begin();
    // Too short to be a bootstrap code, so it is refused on the device and leaves the registry's
    // call count alone.
    EXPECT_EQ(thrownMessage<RegistryBootstrapInvalid>([&] { device.setup.authorizeEnrollment(pending, QStringLiteral("short")); }),
              QStringLiteral("bootstrap_code"));
    RegistryEnrollmentResult foreign = pending;
    // No longer matches the binding that begin() stored, so the correct code is not sent on behalf
    // of this device.
    foreign.deviceId = QStringLiteral("77777777-7777-4777-8777-777777777777");
    EXPECT_EQ(thrownMessage<RegistryBootstrapInvalid>([&] { device.setup.authorizeEnrollment(foreign, kBootstrap); }),
              QStringLiteral("device_binding"));
    // A wrong code is the registry's refusal, and does not spend the right one.
    EXPECT_EQ(denial([&] { device.setup.authorizeEnrollment(pending, kEmergency); }), QStringLiteral("registry_bootstrap_denied"));
    // Only the wrong code was sent. The short code and the foreign device were stopped earlier.
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_bootstrap_first_administrator")), 1);
    // The blank in front and the line break behind are trimmed, so the code is accepted as it
    // might be pasted.
    ASSERT_TRUE(device.setup.authorizeEnrollment(pending, QStringLiteral(" ") + kBootstrap + QStringLiteral("\n")).session);

    // A session that is not the enrollment's device is refused.
    RegistryEnrollmentResult elsewhere = pending;
    // With the status authorized no code is needed and the session is fetched directly. It names
    // the real clinic, which does not match the changed enrollment.
    elsewhere.status = QStringLiteral("authorized");
    elsewhere.clinicId = QStringLiteral("88888888-8888-4888-8888-888888888888");
    EXPECT_EQ(thrownMessage<RegistrySetupUnavailable>([&] { device.setup.authorizeEnrollment(elsewhere); }),
              QStringLiteral("session_binding"));
}

TEST(RegistrySetupCoordinator, ReleasingTheBindingForgetsTheRegistration)
{
    Registry registry;
    Installation device(registry);
    const RegistryEnrollmentResult pending = device.begin();
    ASSERT_TRUE(device.setup.authorizeEnrollment(pending, kBootstrap).session);
    // Makes sure there is a record to forget, so that the checks after the release mean something.
    ASSERT_TRUE(device.presenceKeys->keyFor(pending.deviceId));

    // One call has to clear everything tied to the registration: binding, presence key record,
    // custody choice, transport authorization, session and lease.
    device.setup.releaseDeviceBinding();
    EXPECT_FALSE(device.bindings->read());
    EXPECT_FALSE(device.presenceKeys->read());
    EXPECT_EQ(device.custodyCleared, 1);
    EXPECT_EQ(device.revocations, 1);
    EXPECT_FALSE(device.lifecycle->currentSession() || device.lifecycle->currentLease());
    // Returns the caught error so that both its reason and its code can be checked. If nothing is
    // thrown, the substitute carries the reason storage, which fails the check for notEnrolled
    // below.
    const RegistryCredentialUnavailable never = [&] {
        try {
            device.setup.refreshAuthorizedSession();
        } catch (const RegistryCredentialUnavailable& e) {
            return e;
        }
        return RegistryCredentialUnavailable(RegistryCredentialUnavailable::Reason::storage);
    }();
    // A device that holds no registration.
    EXPECT_EQ(never.reason(), RegistryCredentialUnavailable::Reason::notEnrolled);
    EXPECT_EQ(never.reasonCode(), QString());

    // The store cannot confirm the removal: the binding stays.
    const RegistryEnrollmentResult again = device.begin();
    EXPECT_EQ(again.deviceId, pending.deviceId);  // the registry still knows this installation
    // The device is bound again at this point, so there is a binding whose removal can fail.
    device.store->setUnavailable(true);
    EXPECT_EQ(thrownMessage<RegistryDeviceBindingUnavailable>([&] { device.setup.releaseDeviceBinding(); }),
              QStringLiteral("storage"));
    // Reading needs the store as well, so it is made available again before the binding is
    // checked.
    device.store->setUnavailable(false);
    EXPECT_TRUE(device.bindings->read());
}

TEST(RegistrySetupCoordinator, WithoutWiringEveryCallIsNotConfigured)
{
    // configure() is never called on this coordinator.
    RegistrySetupCoordinator setup;
    // The calls have mixed arguments, among them an empty enrollment result. All must give the
    // same answer, so the wiring is checked before the arguments are.
    const std::function<void()> calls[] = {
        [&] { setup.refreshAuthorizedSession(); },
        [&] { setup.beginEnrollment(QStringLiteral("Reception"), kJoinCode); },
        [&] { setup.authorizeEnrollment(RegistryEnrollmentResult{}, kBootstrap); },
        [&] { setup.submitEnrollmentProof(); },
        [&] { setup.releaseDeviceBinding(); },
        [&] { setup.prepareEmergencyRecovery(kEmergency); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(thrownMessage<RegistrySetupUnavailable>(call), QStringLiteral("not_configured"));
    EXPECT_FALSE(setup.isConfigured());
    EXPECT_FALSE(setup.isEmergencyRecoveryWired());
    EXPECT_FALSE(setup.registryClockOffset());

    Registry registry;
    // False leaves out emergency recovery alone, so the coordinator is configured while this one
    // call still reports not_configured.
    Installation unwired(registry, false);
    EXPECT_TRUE(unwired.setup.isConfigured());
    EXPECT_FALSE(unwired.setup.isEmergencyRecoveryWired());
    EXPECT_EQ(thrownMessage<RegistrySetupUnavailable>([&] { unwired.setup.prepareEmergencyRecovery(kEmergency); }),
              QStringLiteral("not_configured"));
    // Removes the wiring again: the coordinator that was configured a moment ago now refuses
    // begin() like one that never was.
    unwired.setup.clear();
    EXPECT_EQ(thrownMessage<RegistrySetupUnavailable>([&] { unwired.begin(); }), QStringLiteral("not_configured"));
}

TEST(RegistrySetupCoordinator, EmergencyRecoveryReusesItsRequestForTheSameCode)
{
    Registry registry;
    Installation device(registry);
    device.begin();
    ASSERT_TRUE(device.setup.isEmergencyRecoveryWired());
    const RegistryEmergencyRecoveryPreparation first = device.setup.prepareEmergencyRecovery(kEmergency);
    EXPECT_TRUE(SecureRandom::isCanonicalUuid(first.requestId));
    // A prepared recovery request runs for 24 hours, far longer than the time during which its id
    // is reused.
    EXPECT_EQ(first.expiresAt, kNow.plusSeconds(24 * 3600));
    // One second before the reuse limit. At 899 s the same code, even with a blank in front, gives
    // the first request id; at 900 s it gives a new one.
    registry.clock.set(kNow.plusSeconds(899));
    EXPECT_EQ(device.setup.prepareEmergencyRecovery(QStringLiteral(" ") + kEmergency).requestId, first.requestId);
    registry.clock.set(kNow.plusSeconds(900));
    EXPECT_NE(device.setup.prepareEmergencyRecovery(kEmergency).requestId, first.requestId);
    // The code never travels, only its digest.
    const QByteArray body = JsonWriter::write(registry.server.lastCall(QStringLiteral("registry_v2_prepare_emergency_recovery"))->body);
    EXPECT_FALSE(body.contains(kEmergency.toLatin1()));

    const int calls = registry.server.rpcCount(QStringLiteral("registry_v2_prepare_emergency_recovery"));
    // Codes of 42 and 44 characters have the wrong length and are refused on the device. The
    // bootstrap code has the right form, so it is sent and the registry refuses it.
    for (const QString& code : {kEmergency.left(42), kEmergency + QStringLiteral("A"), kBootstrap}) {
        EXPECT_THROW(device.setup.prepareEmergencyRecovery(code), RegistryEmergencyRecoveryUnavailable);
    }
    EXPECT_EQ(registry.server.rpcCount(QStringLiteral("registry_v2_prepare_emergency_recovery")), calls + 1);  // the wrong code asked once
}

TEST(RegistrySetupCoordinator, TheGuardChecksPresenceAgainstTheEnrolledKey)
{
    Registry registry;
    Installation device(registry);
    const RegistryEnrollmentResult pending = device.begin();
    // Authorizing first gives the lifecycle a session. The guard needs one, since the enrolled
    // presence key is looked up by the session's device id.
    ASSERT_TRUE(device.setup.authorizeEnrollment(pending, kBootstrap).session);

    auto primitives = std::make_shared<PointyCastleProtocolV2Crypto>();
    PrivilegedActionGuard guard;
    // The guard uses the same device, clock and lifecycle as the installation, so what was
    // enrolled above is what it checks against.
    guard.configure(primitives, device.device, [&] { return registry.clock.now(); },
                    [primitives](qsizetype n) { return primitives->randomBytes(n); });
    guard.setRegistryLifecycle(device.lifecycle);
    const std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> keys = device.presenceKeys;
    // The key is read from the store when the guard asks, not copied here. The captured shared_ptr
    // keeps the store alive for as long as the guard may ask.
    guard.setRegisteredPresenceKey([keys](const RegistrySession& session) { return keys->keyFor(session.deviceId); });
    guard.setArmed(true);
    const QByteArray digest(32, 'd');
    const PrivilegedActionGrant grant =
        guard.authorize(HighRiskActionKind::bulkPatientExport, digest, QStringLiteral("export"), QStringLiteral("clinic"));
    // The grant is consumed with the same action and digest it was issued for.
    EXPECT_NO_THROW(guard.consume(grant, HighRiskActionKind::bulkPatientExport, digest));

    // The device's presence key changed since it enrolled: no presence grant.
    device.device->presenceKey = 1;
    // The device still confirms and signs, now with the second RSA key. The record written by
    // begin() still holds the first one, and that mismatch is what denies the grant.
    EXPECT_THROW(guard.authorize(HighRiskActionKind::bulkPatientExport, digest, QStringLiteral("export"), QStringLiteral("clinic")),
                 PrivilegedActionDenied);
}
