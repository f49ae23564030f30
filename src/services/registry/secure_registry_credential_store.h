#pragma once

#include "services/registry/registry_device_credential.h"

#include <memory>

class DeviceInstallationIdentity;
class SecureDeviceProofStore;
class SecureRegistryDeviceBindingStore;

// This device's registry credential, put together from what secure storage holds:
// the binding of this installation to its registry device, the installation
// identity ("tessaro.crypto.installation.v2") and the device proof secret
// ("tessaro.crypto.device-proof.v2"). `read` fails with
// RegistryCredentialUnavailable: without a reason when the installation never
// enrolled (no binding), "installation_identity_mismatch" when the binding is of
// another installation, "malformed" for a binding or secret out of shape,
// "storage" when the store fails.
class SecureRegistryCredentialStore {
public:
    SecureRegistryCredentialStore(std::shared_ptr<DeviceInstallationIdentity> identity,
                                  std::shared_ptr<SecureRegistryDeviceBindingStore> bindings,
                                  std::shared_ptr<SecureDeviceProofStore> proof);

    RegistryDeviceCredential read() const;

    // The device secret's form: "^[A-Za-z0-9_-]{43}$".
    static bool isDeviceSecret(QByteArrayView text);

private:
    std::shared_ptr<DeviceInstallationIdentity> _identity;
    std::shared_ptr<SecureRegistryDeviceBindingStore> _bindings;
    std::shared_ptr<SecureDeviceProofStore> _proof;
};
