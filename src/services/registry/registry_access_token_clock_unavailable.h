#pragma once

#include "services/registry/registry_access_token_unavailable.h"

// An access token cannot be checked because this device's clock cannot be used; the message is
// "clock".
class RegistryAccessTokenClockUnavailable : public RegistryAccessTokenUnavailable {
public:
    RegistryAccessTokenClockUnavailable() : RegistryAccessTokenUnavailable(QStringLiteral("clock")) {}
};
