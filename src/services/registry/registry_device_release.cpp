/*
 * Signs and sends this device's departure from the registry, and accepts it only on a reply that
 * names the same device as revoked. The credential store supplies the identity, the key gateway
 * signs the bytes signatureInput builds, and the invoker carries both in one request. Nothing is
 * kept between calls, and a normal return is the only sign of success.
 */
#include "services/registry/registry_device_release.h"

#include "runtime/secure_random.h"
#include "runtime/state_error.h"
#include "services/registry/registry_device_credential.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/device_key_gateway.h"
#include "services/security/protocol_v2_canonical_json.h"
#include "services/security/protocol_v2_framing.h"

RegistryDeviceRelease::RegistryDeviceRelease(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                             std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                             std::shared_ptr<DeviceKeyGateway> deviceKeys)
    : _invoker(std::move(invoker)), _credentials(std::move(credentials)), _deviceKeys(std::move(deviceKeys))
{
    // The members are tested, not the parameters, which the moves above have already emptied.
    if (!_invoker || !_credentials || !_deviceKeys)
        throw StateError(QStringLiteral("registry_release_incomplete"));
}

QByteArray RegistryDeviceRelease::signatureInput(const QString& deviceId, const QString& releaseId)
{
    const JsonObject document{{QStringLiteral("device_id"), deviceId}, {QStringLiteral("release_id"), releaseId}};
    // Each part carries its own length, so the boundary between domain and document is fixed by
    // the signed bytes themselves. Changing the order, a field name or the encoding makes the
    // signature fail at the registry.
    return ProtocolV2Framing::lengthPrefix(QByteArray(Domain))
           + ProtocolV2Framing::lengthPrefix(ProtocolV2CanonicalJson::instance().encode(JsonValue(document)));
}

// The stored credential and the device key are left in place here, so a failed release can be
// tried again under a new id.
void RegistryDeviceRelease::release() const
{
    const RegistryDeviceCredential credential = _credentials->read();
    const QString releaseId = SecureRandom::uuidV4();
    // The id signed here must be the one sent below; a second draw would leave the signature
    // covering another release.
    const QByteArray signature = _deviceKeys->signDeviceMessage(signatureInput(credential.deviceId, releaseId));
    const JsonObject request{{QStringLiteral("device_id"), credential.deviceId},
                             {QStringLiteral("device_secret"), credential.deviceSecretText()},
                             {QStringLiteral("release_id"), releaseId},
                             {QStringLiteral("release_signature"), ProtocolV2Framing::base64UrlNoPadding(signature)}};
    const JsonValue reply = _invoker->invoke(QString::fromLatin1(Rpc), JsonObject{{QStringLiteral("p_request"), request}});
    const JsonObject result =
        RegistryRpcReply::decode(reply, QStringList{QStringLiteral("device_id"), QStringLiteral("status")}).result;
    const QString* device = result.value(QStringLiteral("device_id")).stringPtr();
    const QString* status = result.value(QStringLiteral("status")).stringPtr();
    // The null tests come first, so a field that holds no string is refused and not dereferenced.
    if (!device || *device != credential.deviceId || !status || *status != QLatin1String("revoked"))
        throw RegistrySessionInvalid(QStringLiteral("result.release"));
}
