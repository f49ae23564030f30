#pragma once

// A clinic of the registry stand-in on 127.0.0.1 and its devices, each wired as the registry
// wiring wires the program's (its own secure store, keys, credential, lifecycle, setup and
// administration), with a Windows-like key holder whose confirmation can be refused.

#include "runtime/secure_random.h"
#include "services/registry/registry_first_epoch_bootstrap.h"
#include "services/registry/default_device_enrollment_crypto.h"
#include "services/registry/default_registry_bootstrap_rpc.h"
#include "services/registry/default_registry_device_admin_coordinator.h"
#include "services/registry/default_registry_device_enrollment_rpc.h"
#include "services/registry/default_registry_device_roster_rpc.h"
#include "services/registry/default_registry_device_service.h"
#include "services/registry/default_registry_enrollment_rpc.h"
#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_administration_services.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_authorization_mismatch.h"
#include "services/registry/default_registry_enrollment_approval_coordinator.h"
#include "services/registry/registry_first_epoch_bootstrap.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_roster_unavailable.h"
#include "services/registry/registry_setup_coordinator.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "services/security/active_epoch_key.h"
#include "services/security/device_user_presence_refused.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/pointy_castle_protocol_v2_crypto.h"
#include "services/security/protocol_v2_key_functions.h"
#include "services/security/registry_envelope_adoption.h"
#include "services/security/secure_device_installation_identity.h"
#include "services/security/secure_device_proof_store.h"
#include "services/security/secure_epoch_key_storage.h"
#include "services/security/secure_epoch_key_store.h"
#include "services/security/serialized_secure_storage.h"
#include "services/security/software_device_key_gateway.h"
#include "support/fake_registry_server.h"
#include "support/in_memory_secure_storage.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>

namespace registrytest {

inline const QString kClinic = QStringLiteral("31111111-1111-4111-8111-111111111111");
inline const QString kTenant = QStringLiteral("32222222-2222-4222-8222-222222222222");
inline const QString kJoinCode = QStringLiteral("CLINIC-530-JOIN");
inline const QString kBootstrap = QStringLiteral("Ym9vdHN0cmFwLWNvZGUtb2YtY2xpbmljLTUzMC0xMjM");

inline const PointyCastleProtocolV2Crypto& crypto()
{
    static const PointyCastleProtocolV2Crypto instance;
    return instance;
}

// Time moves on by a millisecond at each reading, as it does between two registry calls.
class TickingClock final : public Clock {
public:
    Instant now() const override { return Instant::fromMillis(_millis.fetch_add(1)); }
    // Another process of the same test carries on from the time the first one had reached.
    void carryOnFrom(std::int64_t millis) { _millis.store(millis); }

private:
    mutable std::atomic<std::int64_t> _millis{Instant::fromUtc(2026, 3, 2, 4, 30).millis()};
};

// A Windows-like key holder: software P-256 signing and agreement keys and an RS256 presence
// key; the person's confirmation can be refused.
class WindowsLikeDevice final : public DeviceKeyGateway {
public:
    WindowsLikeDevice() : _rsa(EVP_RSA_gen(2048)) {}
    // The same device again in another process: its presence key and its software key store.
    WindowsLikeDevice(const QByteArray& presencePrivatePem, const std::map<QString, QByteArray>& keyEntries)
        : _rsa(readPrivatePem(presencePrivatePem))
    {
        for (const auto& [key, value] : keyEntries)
            _keys->write(key, value);
    }
    ~WindowsLikeDevice() override { EVP_PKEY_free(_rsa); }

    std::optional<DeviceUserPresenceOutcome> refuse;
    // Runs while the person is asked (after the count goes up).
    std::function<void()> duringPrompt;
    int prompts = 0;
    QString lastReason;

    DeviceCryptoCapabilities capabilities() override
    {
        DeviceCryptoCapabilities caps;
        caps.supported = true;
        caps.hardwareBacked = true;
        caps.userPresenceAlgorithm = UserPresenceAlgorithm::rs256;
        return caps;
    }
    const QByteArray& presenceSpki() const { return _presenceSpki; }
    DevicePublicKeyBundle ensureKeyBundle() override
    {
        const DevicePublicKeyBundle soft = _software.ensureKeyBundle();
        const QByteArray presence = presenceSpki();
        return DevicePublicKeyBundle(soft.signingSpki(), soft.agreementSpki(), presence, soft.signingKeyId(),
                                     soft.agreementKeyId(), keyIdForSpki(presence, crypto()), UserPresenceAlgorithm::rs256,
                                     soft.keyGeneration());
    }
    QByteArray signDeviceMessage(QByteArrayView message) override { return _software.signDeviceMessage(message); }
    // What the device holds, to start it again in another process (tests only: in the clear).
    QByteArray presencePrivatePem() const
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, _rsa, nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        QByteArray pem(data, int(n));
        BIO_free(bio);
        return pem;
    }
    std::map<QString, QByteArray> keyEntries() const
    {
        std::map<QString, QByteArray> out;
        for (const auto& [key, value] : _keys->readAll())
            out.emplace(key, value.toByteArray());
        return out;
    }
    UserPresenceSignature signWithUserPresence(QByteArrayView input, const QString& reason, std::chrono::microseconds) override
    {
        ++prompts;
        lastReason = reason;
        if (duringPrompt)
            duringPrompt();
        if (refuse)
            throw DeviceUserPresenceRefused(*refuse);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _rsa);
        std::size_t len = 0;
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        QByteArray sig(qsizetype(len), '\0');
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        EVP_MD_CTX_free(ctx);
        return UserPresenceSignature(UserPresenceAlgorithm::rs256, keyIdForSpki(presenceSpki(), crypto()), sig);
    }
    EphemeralAgreement deriveEphemeralSharedSecret(QByteArrayView spki) override
    {
        return _software.deriveEphemeralSharedSecret(spki);
    }
    SecureBuffer deriveStaticSharedSecret(QByteArrayView spki) override { return _software.deriveStaticSharedSecret(spki); }

private:
    // Encoded once: the key never changes, and a real key holder reads its public keys once too.
    static QByteArray spkiOf(EVP_PKEY* key)
    {
        unsigned char* out = nullptr;
        const int n = i2d_PUBKEY(key, &out);
        QByteArray der(reinterpret_cast<const char*>(out), n);
        OPENSSL_free(out);
        return der;
    }
    static EVP_PKEY* readPrivatePem(const QByteArray& pem)
    {
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return key;
    }

    EVP_PKEY* _rsa;
    QByteArray _presenceSpki = spkiOf(_rsa);
    std::shared_ptr<InMemorySecureStorage> _keys = std::make_shared<InMemorySecureStorage>();
    SoftwareDeviceKeyGateway _software{crypto(), SerializedSecureStorage(_keys)};
};

struct Registry {
    FakeRegistryServer server;
    TickingClock clock;
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(server.origin()), server.anonKey(), [this] { return bearer(); });

    // The registry sign-in every call carries (a token the server never issued by default).
    QString bearer() const
    {
        std::lock_guard lock(_bearerMutex);
        return _bearer;
    }
    void signInAs(const QString& subject, const QString& email)
    {
        const QString token = server.googleAccessToken(subject, email);
        std::lock_guard lock(_bearerMutex);
        _bearer = token;
    }
    void signOut()
    {
        std::lock_guard lock(_bearerMutex);
        _bearer = QStringLiteral("access-token");
    }

    Registry()
    {
        server.setClock(&clock);
        server.addEnrollmentClinic({kClinic, kTenant, kJoinCode, kBootstrap, QString()});
    }

private:
    mutable std::mutex _bearerMutex;
    QString _bearer = QStringLiteral("access-token");
};

// One installation, wired as the registry wiring wires the program's.
struct Installation {
    Registry& registry;
    std::shared_ptr<SecureStorage> store = std::make_shared<InMemorySecureStorage>();
    std::shared_ptr<SerializedSecureStorage> storage = std::make_shared<SerializedSecureStorage>(store);
    std::shared_ptr<SecureDeviceInstallationIdentity> identity =
        std::make_shared<SecureDeviceInstallationIdentity>(*storage, crypto());
    std::shared_ptr<SecureDeviceProofStore> proof = std::make_shared<SecureDeviceProofStore>(*storage, crypto());
    std::shared_ptr<SecureRegistryDeviceBindingStore> bindings = std::make_shared<SecureRegistryDeviceBindingStore>(storage);
    std::shared_ptr<SecureRegistryCredentialStore> credentials =
        std::make_shared<SecureRegistryCredentialStore>(identity, bindings, proof);
    std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys =
        std::make_shared<SecureRegistryEnrolledPresenceKeyStore>(storage);
    std::shared_ptr<WindowsLikeDevice> device = std::make_shared<WindowsLikeDevice>();
    // The key holder the installation signs with: the Windows-like device above, or another
    // (a TPM's) when the installation is made with one, and then `device` is null.
    std::shared_ptr<DeviceKeyGateway> keys = device;
    std::shared_ptr<SecureEpochKeyStore> epochKeys =
        std::make_shared<SecureEpochKeyStore>(std::make_shared<SecureEpochKeyStorage>(*storage), crypto());
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    RegistrySetupCoordinator setup;
    std::shared_ptr<DefaultDeviceEnrollmentCrypto> enrollmentCrypto;
    RegistryAdministrationServices admin;
    QString deviceId;

    explicit Installation(Registry& r) : registry(r) { wire(); }
    // The same installation again in another process: its secure store's entries and its
    // device's keys.
    Installation(Registry& r, const std::map<QString, QByteArray>& entries, std::shared_ptr<WindowsLikeDevice> keys)
        : registry(r), device(std::move(keys))
    {
        for (const auto& [key, value] : entries)
            store->write(key, value);
        wire();
        deviceId = credentials->read().deviceId;
    }
    // An installation whose secure store is `kept` (a file another process of the test opens
    // too), with these device keys.
    Installation(Registry& r, std::shared_ptr<SecureStorage> kept, std::shared_ptr<WindowsLikeDevice> keys)
        : registry(r), store(std::move(kept)), device(std::move(keys))
    {
        wire();
        try {
            deviceId = credentials->read().deviceId;
        } catch (...) {
            // Not enrolled yet.
        }
    }
    // An installation of a program of its own: its secure store is `kept` (in that program's
    // folder) and its keys are held by `holder` (a TPM behind the program's device-key channel).
    Installation(Registry& r, std::shared_ptr<SecureStorage> kept, std::shared_ptr<DeviceKeyGateway> holder)
        : registry(r), store(std::move(kept)), device(nullptr), keys(std::move(holder))
    {
        wire();
    }
    std::map<QString, QByteArray> storeEntries() const
    {
        std::map<QString, QByteArray> out;
        for (const auto& [key, value] : store->readAll())
            out.emplace(key, value.toByteArray());
        return out;
    }

    void wire()
    {
        auto session = std::make_shared<DefaultRegistrySessionRpc>(registry.invoker, [this] {
            const RegistryDeviceCredential held = credentials->read();
            return DefaultRegistrySessionRpc::Credential{held.deviceId, held.deviceSecretText()};
        });
        lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>(
            [session] { return session->fetch(); }, DefaultRegistryLifecycleCoordinator::StopCallbacks{},
            QStringLiteral("https://accounts.google.com"), registry.clock);
        const std::shared_ptr<const Clock> clock(&registry.clock, [](const Clock*) {});
        enrollmentCrypto =
            std::make_shared<DefaultDeviceEnrollmentCrypto>(keys, crypto(), PointyCastleDeviceSignatureVerifier::instance(), clock);
        RegistrySetupCoordinator::Dependencies d;
        d.bindings = bindings;
        d.presenceKeys = presenceKeys;
        d.lifecycle = lifecycle;
        d.clock = clock;
        d.enrollment = std::make_shared<DefaultRegistryEnrollmentRpc>(crypto(), bindings, keys, proof, identity,
                                                                      registry.invoker, presenceKeys);
        d.deviceEnrollment = std::make_shared<DefaultRegistryDeviceEnrollmentRpc>(credentials, registry.invoker);
        d.enrollmentCrypto = enrollmentCrypto;
        d.bootstrap = std::make_shared<DefaultRegistryBootstrapRpc>(crypto(), bindings, keys, credentials, identity,
                                                                    registry.invoker);
        admin = RegistryAdministrationServices::build({registry.invoker, credentials, lifecycle, keys, epochKeys, storage,
                                                       enrollmentCrypto, &crypto(), &registry.clock});
        // As the registry wiring does: the first administrator makes epoch 1, a device approved
        // later adopts the envelope delivered to it.
        d.adoptClinicKey = [this](const RegistrySession& session) {
            if (admin.firstEpoch->ensure(session))
                return;
            if (session.keyEpoch >= 1)
                (void)admin.adoption->requireActive(session.clinicId, session.keyEpoch);
        };
        setup.configure(std::move(d));
    }

    // Enrolls; with the bootstrap code it becomes the clinic's first administrator.
    void join(const QString& name, const QString& bootstrap = QString())
    {
        const RegistryEnrollmentResult result = setup.beginEnrollment(name, kJoinCode);
        deviceId = result.deviceId;
        if (!bootstrap.isEmpty())
            ASSERT_TRUE(setup.authorizeEnrollment(result, bootstrap).session);
        else
            setup.submitEnrollmentProof();
    }

    ActiveEpochKey clinicKey(std::int64_t epoch) { return admin.adoption->requireActive(kClinic, epoch); }
    std::optional<FakeRegistryServer::EnrolledDevice> atRegistry() const { return registry.server.enrolledDevice(deviceId); }
};
}  // namespace registrytest
