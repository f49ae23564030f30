#pragma once

#include "services/media/media_recovery_drain_report.h"

#include <QString>
#include <functional>

// The media part of a manual sync run.
struct HomeMediaRecoverySyncOutcome {
    int recovered = 0;
    int stillQueued = 0;
    int parked = 0;
    bool waitingForTransport = false;
    bool failed = false;

    static HomeMediaRecoverySyncOutcome failedOutcome() { return HomeMediaRecoverySyncOutcome{0, 0, 0, false, true}; }
    bool needsAttention() const { return failed || stillQueued >= 1 || parked >= 1 || waitingForTransport; }
    // The outcome's sentence for the snackbar, with a leading space, or the empty text.
    QString message() const;
};

// Runs the drain; never fails (an error of the drain gives the failed outcome).
HomeMediaRecoverySyncOutcome drainMediaRecoveryForSyncNow(const std::function<MediaRecoveryDrainReport()>& drain);
