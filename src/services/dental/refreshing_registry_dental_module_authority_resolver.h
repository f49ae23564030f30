#pragma once

#include "services/dental/dental_module_authority_resolver.h"

#include <functional>
#include <memory>

class Clock;
class DentalModuleManifestVerifier;
class RegistryDentalAuthorityCoordinator;
class SyncAdmissionRoster;

// The program's dental module authority: a registry-mode manifest is trusted only after the
// coordinator renewed the registry's authority, and then only as the roster's adopted authority
// vouches for its signer (RegistryDentalModuleAuthorityResolver). A refresh that does not adopt,
// or a manifest naming no usable registry certificate after one that did, makes the roster forget
// its registry authority and clears the dental runtime before the denial is returned. Offline
// authority mode is refused without contacting the registry. The in-transaction form renews,
// forgets and clears nothing. Blocks on the registry: any thread but the UI's.
class RefreshingRegistryDentalModuleAuthorityResolver final : public DentalModuleAuthorityResolver {
public:
    // Clears the dental runtime with its generation invalidated.
    using RuntimeClear = std::function<void()>;

    RefreshingRegistryDentalModuleAuthorityResolver(std::shared_ptr<RegistryDentalAuthorityCoordinator> coordinator,
                                                    std::shared_ptr<SyncAdmissionRoster> roster,
                                                    std::shared_ptr<const DentalModuleManifestVerifier> verifier,
                                                    const Clock& clock, RuntimeClear clearRuntime);

    DentalModuleAuthorityResult verifyCanonical(const QString& text) const override;
    DentalModuleAuthorityResult verifyCanonicalInTransaction(const QString& text, Database& transaction) const override;

private:
    DentalModuleAuthorityResult forgetAndDeny(DentalModuleAuthorityVerdict verdict) const;

    std::shared_ptr<RegistryDentalAuthorityCoordinator> _coordinator;
    std::shared_ptr<SyncAdmissionRoster> _roster;
    std::shared_ptr<const DentalModuleManifestVerifier> _verifier;
    const Clock& _clock;
    RuntimeClear _clearRuntime;
};
