/*
 * Sets up a guard and its collaborators in a known state, so that a test can change one input and
 * watch the outcome. Rig leaves its guard configured but unarmed, and its callbacks read the
 * public fields when called, so assigning a field takes effect at the next call. RegistryRig puts
 * a local HTTPS registry behind the session source, and ProcessGuard gives the process-wide guard
 * the same wiring. Arming has to follow configuring, since configure() disarms.
 */
#pragma once

// The privileged action guard's test rig: a hardware-backed key holder behind the program's
// channel (presence key = the scalar 3, real signatures), a registry session source the test
// scripts (or the local registry server), counter random bytes and a receipt key vault.

#include "services/registry/default_registry_lifecycle_coordinator.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_call_timeout.h"
#include "services/registry/registry_http_client.h"
#include "services/registry/registry_transport_failure.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/registry/default_registry_session_rpc.h"
#include "services/backup/local_db_backup_authorization.h"
#include "services/security/pointy_castle_device_signature_verifier.h"
#include "services/security/platform_device_key_gateway.h"
#include "services/security/privileged_action_denied.h"
#include "services/security/privileged_action_guard.h"
#include "services/security/privileged_receipt_key_vault.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secure_device_proof_store.h"
#include "device_keys_test_support.h"
#include "support/fake_registry_server.h"
#include "support/settable_clock.h"
#include "support/test_certificate_authority.h"
#include "support/thrown_message.h"


namespace guardtest {

using namespace devicekeytest;


inline const Instant kNow = Instant::fromUtc(2026, 5, 1, 6, 0, 0);
inline const QString kIssuer = QStringLiteral("https://accounts.google.com");
inline const QString kClinic = QStringLiteral("11111111-1111-4111-8111-111111111111");
inline const QString kTenant = QStringLiteral("22222222-2222-4222-8222-222222222222");
inline const QString kDevice = QStringLiteral("33333333-3333-4333-8333-333333333333");

inline RegistrySession adminSession(std::int64_t revision = 4, bool admin = true, const char* status = "authorized")
{
    RegistrySession s;
    s.clinicId = kClinic;
    s.tenantId = kTenant;
    s.deviceId = kDevice;
    s.status = QString::fromLatin1(status);
    s.isAdmin = admin;
    s.authorizationRevision = revision;
    s.keyEpoch = 2;
    s.authorizedDeviceCount = 2;
    s.googleSubject = QStringLiteral("109876543210");
    s.googleBindingGeneration = 1;
    s.transportAuthorizedAt = kNow;
    // 48 hours outlasts the 47 reached by the offline test, so the session's own expiry does not
    // get in the way of the one-day limit.
    s.authorizationExpiresAt = kNow.plusSeconds(3600 * 48);
    return s;
}

// Wire form of a session as the local server returns it. tenantId travels as license_id. The
// device counts, email and binding generation are constants here, so setting them on the session
// does not change the reply.
inline JsonObject sessionResult(const RegistrySession& s)
{
    return JsonObject{{QStringLiteral("clinic_id"), s.clinicId},
                      {QStringLiteral("license_id"), s.tenantId},
                      {QStringLiteral("device_id"), s.deviceId},
                      {QStringLiteral("status"), s.status},
                      {QStringLiteral("is_admin"), s.isAdmin},
                      {QStringLiteral("authorization_revision"), JsonValue(static_cast<long long>(s.authorizationRevision))},
                      {QStringLiteral("key_epoch"), JsonValue(static_cast<long long>(s.keyEpoch))},
                      {QStringLiteral("authorized_device_count"), 2},
                      {QStringLiteral("pending_device_count"), 0},
                      {QStringLiteral("google_subject"), s.googleSubject},
                      {QStringLiteral("google_display_email"), "clinic@example.in"},
                      {QStringLiteral("google_binding_generation"), 1},
                      {QStringLiteral("transport_authorized_at"), RegistryUtcTime::format(s.transportAuthorizedAt)},
                      {QStringLiteral("authorization_expires_at"), RegistryUtcTime::format(s.authorizationExpiresAt)}};
}

// Turns a denial into a value to compare; "<granted>" just means the call returned. Only
// PrivilegedActionDenied is caught, so a stray registry exception fails the test instead of
// passing for a denial.
inline QString code(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PrivilegedActionDenied& denied) {
        return denied.denialCode();
    }
    return QStringLiteral("<granted>");
}

inline QByteArray digestOf(char c) { return QByteArray(32, c); }

// The device's key holder behind the program's channel (hardware-backed, presence key = the
// scalar 3), a registry session source the test scripts, and a guard over both. Random bytes
// come from a counter, so nonces and tokens are known.
struct Rig {
    // Declared first because gateway, proof and vault are initialised from *primitives, and
    // members are initialised in declaration order.
    std::shared_ptr<const ProtocolV2Crypto> primitives = std::make_shared<PointyCastleProtocolV2Crypto>();
    SettableClock clock{kNow};
    FakeDevice device;
    std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
    std::shared_ptr<PlatformDeviceKeyGateway> gateway = std::make_shared<PlatformDeviceKeyGateway>(
        *primitives, channel, PointyCastleDeviceSignatureVerifier::instance());
    std::optional<MethodReply> presenceAnswer;  // a refusal; a real signature when absent
    std::function<void()> duringPrompt;
    int draws = 0;
    // Protects draws. A mutex can't be copied or moved, so neither can a Rig, and the callbacks
    // that capture this rely on it staying in place.
    std::mutex mutex;
    // Looked up afresh at each refresh through the lambda given to lifecycle, so a test may
    // replace it after construction, even from duringPrompt.
    std::function<RegistrySession()> source = [] { return adminSession(); };
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle;
    PrivilegedActionGuard guard;
    std::shared_ptr<SecureDeviceProofStore> proof = std::make_shared<SecureDeviceProofStore>(
        SerializedSecureStorage(std::make_shared<InMemorySecureStorage>()), *primitives);
    std::shared_ptr<PrivilegedReceiptKeyVault> vault = std::make_shared<PrivilegedReceiptKeyVault>(*primitives, proof);
    // Has to match the signer's scalar 3 for a grant. An empty value stands for a device with no
    // known registration.
    std::optional<RegisteredPresenceKey> registered =
        RegisteredPresenceKey(UserPresenceAlgorithm::es256, keyIdForSpki(spkiOf(3), crypto()), spkiOf(3));

    // An empty function keeps the default source. The lifecycle is built here but not attached to
    // the guard, so tests can check the unattached and unarmed states before calling arm().
    explicit Rig(std::function<RegistrySession()> sessions = {})
    {
        if (sessions)
            source = std::move(sessions);
        channel->answer(QStringLiteral("capabilities"),
                        FakeDevice::capabilities(true, true, "ES256", MethodValue()));
        channel->answer(QStringLiteral("ensureKeyBundle"), device.bundle());
        // The hook runs first and presenceAnswer is read after it, so a hook can also decide the
        // reply. Otherwise the bytes received are signed with scalar 3, under the key id of that
        // same key.
        channel->answers[QStringLiteral("signWithUserPresence")] = [this](const MethodValue& arguments) {
            if (duringPrompt)
                duringPrompt();
            if (presenceAnswer)
                return *presenceAnswer;
            const QByteArray input = arguments.find(u"signature_input")->byteArray();
            return MethodReply::success(
                map({{"algorithm", MethodValue::text(QStringLiteral("ES256"))},
                     {"key_id", MethodValue::text(keyIdForSpki(spkiOf(3), crypto()))},
                     {"signature", MethodValue::bytes(P256Ecdsa::signDeterministic(scalar(3), input))}}));
        };
        DefaultRegistryLifecycleCoordinator::StopCallbacks stops;
        // As the registry wiring does: a teardown revokes the guard's grants.
        stops.revokeTransportAuthorization = [this] { guard.revokeGrants(); };
        lifecycle = std::make_shared<DefaultRegistryLifecycleCoordinator>([this] { return source(); }, stops, kIssuer,
                                                                          clock);
        guard.configure(primitives, gateway, [this] { return clock.now(); }, [this](qsizetype n) { return random(n); });
        guard.setRegisteredPresenceKey([this](const RegistrySession& s) -> std::optional<RegisteredPresenceKey> {
            if (s.deviceId != kDevice)
                return std::nullopt;
            return registered;
        });
        guard.setReceiptKeyVault(vault);
    }

    // Fills all n bytes with the next counter value: a 32-byte nonce drawn first is all 1s, a
    // token drawn next all 2s. The counter is cut to one byte, so values repeat after 256 draws.
    QByteArray random(qsizetype n)
    {
        std::lock_guard lock(mutex);
        return QByteArray(n, char(++draws));
    }
    void arm()
    {
        // Attached before arming, so the guard can take up a session that the lifecycle has
        // already refreshed.
        guard.setRegistryLifecycle(lifecycle);
        guard.setArmed(true);
    }
    PrivilegedActionGrant authorize(HighRiskActionKind kind = HighRiskActionKind::bulkPatientExport,
                                    QByteArray digest = digestOf('d'), QString id = QStringLiteral("file_backup"),
                                    QString type = QStringLiteral("clinic"))
    {
        return guard.authorize(kind, digest, id, type);
    }
    QString authorizeCode(HighRiskActionKind kind = HighRiskActionKind::bulkPatientExport,
                          QByteArray digest = digestOf('d'), QString id = QStringLiteral("file_backup"),
                          QString type = QStringLiteral("clinic"))
    {
        return code([&] { (void)authorize(kind, digest, id, type); });
    }
    // Zero means the request was turned down before the user was asked.
    int prompts() const { return channel->count("signWithUserPresence"); }
};

// Offline: the registry cannot be reached. Online: the local registry server answers.
struct RegistryRig {
    // Declared ahead of invoker, which reads its origin and key while being initialised.
    FakeRegistryServer registry;
    std::shared_ptr<RegistryHttpClient> http = std::make_shared<RegistryHttpClient>(
        RegistryHttpClient::Options{RegistryHttpClient::DefaultBudget, TestCertificateAuthority::shared().caCertificates()});
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker = std::make_shared<SupabaseRegistryJsonRpcInvoker>(
        http, RegistryOrigin::parse(registry.origin()), registry.anonKey(), [] { return QStringLiteral("token"); });
    DefaultRegistrySessionRpc sessions{invoker, [] {
                                           return DefaultRegistrySessionRpc::Credential{kDevice,
                                                                                        QString(43, QLatin1Char('s'))};
                                       }};
    // The last member, so it is destroyed first, before the sessions object its source calls into.
    Rig rig{[this] { return sessions.fetch(); }};

    RegistryRig() { answer(adminSession()); }
    void answer(const RegistrySession& s)
    {
        // Clears an earlier offline(), so answer() alone brings the registry back. The result is
        // captured by value below because s may be a temporary, gone by the time a call arrives.
        registry.failAll(std::nullopt);
        const JsonObject result = sessionResult(s);
        registry.onRpc(QStringLiteral("registry_v2_get_session"),
                       [this, result](const FakeRegistryServer::RpcCall&) { return registry.result(result); });
    }
    // The status decides what the guard makes of it: 503 and 504 act as an outage, while 401 is
    // taken as a refusal.
    void offline(int status = 503) { registry.failAll(LocalHttpsResponse::json(status, "{}")); }
};

// Arms the process's privileged action guard over the rig's presence key and registry session
// for the life of the object.
struct ProcessGuard {
    // Configures first and arms last, since configuring disarms. The callbacks hold the rig by
    // reference, so the rig must outlive this object. Random bytes come from the rig's one
    // counter, shared with rig.guard.
    explicit ProcessGuard(Rig& rig)
    {
        PrivilegedActionGuard& g = PrivilegedActionGuard::instance();
        g.configure(rig.primitives, rig.gateway, [&rig] { return rig.clock.now(); },
                    [&rig](qsizetype n) { return rig.random(n); });
        g.setRegisteredPresenceKey([&rig](const RegistrySession& s) -> std::optional<RegisteredPresenceKey> {
            return s.deviceId == kDevice ? rig.registered : std::nullopt;
        });
        g.setReceiptKeyVault(rig.vault);
        g.setRegistryLifecycle(rig.lifecycle);
        g.setArmed(true);
    }
    ~ProcessGuard()
    {
        PrivilegedActionGuard& g = PrivilegedActionGuard::instance();
        // Disarmed before the lifecycle is detached, so the process-wide guard is not left armed
        // with no registry behind it.
        g.setArmed(false);
        g.setRegistryLifecycle(nullptr);
    }
};
}  // namespace guardtest
