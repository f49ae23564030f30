#pragma once

#include "services/registry/registered_presence_key.h"

#include <QString>
#include <memory>
#include <optional>

class SerializedSecureStorage;

// The user-presence key this installation enrolled with the registry, for the registry device
// it enrolled as: secure storage "tessaro.registry.enrolled-presence-key.v2", the JSON text
// {"device_id", "algorithm" ("RS256"/"ES256"), "key_id", "spki" (unpadded base64url)}. It is
// the registered presence key against which the privileged-action guard checks presence
// signatures; the key the device holds today does not count unless it is this one.
// `write` reads back and compares (RegistryDeviceBindingUnavailable "storage" otherwise).
class SecureRegistryEnrolledPresenceKeyStore {
public:
    static constexpr const char* StorageKey = "tessaro.registry.enrolled-presence-key.v2";

    struct Entry {
        QString deviceId;
        RegisteredPresenceKey key;
    };

    explicit SecureRegistryEnrolledPresenceKeyStore(std::shared_ptr<SerializedSecureStorage> storage);

    // Nothing when none is stored, the stored text is out of shape or the store fails.
    std::optional<Entry> read() const;
    void write(const QString& deviceId, const RegisteredPresenceKey& key);
    void clear();
    // The registered key for this device id, else nothing.
    std::optional<RegisteredPresenceKey> keyFor(const QString& deviceId) const;

private:
    std::shared_ptr<SerializedSecureStorage> _storage;
};
