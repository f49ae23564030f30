#pragma once

#include "runtime/json_value.h"
#include "services/drive/drive_manual_sync_result.h"
#include "services/home/home_media_recovery_sync_outcome.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

// What "Sync now" needs of Drive, LAN and the media recovery queue. Each call is synchronous
// and runs off the UI thread; a failure is an exception.
class ManualSyncPort {
public:
    using DriveManualSyncResult = ::DriveManualSyncResult;

    virtual ~ManualSyncPort() = default;
    // A usable Drive access credential after asking for consent; false otherwise.
    virtual bool ensureDriveAccess() = 0;
    // The most recent Drive access failure sentence, if any.
    virtual std::optional<QString> lastDriveError() = 0;
    virtual int pendingDriveEventCount() = 0;
    // The forced Drive sync, bounded by the caller's 300 s.
    virtual DriveManualSyncResult forceManualSync() = 0;
    virtual void triggerDiscovery() = 0;
    // Sends the pulse to the connected LAN peers; answers how many it reached (0 without a
    // current transport authorization).
    virtual int broadcastUpdate(const QString& type, const JsonObject& payload) = 0;
    virtual MediaRecoveryDrainReport drainMediaRecoveryQueue(int limit) = 0;
    // Reads the clinic's device list (the admission roster) from the registry before the Drive
    // sync, so that records of a device approved since are taken; nothing by default.
    virtual void readDeviceList() {}
    // Records held because the device list does not name their device (yet); 0 by default.
    virtual int heldForUnknownDevices() { return 0; }
};

// How long a manual sync run waits for the forced Drive sync and for LAN discovery. A step past
// its limit goes on in the background (the port is kept alive for it); the run does not wait.
struct ManualSyncLimits {
    std::chrono::milliseconds driveSync{300'000};
    std::chrono::milliseconds discovery{5'000};
};

// One manual sync run and its one sentence. The run: Drive access, the pending count, the
// clinic's device list read again, the forced Drive sync, LAN discovery and the pulse, the media
// drain, the pending count again and the records still held for a device the list does not name.
class ManualSyncRun {
public:
    enum class Tone { success, warning, danger };
    struct Outcome {
        QString message;
        Tone tone = Tone::success;
        bool failed = false;
    };

    using Limits = ManualSyncLimits;

    // Runs the steps; never fails (a failure ends in the "Sync failed: " sentence). The forced
    // Drive sync past its limit fails the run with the time-out sentence; discovery past its
    // limit does not fail it.
    static Outcome run(const std::shared_ptr<ManualSyncPort>& port, Limits limits = Limits());

    // The result sentence. " Active devices notified." stands in it only when the pulse
    // reached at least one device.
    static Outcome compose(const ManualSyncPort::DriveManualSyncResult& drive, int pendingBefore, int pendingAfter,
                           int devicesNotified, const HomeMediaRecoverySyncOutcome& media, int heldForUnknownDevices = 0);
    static QString failureText(const std::exception_ptr& failure);
    static QString timedOut() { return QStringLiteral("Sync timed out. Check internet/Drive connection and try again."); }
};

// The forced Drive sync outlived its limit.
class ManualSyncTimedOut : public std::exception {
public:
    const char* what() const noexcept override { return "manual_sync_timed_out"; }
};
