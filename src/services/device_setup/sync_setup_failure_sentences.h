#pragma once

#include <QString>
#include <chrono>
#include <exception>
#include <optional>

// The sentences of device setup: every failure of the save's registry steps, every registry
// denial and every failure of an approval request becomes one plain sentence that says what
// went wrong and what to do, with a note when this device's clock is far from the registry's.
// Pure functions of the failure (and of the registry clock offset for the note).
class SyncSetupFailureSentences {
public:
    // The sentence of the form's "Setup could not continue" card for a failure of the save's
    // registry steps (sign-in, session, adoption, enrollment).
    static QString saveFailure(const std::exception_ptr& failure);
    // Whether that failure is one that only releasing the device binding can clear.
    static bool releaseClears(const std::exception_ptr& failure);
    // The sentence for a registry denial code, followed by " (" code ")".
    static QString registryDenial(const QString& code);
    // The sentence for a failed approval request.
    static QString proofFailure(const std::exception_ptr& failure);
    // The Google account mismatch sentence with what to do on this screen.
    static const QString& accountMoved();
    // `message`, followed by the clock note when the device's clock (offset: device minus
    // registry) is a minute or more away from the registry's.
    static QString withClockNote(const QString& message, std::optional<std::chrono::microseconds> offset);

    // The inner failure of a RegistryAuthorizationUnavailable (the cause it carries), else the
    // failure itself; null for an unavailability without a cause.
    static std::exception_ptr innerFailure(const std::exception_ptr& failure);

    // Fixed sentences of the setup screen.
    static QString noRegistryConfigured();
    static QString saveFailed() { return QStringLiteral("Save failed. Please try again."); }
    static QString released();
    static QString releaseFailed()
    {
        return QStringLiteral("This device could not be released. Close the app, reopen it, and try once more.");
    }
    static QString signedOut()
    {
        return QStringLiteral("Signed out. Save and connect again to choose a different Google account.");
    }
    static QString signOutFailed() { return QStringLiteral("Signing out of Google did not complete."); }
    static QString waitingDefault();
    static QString withdrawn();
    static QString approvedKeyPending();
    static QString registryUnreachable();
    static QString confirmPrompt() { return QStringLiteral("Confirm the security prompt on this device…"); }
    static QString approvalRequestSent();
    // The approval wait's text after "registry_idempotency_conflict" when the typed name was
    // replaced by the stored one.
    static QString nameRestored(const QString& storedName);
};
