/*
 * Decides whether a registry-mode dental manifest is accepted, either after renewing the
 * registry's authority or, inside a transaction, from what the roster already holds. Both forms
 * decode the text and check its mode first, then build a resolver for that receipt and hand it the
 * original text. They differ on failure: the renewing form can make the roster forget its
 * authority and clear the runtime, while the transaction form just returns the denial.
 */
#include "services/dental/refreshing_registry_dental_module_authority_resolver.h"

#include "services/dental/dental_module_manifest_verifier.h"
#include "services/dental/registry_dental_module_authority_resolver.h"
#include "services/registry/registry_dental_authority_coordinator.h"
#include "services/sync/sync_admission_roster.h"

// The clock is kept as a reference, so it must outlive this object.
RefreshingRegistryDentalModuleAuthorityResolver::RefreshingRegistryDentalModuleAuthorityResolver(
    std::shared_ptr<RegistryDentalAuthorityCoordinator> coordinator, std::shared_ptr<SyncAdmissionRoster> roster,
    std::shared_ptr<const DentalModuleManifestVerifier> verifier, const Clock& clock, RuntimeClear clearRuntime)
    : _coordinator(std::move(coordinator)),
      _roster(std::move(roster)),
      _verifier(std::move(verifier)),
      _clock(clock),
      _clearRuntime(std::move(clearRuntime))
{
}

DentalModuleAuthorityResult RefreshingRegistryDentalModuleAuthorityResolver::forgetAndDeny(
    DentalModuleAuthorityVerdict verdict) const
{
    // Roster and callback are both optional; a missing one is skipped and the denial is still
    // returned. The roster forgets before the callback runs.
    if (_roster)
        _roster->forgetAuthorityOnly();
    if (_clearRuntime)
        _clearRuntime();
    return DentalModuleAuthorityResult::denied(verdict);
}

DentalModuleAuthorityResult RefreshingRegistryDentalModuleAuthorityResolver::verifyCanonical(const QString& text) const
{
    // These two denials depend on the manifest alone, so they leave the roster and the runtime
    // untouched.
    const std::optional<DentalModuleManifestReceiptV2> receipt = DentalModuleManifestCodecV2::tryDecode(text);
    if (!receipt)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::malformed);
    if (receipt->claims.authorityMode != DentalModuleManifestAuthorityMode::registry)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::authorityModeMismatch);
    // Starting from unavailable means that a missing coordinator and an empty refresh result both
    // end as a denial.
    RegistryDentalAuthorityOutcomeCode outcome = RegistryDentalAuthorityOutcomeCode::stateUnavailable;
    if (_coordinator) {
        try {
            if (const auto result = _coordinator->refreshAndAdopt())
                outcome = result->code;
        } catch (...) {
            // A refresh answers with codes; anything else counts as no authority.
            outcome = RegistryDentalAuthorityOutcomeCode::stateUnavailable;
        }
    }
    // A missing verifier is tested after the refresh, so even a newly adopted authority is
    // forgotten in that case.
    if (outcome != RegistryDentalAuthorityOutcomeCode::adopted || !_verifier)
        return forgetAndDeny(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    // Built after the refresh because it works from the roster that the refresh may have changed.
    const std::optional<RegistryDentalModuleAuthorityResolver> resolver =
        RegistryDentalModuleAuthorityResolver::resolverFor(*receipt, *_verifier, _clock, _roster);
    if (!resolver)
        return forgetAndDeny(DentalModuleAuthorityVerdict::registryAuthorityCertificateMismatch);
    // A denial from this call is returned as it is, without forgetting or clearing.
    return resolver->verifyCanonical(text);
}

DentalModuleAuthorityResult RefreshingRegistryDentalModuleAuthorityResolver::verifyCanonicalInTransaction(
    const QString& text, Database& transaction) const
{
    const std::optional<DentalModuleManifestReceiptV2> receipt = DentalModuleManifestCodecV2::tryDecode(text);
    if (!receipt)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::malformed);
    if (receipt->claims.authorityMode != DentalModuleManifestAuthorityMode::registry)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::authorityModeMismatch);
    if (!_verifier)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryRosterUnavailable);
    const std::optional<RegistryDentalModuleAuthorityResolver> resolver =
        RegistryDentalModuleAuthorityResolver::resolverFor(*receipt, *_verifier, _clock, _roster);
    if (!resolver)
        return DentalModuleAuthorityResult::denied(DentalModuleAuthorityVerdict::registryAuthorityCertificateMismatch);
    // Passing the transaction lets the resolver work with the caller's open database transaction.
    return resolver->verifyCanonical(text, &transaction);
}
