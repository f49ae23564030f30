/*
 * Fetches the clinic's device roster and accepts it only when it fits this device. fetch signs the
 * local id with the device key, sends it with the device credential, then has the returned token
 * verified and compares its claim with the token and with both device ids. The order matters: the
 * result is filled only after every comparison has passed, so a caller gets a fully checked
 * snapshot or an exception.
 */
#include "services/registry/supabase_registry_snapshot_watermark_rpc.h"

#include "runtime/halvyra_error.h"
#include "services/registry/registry_access_token_verifier.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_roster_unavailable.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/device_key_gateway.h"
#include "services/security/protocol_v2_framing.h"

namespace {

// Gives the different failures below one type and one code, so the caller cannot tell from the
// exception which step failed.
[[noreturn]] void unavailable()
{
    throw RegistryRosterUnavailable(QStringLiteral("registry_roster_unavailable"));
}

}  // namespace

SupabaseRegistrySnapshotWatermarkRpc::SupabaseRegistrySnapshotWatermarkRpc(
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker, DefaultRegistrySessionRpc::CredentialSource credential,
    std::shared_ptr<RegistryAccessTokenVerifier> verifier, std::shared_ptr<DeviceKeyGateway> deviceKeys)
    : _invoker(std::move(invoker)),
      _credential(std::move(credential)),
      _verifier(std::move(verifier)),
      _keys(std::move(deviceKeys))
{
}

QByteArray SupabaseRegistrySnapshotWatermarkRpc::localDeviceIdSigningInput(const QString& registryDeviceId,
                                                                           const QString& localDeviceId)
{
    // The length prefixes keep the field boundaries in the signed bytes: without them, ids "ab"
    // and "c" would sign the same as "a" and "bc". The leading label sets this message apart from
    // others signed with the same key.
    return ProtocolV2Framing::lengthPrefix(QByteArrayLiteral("Halvyra/v2/registry-local-device-id"))
           + ProtocolV2Framing::lengthPrefix(registryDeviceId.toUtf8())
           + ProtocolV2Framing::lengthPrefix(localDeviceId.toUtf8());
}

SupabaseRegistrySnapshotWatermarkRpc::Snapshot SupabaseRegistrySnapshotWatermarkRpc::fetch(const QString& localDeviceId) const
{
    // Everything is checked before the credential source is called, so a malformed local id never
    // causes the secret to be read.
    if (!_invoker || !_credential || !_verifier || !_keys || !RegistryAuthorityClaim::isLocalDeviceId(localDeviceId))
        unavailable();
    DefaultRegistrySessionRpc::Credential credential = _credential();
    const QString deviceId = credential.deviceId;
    struct Wipe {
        QString& secret;
        ~Wipe()
        {
            secret.fill(QChar(u'\0'));
            secret.clear();
        }
    } wipe{credential.deviceSecret};
    if (deviceId.isEmpty() || credential.deviceSecret.isEmpty())
        unavailable();
    QByteArray signature;
    try {
        signature = _keys->signDeviceMessage(localDeviceIdSigningInput(deviceId, localDeviceId));
    } catch (...) {
        unavailable();
    }
    JsonObject request{{QStringLiteral("device_id"), deviceId},
                       {QStringLiteral("device_secret"), credential.deviceSecret},
                       {QStringLiteral("local_device_id"), localDeviceId},
                       {QStringLiteral("local_device_signature"), ProtocolV2Framing::base64UrlNoPadding(signature)}};
    JsonValue reply;
    try {
        reply = _invoker->invoke(QLatin1String(Rpc), JsonObject{{QStringLiteral("p_request"), std::move(request)}});
    } catch (const RegistryAuthorizationDenied&) {
        // A refusal by the registry is rethrown before the catch-all, so the caller can tell
        // "denied" from "could not be reached".
        throw;
    } catch (...) {
        unavailable();
    }
    Snapshot out;
    try {
        const RegistryRpcReply::Decoded decoded = RegistryRpcReply::decode(reply, QStringList{QStringLiteral("snapshot_token")});
        const QString* token = decoded.result.value(QStringLiteral("snapshot_token")).stringPtr();
        if (!token)
            unavailable();
        const VerifiedRegistryAuthorityToken verified = _verifier->verifySnapshot(*token, deviceId);
        // The null test has to come first, as the two comparisons after it read through the claim.
        if (!verified.claim || verified.claim->subject != verified.subject || verified.claim->session != verified.sessionId)
            unavailable();
        bool listsSelf = false;
        // Both ids must match in the same entry. A roster with the registry id in one entry and
        // the local id in another does not list this device.
        for (const RegistryAuthorityDevice& d : verified.claim->devices)
            listsSelf = listsSelf || (d.deviceId == deviceId && d.localDeviceId == localDeviceId);
        if (!listsSelf)
            unavailable();
        out.claim = *verified.claim;
        out.serverTime = decoded.serverTime;
    } catch (const RegistryAuthorizationDenied&) {
        throw;
    } catch (...) {
        // The unavailable() calls inside this block are caught here too and thrown again with the
        // same type and code.
        unavailable();
    }
    return out;
}
