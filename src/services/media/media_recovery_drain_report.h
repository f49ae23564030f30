#pragma once

// What one drain of the media recovery queue did.
struct MediaRecoveryDrainReport {
    int attempted = 0;
    int recovered = 0;
    int retrying = 0;
    int gaveUp = 0;
    int erased = 0;
    bool stoppedEarly = false;
};
