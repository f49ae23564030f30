#pragma once

#include "services/registry/registry_device_roster.h"

#include <memory>

class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// The clinic's device list as the registry holds it: "registry_v2_list_devices", signed with
// this device's registry credential ({device_id, device_secret} in "p_request"), with a strict
// reply (exactly clinic_id, authorized_device_count, pending_device_count and devices, each
// device exactly id, name, platform, status and is_admin; the clinic and device ids canonical
// lower-case UUIDs). Any failure is RegistryRosterUnavailable: with the registry's code for a
// denial, with its own code for a failure whose code starts with "registry_", and
// "registry_roster_unavailable" for anything else (a reply out of shape too). Synchronous (off
// the UI thread); stateless.
class DefaultRegistryDeviceRosterRpc {
public:
    DefaultRegistryDeviceRosterRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                   std::shared_ptr<SecureRegistryCredentialStore> credentials);

    RegistryDeviceRoster listDevices() const;

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
};
