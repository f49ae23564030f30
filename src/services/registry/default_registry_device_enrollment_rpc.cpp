/*
 * Both calls start from signedRequest(), which puts this device's id and secret into a JSON
 * object, and send that object as the single argument p_request. The reply goes through
 * RegistryRpcReply::decode with the member names the codec expects, and only then does
 * DeviceEnrollmentCodec turn the result into a typed value. A caller gets a challenge from
 * issueChallenge() first, because the proof it submits names that challenge by its id.
 */
#include "services/registry/default_registry_device_enrollment_rpc.h"

#include "services/registry/registry_rpc_reply.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/protocol_v2_framing.h"

DefaultRegistryDeviceEnrollmentRpc::DefaultRegistryDeviceEnrollmentRpc(
    std::shared_ptr<SecureRegistryCredentialStore> credentials, std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker)
    : _credentials(std::move(credentials)), _invoker(std::move(invoker))
{
}

JsonObject DefaultRegistryDeviceEnrollmentRpc::signedRequest() const
{
    // The credential is read for each request and kept in no member. The object returned holds the
    // secret as plain text, so it must not reach a log or an error message.
    const RegistryDeviceCredential credential = _credentials->read();
    return JsonObject{{QStringLiteral("device_id"), credential.deviceId},
                      {QStringLiteral("device_secret"), credential.deviceSecretText()}};
}

DefaultRegistryDeviceEnrollmentRpc::IssuedChallenge DefaultRegistryDeviceEnrollmentRpc::issueChallenge() const
{
    const JsonValue reply =
        _invoker->invoke(QLatin1String(ChallengeRpc), JsonObject{{QStringLiteral("p_request"), signedRequest()}});
    const RegistryRpcReply::Decoded decoded = RegistryRpcReply::decode(reply, DeviceEnrollmentCodec::challengeMembers());
    // The server time comes from the same reply as the challenge, which gives the caller the
    // registry's clock to go with it.
    return IssuedChallenge{DeviceEnrollmentCodec::decodeChallenge(decoded.result), decoded.serverTime};
}

DeviceEnrollmentCodec::Receipt DefaultRegistryDeviceEnrollmentRpc::submitProof(const DeviceEnrollmentCodec::Proof& proof) const
{
    // The credential members come first and the proof is added to the same object. Digests and
    // signatures are bytes and travel as base64url without padding, while the challenge id and key
    // id are already text and go unchanged.
    JsonObject request = signedRequest();
    request.insert(QStringLiteral("challenge_id"), proof.challengeId);
    request.insert(QStringLiteral("bundle_digest"), ProtocolV2Framing::base64UrlNoPadding(proof.bundleDigest));
    request.insert(QStringLiteral("device_signature"), ProtocolV2Framing::base64UrlNoPadding(proof.deviceSignature));
    request.insert(QStringLiteral("user_presence_key_id"), proof.userPresenceKeyId);
    request.insert(QStringLiteral("user_presence_signature"),
                   ProtocolV2Framing::base64UrlNoPadding(proof.userPresenceSignature));
    request.insert(QStringLiteral("proof_digest"), ProtocolV2Framing::base64UrlNoPadding(proof.proofDigest));
    const JsonValue reply =
        _invoker->invoke(QLatin1String(ProofRpc), JsonObject{{QStringLiteral("p_request"), std::move(request)}});
    const RegistryRpcReply::Decoded decoded = RegistryRpcReply::decode(reply, DeviceEnrollmentCodec::receiptMembers());
    return DeviceEnrollmentCodec::decodeReceipt(decoded.result);
}
