#pragma once

#include "services/registry/registry_dental_authority_coordinator.h"
#include "services/registry/registry_dental_authority_state_snapshot.h"
#include "services/registry/verified_registry_authority_token.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class Clock;
class RegistryDentalAuthorityRpc;
class RegistryDentalAuthorityState;
class SyncAdmissionRoster;
struct VerifiedRegistryAuthorityLiveness;

// The program's refresh of the dental modules' registry authority. One refresh: the state's
// identity (s1), a forced sign-in refresh, the identity again (s2, which must be s1's), the
// liveness for s2's token and credential, the access token verified for s2's user, then the
// binding (token subject and session are s2's; claim and liveness name s2's clinic, registry
// tenant and device), the time windows (claim lifetime at most 300 s and holding the server
// time; 120 s skew either way; a server time less than 300 s old), the exact authority match,
// this device an administrator in the claim's roster, and the roster's adoption. A liveness at a
// higher server revision than the token's claim (same authority otherwise, counters not behind)
// is a race: one more refresh, and the same race again is `authorityMismatch`.
// The identity is re-read around every step: when it moved, the result is `identityChanged`.
// `stateUnavailable`, `identityChanged`, `authorizationDenied`, `administratorRequired` and a
// binding mismatch make the roster forget its registry authority and clear the dental runtime;
// the other codes leave that to the forced refresh, which already dropped the authority.
// Single flight: a call made while a refresh runs waits for it and gets its result (the same
// result object). Blocks on the registry: any thread but the UI's.
class DefaultRegistryDentalAuthorityCoordinator final : public RegistryDentalAuthorityCoordinator {
public:
    // Verifies an access token for the expected subject (RegistryAccessTokenVerifier's checks).
    using TokenVerification =
        std::function<VerifiedRegistryAuthorityToken(const QString& token, const QString& expectedSubject)>;
    // Clears the dental runtime with its generation invalidated.
    using RuntimeClear = std::function<void()>;

    static constexpr std::int64_t MaxClaimLifetimeSeconds = 300;
    static constexpr std::int64_t ClockSkewSeconds = 120;
    static constexpr std::int64_t MaxServerTimeAgeSeconds = 300;

    DefaultRegistryDentalAuthorityCoordinator(std::shared_ptr<RegistryDentalAuthorityState> state,
                                              std::shared_ptr<RegistryDentalAuthorityRpc> rpc,
                                              TokenVerification verifyToken, std::shared_ptr<SyncAdmissionRoster> roster,
                                              const Clock& clock, RuntimeClear clearRuntime);

    std::shared_ptr<const RegistryDentalAuthorityRefreshResult> refreshAndAdopt() override;

    // How many calls share the refresh in flight (0 when none runs).
    int sharingCallers() const;

private:
    using Code = RegistryDentalAuthorityOutcomeCode;

    Code refreshOnce();
    std::optional<RegistryDentalAuthorityStateSnapshot> snapshotOrNull() const;
    Code invalidateAndResult(Code code) const;
    Code resultUnlessIdentityChanged(const RegistryDentalAuthorityStateSnapshot& held, Code code) const;
    bool stillExactly(const RegistryDentalAuthorityStateSnapshot& held) const;

    static bool validSnapshot(const RegistryDentalAuthorityStateSnapshot& s);
    static bool sameIdentity(const RegistryDentalAuthorityStateSnapshot& a, const RegistryDentalAuthorityStateSnapshot& b);
    static bool sameExact(const RegistryDentalAuthorityStateSnapshot& a, const RegistryDentalAuthorityStateSnapshot& b);
    static std::optional<Code> bindingVerdict(const RegistryDentalAuthorityStateSnapshot& s,
                                              const VerifiedRegistryAuthorityToken& token,
                                              const VerifiedRegistryAuthorityLiveness& liveness);
    static bool temporalVerdict(const VerifiedRegistryAuthorityToken& token,
                                const VerifiedRegistryAuthorityLiveness& liveness, Instant now);
    static bool isLegitimateHigherRevisionRace(const VerifiedRegistryAuthorityToken& token,
                                               const VerifiedRegistryAuthorityLiveness& liveness);
    static bool exactAuthorityMatch(const VerifiedRegistryAuthorityToken& token,
                                    const VerifiedRegistryAuthorityLiveness& liveness);

    std::shared_ptr<RegistryDentalAuthorityState> _state;
    std::shared_ptr<RegistryDentalAuthorityRpc> _rpc;
    TokenVerification _verifyToken;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    const Clock& _clock;
    RuntimeClear _clearRuntime;

    mutable std::mutex _mutex;
    std::condition_variable _done;
    bool _running = false;
    int _sharing = 0;
    std::uint64_t _round = 0;
    std::shared_ptr<const RegistryDentalAuthorityRefreshResult> _lastResult;
};
