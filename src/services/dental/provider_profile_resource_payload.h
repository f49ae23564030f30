#pragma once

#include "runtime/json_value.h"
#include "services/dental/provider_profile_write_request.h"

// The resource payload a provider profile write stores: the profile's canonical map.
class ProviderProfileResourcePayload {
public:
    ProviderProfileResourcePayload() = delete;

    static JsonObject toPayload(const ProviderProfileWriteRequest& request) { return request.profile().toJson(); }
};
