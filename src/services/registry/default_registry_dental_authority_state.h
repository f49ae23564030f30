#pragma once

#include "services/registry/registry_dental_authority_auth.h"
#include "services/registry/registry_dental_authority_local_binding.h"
#include "services/registry/registry_dental_authority_state.h"
#include "services/registry/registry_device_credential.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The identity behind the registry's dental authority, from three sources: the store's binding
// (clinic and registry tenant), the registry sign-in (token, user, session) and this device's
// registry credential. A snapshot reads them twice and answers only when both reads agree; it
// keeps fingerprints of the credential and of the whole identity and, when either changes (or the
// reads disagree), crosses an identity boundary: the admission roster forgets everything and the
// dental runtime is cleared. The credential epoch starts at 0, is 1 after the first snapshot and
// rises with each new credential. Sign-in events: a sign-out, a feed failure or a sign-in of
// another session cross the boundary; a token refresh drops only the adopted authority (the
// strict invalidation). Fingerprints are lower-case hex SHA-256 of NUL-separated texts
// ("halvyra.registry-credential.v1", device id, secret; "halvyra.registry-authority-identity.v1",
// clinic, tenant, user, session, device id, credential fingerprint). Any thread; no lock is held
// while the sources or the callbacks run.
class DefaultRegistryDentalAuthorityState final : public RegistryDentalAuthorityState {
public:
    using BindingLoader = std::function<std::optional<RegistryDentalAuthorityLocalBinding>()>;
    using CredentialReader = std::function<RegistryDeviceCredential()>;

    DefaultRegistryDentalAuthorityState(std::shared_ptr<RegistryDentalAuthorityAuth> auth, BindingLoader binding,
                                        CredentialReader credential, std::function<void()> invalidateStrict,
                                        std::function<void()> invalidateIdentityBoundary);
    ~DefaultRegistryDentalAuthorityState() override;

    std::optional<RegistryDentalAuthorityStateSnapshot> snapshot() override;
    // StateError "Registry dental authority state disposed." once disposed; otherwise the strict
    // invalidation, the sign-in's forced refresh (its failures pass on), and StateError
    // "Registry dental authority refresh was invalidated." (after a second strict invalidation)
    // when the identity crossed a boundary or the state was disposed meanwhile.
    void forceAuthRefresh() override;
    // Marks the state disposed, crosses the identity boundary and leaves the sign-in's feed.
    void dispose();

    std::int64_t credentialEpoch() const;
    std::int64_t refreshGeneration() const;

    static QString credentialFingerprint(const QString& deviceId, QByteArrayView secret);
    static QString identityFingerprint(const RegistryDentalAuthorityLocalBinding& binding, const QString& userId,
                                       const QString& correlationSessionId, const QString& deviceId,
                                       const QString& credentialFingerprint);

private:
    struct Candidate;
    std::optional<Candidate> readCandidate();
    void handleAuthChange(std::optional<RegistryDentalAuthorityAuth::Event> event);
    void signalIdentityBoundary();
    void invalidateIdentityBoundary();

    std::shared_ptr<RegistryDentalAuthorityAuth> _auth;
    BindingLoader _binding;
    CredentialReader _credential;
    std::function<void()> _invalidateStrict;
    std::function<void()> _invalidateBoundary;
    int _authSubscription = -1;
    mutable std::mutex _mutex;
    std::optional<RegistryDentalAuthorityAuthSnapshot> _lastAuth;
    std::optional<QString> _lastIdentityFingerprint;
    std::optional<QString> _lastCredentialFingerprint;
    std::int64_t _credentialEpoch = 0;
    std::int64_t _refreshGeneration = 0;
    bool _disposed = false;
};
