#pragma once

#include "runtime/instant.h"
#include "screens/settings/registry_failure_sentences.h"
#include "services/drive/pending_drive_rebind.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class Clock;

// The administrator's move of the whole clinic to another Google account: prepared at the
// registry, remembered on this device as a pending move ("drive_rebind_pending", read back
// before anything else happens), then finished by signing in as the new account and claiming
// the prepared move. A move this device never saw through is finished or abandoned later.
//
// The steps are synchronous (run them off the UI thread); the dialogs are the page's.
class SettingsAccountMove {
public:
    using Message = RegistryFailureSentences::Message;

    struct Prepared {
        QString pendingId;
        QString email;  // as the registry echoes it
        Instant expiresAt;
    };

    // The registry and Google calls of the move (the registry's Drive rebind coordinator and
    // its Google sign-in). Each throws the registry client's failure kinds.
    class Port {
    public:
        virtual ~Port() = default;
        // Checks this device is an authorised administrator in a fresh registry session and has
        // the action confirmed with the user's presence, binding the e-mail.
        virtual Prepared prepareRebind(const QString& email) = 0;
        virtual void signOut() = 0;
        // The registry sign-in as the new account, without asking for Drive access.
        virtual void signInForRegistryAndDrive() = 0;
        // Moves the clinic to the signed-in account; answers the session's Google display
        // e-mail (empty when it has none).
        virtual QString claimRebind(const QString& pendingId) = 0;
        // Drive consent for the new account (interactive); false when it was not given.
        virtual bool ensureDriveConsent() = 0;
    };

    struct Settings {
        std::function<std::optional<QString>(const QString& key)> get;
        std::function<void(const QString& key, const QString& value)> save;
    };

    SettingsAccountMove(std::shared_ptr<Port> port, Settings settings);

    static QString finishTrailing();
    // A lower-case e-mail of 3 to 254 characters: a part without at signs or white space, one
    // at sign, and a second such part.
    static bool isAcceptableEmail(const QString& email);

    // The whole move for the typed e-mail (already trimmed and lower-cased): prepare, remember,
    // finish. `recorded` tells whether a pending move is on this device afterwards.
    Message move(const QString& email, std::optional<PendingDriveRebind>* recorded = nullptr);
    // Writes the move and reads it back; false (with the message) when that did not hold.
    bool remember(const PendingDriveRebind& move, Message* failure);
    // Sign out, sign in as the new account, claim, forget the pending move, Drive consent.
    // A failure leaves the pending move recorded.
    Message finish(const PendingDriveRebind& move, bool* finished = nullptr);
    // "Abandon move".
    Message abandon();
    // Clears the pending move; a failure is only logged.
    void forget();
    std::optional<PendingDriveRebind> pending() const;

private:
    std::shared_ptr<Port> _port;
    Settings _settings;
};
