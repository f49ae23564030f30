#pragma once

#include "services/registry/registry_dental_authority_auth.h"

#include <QString>
#include <chrono>
#include <memory>

class SupabaseAuthClient;

// The registry's auth client as the dental authority's sign-in:
//  - `snapshot`: the current session's access token, user id and the "session_id" its token's
//    payload carries (nothing when any is missing);
//  - `forceRefresh`: with a Google registry sign-in, a new session from the registry (asked for
//    however fresh the held one is), waited for at most the refresh limit (20 s): past it,
//    RegistryCallTimeout, and the refresh left running runs the strict invalidation when it
//    completes or fails; then the sign-in again, and the refreshed session must be the current
//    one (RegistrySessionInvalid "auth.refreshSession" otherwise);
//  - the client's sign-in, token-refresh and sign-out events.
// The token's signature is not checked here (its verifier does that).
class SupabaseRegistryDentalAuthorityAuth final : public RegistryDentalAuthorityAuth {
public:
    static constexpr std::chrono::milliseconds RefreshLimit{20'000};

    // `invalidateStrict` may run on the thread of a refresh that outlived the limit.
    SupabaseRegistryDentalAuthorityAuth(std::shared_ptr<SupabaseAuthClient> client, std::function<void()> invalidateStrict,
                                        std::chrono::milliseconds refreshLimit = RefreshLimit);

    std::optional<RegistryDentalAuthorityAuthSnapshot> snapshot() override;
    void forceRefresh() override;
    int subscribe(Listener listener) override;
    void unsubscribe(int handle) override;

    // The "session_id" (a lower-case UUID) of an access token's payload, read without checking
    // the signature: 1..16,384 ASCII characters, three non-empty dot-separated parts, a payload of
    // strict unpadded base64url that decodes to a bounded JSON object; nothing otherwise.
    static std::optional<QString> correlationSessionId(const QString& accessToken);

private:
    std::shared_ptr<SupabaseAuthClient> _client;
    std::function<void()> _invalidateStrict;
    std::chrono::milliseconds _refreshLimit;
};
