#pragma once

#include "services/registry/registry_device_binding.h"

#include <memory>
#include <mutex>
#include <optional>

class SerializedSecureStorage;

// The installation's registry device binding in secure storage under
// "tessaro.registry.device-binding.v2", as the JSON text
// {"installation_id":...,"device_id":...} (both canonical lower-case UUIDs).
// Failures are RegistryDeviceBindingUnavailable: "malformed" for a stored text out
// of shape (left as it is), "storage" when the store fails or does not keep what
// was written, "device_replaced" when `bind` finds the installation bound to
// another device. One change at a time.
class SecureRegistryDeviceBindingStore {
public:
    static constexpr const char* StorageKey = "tessaro.registry.device-binding.v2";

    explicit SecureRegistryDeviceBindingStore(std::shared_ptr<SerializedSecureStorage> storage);

    std::optional<RegistryDeviceBinding> read() const;
    // Idempotent for the same binding; written, then read back and compared.
    void bind(const RegistryDeviceBinding& binding);
    // Removes the binding and confirms it is gone; when it is not, puts the old
    // binding back and fails with "storage".
    void release();

private:
    std::optional<RegistryDeviceBinding> readUnlocked() const;

    std::shared_ptr<SerializedSecureStorage> _storage;
    std::mutex _mutex;
};
