/*
 * Registers this installation with the registry as a device that wants to join a clinic. It
 * gathers the installation id, the device secret and the public keys, puts them into one digested
 * request with the name and join code, and sends it. Each local step fails with its own reason
 * before anything is sent. The device binding and presence key are written only after the reply
 * has been decoded, so an unusable reply leaves the stored ones as they were.
 */
#include "services/registry/default_registry_enrollment_rpc.h"

#include "runtime/secure_random.h"
#include "services/registry/device_enrollment_codec.h"
#include "services/registry/registry_enrollment_invalid.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/secure_registry_enrolled_presence_key_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/device_installation_identity.h"
#include "services/security/device_key_gateway.h"
#include "services/security/protocol_v2_framing.h"
#include "services/security/secure_device_proof_store.h"

DefaultRegistryEnrollmentRpc::DefaultRegistryEnrollmentRpc(
    const ProtocolV2Crypto& crypto, std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
    std::shared_ptr<DeviceKeyGateway> gateway, std::shared_ptr<SecureDeviceProofStore> proof,
    std::shared_ptr<DeviceInstallationIdentity> identity, std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
    std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys)
    : _crypto(crypto), _bindings(std::move(bindings)), _gateway(std::move(gateway)), _proof(std::move(proof)),
      _identity(std::move(identity)), _invoker(std::move(invoker)), _presenceKeys(std::move(presenceKeys))
{
}

RegistryEnrollmentResult DefaultRegistryEnrollmentRpc::begin(const QString& deviceName, const QString& joinCode,
                                                             RegistryDevicePlatform platform) const
{
    // Comes before the getOrCreate calls and ensureKeyBundle, so wrong input does not cause an
    // identity, secret or key to be made.
    if (!DeviceEnrollmentCodec::isDeviceName(deviceName) || !DeviceEnrollmentCodec::isJoinCode(joinCode))
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::input);

    QString installationId;
    try {
        installationId = _identity->getOrCreate().installationId;
    } catch (const std::exception&) {
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::installationId);
    }
    // This id is sent as the idempotency key and later stored in the binding, so a stored value of
    // another form is refused here.
    if (!SecureRandom::isCanonicalUuid(installationId))
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::installationId);

    QString deviceProof;
    try {
        const SecureBuffer secret = _proof->getOrCreateSecret();
        // Exactly 32 bytes are required, which become 43 characters of unpadded base64url.
        if (secret.size() != 32)
            throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::deviceProof);
        deviceProof = ProtocolV2Framing::base64UrlNoPadding(secret.view());
    } catch (const RegistryEnrollmentInvalid&) {
        throw;
    } catch (const std::exception&) {
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::deviceProof);
    }

    // An optional lets the bundle be built inside the try, where failures get the deviceKeys
    // reason, and still be used for the request and the presence key below.
    std::optional<DevicePublicKeyBundle> bundle;
    try {
        bundle.emplace(_gateway->ensureKeyBundle());
    } catch (const std::exception&) {
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::deviceKeys);
    }
    // The platform is the caller's claim; the presence key's algorithm has to be the one that
    // platform uses, or the request would contradict its own key.
    if (bundle->userPresenceAlgorithm() != registryDevicePlatformPresenceAlgorithm(platform))
        throw RegistryEnrollmentInvalid(RegistryEnrollmentInvalid::Reason::platform);

    const DeviceEnrollmentCodec codec(_crypto);
    JsonObject request = DeviceEnrollmentCodec::bundleMembers(*bundle);
    request.insert(QStringLiteral("idempotency_key"), installationId);
    request.insert(QStringLiteral("license_code"), joinCode);
    request.insert(QStringLiteral("device_name"), deviceName);
    request.insert(QStringLiteral("platform"), registryDevicePlatformWireName(platform));
    request.insert(QStringLiteral("device_proof"), deviceProof);
    // Must stay the last insert: the digest is taken over the request as it stands, so a member
    // added afterwards would not be covered by it.
    request.insert(QStringLiteral("request_digest"), ProtocolV2Framing::base64UrlNoPadding(codec.requestDigest(request)));

    const JsonValue reply =
        _invoker->invoke(QLatin1String(Rpc), JsonObject{{QStringLiteral("p_request"), std::move(request)}});
    // Two stages: the envelope is checked for the expected members first, then the codec checks
    // and converts their values.
    const RegistryRpcReply::Decoded decoded = RegistryRpcReply::decode(reply, DeviceEnrollmentCodec::resultMembers());
    const RegistryEnrollmentResult result = codec.decodeResult(decoded.result);

    _bindings->bind({installationId, result.deviceId});
    // The presence key store may be absent. The key written comes from the same bundle the request
    // was built from, so the record matches what was enrolled.
    if (_presenceKeys)
        _presenceKeys->write(result.deviceId, RegisteredPresenceKey(bundle->userPresenceAlgorithm(),
                                                                     bundle->userPresenceKeyId(), bundle->userPresenceSpki()));
    return result;
}
