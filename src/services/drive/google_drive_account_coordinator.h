#pragma once

#include "runtime/json_value.h"
#include "services/drive/drive_account_consistency.h"

#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <mutex>
#include <optional>

class Clock;

// Keeps the clinic's devices on one Google account for Drive: records this device's account
// (its row of the device table and the registry, through the ports), resets this device's Drive
// sync position when the account changes, tells the clinic's LAN peers ("drive_account_changed",
// never written to Drive) and answers which devices use another account. The warnings' rules
// live here too: each message id warns once a process, this device's own never, and the
// mismatch warning at most twice a local day, 6 h apart (the device setting
// "google_drive_mismatch_warning_state_v1"). The dialogs are the screens'. Log lines carry no
// e-mail. Thread-safe; one per process (`instance`), its ports installed at start-up.
class GoogleDriveAccountCoordinator {
public:
    struct Ports {
        std::function<QString(const QString& key)> readSetting;  // "" when absent
        std::function<void(const QString& key, const QString& value)> writeSetting;
        std::function<QString()> deviceId;
        // The rows of the local device table (device_id, name, status, google_drive_account_email).
        std::function<QList<JsonObject>()> localDevices;
        // The registry's roster with Drive accounts, or none when it cannot be fetched.
        std::function<std::optional<QList<JsonObject>>()> cloudDevices;
        // Writes this device's row and tells the registry (quietly failing there).
        std::function<void(const QString& email)> reportCurrentDevice;
        // Sends to the connected LAN peers (nothing when LAN does not run); not waited for.
        std::function<void(const QString& eventType, const JsonObject& payload)> broadcast;
        // Emits on this device's app event bus.
        std::function<void(const QString& eventType, const JsonObject& payload)> emitEvent;
        const Clock* clock = nullptr;  // none: the system clock
    };

    static constexpr const char* WarningStateSetting = "google_drive_mismatch_warning_state_v1";
    static constexpr int kWarningsPerDay = 2;
    static constexpr std::int64_t kWarningSpacingSeconds = 21'600;

    static GoogleDriveAccountCoordinator& instance();
    GoogleDriveAccountCoordinator() = default;

    void setPorts(Ports ports);
    bool hasPorts() const;

    static QString normalizeEmail(const QString& email);

    // previousEmail none: the stored "google_drive_account_email".
    DriveAccountConsistency recordCurrentDeviceDriveAccount(const QString& email,
                                                            const std::optional<QString>& previousEmail = std::nullopt,
                                                            bool broadcastChange = true);
    DriveAccountConsistency getConsistency(const std::optional<QString>& overrideCurrentEmail = std::nullopt);

    // A received "drive_account_changed": true when it should warn (new id, another device's,
    // this device connected, accounts differ); the id is remembered whatever the answer.
    std::optional<DriveAccountConsistency> changedElsewhere(const JsonObject& payload);
    // The twice-daily check: the consistency when a mismatch warning may be shown now.
    std::optional<DriveAccountConsistency> dueMismatchWarning();
    // After a connect: the consistency when devices use another account (not counted).
    std::optional<DriveAccountConsistency> postConnectMismatch(const QString& connectedEmail);

    bool canShowDailyWarning();
    void recordDailyWarning();

    // One mismatch dialog at a time: true when this caller may show it (release when closed).
    bool claimDialog();
    void releaseDialog();

private:
    Ports ports() const;
    void resetDriveSyncPosition(const Ports& p);
    void broadcastChange(const Ports& p, const QString& newEmail, const QString& previousEmail);

    mutable std::mutex _mutex;
    Ports _ports;
    bool _dialogShowing = false;
    QSet<QString> _seenChangeIds;
};
