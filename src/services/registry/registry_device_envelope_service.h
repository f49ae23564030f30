#pragma once

#include "services/registry/fetched_device_envelope.h"

#include <optional>

// The part of the registry device service that fetches this device's own key envelope
// ("registry_v2_get_device_envelope"). nullopt when the registry stores none for this
// device; registry and transport failures are thrown.
class RegistryDeviceEnvelopeService {
public:
    virtual ~RegistryDeviceEnvelopeService() = default;
    virtual std::optional<FetchedDeviceEnvelope> fetchOwnEnvelope() = 0;
};
