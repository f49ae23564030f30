#pragma once

#include <QString>

// What the database service reports while it opens the clinic: the boot stages it reaches (the
// program's start-up trace), and two observation points a caller may watch (nothing of the
// program does): a caller that found an open in flight and waits for it, and each step of the
// start-up repairs and migrations that leaves something on disk or in an open transaction (so
// that a crash can be placed between any two of them).
class LocalDbOpenObserver {
public:
    virtual ~LocalDbOpenObserver() = default;
    virtual void stageReached(const QString& stage) = 0;
    virtual void joiningOpenInFlight() {}
    virtual void migrationStepDone(const QString& step) { (void)step; }
};
