/*
 * Asks the registry to make this enrolled device its clinic's authorized administrator, using a
 * bootstrap code. Local state is checked first: the code's form, then the stored binding against
 * the enrollment and installation, then the credential. Only after that are the device keys used
 * to sign, and the request goes out last. Local failures are translated into a reason the caller
 * can act on, while those of the remote call pass through unchanged. A normal return is the only
 * sign of success.
 */
#include "services/registry/default_registry_bootstrap_rpc.h"

#include "services/registry/device_enrollment_codec.h"
#include "services/registry/registry_bootstrap_invalid.h"
#include "services/registry/registry_bootstrap_state_unavailable.h"
#include "services/registry/registry_device_binding_unavailable.h"
#include "services/registry/registry_rpc_reply.h"
#include "services/registry/registry_session_invalid.h"
#include "services/registry/secure_registry_credential_store.h"
#include "services/registry/secure_registry_device_binding_store.h"
#include "services/registry/supabase_registry_json_rpc_invoker.h"
#include "services/security/device_installation_identity.h"
#include "services/security/device_key_gateway.h"
#include "services/security/protocol_v2_framing.h"

DefaultRegistryBootstrapRpc::DefaultRegistryBootstrapRpc(const ProtocolV2Crypto& crypto,
                                                         std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
                                                         std::shared_ptr<DeviceKeyGateway> gateway,
                                                         std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                                         std::shared_ptr<DeviceInstallationIdentity> identity,
                                                         std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker)
    : _crypto(crypto), _bindings(std::move(bindings)), _gateway(std::move(gateway)), _credentials(std::move(credentials)),
      _identity(std::move(identity)), _invoker(std::move(invoker))
{
}

void DefaultRegistryBootstrapRpc::bootstrap(const RegistryEnrollmentResult& enrollment, const QString& bootstrapCode) const
{
    // The cheapest check comes first, so a mistyped code costs no access to the stores or keys.
    if (!DeviceEnrollmentCodec::isCode32(bootstrapCode))
        throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::bootstrapCode);

    std::optional<RegistryDeviceBinding> binding;
    try {
        binding = _bindings->read();
    } catch (const RegistryDeviceBindingUnavailable& failure) {
        // Only a storage failure is reported as unavailable state. Any other reason means the
        // binding itself cannot be used, so it counts as invalid.
        if (failure.reason() == RegistryDeviceBindingUnavailable::Reason::storage)
            throw RegistryBootstrapStateUnavailable(RegistryBootstrapStateUnavailable::Reason::storage);
        throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceBinding);
    }
    QString installationId;
    try {
        installationId = _identity->getOrCreate().installationId;
    } catch (const std::exception&) {
        throw RegistryBootstrapStateUnavailable(RegistryBootstrapStateUnavailable::Reason::storage);
    }
    // A missing binding and one for another device or installation give the same reason. The test
    // for a missing one must stay first, because the others dereference it.
    if (!binding || binding->deviceId != enrollment.deviceId || binding->installationId != installationId)
        throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceBinding);

    // The optional lets the try cover just the read while the credential stays usable further
    // down.
    std::optional<RegistryDeviceCredential> credential;
    try {
        credential.emplace(_credentials->read());
    } catch (const std::exception&) {
        throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceProof);
    }

    const DeviceEnrollmentCodec codec(_crypto);
    QByteArray bundleDigest;
    QByteArray signature;
    // Kept outside the try, so a failure here is not reported as a key problem. The request
    // carries this digest and not the code itself.
    const QByteArray codeDigest = codec.bootstrapCodeDigest(bootstrapCode);
    try {
        bundleDigest = codec.bundleDigest(_gateway->ensureKeyBundle());
        // The signature ties clinic, device, code digest and bundle digest together. The same two
        // digests are sent below, and changing one after signing would leave the signature
        // covering other data.
        signature = _gateway->signDeviceMessage(
            codec.bootstrapInput(enrollment.clinicId, enrollment.deviceId, codeDigest, bundleDigest));
    } catch (const std::exception&) {
        throw RegistryBootstrapInvalid(RegistryBootstrapInvalid::Reason::deviceKeys);
    }

    const JsonObject request{{QStringLiteral("device_id"), credential->deviceId},
                             {QStringLiteral("device_secret"), credential->deviceSecretText()},
                             {QStringLiteral("clinic_id"), enrollment.clinicId},
                             {QStringLiteral("bootstrap_code_digest"), ProtocolV2Framing::base64UrlNoPadding(codeDigest)},
                             {QStringLiteral("bundle_digest"), ProtocolV2Framing::base64UrlNoPadding(bundleDigest)},
                             {QStringLiteral("bootstrap_signature"), ProtocolV2Framing::base64UrlNoPadding(signature)}};
    const JsonValue reply = _invoker->invoke(QLatin1String(Rpc), JsonObject{{QStringLiteral("p_request"), request}});
    // The reply's result is decoded against these four members, the same ones compared below.
    const RegistryRpcReply::Decoded decoded = RegistryRpcReply::decode(
        reply, QStringList{QStringLiteral("clinic_id"), QStringLiteral("device_id"), QStringLiteral("status"),
                           QStringLiteral("is_admin")});
    const JsonObject& result = decoded.result;
    // A well-formed reply is not enough: it must name this clinic and device and grant the full
    // outcome. A status of "pending", or `is_admin` false with "authorized", still throws.
    if (result.value(QStringLiteral("clinic_id")) != JsonValue(enrollment.clinicId)
        || result.value(QStringLiteral("device_id")) != JsonValue(enrollment.deviceId)
        || result.value(QStringLiteral("status")) != JsonValue(QStringLiteral("authorized"))
        || result.value(QStringLiteral("is_admin")) != JsonValue(true))
        throw RegistrySessionInvalid(QStringLiteral("bootstrap.result"));
}
