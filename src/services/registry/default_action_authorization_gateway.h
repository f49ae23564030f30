#pragma once

#include "services/registry/sealed_action_authorization.h"
#include "services/security/action_authorization_request.h"
#include "services/security/registry_action_binding.h"

#include <QString>
#include <functional>
#include <memory>

class ActiveEpochKey;
class DefaultActionIntentCrypto;
class DefaultRegistryActionIntentRpc;
class DefaultRegistryLifecycleCoordinator;

// The one ceremony every administrator action on the registry runs: commit locally to what
// will change, have the registry prepare an intent for that commitment, check it and sign it
// with the device key and the person's confirmation, have the registry seal it, check the
// seal, and only then run the caller's registry call with the sealed authorization.
//
// RegistryAuthorizationMismatch codes: "registry_argument_binding" (the request's digest is
// not the binding's), "server_argument_digest", "authorization_revision" (the revision moved
// since the caller read it), "epoch_context", "idempotency_key", "prepared_binding",
// "sealed_binding". The failures of the session refresh, the key source, the intent crypto,
// the key holder (a refused confirmation) and the RPC pass unchanged; a failure before the
// operation means the registry changed nothing for this ceremony. Synchronous (run it off the
// UI thread); no state between ceremonies.
class DefaultActionAuthorizationGateway {
public:
    // The clinic's active epoch key at (clinic, epoch): the envelope adoption in the program.
    using ActiveKeySource = std::function<ActiveEpochKey(const QString& clinicId, std::int64_t epoch)>;
    using UuidGenerator = std::function<QString()>;

    DefaultActionAuthorizationGateway(std::shared_ptr<DefaultRegistryLifecycleCoordinator> lifecycle,
                                      std::shared_ptr<DefaultActionIntentCrypto> intents,
                                      std::shared_ptr<DefaultRegistryActionIntentRpc> rpc, ActiveKeySource activeKey,
                                      UuidGenerator uuids);

    template <typename T>
    T authorizeRegistryAndCommit(const RegistryActionBinding& binding,
                                 const std::function<T(const SealedActionAuthorization&)>& operation,
                                 const ActionAuthorizationRequest& request)
    {
        const SealedActionAuthorization sealed = seal(binding, request);
        return operation(sealed);
    }

    // Every step up to the sealed authorization (the operation not yet run).
    SealedActionAuthorization seal(const RegistryActionBinding& binding, const ActionAuthorizationRequest& request);

    // Constant time over the longer length and the lengths themselves.
    static bool sameBytes(QByteArrayView a, QByteArrayView b);
    static bool sameNullableBytes(const std::optional<QByteArray>& a, const std::optional<QByteArray>& b);

private:
    std::shared_ptr<DefaultRegistryLifecycleCoordinator> _lifecycle;
    std::shared_ptr<DefaultActionIntentCrypto> _intents;
    std::shared_ptr<DefaultRegistryActionIntentRpc> _rpc;
    ActiveKeySource _activeKey;
    UuidGenerator _uuids;
};
