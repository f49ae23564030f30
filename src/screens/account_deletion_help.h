#pragma once

#include "services/registry/registry_account_deletion_receipt.h"
#include "services/registry/registry_deletion_account.h"

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class SupabaseRegistryAccountDeletion;

// "Request account deletion": a dismissible dialog that lets a person ask for the deletion of
// their sign-in account with the clinic registry, by submitting a request when a Google
// registry sign-in is present on this device, or by writing to the maker's support address
// (a draft, or the copied address). One dialog submits at most one request, and it never
// claims that anything was deleted. The buttons that open it and the policy are
// `AccountDeletionHelpButton` and `DeveloperPrivacyPolicyButton`.
namespace AccountDeletionHelp {
// The registry side of the dialog: the signed-in account (none without a Google registry
// sign-in) and the request. Both block; the dialog calls them off the UI thread.
struct Registry {
    std::function<std::optional<RegistryDeletionAccount>()> currentAccount;
    // Throws RegistryAccountDeletionFailure (anything else reads as unavailable).
    std::function<RegistryAccountDeletionReceipt(const QString& accountId)> submit;
};
// Over a deletion client (none: a client without an auth client or invoker, so there is no
// account and a submit is unavailable). `keepAlive` is held as long as the registry, for what the
// client calls through (the program's registry runtime).
Registry registryOver(std::shared_ptr<SupabaseRegistryAccountDeletion> deletion, std::shared_ptr<const void> keepAlive = nullptr);
// The registry `source` makes (the composition's, over the running program's registry runtime),
// or the one without a client when there is no source.
Registry registryFrom(const std::function<Registry()>& source);

QString supportAddress();
// The "mailto" address of the draft.
QUrl draftUrl();
// The status sentence of a failed submit (by the failure's reason; any other error: unavailable).
QString submitFailureText(const std::exception_ptr& failure);
// Opens the dialog for `account` over `context`; `launch` opens a URL (QDesktopServices by
// default). Answers the dialog (null without a navigator).
QWidget* open(QWidget* context, const std::optional<RegistryDeletionAccount>& account, const Registry& registry,
              std::function<bool(const QUrl&)> launch = nullptr);
// The policy text from the application's asset, or none when it is missing or empty.
std::optional<QString> privacyPolicyText();
}  // namespace AccountDeletionHelp
