#pragma once

#include "services/security/device_installation_identity.h"
#include "services/security/serialized_secure_storage.h"

#include <mutex>
#include <optional>

class ProtocolV2Crypto;

// The installation identity in secure storage under "tessaro.crypto.installation.v2":
// the JSON text {"installation_id":...,"windows_presence_credential_name":...}, created
// on first use, read back and checked, and then answered from memory. A corrupt record
// is DeviceInstallationIdentityUnavailable and is left as it is.
class SecureDeviceInstallationIdentity final : public DeviceInstallationIdentity {
public:
    static const QString kStorageKey;

    SecureDeviceInstallationIdentity(SerializedSecureStorage storage, const ProtocolV2Crypto& crypto);

    DeviceInstallationIdentityRecord getOrCreate() override;

    // The record of a stored text, or DeviceInstallationIdentityUnavailable.
    static DeviceInstallationIdentityRecord decode(const QString& text);

private:
    DeviceInstallationIdentityRecord load();

    SerializedSecureStorage _storage;
    const ProtocolV2Crypto& _crypto;
    std::mutex _mutex;
    std::optional<DeviceInstallationIdentityRecord> _record;
};
