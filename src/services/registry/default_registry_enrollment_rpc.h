#pragma once

#include "services/registry/registry_device_platform.h"
#include "services/registry/registry_enrollment_result.h"

#include <memory>

class DeviceInstallationIdentity;
class DeviceKeyGateway;
class ProtocolV2Crypto;
class SecureDeviceProofStore;
class SecureRegistryDeviceBindingStore;
class SecureRegistryEnrolledPresenceKeyStore;
class SupabaseRegistryJsonRpcInvoker;

// "registry_v2_begin_enrollment": {"p_request": the enrollment request of
// DeviceEnrollmentCodec}, answered by the strict envelope with exactly the enrollment result's
// members. The installation id is the idempotency key: the registry answers a repeat of the
// same request with the same registration and its current status, and refuses one with other
// details ("registry_idempotency_conflict"). The answer binds this installation to the pending
// device id and records the presence key it enrolled.
class DefaultRegistryEnrollmentRpc {
public:
    static constexpr const char* Rpc = "registry_v2_begin_enrollment";

    DefaultRegistryEnrollmentRpc(const ProtocolV2Crypto& crypto, std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
                                 std::shared_ptr<DeviceKeyGateway> gateway, std::shared_ptr<SecureDeviceProofStore> proof,
                                 std::shared_ptr<DeviceInstallationIdentity> identity,
                                 std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                 std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> presenceKeys);

    // Failures as RegistrySetupCoordinator::beginEnrollment describes them.
    RegistryEnrollmentResult begin(const QString& deviceName, const QString& joinCode, RegistryDevicePlatform platform) const;

private:
    const ProtocolV2Crypto& _crypto;
    std::shared_ptr<SecureRegistryDeviceBindingStore> _bindings;
    std::shared_ptr<DeviceKeyGateway> _gateway;
    std::shared_ptr<SecureDeviceProofStore> _proof;
    std::shared_ptr<DeviceInstallationIdentity> _identity;
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryEnrolledPresenceKeyStore> _presenceKeys;
};
