#pragma once

#include "screens/account_deletion_help.h"
#include "widgets/clinical/clinical_button.h"

#include <QPointer>
#include <QUrl>
#include <functional>

// The quiet button "Request account deletion", keyed "account-deletion-help". Pressing it reads
// the signed-in registry account (off the UI thread, the button waiting meanwhile), then opens
// the deletion dialog for it.
class AccountDeletionHelpButton : public ClinicalButton {
public:
    // `registry` as AccountDeletionHelp::registryFrom gives it; `launch` opens a URL
    // (QDesktopServices by default).
    explicit AccountDeletionHelpButton(AccountDeletionHelp::Registry registry, std::function<bool(const QUrl&)> launch = nullptr,
                                       QWidget* parent = nullptr);

private:
    // Arms the button again once the dialog has been opened.
    static void arm(QPointer<ClinicalButton> self, const AccountDeletionHelp::Registry& registry,
                    const std::function<bool(const QUrl&)>& launch);
};
