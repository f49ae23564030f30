/*
 * Makes a closure that looks the runtime up on each call, so a runtime replaced or disposed later
 * is seen without building the closure again.
 */
#include "app/account_deletion_registry.h"

#include "app/registry_runtime.h"
#include "app/registry_runtime_wiring.h"
#include "services/registry/supabase_registry_account_deletion.h"

std::function<AccountDeletionHelp::Registry()> AccountDeletionRegistry::over(RegistryRuntimeHolders& holders)
{
    // The closure keeps this bare pointer, so the holders must outlive every copy of it.
    RegistryRuntimeHolders* h = &holders;
    return [h] {
        const std::shared_ptr<RegistryRuntime> runtime = h->runtime();
        if (!runtime || runtime->isDisposed())
            return AccountDeletionHelp::registryOver(nullptr, runtime);
        // The runtime stays alive while a dialog may still call through it.
        return AccountDeletionHelp::registryOver(
            std::make_shared<SupabaseRegistryAccountDeletion>(runtime->services().authClient, runtime->services().invoker),
            runtime);
    };
}
