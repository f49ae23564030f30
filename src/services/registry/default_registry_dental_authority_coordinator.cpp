/*
 * Takes a refresh from an identity snapshot through to roster adoption and reports failures as
 * outcome codes. refreshAndAdopt() lets one caller run refreshOnce() with the mutex released while
 * later callers wait on the condition variable. refreshOnce() hands the second snapshot's token
 * and credential to the rpc and the verifier, then applies the static verdicts in a fixed order,
 * since the later ones dereference a claim that bindingVerdict() has shown to be present. A
 * failure ends either in invalidateAndResult(), which drops authority and runtime at once, or in
 * resultUnlessIdentityChanged(), which does so if the identity moved meanwhile.
 */
#include "services/registry/default_registry_dental_authority_coordinator.h"

#include "runtime/clock.h"
#include "runtime/debug_log.h"
#include "services/registry/registry_access_token_clock_unavailable.h"
#include "services/registry/registry_access_token_unavailable.h"
#include "services/registry/registry_authority_claim.h"
#include "services/registry/registry_authorization_denied.h"
#include "services/registry/registry_dental_authority_local_binding.h"
#include "services/registry/registry_dental_authority_request_snapshot.h"
#include "services/registry/registry_dental_authority_rpc.h"
#include "services/registry/registry_dental_authority_state.h"
#include "services/registry/verified_registry_authority_evidence.h"
#include "services/registry/verified_registry_authority_liveness.h"
#include "services/sync/sync_admission_roster.h"

namespace {

// Instants are subtracted in microseconds while the limits are in seconds, so the 300 s lifetime
// limit is compared as 300'000'000.
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr qsizetype kMaxAccessTokenLength = 16'384;

}  // namespace

// The pointers and functions may be empty: the refresh tests each before use and answers with a
// failure code, or skips the runtime clear. The clock is held by reference and must outlive this
// object.
DefaultRegistryDentalAuthorityCoordinator::DefaultRegistryDentalAuthorityCoordinator(
    std::shared_ptr<RegistryDentalAuthorityState> state, std::shared_ptr<RegistryDentalAuthorityRpc> rpc,
    TokenVerification verifyToken, std::shared_ptr<SyncAdmissionRoster> roster, const Clock& clock,
    RuntimeClear clearRuntime)
    : _state(std::move(state)),
      _rpc(std::move(rpc)),
      _verifyToken(std::move(verifyToken)),
      _roster(std::move(roster)),
      _clock(clock),
      _clearRuntime(std::move(clearRuntime))
{
}

std::shared_ptr<const RegistryDentalAuthorityRefreshResult> DefaultRegistryDentalAuthorityCoordinator::refreshAndAdopt()
{
    std::unique_lock lock(_mutex);
    if (_running) {
        ++_sharing;
        // Waiting for the round to change, not for _running to fall, releases this caller even if
        // another refresh has started before it wakes, and ignores spurious wakeups.
        const std::uint64_t round = _round;
        _done.wait(lock, [&] { return _round != round; });
        return _lastResult;
    }
    // Set before the mutex is released, so a call arriving during the refresh takes the waiting
    // branch. The refresh itself runs unlocked because it blocks on outside services.
    _running = true;
    _sharing = 1;
    lock.unlock();
    Code result = Code::stateUnavailable;
    try {
        result = refreshOnce();
    } catch (...) {
        // Every step answers with a code; a fault outside them leaves nothing adopted.
        HV_DEBUG("", QStringLiteral("RegistryDentalAuthorityCoordinator: refresh failed [")
                         + HalvyraError::typeNameOf(std::current_exception()) + u']');
        // The roster or the runtime callback can throw here too. The exception must not escape, or
        // _running would stay true and the waiters would never be woken.
        try {
            result = invalidateAndResult(Code::stateUnavailable);
        } catch (...) {
            result = Code::stateUnavailable;
        }
    }
    auto shared = std::make_shared<const RegistryDentalAuthorityRefreshResult>(RegistryDentalAuthorityRefreshResult{result});
    // Result, round and flags change under one lock, so a waiter that sees the new round also
    // finds a result stored.
    lock.lock();
    _running = false;
    _sharing = 0;
    _lastResult = shared;
    ++_round;
    _done.notify_all();
    return shared;
}

int DefaultRegistryDentalAuthorityCoordinator::sharingCallers() const
{
    std::lock_guard lock(_mutex);
    return _sharing;
}

// Runs at most two attempts; only a revision race reaches the second. Any other path returns from
// inside the loop.
RegistryDentalAuthorityOutcomeCode DefaultRegistryDentalAuthorityCoordinator::refreshOnce()
{
    for (int attempt = 1;; ++attempt) {
        // 1. The identity before anything is asked.
        const std::optional<RegistryDentalAuthorityStateSnapshot> s1 = snapshotOrNull();
        if (!s1)
            return invalidateAndResult(Code::stateUnavailable);

        // 2. A fresh sign-in token (the state drops the adopted authority first).
        try {
            _state->forceAuthRefresh();
        } catch (...) {
            // The comparison includes the access token. A failed refresh that left the old token
            // in place is refreshUnavailable, while a different token, user or credential, or no
            // readable snapshot, counts as a changed identity.
            return stillExactly(*s1) ? Code::refreshUnavailable : invalidateAndResult(Code::identityChanged);
        }

        // 3. The same identity, with the new token.
        const std::optional<RegistryDentalAuthorityStateSnapshot> s2 = snapshotOrNull();
        if (!s2)
            return invalidateAndResult(Code::stateUnavailable);
        // Compares without the access token, which the refresh is expected to replace. From here
        // on s2 is the reference, and later checks include its token.
        if (!sameIdentity(*s1, *s2))
            return invalidateAndResult(Code::identityChanged);

        // 4. The request.
        std::optional<RegistryDentalAuthorityRequestSnapshot> request;
        try {
            // The request gets a clone of the credential because s2 keeps its own for the identity
            // checks that follow.
            request.emplace(RegistryDentalAuthorityRequestSnapshot::checked(s2->accessToken, s2->credential.clone()));
        } catch (...) {
            return resultUnlessIdentityChanged(*s2, Code::verificationDenied);
        }

        // 5. The registry's word on the clinic's authority.
        std::optional<VerifiedRegistryAuthorityLiveness> liveness;
        try {
            // Thrown inside the try block so that a missing rpc takes the same path as a failed
            // call and ends as livenessUnavailable.
            if (!_rpc)
                throw std::runtime_error("no liveness call");
            liveness = _rpc->fetch(*request);
        } catch (const RegistryAuthorizationDenied&) {
            // An explicit refusal drops the authority without asking whether the identity still
            // holds; other failures of the call say nothing about the authority and go through
            // that check.
            return invalidateAndResult(Code::authorizationDenied);
        } catch (...) {
            return resultUnlessIdentityChanged(*s2, Code::livenessUnavailable);
        }

        // 6. The access token, for s2's user.
        std::optional<VerifiedRegistryAuthorityToken> token;
        try {
            // A missing verifier is reported like missing keys, as verificationUnavailable, and
            // not as a token that failed verification.
            if (!_verifyToken)
                throw RegistryAccessTokenUnavailable(QStringLiteral("registry_access_token_keys_unavailable"));
            token = _verifyToken(s2->accessToken, s2->userId);
        } catch (const RegistryAccessTokenClockUnavailable&) {
            return resultUnlessIdentityChanged(*s2, Code::clockUnavailable);
        } catch (const RegistryAccessTokenUnavailable&) {
            return resultUnlessIdentityChanged(*s2, Code::verificationUnavailable);
        } catch (...) {
            return resultUnlessIdentityChanged(*s2, Code::verificationDenied);
        }

        // 7. Token, claim and liveness are this identity's.
        if (const std::optional<Code> mismatch = bindingVerdict(*s2, *token, *liveness))
            return invalidateAndResult(*mismatch);
        // Dereferencing is sound because bindingVerdict() returns authorityMismatch for a token
        // without a claim. The time, race and match checks below rely on the same guarantee and
        // must stay after it.
        const RegistryAuthorityClaim& claim = *token->claim;

        // 8. Inside the time windows.
        Instant now;
        try {
            now = _clock.now();
        } catch (...) {
            return resultUnlessIdentityChanged(*s2, Code::clockUnavailable);
        }
        if (!temporalVerdict(*token, *liveness, now))
            return resultUnlessIdentityChanged(*s2, Code::timeInvalid);

        // 9. The registry moved on between the token and the liveness: once more from the start.
        if (isLegitimateHigherRevisionRace(*token, *liveness)) {
            // The race test has to precede the exact match, which would refuse the differing
            // revision outright. With a token at revision 7 and liveness at 8, the first attempt
            // starts over to fetch a newer token; if the second still lags, the result is
            // authorityMismatch.
            if (attempt >= 2)
                return resultUnlessIdentityChanged(*s2, Code::authorityMismatch);
            // The next attempt takes a new s1 and would accept a switched user or device as its
            // starting point, so the change has to be caught before looping.
            if (!stillExactly(*s2))
                return invalidateAndResult(Code::identityChanged);
            continue;
        }

        // 10. Exactly the authority the registry states now.
        if (!exactAuthorityMatch(*token, *liveness))
            return resultUnlessIdentityChanged(*s2, Code::authorityMismatch);

        // 11. This device, once, as an administrator.
        int rows = 0;
        bool administrator = false;
        // The flag keeps the last matching row's value, which is harmless because two rows for the
        // device fail the count below, as does none.
        for (const RegistryAuthorityDevice& device : claim.devices) {
            if (device.deviceId == liveness->actorDeviceId) {
                ++rows;
                administrator = device.isAdmin;
            }
        }
        if (rows != 1 || !administrator)
            return invalidateAndResult(Code::administratorRequired);

        // 12. The evidence the roster adopts.
        const std::optional<VerifiedRegistryAuthorityEvidence> evidence =
            VerifiedRegistryAuthorityEvidence::fromVerified(*liveness, *token);
        if (!evidence)
            return resultUnlessIdentityChanged(*s2, Code::authorityMismatch);

        // 13. to 15. Adopted only while the identity holds, and kept only if it held throughout.
        if (!stillExactly(*s2))
            return invalidateAndResult(Code::identityChanged);
        // A missing roster, a refusal and an exception all leave this false and end as
        // adoptionDenied.
        bool adopted = false;
        try {
            adopted = _roster && _roster->adoptVerifiedAuthority(evidence->roster);
        } catch (...) {
            adopted = false;
        }
        if (!adopted)
            return resultUnlessIdentityChanged(*s2, Code::adoptionDenied);
        // The identity may have moved while the roster was adopting, so a last comparison either
        // confirms the adoption or undoes it.
        return stillExactly(*s2) ? Code::adopted : invalidateAndResult(Code::identityChanged);
    }
}

// Folds a missing state, an absent or malformed snapshot and an exception into nullopt. The
// refresh reads that as stateUnavailable, and stillExactly() reads it as no longer the same.
std::optional<RegistryDentalAuthorityStateSnapshot> DefaultRegistryDentalAuthorityCoordinator::snapshotOrNull() const
{
    if (!_state)
        return std::nullopt;
    try {
        std::optional<RegistryDentalAuthorityStateSnapshot> s = _state->snapshot();
        if (!s || !validSnapshot(*s))
            return std::nullopt;
        return s;
    } catch (...) {
        return std::nullopt;
    }
}

// Returns the code it was given so that callers can drop the authority and leave in one statement.
// Exceptions from the roster or the callback pass through to refreshAndAdopt().
RegistryDentalAuthorityOutcomeCode DefaultRegistryDentalAuthorityCoordinator::invalidateAndResult(Code code) const
{
    if (_roster)
        _roster->forgetAuthorityOnly();
    if (_clearRuntime)
        _clearRuntime();
    HV_DEBUG("", QStringLiteral("RegistryDentalAuthorityCoordinator: authority dropped [")
                     + registryDentalAuthorityOutcomeCodeText(code) + u']');
    return code;
}

bool DefaultRegistryDentalAuthorityCoordinator::stillExactly(const RegistryDentalAuthorityStateSnapshot& held) const
{
    const std::optional<RegistryDentalAuthorityStateSnapshot> now = snapshotOrNull();
    return now && sameExact(held, *now);
}

// For failures that do not themselves condemn the authority: the code stands while the snapshot is
// unchanged, and a moved identity takes precedence over it.
RegistryDentalAuthorityOutcomeCode DefaultRegistryDentalAuthorityCoordinator::resultUnlessIdentityChanged(
    const RegistryDentalAuthorityStateSnapshot& held, Code code) const
{
    return stillExactly(held) ? code : invalidateAndResult(Code::identityChanged);
}

// Identifiers must be in canonical lower case because they are later compared as plain strings. An
// epoch of 0 is refused, so the credential must have been counted at least once.
bool DefaultRegistryDentalAuthorityCoordinator::validSnapshot(const RegistryDentalAuthorityStateSnapshot& s)
{
    using Binding = RegistryDentalAuthorityLocalBinding;
    return Binding::isCanonicalLowerUuid(s.clinicId) && Binding::isCanonicalLowerUuid(s.registryTenantId)
           && Binding::isCanonicalLowerUuid(s.userId) && Binding::isCanonicalLowerUuid(s.correlationSessionId)
           && Binding::isCanonicalLowerUuid(s.credential.deviceId()) && s.credential.epoch() >= 1
           && s.credential.epoch() <= RegistryDentalAuthorityCredentialSnapshot::MaxEpoch
           && !s.credential.fingerprint().isEmpty() && !s.accessToken.isEmpty()
           && s.accessToken.size() <= kMaxAccessTokenLength;
}

bool DefaultRegistryDentalAuthorityCoordinator::sameIdentity(const RegistryDentalAuthorityStateSnapshot& a,
                                                             const RegistryDentalAuthorityStateSnapshot& b)
{
    return a.clinicId == b.clinicId && a.registryTenantId == b.registryTenantId && a.userId == b.userId
           && a.correlationSessionId == b.correlationSessionId && a.credential.sameCredentialAs(b.credential);
}

bool DefaultRegistryDentalAuthorityCoordinator::sameExact(const RegistryDentalAuthorityStateSnapshot& a,
                                                          const RegistryDentalAuthorityStateSnapshot& b)
{
    return sameIdentity(a, b) && a.accessToken == b.accessToken;
}

// User and session are compared first, so a token of another sign-in is identityChanged even if
// its claim would not match either. The token's own subject and session must also agree with those
// inside its claim.
std::optional<RegistryDentalAuthorityOutcomeCode> DefaultRegistryDentalAuthorityCoordinator::bindingVerdict(
    const RegistryDentalAuthorityStateSnapshot& s, const VerifiedRegistryAuthorityToken& token,
    const VerifiedRegistryAuthorityLiveness& liveness)
{
    if (s.userId != token.subject || s.correlationSessionId != token.sessionId)
        return Code::identityChanged;
    // A token without an authority claim vouches for no clinic.
    if (!token.claim)
        return Code::authorityMismatch;
    const RegistryAuthorityClaim& claim = *token.claim;
    if (s.clinicId != claim.tenantId || s.registryTenantId != claim.registryTenantId
        || s.credential.deviceId() != liveness.actorDeviceId || token.subject != claim.subject
        || token.sessionId != claim.session)
        return Code::authorityMismatch;
    return std::nullopt;
}

// Example: a claim issued at 1000 s and valid until 1300 s has the longest accepted lifetime, 300
// s. With a server time of 1100 s, the local clock must be at least 980 s (server time less the
// 120 s skew) and below 1300 s, where the claim ends. The server time may equal either end of the
// claim, but the local time may not equal its end.
bool DefaultRegistryDentalAuthorityCoordinator::temporalVerdict(const VerifiedRegistryAuthorityToken& token,
                                                                const VerifiedRegistryAuthorityLiveness& liveness,
                                                                Instant now)
{
    const RegistryAuthorityClaim& claim = *token.claim;
    const Instant server = liveness.serverTime;
    const std::int64_t lifetime = claim.validUntil.micros() - claim.issuedAt.micros();
    return !(server < claim.issuedAt) && !(server > claim.validUntil)  //
           && lifetime > 0 && lifetime <= MaxClaimLifetimeSeconds * kMicrosPerSecond
           && !(now < claim.issuedAt.plusSeconds(-ClockSkewSeconds))  //
           && now < claim.validUntil                                   //
           && !(server > now.plusSeconds(ClockSkewSeconds))            //
           && now < server.plusSeconds(MaxServerTimeAgeSeconds);
}

// True when the registry is strictly ahead under the same clinic, tenant and certificate. A claim
// at revision 7 against liveness at 8 qualifies unless the key epoch or authorization revision
// went backwards; liveness at 6 does not, and then fails the exact match. The roster digest is not
// compared, since a newer revision may carry another roster.
bool DefaultRegistryDentalAuthorityCoordinator::isLegitimateHigherRevisionRace(
    const VerifiedRegistryAuthorityToken& token, const VerifiedRegistryAuthorityLiveness& liveness)
{
    const RegistryAuthorityClaim& claim = *token.claim;
    return claim.tenantId == liveness.clinicId && claim.registryTenantId == liveness.registryTenantId
           && claim.authorityCertificateId == liveness.authorityCertificateId
           && claim.serverRevision < liveness.serverRevision && liveness.keyEpoch >= claim.keyEpoch
           && liveness.authorizationRevision >= claim.authorizationRevision;
}

// Unlike the race test this includes the roster digest, which ties the device list in the token to
// the one the registry reports.
bool DefaultRegistryDentalAuthorityCoordinator::exactAuthorityMatch(const VerifiedRegistryAuthorityToken& token,
                                                                    const VerifiedRegistryAuthorityLiveness& liveness)
{
    const RegistryAuthorityClaim& claim = *token.claim;
    return claim.tenantId == liveness.clinicId && claim.registryTenantId == liveness.registryTenantId
           && claim.authorityCertificateId == liveness.authorityCertificateId
           && claim.serverRevision == liveness.serverRevision && claim.rosterSha256 == liveness.rosterSha256
           && claim.keyEpoch == liveness.keyEpoch && claim.authorizationRevision == liveness.authorizationRevision;
}
