#pragma once

#include "services/registry/registry_dental_authority_auth_snapshot.h"

#include <functional>
#include <optional>

// The registry sign-in as the dental authority state uses it: the current sign-in, a forced
// refresh of its token, and its change feed.
class RegistryDentalAuthorityAuth {
public:
    enum class Event { signedIn, signedOut, tokenRefreshed, other };
    // An event, or (no event) a failure of the feed itself.
    using Listener = std::function<void(std::optional<Event>)>;

    virtual ~RegistryDentalAuthorityAuth() = default;
    virtual std::optional<RegistryDentalAuthorityAuthSnapshot> snapshot() = 0;
    virtual void forceRefresh() = 0;
    virtual int subscribe(Listener listener) = 0;
    virtual void unsubscribe(int handle) = 0;
};
