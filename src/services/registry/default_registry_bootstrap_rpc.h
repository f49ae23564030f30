#pragma once

#include "services/registry/registry_enrollment_result.h"

#include <memory>

class DeviceInstallationIdentity;
class DeviceKeyGateway;
class ProtocolV2Crypto;
class SecureRegistryCredentialStore;
class SecureRegistryDeviceBindingStore;
class SupabaseRegistryJsonRpcInvoker;

// The first-administrator bootstrap of a new clinic: "registry_v2_bootstrap_first_administrator"
// with {"p_request": {"device_id", "device_secret", "clinic_id", "bootstrap_code_digest",
// "bundle_digest", "bootstrap_signature"}}: the bootstrap code travels only as its digest, and
// the device's signing key signs the code digest, the bundle digest, the clinic and the device
// (DeviceEnrollmentCodec), so a code cannot be spent for another device or other keys. The
// result must be exactly {"clinic_id", "device_id", "status" "authorized", "is_admin" true} of
// the enrollment (RegistrySessionInvalid "bootstrap.result" otherwise).
// Before the call: RegistryBootstrapInvalid "bootstrap_code" (not 43 base64url characters of
// 32 bytes), "device_binding" (this installation is not bound to the enrollment's device),
// "device_proof", "device_keys"; RegistryBootstrapStateUnavailable "storage" when the binding
// cannot be read. A refusal is RegistryAuthorizationDenied ("registry_bootstrap_denied").
class DefaultRegistryBootstrapRpc {
public:
    static constexpr const char* Rpc = "registry_v2_bootstrap_first_administrator";

    DefaultRegistryBootstrapRpc(const ProtocolV2Crypto& crypto, std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
                                std::shared_ptr<DeviceKeyGateway> gateway,
                                std::shared_ptr<SecureRegistryCredentialStore> credentials,
                                std::shared_ptr<DeviceInstallationIdentity> identity,
                                std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker);

    void bootstrap(const RegistryEnrollmentResult& enrollment, const QString& bootstrapCode) const;

private:
    const ProtocolV2Crypto& _crypto;
    std::shared_ptr<SecureRegistryDeviceBindingStore> _bindings;
    std::shared_ptr<DeviceKeyGateway> _gateway;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
    std::shared_ptr<DeviceInstallationIdentity> _identity;
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
};
