/*
 * Makes a button that looks up the signed-in account on a worker thread and then opens the
 * deletion dialog for it. A press takes the handler away while the lookup runs; its outcome
 * arrives on the UI thread, where arm installs the handler again before the dialog opens.
 */
#include "screens/account_deletion_help_button.h"

#include "runtime/ui_task.h"

AccountDeletionHelpButton::AccountDeletionHelpButton(AccountDeletionHelp::Registry registry, std::function<bool(const QUrl&)> launch,
                                                     QWidget* parent)
    : ClinicalButton(QStringLiteral("Request account deletion"), ClinicalButtonVariant::quiet, nullptr, parent)
{
    setObjectName(QStringLiteral("account-deletion-help"));
    arm(this, registry, launch);
}

void AccountDeletionHelpButton::arm(QPointer<ClinicalButton> self, const AccountDeletionHelp::Registry& registry,
                                    const std::function<bool(const QUrl&)>& launch)
{
    if (!self)
        return;
    self->setOnPressed([self, registry, launch] {
        if (!self)
            return;
        self->setOnPressed(nullptr);
        const auto currentAccount = registry.currentAccount;
        UiTask::run(
            self.data(),
            [currentAccount]() -> std::optional<RegistryDeletionAccount> {
                return currentAccount ? currentAccount() : std::nullopt;
            },
            [self, registry, launch](UiTask::Outcome<std::optional<RegistryDeletionAccount>> outcome) {
                if (!self)
                    return;
                arm(self, registry, launch);
                // A failed lookup is treated as no account, so the dialog still opens with the
                // email route. The outcome's value is itself an optional and may be empty.
                AccountDeletionHelp::open(self, outcome.ok() ? *outcome.value : std::nullopt, registry, launch);
            });
    });
}
