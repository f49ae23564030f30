#pragma once

#include "services/local_db/local_db_open_observer.h"

#include <QString>
#include <optional>

// The start-up trace: "halvyra-startup-log.txt" in the temporary folder (TEMP, or TMP only when
// TEMP is absent), rewritten at the first mark of every run with the line "Halvyra startup" and
// then one line per stage: the whole milliseconds since that first mark, "ms", two spaces and the
// stage. Lines are written synchronously and flushed, so they appear in the order of the marks.
// Without a usable folder nothing is written and the next mark looks again. Thread-safe.
class BootTrace {
public:
    static constexpr const char* kFileName = "halvyra-startup-log.txt";

    BootTrace() = delete;

    // Never fails.
    static void mark(const QString& stage) noexcept;
    // The trace file of this run, once a mark found a folder.
    static std::optional<QString> path();
    // The last stage marked in this run (also when no file could be written); empty before the first.
    static QString lastStage();
    // Back to the state of a fresh process (tests).
    static void resetForTesting();

    // The database service's open marks its stages here.
    class DatabaseStages final : public LocalDbOpenObserver {
    public:
        void stageReached(const QString& stage) override { mark(stage); }
    };
};
