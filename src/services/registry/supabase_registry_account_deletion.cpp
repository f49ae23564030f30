/*
 * Adapts the registry's auth client and deletion service to the two calls a dialog needs,
 * narrowing what can go wrong in each. Reading the account answers every problem with an empty
 * result, while submitting reports every problem as one exception type. The object keeps no state
 * between calls besides the two shared pointers.
 */
#include "services/registry/supabase_registry_account_deletion.h"

#include "services/registry/registry_account_deletion_failure.h"
#include "services/registry/registry_account_deletion_request_service.h"
#include "services/registry/require_google_registry_session.h"
#include "services/registry/supabase_auth_client.h"

SupabaseRegistryAccountDeletion::SupabaseRegistryAccountDeletion(std::shared_ptr<SupabaseAuthClient> auth,
                                                                 std::shared_ptr<SupabaseRegistryJsonRpcInvoker> invoker)
    : _auth(std::move(auth)), _invoker(std::move(invoker))
{
}

std::optional<RegistryDeletionAccount> SupabaseRegistryAccountDeletion::currentAccount() const
{
    if (!_auth)
        return std::nullopt;
    try {
        const SupabaseAuthUser user = requireGoogleRegistrySession(*_auth);
        // An over-long address gives no account; it is not cut to fit.
        if (user.id.isEmpty() || user.email.isEmpty() || user.email.size() > MaxEmailLength)
            return std::nullopt;
        return RegistryDeletionAccount{user.id, user.email};
    } catch (...) {
        return std::nullopt;
    }
}

RegistryAccountDeletionReceipt SupabaseRegistryAccountDeletion::submit(const QString& accountId) const
{
    try {
        return RegistryAccountDeletionRequestService(_auth, _invoker).submit(accountId);
    } catch (const RegistryAccountDeletionFailure&) {
        // This handler has to stand before the catch-all, which would otherwise replace the
        // service's specific reason with Unavailable.
        throw;
    } catch (...) {
        throw RegistryAccountDeletionFailure(RegistryAccountDeletionFailure::Reason::Unavailable);
    }
}
