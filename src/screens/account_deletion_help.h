#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

// "Request account deletion": a dismissible dialog that lets a person ask for the deletion of
// their sign-in account with the clinic registry, by submitting a request when a Google
// registry sign-in is present (none can be in this build: the registry sign-in is not wired),
// or by writing to the maker's support address (a draft, or the copied address). It never
// claims that anything was deleted. "Halvyra privacy policy" opens the policy document.
namespace AccountDeletionHelp {
QString supportAddress();
// The "mailto" address of the draft.
QUrl draftUrl();
// Opens the dialog over `context`; `launch` opens a URL (QDesktopServices by default).
QWidget* open(QWidget* context, std::function<bool(const QUrl&)> launch = nullptr);
// The two quiet buttons, keyed "account-deletion-help" and "developer-privacy-policy".
QWidget* deletionButton();
QWidget* privacyPolicyButton();
// The policy text from the application's asset, or none when it is missing or empty.
std::optional<QString> privacyPolicyText();
}  // namespace AccountDeletionHelp
