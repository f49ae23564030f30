#pragma once

#include "services/registry/registry_account_deletion_receipt.h"

#include <QString>
#include <memory>

class SupabaseAuthClient;
class SupabaseRegistryJsonRpcInvoker;

// Asks the registry to delete the signed-in Google account's registry account:
// checks that the signed-in registry user is the account named (before and after
// the call), posts {"p_request": {"notice_version": "account-deletion-v1"}} to
// "registry_v2_request_account_deletion" and accepts only the exact reply
// {protocol_version 2, server_time, result {case_id, requested_at, status
// "requested", account_deletion_complete false}}. Every failure is
// RegistryAccountDeletionFailure: no Google-backed session or an empty account
// id is sign-in required, another user is account changed,
// "registry_deletion_identity_changed" is identity changed, the registry's
// sign-in codes are sign-in required, anything else is unavailable.
class RegistryAccountDeletionRequestService {
public:
    static constexpr const char* Rpc = "registry_v2_request_account_deletion";
    static constexpr const char* NoticeVersion = "account-deletion-v1";

    RegistryAccountDeletionRequestService(std::shared_ptr<SupabaseAuthClient> auth,
                                          std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker);

    RegistryAccountDeletionReceipt submit(const QString& accountId) const;

private:
    void requireAccount(const QString& accountId) const;

    std::shared_ptr<SupabaseAuthClient> _auth;
    std::shared_ptr<SupabaseRegistryJsonRpcInvoker> _invoker;
};
