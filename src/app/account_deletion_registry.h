#pragma once

#include "screens/account_deletion_help.h"

#include <functional>

class RegistryRuntimeHolders;

// The registry side of "Request account deletion" over the running program's registry runtime
// (the same auth client and invoker as every registry call), made each time a button is: with no
// runtime, or a disposed one, there is no account and a submit is unavailable.
class AccountDeletionRegistry {
public:
    AccountDeletionRegistry() = delete;
    static std::function<AccountDeletionHelp::Registry()> over(RegistryRuntimeHolders& holders);
};
