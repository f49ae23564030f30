#pragma once

#include <algorithm>
#include <cstdint>

// One progress report of the commit transaction. The commit reads the staged rows three
// times (digest check, counting, writing); the writing pass is by far the longest, so the bar
// gives it most of its length.
struct CsvCommitProgress {
    enum class Stage { confirming, verifying, counting, writing, finishing };
    Stage stage = Stage::confirming;
    std::int64_t rowsDone = 0;   // staged rows handled in this stage
    std::int64_t totalRows = 0;  // staged rows of the session

    // 0 to 1 over the whole commit.
    double fraction() const
    {
        const double share = totalRows > 0 ? std::clamp(double(rowsDone) / double(totalRows), 0.0, 1.0) : 1.0;
        switch (stage) {
        case Stage::confirming:
            return 0.0;
        case Stage::verifying:
            return 0.02 + 0.08 * share;
        case Stage::counting:
            return 0.10 + 0.05 * share;
        case Stage::writing:
            return 0.15 + 0.83 * share;
        case Stage::finishing:
            return 0.98;
        }
        return 0.0;
    }
};
