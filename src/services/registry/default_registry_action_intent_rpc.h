#pragma once

#include "runtime/json_value.h"
#include "services/registry/registry_sealed_action_intent.h"
#include "services/security/action_intent_commitment.h"
#include "services/security/action_intent_evidence.h"
#include "services/security/prepared_action_intent.h"

#include <QStringList>
#include <memory>

class SecureRegistryCredentialStore;
class SupabaseRegistryJsonRpcInvoker;

// The registry's two calls of an administrator ceremony, with strict replies:
//  - `prepareAction` ("registry_v2_prepare_action") asks the registry to prepare an intent
//    for this device's commitment, the ceremony's idempotency key, the purpose and its
//    server-argument digest;
//  - `sealAction` ("registry_v2_seal_action") hands it the evidence this device signed.
// Both are signed by this device's registry credential. Failures: RegistryActionIntentInvalid
// (code) for an input, request or reply out of form (nothing is sent for a request that fails
// its local checks), RegistryAuthorizationDenied (the registry's known code), and the
// invoker's and credential store's own failures. Synchronous; stateless.
class DefaultRegistryActionIntentRpc {
public:
    static constexpr const char* kPrepareRpc = "registry_v2_prepare_action";
    static constexpr const char* kSealRpc = "registry_v2_seal_action";
    static constexpr qsizetype kMaximumBytes = 16'384;

    DefaultRegistryActionIntentRpc(std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker,
                                   std::shared_ptr<SecureRegistryCredentialStore> credentials);
    virtual ~DefaultRegistryActionIntentRpc() = default;

    virtual PreparedActionIntent prepareAction(const ActionIntentCommitment& commitment, const QString& idempotencyKey,
                                               RegistryActionPurpose purpose, QByteArrayView serverArgumentDigest) const;
    virtual RegistrySealedActionIntent sealAction(const ActionIntentEvidence& evidence,
                                                  const PreparedActionIntent& prepared) const;

    // The members of each reply's result.
    static QStringList preparedMembers();
    static QStringList sealedMembers();
    // The reply envelope ("response", "response.keys", "server_time", "protocol_version",
    // "error", "error.keys", "error.code", "result", "result.keys"); a known error code is
    // RegistryAuthorizationDenied.
    static JsonObject decodeResult(const JsonValue& reply, const QStringList& expectedMembers);
    static PreparedActionIntent decodePrepared(const JsonObject& result);
    static RegistrySealedActionIntent decodeSealed(const JsonObject& result);
    // The request's JSON must fit in 16,384 bytes (RegistryActionIntentInvalid `code`).
    static void requireRequestWithinBound(const JsonObject& request, const char* code);
    // The shape a prepared intent must have to be sealed ("prepared" otherwise).
    static bool isWellFormedPrepared(const PreparedActionIntent& prepared);

private:
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
    std::shared_ptr<SecureRegistryCredentialStore> _credentials;
};
