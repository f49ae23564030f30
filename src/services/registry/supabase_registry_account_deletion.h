#pragma once

#include "services/registry/registry_account_deletion_receipt.h"
#include "services/registry/registry_deletion_account.h"

#include <QString>
#include <memory>
#include <optional>

class SupabaseAuthClient;
class SupabaseRegistryJsonRpcInvoker;

// The account-deletion request as the help dialog uses it, over the registry runtime's auth
// client and JSON-RPC invoker (either may be null: the registry is not wired in this build).
//  - `currentAccount`: the signed-in account when the auth client holds a Google registry
//    session whose user has an e-mail of 1 to 320 characters; none otherwise and on any error.
//  - `submit`: RegistryAccountDeletionRequestService's request for that account id. A
//    RegistryAccountDeletionFailure passes through; every other failure (no registry, a
//    closed HTTP client, anything unexpected) becomes one with the reason unavailable.
// Both block on the network or secure storage: call them off the UI thread.
class SupabaseRegistryAccountDeletion {
public:
    static constexpr int MaxEmailLength = 320;

    SupabaseRegistryAccountDeletion(std::shared_ptr<SupabaseAuthClient> auth,
                                    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker);

    std::optional<RegistryDeletionAccount> currentAccount() const;
    RegistryAccountDeletionReceipt submit(const QString& accountId) const;

private:
    std::shared_ptr<SupabaseAuthClient> _auth;
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
};
