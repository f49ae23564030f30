/*
 * Turns a typed recovery code into a recovery request at the registry while sending only a digest
 * of the code. prepare checks and decodes the code, digests it, settles on an idempotency key,
 * adds the stored device credential and accepts the reply only if it holds a usable id and a
 * future expiry. The key in _key outlives a call and is the state that links a retry to the
 * attempt before it, so it is read and replaced under _mutex.
 */
#include "services/registry/default_registry_emergency_recovery_rpc.h"

#include "runtime/clock.h"
#include "runtime/secure_buffer.h"
#include "runtime/secure_random.h"
#include "runtime/text_utils.h"
#include "services/registry/device_enrollment_codec.h"
#include "services/registry/registry_emergency_recovery_unavailable.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_utc_time.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/protocol_v2_crypto.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/protocol_v2_key_functions.h"

DefaultRegistryEmergencyRecoveryRpc::DefaultRegistryEmergencyRecoveryRpc(
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker, std::shared_ptr<SecureRegistryCredentialStore> credentials,
    const ProtocolV2Crypto& crypto, std::shared_ptr<const Clock> clock)
    : _invoker(std::move(invoker)), _credentials(std::move(credentials)), _crypto(crypto), _clock(std::move(clock))
{
}

QByteArray DefaultRegistryEmergencyRecoveryRpc::codeDigest(const ProtocolV2Crypto& crypto, QByteArrayView code)
{
    // Both parts carry their own length, so bytes cannot shift between the domain and the code and
    // still give the same digest.
    return crypto.sha256(ProtocolV2Framing::lengthPrefix(QByteArray(kCodeDomain)) + ProtocolV2Framing::lengthPrefix(code));
}

RegistryEmergencyRecoveryPreparation DefaultRegistryEmergencyRecoveryRpc::prepare(const QString& emergencyCode)
{
    // Held across the network call as well, so a second caller waits and then sees the key the
    // first one left.
    std::lock_guard lock(_mutex);
    try {
        const QString code = TextUtils::trim(emergencyCode);
        if (!DeviceEnrollmentCodec::isCode32(code))
            throw RegistryEmergencyRecoveryUnavailable();
        QByteArray decoded = ProtocolV2Framing::requireBase64UrlNoPadding(code);
        const SecureBuffer secret = SecureBuffer::takeFrom(decoded);
        const QByteArray digest = codeDigest(_crypto, secret.view());

        const Instant now = _clock->now();
        // The key is stored before the request goes out, so a failed call leaves it for the retry.
        // With a key made at 0 s, the same code at 899 s reuses it and at exactly 900 s gets a new
        // one. Another code, or a clock that now reads earlier than createdAt, also gives a new
        // key.
        if (!_key || !constantTimeBytesEqual(_key->codeDigest, digest) || now < _key->createdAt
            || now.micros() - _key->createdAt.micros() >= kIdempotencySeconds * 1'000'000)
            _key = Key{SecureRandom::uuidV4(), digest, now};

        const RegistryDeviceCredential credential = _credentials->read();
        const JsonObject request{{QStringLiteral("device_id"), credential.deviceId},
                                 {QStringLiteral("device_secret"), credential.deviceSecretText()},
                                 {QStringLiteral("idempotency_key"), _key->idempotencyKey},
                                 {QStringLiteral("recovery_code_digest"), ProtocolV2Framing::base64UrlNoPadding(digest)}};
        const JsonValue reply = _invoker->invoke(QLatin1String(Rpc), JsonObject{{QStringLiteral("p_request"), request}});
        const RegistryRpcReply::Decoded result =
            RegistryRpcReply::decode(reply, QStringList{QStringLiteral("request_id"), QStringLiteral("expires_at")});
        const JsonValue& requestId = result.result.value(QStringLiteral("request_id"));
        const JsonValue& expiresAt = result.result.value(QStringLiteral("expires_at"));
        const std::optional<Instant> expiry =
            expiresAt.isString() ? RegistryUtcTime::parse(expiresAt.toString()) : std::nullopt;
        // The expiry is measured against the registry's own time from the same reply, so a wrong
        // local clock does not matter here; an expiry equal to that time is refused.
        if (!requestId.isString() || !SecureRandom::isCanonicalUuid(requestId.toString()) || !expiry
            || !(result.serverTime < *expiry))
            throw RegistryEmergencyRecoveryUnavailable();
        return RegistryEmergencyRecoveryPreparation{requestId.toString(), *expiry};
    } catch (const RegistryEmergencyRecoveryUnavailable&) {
        throw;
    } catch (const std::exception&) {
        throw RegistryEmergencyRecoveryUnavailable();
    }
}
