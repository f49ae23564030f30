#pragma once

#include <QString>
#include <functional>

// What a media recovery drain reported, as the drain of the recovery queue gives it.
struct MediaRecoveryDrainReport {
    int attempted = 0;
    int recovered = 0;
    int retrying = 0;
    int gaveUp = 0;
    int erased = 0;
    bool stoppedEarly = false;
};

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
