#pragma once

#include "runtime/instant.h"
#include "services/registry/registry_emergency_recovery_preparation.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class ProtocolV2Crypto;
class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// Prepares an emergency recovery request: "registry_v2_prepare_emergency_recovery" with
// {"p_request": {"device_id", "device_secret", "idempotency_key", "recovery_code_digest"}},
// answered by exactly {"request_id" (canonical UUID), "expires_at" (after the registry's time)}.
// The code (43 unpadded base64url characters of 32 bytes) travels only as its digest
// (SHA-256 over "Halvyra/v2/registry-emergency-recovery-code" and the 32 bytes, each length-
// prefixed). One call at a time; a retry of the same code within 900 s reuses its idempotency
// key, so the registry answers with the same request. Every failure, a malformed code
// included, is RegistryEmergencyRecoveryUnavailable, which carries nothing of the code.
class DefaultRegistryEmergencyRecoveryRpc {
public:
    static constexpr const char* Rpc = "registry_v2_prepare_emergency_recovery";
    static constexpr const char* kCodeDomain = "Halvyra/v2/registry-emergency-recovery-code";
    static constexpr std::int64_t kIdempotencySeconds = 900;

    DefaultRegistryEmergencyRecoveryRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                        std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                        const ProtocolV2Crypto& crypto, std::shared_ptr<const Clock> clock);

    RegistryEmergencyRecoveryPreparation prepare(const QString& emergencyCode);
    // The digest the registry keeps of a code (32 decoded bytes).
    static QByteArray codeDigest(const ProtocolV2Crypto& crypto, QByteArrayView code);

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
    const ProtocolV2Crypto& _crypto;
    std::shared_ptr<const Clock> _clock;
    std::mutex _mutex;
    struct Key {
        QString idempotencyKey;
        QByteArray codeDigest;
        Instant createdAt;
    };
    std::optional<Key> _key;
};
