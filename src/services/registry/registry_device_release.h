#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class DeviceKeyGateway;
class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// Tells the registry that this installation leaves its clinic ("Forget this device ID"), so the
// registry takes the device out ("revoked") and it must be approved again before it rejoins.
//
// "registry_v2_release_device" {"p_request": {device_id, device_secret, release_id, release_signature}}:
// the release id is a fresh version-4 UUID of this attempt, the signature is this device's
// P-256 signing key's over the length-prefixed domain "Halvyra/v2/registry-device-release" and
// the length-prefixed canonical JSON {device_id, release_id}. The reply is exactly {device_id
// (this device), status "revoked"} (RegistrySessionInvalid "result.release" otherwise); a
// registry refusal is RegistryAuthorizationDenied with its code. Synchronous (off the UI thread).
class RegistryDeviceRelease {
public:
    static constexpr const char* Rpc = "registry_v2_release_device";
    static constexpr const char* Domain = "Halvyra/v2/registry-device-release";

    RegistryDeviceRelease(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                          std::shared_ptr<SecureRegistryCredentialStore> credentials,
                          std::shared_ptr<DeviceKeyGateway> deviceKeys);

    void release() const;

    // What the device key signs (the registry verifies the same bytes).
    static QByteArray signatureInput(const QString& deviceId, const QString& releaseId);

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
    std::shared_ptr<DeviceKeyGateway> _deviceKeys;
};
