#pragma once

#include "runtime/json_value.h"
#include "services/drive/drive_account_consistency.h"

#include <QString>
#include <functional>

class QWidget;

// The warning that the clinic's devices use different Google accounts for Drive: this device's
// account, the devices on another account, what that means and how to mend it. "Later" and
// "Keep this account" only close it; it changes no account, setting or device. One dialog at a
// time across every warning (GoogleDriveAccountCoordinator::claimDialog).
class DriveAccountMismatchDialog {
public:
    DriveAccountMismatchDialog() = delete;

    static constexpr const char* KeepLabel = "Keep this account";

    // The dialog's content: the card, the consequences and the advice.
    static QWidget* buildContent(const DriveAccountConsistency& consistency);
    // Shows it over `context` unless another mismatch dialog is open (then false); `closed`
    // runs when it closes.
    static bool show(QWidget* context, const QString& title, const QString& message,
                     const DriveAccountConsistency& consistency, std::function<void()> closed = nullptr);

    // The three warnings, each asking the coordinator first and counting as it says.
    static void showChangedElsewhere(QWidget* context, const JsonObject& payload);
    static void maybeShowTwiceDaily(QWidget* context);
    static void showPostConnectIfNeeded(QWidget* context, const QString& connectedEmail);
};
